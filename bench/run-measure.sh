#!/bin/sh
# Builds and runs the measurement-thread benchmarks: the CPU that idle
# sessions cost, and paced lines polled side by side against one line and
# against the line's wire bound. MEASURE_BENCH_SECONDS shortens the runs.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_measure_bench >/dev/null
"$BUILD/bench/measure/tarvio_measure_bench"
