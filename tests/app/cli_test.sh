#!/usr/bin/env bash
# The tarvio program as a user runs it: ports on a fake sysfs tree, settings
# kept from one run to the next, the log format of a run, and the exit codes.
source "$(dirname "$0")/lib.sh"
tarvio="$1"

# A fake sysfs: a plain UART, an empty UART slot, the maker's cable and a
# USB-RS-485 converter.
sys="$work/sys"; dev="$work/dev"
mkdir -p "$sys/class/tty" "$dev/serial/by-id"
uart() {  # name type
  mkdir -p "$sys/devices/platform/serial8250/tty/$1"
  echo "$2" > "$sys/devices/platform/serial8250/tty/$1/type"
  ln -s ../../../serial8250 "$sys/devices/platform/serial8250/tty/$1/device"
  ln -s "../../devices/platform/serial8250/tty/$1" "$sys/class/tty/$1"
}
uart ttyS0 4
uart ttyS1 0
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
check "plain port" has "^  $dev/ttyS0 +- +serial port" "$out"
check "cable" has "^\* $dev/ttyUSB0 +$dev/serial/by-id/usb-ttyUSB0-if00 +Tarvio USB Cable" "$out"
check "converter" has "^\* $dev/ttyUSB1 .*QX USB RS converter" "$out"
# CommunicationFlags 0x4 (set by default) offers only the ports with
# hardware; without it, or with --all, the empty slot is listed too.
check "empty slot listed" absent "ttyS1" "$out"
check "--all" has "^  $dev/ttyS1 " "$("$tarvio" ports --all --sysfs "$sys" --dev "$dev")"
"$tarvio" settings set CommunicationFlags 3 >/dev/null
check "all ports without flag 0x4" has "^  $dev/ttyS1 " "$("$tarvio" ports --sysfs "$sys" --dev "$dev")"
"$tarvio" settings set CommunicationFlags 7 >/dev/null
# No serial ports at all.
mkdir -p "$work/empty/class/tty"
check "no ports" has "No serial ports found." "$("$tarvio" ports --sysfs "$work/empty" --dev "$work/empty")"

# Settings written by one run are read by the next; bad values are refused.
"$tarvio" settings set TurboModeDelay 120 >/dev/null
"$tarvio" settings set Internet/SmtpPassword "pa ss" >/dev/null
check "setting kept" has "^TurboModeDelay +120 +75$" "$("$tarvio" settings)"
check "the sample interval in effect" has "^Sample interval in effect: none .*MeasurementFlags 0x1" "$("$tarvio" settings)"
"$tarvio" settings set MeasurementFlags 1 >/dev/null
check "with the interval option on" has "^Sample interval in effect: 1000 ms" "$("$tarvio" settings)"
"$tarvio" settings set MeasurementFlags 0 >/dev/null
check "password not stored in clear" absent "pa ss" "$(cat "$TARVIO_CONFIG_DIR/tarvio.settings")"
check "bad value refused" exits 2 "$tarvio" settings set TurboModeDelay fast
check "unknown setting refused" exits 2 "$tarvio" settings set NoSuchSetting 1
check "setting kept after a refused write" has "^TurboModeDelay +120 " "$("$tarvio" settings)"

# Every line of every log has the stored format.
for log in "$TARVIO_DATA_DIR"/logs/*.log; do
  check "log name $log" has '^[0-9]{16}\.log$' "$(basename "$log")"
  bad=$(grep -Evc $'^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3};[0-9A-F]{8};[^;]*;.*\r$' "$log" || true)
  check "well-formed lines in $log" [ "$bad" = 0 ]
done
# A damaged settings file is kept aside and the program starts with defaults.
echo "garbage" > "$TARVIO_CONFIG_DIR/tarvio.settings"
check "defaults after damage" has "^TurboModeDelay +75 +75$" "$("$tarvio" settings)"
check "damaged file kept" ls "$TARVIO_CONFIG_DIR"/tarvio.settings.damaged-*

# Exit codes: 0 done, 1 the job failed, 2 the command line is wrong,
# whatever the parser's own code for the fault.
# code | arguments
printf 'x := ;\n' >"$work/bad.qxs"
printf 'Var (a)\nBody(a = 1 / 0)\n' >"$work/div.qxs"
while IFS='|' read -r code args; do
  eval "set -- $args"
  check "exit $code: $args" exits "$code" "$tarvio" "$@"
done <<'CASES'
0|--help
0|--version
0|send --help
0|script eval '1 + 2'
2|no-such-command
2|menu
2|identify --port sim:uni --no-such-option
2|menu --port sim:uni --baud fast
2|menu --port sim:uni --baud 0
2|script
2|script eval
2|mem read --port sim:uni --type 9 --addr 0
1|script check "$work/bad.qxs"
1|script run "$work/div.qxs"
1|script eval '1 / 0'
1|script run "$work/missing.qxs"
1|send --port "$work/no-such-port" '~99I'
CASES

# Garbage arguments: a clear error naming the fault.
# expected text | arguments
while IFS='|' read -r expected args; do
  eval "set -- $args"
  out=$("$tarvio" "$@" 2>&1) && fail "accepted: $args"
  check "$args" grep -qF -- "$expected" <<<"$out"
done <<'CASES'
--device-language: Value 42 not in range 0 to 4|db translate --device-language 42 X
--display-type: Value 7 not in range 0 to 6|db translate --display-type 7 X
--language: Value -1 not in range 0 to 4|db translate --language -1 X
unknown names in the expression: foo|script eval foo
unknown names in the expression: bar, foo()|script eval 'foo(1) + bar'
missing.qxs: Unable to open|script check "$work/missing.qxs"
bad.qxs:1:1: |script check "$work/bad.qxs"
CASES
out=$("$tarvio" script check "$work/missing.qxs" 2>&1 || true)
check "no line and column for an unreadable file" absent "-1" "$out"
check "expression value" [ "$("$tarvio" script eval '1 + 2')" = 3 ]

# Ctrl+C and SIGTERM stop a running script (not under timeout, which would
# pass the signal on twice): 128 + the signal.
printf 'Var (i)\nBody(i = 0; While True Do (i = i + 1))\n' >"$work/loop.qxs"
for sig in INT:130 TERM:143; do
  start "$tarvio" script run "$work/loop.qxs" >/dev/null 2>"$work/err"
  sleep 1
  kill -"${sig%%:*}" "$pid"
  check "$sig of a script ends it" ends_within 30 "$pid"
  check "$sig of a script: exit ${sig#*:} (not $ended_rc)" [ "$ended_rc" -eq "${sig#*:}" ]
  check "$sig of a script: message" grep -q "Script stopped." "$work/err"
done
finish
