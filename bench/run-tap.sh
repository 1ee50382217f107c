#!/bin/sh
# Builds and runs the tap-channel benchmark: the CPU share of parsing a
# 115200 Bd line of back-to-back messages.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_tap_bench >/dev/null
"$BUILD/bench/tap/tarvio_tap_bench"
