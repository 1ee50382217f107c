#!/bin/sh
# The setup view under Xvfb on a simulated universal meter behind a paced
# line (a tarvio-sim process on a pty, BAUD default 115200): `tarvio menu`
# reading that line first, then the view: reading the menu and opening
# (goal within 1.1 x of `tarvio menu`), opening with the menu current
# (under 300 ms), the largest page change and the light menu's page of all
# items (under 50 ms each), and the longest stall of the user-interface
# thread while everything is stored (under 50 ms), under Xvfb and then on
# the offscreen platform. With PNG=file the view is also saved on its input
# page.
#   BUILD=folder BUILD_TYPE=Release PNG=docs/setup-view.png sh bench/gui/run-setup.sh
set -e
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
BAUD=${BAUD:-115200}
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 1; }
# A tree configured before keeps its build type; a new one is a Release tree.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -DTARVIO_BENCH=ON -DTARVIO_GUI=ON >/dev/null
else
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIO_BENCH=ON -DTARVIO_GUI=ON >/dev/null
fi
cmake --build "$BUILD" --target tarvio_setup_view_bench tarvio tarvio-sim >/dev/null
work=$(mktemp -d)
sim=
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT
"$BUILD/sim/tarvio-sim" --profile uni --pace --link "$work/line" --state "$work/uni.state" >/dev/null 2>&1 &
sim=$!
i=0
while [ ! -e "$work/line" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$work/line" ] || { echo "the simulator did not make its line" >&2; exit 1; }

ms_now() { date +%s%3N; }
t0=$(ms_now)
"$BUILD/src/app/tarvio" menu --port "$work/line" --address 1 --baud "$BAUD" >/dev/null 2>&1
menu_ms=$(($(ms_now) - t0))
echo "tarvio menu on the same line: $menu_ms ms"
out=$(xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD/bench/gui/tarvio_setup_view_bench" \
  --port "$work/line" --address 1 --baud "$BAUD" ${PNG:+--png "$PNG"})
echo "$out"
read_ms=$(echo "$out" | sed -n 's/^read the menu and open to the first page: \([0-9]*\) ms.*/\1/p')
[ -n "$read_ms" ] || { echo "no figure for reading and opening" >&2; exit 1; }
awk -v a="$read_ms" -v b="$menu_ms" 'BEGIN { printf "read and open against tarvio menu: %.2f x (goal <= 1.10)\n", a / b }'
# The same without a display server, as the tests run the windows.
echo "offscreen (QT_QPA_PLATFORM=offscreen):"
QT_QPA_PLATFORM=offscreen "$BUILD/bench/gui/tarvio_setup_view_bench" --port "$work/line" --address 1 --baud "$BAUD"
