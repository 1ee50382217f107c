#!/bin/sh
# Builds and runs the link benchmarks: the transaction round trip against a
# bare termios loop, and paced lines against their wire-time bound.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_link_bench >/dev/null
"$BUILD/bench/link/tarvio_link_bench"
