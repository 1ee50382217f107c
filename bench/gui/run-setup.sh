#!/bin/sh
# The setup view on a simulated universal meter: opening to the
# first page (goal under 300 ms), the largest page change (under 50 ms) and
# the longest stall of the user-interface thread while everything is stored
# (under 50 ms), under Xvfb and on the offscreen platform. With PNG=file the
# view is also saved on its input page.
#   BUILD=folder BUILD_TYPE=Release PNG=docs/setup-view.png sh bench/gui/run-setup.sh
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIO_BENCH=ON -DTARVIO_GUI=ON >/dev/null
cmake --build "$BUILD" --target tarvio_setup_view_bench >/dev/null
echo "under Xvfb:"
xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD/bench/gui/tarvio_setup_view_bench" ${PNG:+--png "$PNG"}
# The same without a display server, as the tests run the windows.
echo "offscreen (QT_QPA_PLATFORM=offscreen):"
QT_QPA_PLATFORM=offscreen "$BUILD/bench/gui/tarvio_setup_view_bench"
