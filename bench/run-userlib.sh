#!/bin/sh
# Builds and runs the user script library benchmarks: listing a library of
# 1,000 items beside reading its bytes, and a sample with a user channel
# beside one without.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_userlib_bench >/dev/null
"$BUILD/bench/userlib/tarvio_userlib_bench" "$@"
