#!/bin/sh
# Builds and runs the GPIB benchmark: a query (WRITE and READ) through the
# device-connector socket against the simulated bench, beside a bare Unix
# socket round trip of the same two exchanges.
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_gpib_bench >/dev/null
"$BUILD/bench/gpib/tarvio_gpib_bench"
