#!/bin/sh
# Builds and runs the measurement table benchmark: pages built over four
# recordings of 1,000,000 samples (SAMPLES and COLUMNS change the sizes).
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_table_bench >/dev/null
"$BUILD/bench/table/tarvio_table_bench" "${SAMPLES:-1000000}" "${COLUMNS:-4}"
