#!/bin/sh
# Builds and runs the link benchmarks: the transaction round trip against a
# bare termios loop, the MODBUS tunnel against libmodbus, and paced lines
# against their wire-time bound.
set -e
cd "$(dirname "$0")/.."
# libmodbus is the MODBUS floor: installed when missing.
if ! dpkg-query -W -f='${Status}' libmodbus-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "Installing: libmodbus-dev"
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends libmodbus-dev
fi
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_link_bench >/dev/null
"$BUILD/bench/link/tarvio_link_bench"
