#!/bin/bash
# The desktop program under a virtual X server: a workspace of simulated
# instruments with a measurement is restored, records for a few seconds,
# and the main window and the first measurement window's graphs are saved
# as PNG files in OUTDIR (left there to look at). Then the firmware mode:
# started with a ".hex" file, the program uploads it with the stored upload
# parameters into a simulated instrument.
#
#   smoke.sh TARVIO TARVIO_GUI OUTDIR TARVIO_SIM
tarvio=$1
gui=$2
out=$3
simbin=$4
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "SKIPPED: xvfb-run is missing (Debian package xvfb): the desktop program cannot be started"
  exit 77
fi
source "$(dirname "$0")/../lib.sh"

# The version, as the command-line program prints it (no display needed).
check "tarvio-gui --version" exits 0 "$gui" --version
check "the version of tarvio" [ "$(cat "$work/out")" = "$("$tarvio" --version | sed 's/^tarvio /tarvio-gui /')" ]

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

# Firmware mode: the parameters stored by the command line's check run
# (--norun), the upload started at once, the dialog left open until the
# test quits.
python3 "$(dirname "$0")/../../firmware/make_hex.py" 40 "$work/small.hex" "$work/small.bin"
rm -f "$work/tty"
start "$simbin" --profile uni640 --flash "$work/chip.flash" --chip atmel --link "$work/tty"
simpid=$pid
for _ in $(seq 50); do [ -e "$work/tty" ] && break; sleep 0.1; done
require "parameters stored" exits 0 "$tarvio" firmware upload "$work/small.hex" --port "$work/tty" --address 1 \
  --no-backup --chip auto --norun
rc=0
xvfb-run -a -s "-screen 0 1600x1000x24" "$gui" "$work/small.hex" --quit-after 20 \
  >"$work/fw.out" 2>"$work/fw.err" || rc=$?
check "firmware mode ends with 0 (it ended with $rc: $(head -c 400 "$work/fw.err"))" [ "$rc" -eq 0 ]
kill "$simpid"
wait "$simpid" 2>/dev/null || true
check "the flash holds the image" cmp -s "$work/chip.flash" "$work/small.bin"
check "the upload is in the log" grep -q "Firmware upload process finished successfuly" "$TARVIO_DATA_DIR"/logs/*.log
finish
