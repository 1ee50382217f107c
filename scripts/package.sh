#!/usr/bin/env bash
# Builds the Debian packages into dist/ (OUT): tarvio_VERSION_amd64.deb (the
# command line, the simulator, the shipped data, manual pages, completion,
# the station's systemd unit and the cable's udev rule) and
# tarvio-gui_VERSION_amd64.deb (the desktop program; it needs Qt, tarvio does
# not). Install them with: sudo apt install ./dist/tarvio_*.deb ./dist/tarvio-gui_*.deb
#   bash scripts/package.sh                    # a Release build in build-release
#   BUILD=build-test bash scripts/package.sh   # the packages of a tree already built
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${BUILD:-build-release}
OUT=$(realpath -m "${OUT:-dist}")
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)"
mkdir -p "$OUT"
rm -f "$OUT"/tarvio_*.deb "$OUT"/tarvio-gui_*.deb
(cd "$BUILD" && cpack -G DEB -B "$OUT" >"$OUT/cpack.log" 2>&1) || { cat "$OUT/cpack.log"; exit 1; }
rm -rf "$OUT/_CPack_Packages"
ls -1 "$OUT"/*.deb
