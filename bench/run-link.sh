#!/bin/sh
# Builds and runs the link benchmarks: the transaction round trip against a
# bare termios loop, the MODBUS tunnel against libmodbus, and paced lines
# against their wire-time bound; a script's SENDCOMMAND beside the bare
# transaction.
set -e
cd "$(dirname "$0")/.."
# libmodbus, the MODBUS floor, and Google Benchmark: installed when missing.
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_link_bench tarvio_script_link_bench >/dev/null
"$BUILD/bench/link/tarvio_link_bench"
"$BUILD/bench/link/tarvio_script_link_bench"
