#!/usr/bin/env bash
# tarvio tap --channel against the simulator's scripted conversation of two
# other devices: the values each channel extracts, parse errors counted
# while the channel goes on, and the errors of the command line and of a
# conversation file.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

sim_line() {
  start "$sim" "$@" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
}

sim_line --conversation two-devices
require "tap with channels" exits 0 timeout 30 "$tarvio" tap --port "$line" --duration 3 \
  --channel 'temp:start=#02\r>,end=\r,format=display' \
  --channel 'flow:start=#05\r>,end=\r,format=display' \
  --channel 'strict:start=#02\r>,end=\r,format=decimal'
check "temperature values" has "^[0-9:.]+  temp  2[2-5]\.[0-9]{2}  \(0 2[2-5]\.[0-9]{2} degC\)$" "$(cat "$work/out")"
check "flow values" has "^[0-9:.]+  flow  [0-9]{3,4}  \(0 [0-9]{3,4} l/h\)$" "$(cat "$work/out")"
temps=$(grep -c "  temp  " "$work/out" || true)
check "about one temperature every 0.4 s ($temps)" [ "$temps" -ge 5 ] && [ "$temps" -le 9 ]
# The strict channel cannot read the display text: each message is a parse
# error, and it keeps looking.
check "parse errors printed" has "  strict  error  \(0 2" "$(cat "$work/out")"
check "parse errors counted" grep -Eq "^strict: 0 values, [5-9] parse errors$" "$work/err"
check "counts per channel" grep -Eq "^temp: [5-9] values, 0 parse errors$" "$work/err"
# Overlong messages: a maximum below the answer's length.
check "overlong" exits 0 timeout 30 "$tarvio" tap --port "$line" --duration 2 \
  --channel 'short:start=#02\r>,end=\r,max=5,format=display' --channel 'temp:start=#02\r>,end=\r'
check "overlong counted" grep -Eq "^short: 0 values, [2-9] parse errors$" "$work/err"
check "the other channel unaffected" grep -Eq "^temp: [2-9] values, 0 parse errors$" "$work/err"

# A workspace with a tapping session records its channels.
cat >"$TARVIO_DATA_DIR/tapped.cfg" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<TarvioConfig><Header DateTime="2026-01-01 0:00:00"/><Sessions>
<Session Name="line" Mode="4" Operand="T" CommPort="$line" BaudRate="9600" StopBits="0" Parity="0">
<TapChannel Name="temp" MsgStart="#02\\r&gt;" MsgEnd="\\r" Operand="T5"/>
<TapChannel Name="flow" MsgStart="#05\\r&gt;" MsgEnd="\\r"/>
</Session></Sessions><Measurements/><Windows/></TarvioConfig>
EOF
check "run a tapping workspace" exits 0 timeout 60 "$tarvio" workspace run tapped --duration 3
check "one recording per channel" [ "$(grep -cP '\.msr\tline\t' "$work/out")" -eq 2 ]
temp=$(grep -oP '^/\S*\.msr(?=\tline\ttemp)' "$work/out")
check "the channel's values recorded" exits 0 timeout 30 "$tarvio" msr dump "$temp"
check "about one every 0.4 s" [ "$(grep -cP '\t2[2-5]\.[0-9]+\t' "$work/out")" -ge 5 ]
kill "$simpid"

: >"$work/plain-file"
check "a file is no serial port" exits 1 timeout 30 "$tarvio" tap --port "$work/plain-file" --duration 1
check "and is named so" grep -q "plain-file: not a serial port" "$work/err"
check "/dev/null neither" exits 1 timeout 30 "$tarvio" tap --port /dev/null --duration 1
check "the help names end= for fixed lengths" has "fixed-length channel needs an empty end=" \
  "$("$tarvio" tap --help | tr -s ' \n' ' ')"
for bad in "nocolon" "t:start=" "t:format=roman" "t:index=1,data-start=2" "t:crc"; do
  check "--channel $bad is a usage error" exits 2 timeout 30 "$tarvio" tap --port /dev/null --channel "$bad"
done
printf '0 #01\\r\n10 >{sine 1 2}\\r\n' >"$work/bad.conv"
check "bad conversation" exits 2 timeout 10 "$sim" --conversation "$work/bad.conv"
check "bad conversation named" grep -q "bad.conv:2: a number is" "$work/err"
finish
