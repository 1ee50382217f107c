#!/usr/bin/env bash
# tarvio menu set / restore / store against the simulated instruments: what
# is written and what is not, values refused before anything is written, an
# instrument that refuses midway, a value stored in one run and read back in
# the next through the simulator's state file (sim: ports and tarvio-sim).
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"; storing_profile="$3"

values() { timeout 60 "$tarvio" menu --port "$1" --values 2>/dev/null; }

# Stored in one run, read back in the next through the state file.
port="sim:uni,state=$work/uni.state"
check "set" exits 0 timeout 60 "$tarvio" menu set --port "$port" "KONFIG:LIMITY:LIM 2=250" "Configuration:Display:Units=V"
check "set lists what it stored" has "^stored KONFIG:LIMITY:LIM 2 = 250$" "$(cat "$work/out")"
check "text padded as the instrument keeps it" has "^stored KONFIG:ZOBR:JEDN = \" V\"$" "$(cat "$work/out")"
check "state file written" grep -q "^ee " "$work/uni.state"
out=$(values "$port")
check "read back in the next run" has "^KONFIG:LIMITY:LIM 2 = 250$" "$out"
check "text read back in the next run" has "^KONFIG:ZOBR:JEDN = \" V\"$" "$out"
check "a fresh instrument without the state file" has "^KONFIG:LIMITY:LIM 2 = 200$" "$(values sim:uni)"

# Bad values: every one named, nothing written, usage exit.
cp "$work/uni.state" "$work/before.state"
check "bad values refused" exits 2 timeout 60 "$tarvio" menu set --port "$port" \
  "KONFIG:LIMITY:LIM 9=1" "KONFIG:LIMITY:LIM 1=9999999" "KONFIG:LIMITY:LIM 3=12,5" "KONFIG:ZOBR:JEDN=abc" \
  "SERVIS:POPIS=a" "KONFIG:VSTUP:TYP=XX" "KONFIG=1" "KONFIG:LIMITY:LIM 4=1"
err=$(cat "$work/err")
for reason in "LIM 9: the menu has no such item" "LIM 1: out of range: 1e\+07 is outside -99999 .. 999999" \
  "LIM 3: \"12,5\" is not a number" "JEDN: too long: \"abc\" is longer than the 2 characters" \
  "POPIS: character not allowed: the character 'a' is outside '0' .. 'Z'" "TYP: the list has no entry \"XX\" \(entries: DC, PM" \
  "KONFIG: it is a group, not a setting" "nothing was written"; do
  check "refused: $reason" has "$reason" "$err"
done
check "nothing written after bad values" cmp -s "$work/uni.state" "$work/before.state"
check "non-ASCII character refused" exits 2 timeout 60 "$tarvio" menu set --port "$port" "KONFIG:ZOBR:JEDN=é"
check "non-ASCII character named whole" has "JEDN: character not allowed: the character 'é' \\(byte 0xC3\\)" "$(cat "$work/err")"
check "not PATH=VALUE" exits 2 "$tarvio" menu set --port sim:uni "KONFIG"
check "dry run" exits 0 timeout 60 "$tarvio" menu set --port "$port" --dry-run "KONFIG:LIMITY:LIM 1=1.5"
check "dry run says what it would store" has "^would store KONFIG:LIMITY:LIM 1 = 1.5$" "$(cat "$work/out")"
check "dry run writes nothing" cmp -s "$work/uni.state" "$work/before.state"

# What storing cannot write is refused before anything is written: an item
# the PC may not write, a Restore list other than the one under the first
# item (also in a dry run).
while IFS='|' read -r assignment reason; do
  check "cannot be stored: $assignment" exits 2 timeout 60 "$tarvio" menu set --port "$port" "$assignment"
  check "cannot be stored, why: $assignment" has "cannot be stored: $reason" "$(cat "$work/err")"
  check "cannot be stored, dry run: $assignment" exits 2 timeout 60 "$tarvio" menu set --port "$port" --dry-run "$assignment"
done <<'CASES'
SERVIS:HESLO=5|the instrument does not offer it to the PC \(no FCF right\)
SERVIS:OBNOVA=VYROB|only the Restore list under the first item is applied
CASES
check "refused items wrote nothing" cmp -s "$work/uni.state" "$work/before.state"

# A new address or rate stored together with other settings: fast-save ends
# on the moved connection, so the instrument commits; a restart of the
# simulated instrument from its state file answers there with the values.
while IFS='|' read -r setting option; do
  mport="sim:uni,state=$work/moved.state"
  rm -f "$work/moved.state"
  check "set $setting with LIM 3" exits 0 timeout 60 "$tarvio" menu set --port "$mport" --address 1 "$setting" "KONFIG:LIMITY:LIM 3=333"
  check "set $setting names the option for next time" has "use $option next time" "$(cat "$work/out")"
  out=$(timeout 60 "$tarvio" menu --port "$mport" $option --values 2>/dev/null)
  check "after a restart ($option): LIM 3 committed" has "^KONFIG:LIMITY:LIM 3 = 333$" "$out"
