#!/bin/bash
# The desktop program under a virtual X server: a workspace of simulated
# instruments with a measurement is restored, records for a few seconds,
# and the main window and the first measurement window's graphs are saved
# as PNG files in OUTDIR (left there to look at).
#
#   smoke.sh TARVIO TARVIO_GUI OUTDIR
tarvio=$1
gui=$2
out=$3
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIPPED: xvfb-run is missing (Debian package xvfb): the desktop program cannot be started"
  exit 77
fi
source "$(dirname "$0")/../lib.sh"

# Nothing asks at start: the session window opens, no new-session dialog,
# and the update notice counts as dealt with.
require "settings" exits 0 "$tarvio" settings set EnvironmentFlags 1
require "notice" exits 0 "$tarvio" settings set NotifyFlags 1
ws="$work/smoke.cfg"
require "workspace" exits 0 "$tarvio" workspace create --port sim:uni --port sim:thermometer --measurement "$ws"

rm -rf "$out"
mkdir -p "$out"
rc=0
xvfb-run -a -s "-screen 0 1600x1000x24" "$gui" --workspace "$ws" --quit-after 6 --screenshot "$out" \
  >"$work/gui.out" 2>"$work/gui.err" || rc=$?
check "tarvio-gui ends with 0 (it ended with $rc: $(head -c 400 "$work/gui.err"))" [ "$rc" -eq 0 ]

# A picture of some size that is not one colour.
picture_ok() { python3 "$(dirname "$0")/png_check.py" "$1" && [ "$(stat -c %s "$1")" -gt 2000 ]; }
check "main-window.png" picture_ok "$out/main-window.png"
check "graph.png" picture_ok "$out/graph.png"
finish
