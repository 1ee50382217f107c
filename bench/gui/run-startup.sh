#!/bin/bash
# The start of the desktop program with a restored workspace of 20 sessions
# on simulated instruments (4 multi-drop lines of 3 instruments and 8 lines
# of their own), under a virtual X server: milliseconds from the start to
# the workspace shown with its sessions, ROUNDS times (default 7); median
# and slowest. The goal is under 1000 ms.
#
#   bench/gui/run-startup.sh [BUILD_DIR]     (default: BUILD, else build-bench;
#                                             the programs are built there first)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-$root/build-bench}}
# A tree configured before keeps its build type; a new one is a Release tree.
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIO_GUI=ON >/dev/null
cmake --build "$build" --target tarvio tarvio-gui >/dev/null
build=$(cd "$build" && pwd)
tarvio=$build/src/app/tarvio
gui=$build/src/app/gui/tarvio-gui
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
"$tarvio" settings set EnvironmentFlags 1 >/dev/null
"$tarvio" settings set NotifyFlags 1 >/dev/null
ports=()
for line in 1 2 3 4; do
  for address in 1 2 3; do ports+=(--port "sim:uni@1,thermometer@2,logger@3#m$line:$address"); done
done
for n in 1 2 3 4; do ports+=(--port "sim:uni#s$n" --port "sim:thermometer#t$n"); done
"$tarvio" workspace create "${ports[@]}" "$work/twenty.cfg" >/dev/null
times=()
for ((i = 0; i < ${ROUNDS:-7}; i++)); do
  out=$(xvfb-run -a -s "-screen 0 1600x1000x24" "$gui" --workspace "$work/twenty.cfg" --report-startup --quit-after 2)
  ms=$(sed -n 's/^startup: \([0-9]*\) ms$/\1/p' <<<"$out")
  [ -n "$ms" ] || { echo "no start-up figure: $out" >&2; exit 1; }
  times+=("$ms")
done
printf '%s\n' "${times[@]}" | sort -n | awk '
  { t[NR] = $1 }
  END { printf "start-up with 20 sessions: median %d ms, slowest %d ms over %d runs (goal < 1000 ms)\n",
        t[int((NR + 1) / 2)], t[NR], NR }'
