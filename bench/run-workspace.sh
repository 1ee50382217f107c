#!/bin/sh
# Builds the workspace benchmark in a release build and runs it: saving (with
# the flush to the disk) and loading a workspace of 50 sessions and 20
# measurements, median and slowest of ROUNDS rounds in ms. The budget is
# 50 ms for each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
if [ -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -DTARVIO_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
fi
ninja -C "$build" tarvio_workspace_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/workspace/tarvio_workspace_bench" "$tmp" "${ROUNDS:-50}" | awk '
  $1 == "bytes" { printf "workspace file: %d bytes\n", $2; next }
  { printf "%-5s median %8.3f ms, slowest %8.3f ms (budget 50 ms)\n", $1, $2, $3 }'
