#!/bin/sh
# Builds and runs the upload benchmark: a 64 KiB image over a paced
# 115200 Bd line against its wire-time bound.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_upload_bench >/dev/null
"$BUILD/bench/upload/tarvio_upload_bench"
