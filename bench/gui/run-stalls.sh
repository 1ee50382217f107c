#!/bin/bash
# The longest stall of the desktop program's user-interface thread: 8
# sessions on simulated instruments polled and a measurement of 10
# generated recordings of 100,000 samples each shown in a graph, for
# SECONDS (default 60) under a virtual X server. The goal is under 50 ms.
#
#   bench/gui/run-stalls.sh [BUILD_DIR]     (default: BUILD, else build-bench;
#                                            the programs are built there first)
#   SHOT_DIR=folder: the windows pictured at the end (to see the curves drawn)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-$root/build-bench}}
# A tree configured before keeps its build type; a new one is a Release tree.
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIO_GUI=ON >/dev/null
cmake --build "$build" --target tarvio tarvio-gui >/dev/null
build=$(cd "$build" && pwd)
tarvio=$build/src/app/tarvio
gui=$build/src/app/gui/tarvio-gui
seconds=${SECONDS_TO_RUN:-60}
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
"$tarvio" settings set EnvironmentFlags 1 >/dev/null
"$tarvio" settings set NotifyFlags 1 >/dev/null
mkdir -p "$work/data/data"
ports=()
for n in 1 2 3 4; do ports+=(--port "sim:uni#s$n" --port "sim:thermometer#t$n"); done
"$tarvio" workspace create "${ports[@]}" "$work/eight.cfg" >/dev/null
# Ten recordings of 100,000 samples, one measurement graph over them.
values=""
for n in $(seq 1 10); do
  "$tarvio" msr generate --count 100000 --period-ms 50-150 --curve sin --seed "$n" \
    --output "$work/data/data/gen$n.msr" >/dev/null
  values+="      <Value Name=\"generated $n\" MSR=\"gen$n\"/>"$'\n'
done
python3 - "$work/eight.cfg" "$values" <<'PY'
import sys
path, values = sys.argv[1], sys.argv[2]
text = open(path).read()
measurement = ('<Measurement Name="stalls" InternalName="stallsbench" Title="">\n    <Graph Name="generated">\n' + values +
               '    </Graph>\n  </Measurement>')
import re
def put(text, element, child):
    # An empty element is written as <X/> or <X />; a full one gets the
    # child first. A file without the element fails loudly.
    empty = re.search(r'<%s\s*/>' % element, text)
    if empty:
        return text[:empty.start()] + '<%s>%s</%s>' % (element, child, element) + text[empty.end():]
    full = re.search(r'<%s>' % element, text)
    if not full:
        sys.exit('no <%s> element in %s' % (element, path))
    return text[:full.end()] + child + text[full.end():]
text = put(text, 'Measurements', measurement)
# The measurement shown in a window of its own.
text = put(text, 'Windows', '<Measurement ActiveMsrIdx="0" ViewMode="0" Left="420" Top="0" Width="1100" Height="800"/>')
open(path, 'w').write(text)
PY
shot=()
[ -n "${SHOT_DIR:-}" ] && shot=(--screenshot "$SHOT_DIR")
out=$(xvfb-run -a -s "-screen 0 1600x1000x24" "$gui" --workspace "$work/eight.cfg" \
  --report-stalls --quit-after "$seconds" "${shot[@]}" 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
grep -q "Configuration loaded successfuly" "$TARVIO_DATA_DIR"/logs/*.log ||
  { echo "the workspace did not load cleanly:" >&2; grep -h "Configuration\|rror" "$TARVIO_DATA_DIR"/logs/*.log >&2; exit 1; }
stall=$(sed -n 's/^longest stall: \([0-9]*\) ms$/\1/p' <<<"$out")
[ -n "$stall" ] || { echo "no stall figure: $out" >&2; exit 1; }
echo "longest stall over ${seconds} s with 8 sessions and 10 curves of 100000 samples: $stall ms (goal < 50 ms)"
