#!/usr/bin/env bash
# The tarvio program as a user runs it: ports on a fake sysfs tree, settings
# kept from one run to the next, and the log format of a run.
set -euo pipefail
tarvio="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
fail() { echo "FAIL: $*" >&2; exit 1; }

# A fake sysfs: a plain UART, the maker's cable and a USB-RS-485 converter.
sys="$work/sys"; dev="$work/dev"
mkdir -p "$sys/class/tty" "$dev/serial/by-id" "$sys/devices/platform/serial8250/tty/ttyS0"
echo 4 > "$sys/devices/platform/serial8250/tty/ttyS0/type"
ln -s ../../../serial8250 "$sys/devices/platform/serial8250/tty/ttyS0/device"
ln -s ../../devices/platform/serial8250/tty/ttyS0 "$sys/class/tty/ttyS0"
usb() {  # name vid pid product
  local d="$sys/devices/usb1/1-$1"
  mkdir -p "$d/1-1:1.0/$1/tty/$1"
  echo "$2" > "$d/idVendor"; echo "$3" > "$d/idProduct"; [ -n "$4" ] && echo "$4" > "$d/product"
  ln -s "../../../$1" "$d/1-1:1.0/$1/tty/$1/device"
  ln -s "../../devices/usb1/1-$1/1-1:1.0/$1/tty/$1" "$sys/class/tty/$1"
  ln -s "../../$1" "$dev/serial/by-id/usb-$1-if00"
}
usb ttyUSB0 0403 e8d0 ""
usb ttyUSB1 0403 6001 "QX USB RS converter"
out=$("$tarvio" ports --sysfs "$sys" --dev "$dev")
echo "$out"
grep -Eq "^  $dev/ttyS0 +- +serial port" <<<"$out" || fail "plain port"
grep -Eq "^\* $dev/ttyUSB0 +$dev/serial/by-id/usb-ttyUSB0-if00 +Tarvio USB Cable" <<<"$out" || fail "cable"
grep -Eq "^\* $dev/ttyUSB1 .*QX USB RS converter" <<<"$out" || fail "converter"
# No serial ports at all.
mkdir -p "$work/empty/class/tty"
"$tarvio" ports --sysfs "$work/empty" --dev "$work/empty" | grep -q "No serial ports found." || fail "empty"

# Settings written by one run are read by the next; bad values are refused.
"$tarvio" settings set TurboModeDelay 120 >/dev/null
"$tarvio" settings set Internet/SmtpPassword "pa ss" >/dev/null
"$tarvio" settings | grep -Eq "^TurboModeDelay +120 +75$" || fail "setting not kept"
grep -q "pa ss" "$TARVIO_CONFIG_DIR/tarvio.settings" && fail "password stored in clear"
if "$tarvio" settings set TurboModeDelay fast 2>/dev/null; then fail "bad value accepted"; fi
if "$tarvio" settings set NoSuchSetting 1 2>/dev/null; then fail "unknown setting accepted"; fi
"$tarvio" settings | grep -Eq "^TurboModeDelay +120 " || fail "setting lost by a refused write"

# Every line of every log has the stored format.
for log in "$TARVIO_DATA_DIR"/logs/*.log; do
  [[ $(basename "$log") =~ ^[0-9]{16}\.log$ ]] || fail "log name $log"
  bad=$(grep -Evc $'^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3};[0-9A-F]{8};[^;]*;.*\r$' "$log" || true)
  [ "$bad" = 0 ] || fail "malformed log lines in $log"
done
# A damaged settings file is kept aside and the program starts with defaults.
echo "garbage" > "$TARVIO_CONFIG_DIR/tarvio.settings"
"$tarvio" settings | grep -Eq "^TurboModeDelay +75 +75$" || fail "defaults after damage"
ls "$TARVIO_CONFIG_DIR"/tarvio.settings.damaged-* >/dev/null || fail "damaged file not kept"

# Garbage arguments: a clear error naming the fault and a non-zero exit.
# expected text | arguments
printf 'x := ;\n' >"$work/bad.qxs"
while IFS='|' read -r expected args; do
  eval "set -- $args"
  if out=$("$tarvio" "$@" 2>&1); then fail "accepted: $args"; fi
  grep -qF -- "$expected" <<<"$out" || fail "$args: $out"
done <<'CASES'
--device-language: Value 42 not in range 0 to 4|db translate --device-language 42 X
--display-type: Value 7 not in range 0 to 6|db translate --display-type 7 X
--language: Value -1 not in range 0 to 4|db translate --language -1 X
unknown names in the expression: foo|script eval foo
unknown names in the expression: bar, foo()|script eval 'foo(1) + bar'
missing.qxs: Unable to open|script check "$work/missing.qxs"
bad.qxs:1:1: |script check "$work/bad.qxs"
CASES
"$tarvio" script check "$work/missing.qxs" | grep -q -- "-1" && fail "a line and column for an unreadable file"
[ "$("$tarvio" script eval '1 + 2')" = 3 ] || fail "expression value"

# Ctrl+C stops a running script (not under timeout, which would pass the
# signal on twice).
printf 'Var (i)\nBody(i = 0; While True Do (i = i + 1))\n' >"$work/loop.qxs"
"$tarvio" script run "$work/loop.qxs" >/dev/null 2>"$work/err" & pid=$!
( sleep 60; kill -9 $pid ) >/dev/null 2>&1 & watchdog=$!
sleep 1; kill -INT $pid
set +e
wait $pid; rc=$?
set -e
kill $watchdog 2>/dev/null
[ $rc -eq 130 ] && grep -q "Script stopped." "$work/err" || fail "Ctrl+C of a script (rc $rc)"
echo "1 passed, 0 failed"
