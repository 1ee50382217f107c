#!/usr/bin/env bash
# One program per serial port, with two programs on one simulated line: the
# second is refused with the holder's PID and sends nothing, the watch of
# the first shows only its own replies, the lock ends with a program killed
# with SIGKILL and with one that exits, `ports` names the holder, and tap
# listens beside a holder only with --shared.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

# sim_line ARGS...: starts the simulator; its line (the device, or the link
# it was asked for) is in $line, its pid in $simpid.
sim_line() {
  start "$sim" "$@" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
  line=$(head -n 1 "$work/sim.out")
}
# waits until the file has N lines
lines_in() {
  for _ in $(seq 100); do [ "$(wc -l <"$2" 2>/dev/null || echo 0)" -ge "$1" ] && return 0; sleep 0.1; done
  return 1
}

sim_line --profile uni640 --link "$work/L" --transcript "$work/wire"
start "$tarvio" values --port "$work/L" --watch --interval 100 >"$work/watch.out" 2>"$work/watch.err"
watchpid=$pid
require "the watch runs" lines_in 3 "$work/watch.out"

# The others are refused before they send a byte.
refused() {
  check "$* refused beside the watch" exits 1 timeout 30 "$tarvio" "$@"
  check "$1 names the holder once" [ "$(grep -c "^tarvio: .*$work/L is in use by tarvio (PID $watchpid)$" "$work/err")" = 1 ]
}
refused menu --port "$work/L" --values
refused identify --port "$work/L"
refused send --port "$work/L" "~99I"
lines_in "$(($(wc -l <"$work/watch.out") + 5))" "$work/watch.out"
# Every line of the watch is one of its own values (degC display, the
# sensor and the limits); a reply of the other program would show up as a
# number without its unit or a read error.
check "the watch shows only its own replies" absent "error|No answer|Invalid" "$(cat "$work/watch.out")"
check "the watch's lines all carry the display" [ "$(grep -vc "degC" "$work/watch.out")" = 0 ]

# The lock ends with a program killed with SIGKILL: its lock file stays,
# stale, and is taken over.
kill -9 "$watchpid"; wait "$watchpid" 2>/dev/null || true
lockfile=$(ls "$work/lock"/LCK..* | head -n 1)
check "a killed program leaves its lock file" [ -e "$lockfile" ]
check "a killed program's port is taken over" exits 0 timeout 30 "$tarvio" identify --port "$work/L"
check "a program that exits removes its lock file" [ ! -e "$lockfile" ]
kill "$simpid"

# ports names the holder of a listed port: a fake sysfs lists ttyUSB0,
# which is the simulated line.
sim_line --profile uni640
mkdir -p "$work/sys/class/tty/ttyUSB0/device" "$work/dev"
ln -s "$line" "$work/dev/ttyUSB0"
start "$tarvio" values --port "$work/dev/ttyUSB0" --watch --interval 200 >/dev/null
holder=$pid
for _ in $(seq 50); do ls "$work/lock"/LCK..* >/dev/null 2>&1 && break; sleep 0.1; done
out=$("$tarvio" ports --all --sysfs "$work/sys" --dev "$work/dev")
check "ports names the holder" has "ttyUSB0 .*in use by tarvio \(PID $holder\)" "$out"
kill "$holder"; wait "$holder" 2>/dev/null || true
out=$("$tarvio" ports --all --sysfs "$work/sys" --dev "$work/dev")
check "a free port is not marked" absent "in use" "$out"
kill "$simpid"

# tap beside a holder: refused, unless --shared, which listens read-only.
sim_line --conversation two-devices --transcript "$work/tapwire"
start flock -n "$line" sleep 60
flockpid=$pid
sleep 0.3
check "tap beside a holder refused" exits 1 timeout 30 "$tarvio" tap --port "$line" --duration 1
check "tap names the holder" grep -q "is in use by flock (PID $flockpid)" "$work/err"
check "tap suggests --shared" grep -q "tap --shared" "$work/err"
check "tap --shared listens" exits 0 timeout 30 "$tarvio" tap --port "$line" --shared --duration 2 \
  --channel 'temp:start=#02\r>,end=\r,format=display'
check "tap --shared says so" grep -q "listening beside flock (PID $flockpid) on $line (--shared)" "$work/err"
check "tap --shared reads the line" has "  temp  2[2-5]\.[0-9]{2}" "$(cat "$work/out")"
check "tap --shared sent nothing" absent " -> " "$(cat "$work/tapwire")"
kill "$flockpid"
finish
