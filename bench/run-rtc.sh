#!/bin/sh
# Builds and runs the RTC download benchmark: downloads over paced lines
# against the wire-time bound of their blocks.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_rtc_bench >/dev/null
"$BUILD/bench/rtc/tarvio_rtc_bench"