done <<'CASES'
KONFIG:RS:ADRESA=7.4|--address 7
KONFIG:RS:RYCHL=19200|--baud 19200
CASES

# The instrument refuses a setting midway: what came before is stored, the
# rest is reported, exit 1.
check "refused midway" exits 1 timeout 60 "$tarvio" menu set --port "$port" \
  "KONFIG:LIMITY:LIM 1=150" "SERVIS:KALIB=1.5" "RYCHLE:LIM 3=333"
check "stored before the refusal" has "^stored KONFIG:LIMITY:LIM 1 = 150$" "$(cat "$work/out")"
check "refused item reported" has "^not stored SERVIS:KALIB = 1.5$" "$(cat "$work/out")"
check "item after the refusal reported" has "^not stored RYCHLE:LIM 3 = 333$" "$(cat "$work/out")"
check "the refusal named" has "storing failed: item [0-9]+ \(KALIB\)" "$(cat "$work/err")"
out=$(values "$port")
check "refused value not in the instrument" has "^SERVIS:KALIB = 1$" "$out"
check "value before the refusal in the instrument" has "^KONFIG:LIMITY:LIM 1 = 150$" "$out"

# Everything the PC may change, written back as read.
check "store --all" exits 0 timeout 60 "$tarvio" menu store --all --port "$port"
check "store --all stores the settings" [ "$(grep -c '^stored ' "$work/out")" -gt 60 ]
check "store --all leaves out what the PC may not write" absent "KALIB|HESLO|OBNOVA" "$(cat "$work/out")"
check "store --all needs --all" exits 2 "$tarvio" menu store --port sim:uni
check "store without --all says what to give" grep -q "give --all" "$work/err"

# The Restore list (under the first item of the storing test instrument).
sport="sim:$storing_profile,state=$work/storing.state"
check "set before restore" exits 0 timeout 60 "$tarvio" menu set --port "$sport" "KONFIG:LIMIT=77"
check "restore" exits 0 timeout 60 "$tarvio" menu restore --port "$sport" --kind FACTORY
check "restore writes the list" has "^stored KONFIG:OBNOVA = VYROB \(Restoring settings\)$" "$(cat "$work/out")"
check "restored default read back" has "^KONFIG:LIMIT = 100$" "$(values "$sport")"
check "restore without a Restore list" exits 1 timeout 60 "$tarvio" menu restore --port sim:uni
check "restore says why" has "no Restore list" "$(cat "$work/err")"
check "restore with an unknown kind" exits 2 timeout 60 "$tarvio" menu restore --port "$sport" --kind NONE

# tarvio-sim keeps the state between its runs too.
sim_line() {
  start "$sim" "$@" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
}
sim_line --profile uni --state "$work/sim.state"
check "set through tarvio-sim" exits 0 timeout 60 "$tarvio" menu set --port "$line" --address 1 "KONFIG:VSTUP:FILTR=42"
kill "$simpid"; check "simulator ends" ends_within 5 "$simpid"
sim_line --profile uni --state "$work/sim.state"
check "tarvio-sim reads its state back" has "^KONFIG:VSTUP:FILTR = 42$" "$(values "$line")"
kill "$simpid"; check "simulator ends again" ends_within 5 "$simpid"
# Ctrl+C while storing: the write under way completes, the run ends with
# 128 + the signal and lists what was stored and what was not. (Each
# post-function answers late, so the store is still running when the signal
# comes; not under timeout, which would pass the signal on twice.)
sim_line --profile uni --fault "delay=150@~99o*0"
start "$tarvio" menu store --all --port "$line" --address 1 >"$work/stop.out" 2>"$work/stop.err"
for _ in $(seq 100); do grep -q "^Storing" "$work/stop.err" 2>/dev/null && break; sleep 0.1; done
sleep 1; kill -INT "$pid"
check "Ctrl+C ends the store" ends_within 30 "$pid"
check "Ctrl+C: exit 130 (not $ended_rc)" [ "$ended_rc" = 130 ]
check "Ctrl+C: message" grep -q "storing was stopped" "$work/stop.err"
check "Ctrl+C: what was stored is listed" grep -q "^stored " "$work/stop.out"
check "Ctrl+C: what was not is listed" grep -q "^not stored " "$work/stop.out"
kill "$simpid"; check "simulator ends after the stopped store" ends_within 5 "$simpid"

echo "garbage" >"$work/bad.state"
check "damaged state file refused" exits 2 "$sim" --profile uni --state "$work/bad.state"

check "set --help" exits 0 "$tarvio" menu set --help
check "restore --help" exits 0 "$tarvio" menu restore --help
finish
