#!/usr/bin/env bash
# The program's password protection and the instruments' menu access on the
# command line: tarvio access show / set / clear, protected commands asking
# for the password (terminal or --password-stdin), a damaged record, and
# the menu access code of the simulated instrument counting down to the
# block.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"
record="$TARVIO_MACHINE_DIR/access"
printf ':10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n' >"$work/fw.hex"
upload=("$tarvio" firmware upload "$work/fw.hex" --port sim:uni --norun)
dry=("$tarvio" menu set --port sim:uni --dry-run "KONFIG:LIMITY:LIM 1=1.5")

check "nothing protected at first" exits 0 "$tarvio" access show
check "no password" has "No password is set" "$(cat "$work/out")"
check "showing writes nothing" test ! -e "$TARVIO_MACHINE_DIR"
check "unknown function" exits 2 "$tarvio" access set --protect firmware,nonsense --new-password-stdin </dev/null
check "the new password is typed at a terminal" exits 1 "$tarvio" access set --protect firmware </dev/null
check "nothing written without a password" test ! -e "$record"

# Protect the firmware upload and the setup.
check "set" exits 0 "$tarvio" access set --protect firmware,setup --new-password-stdin <<<"s3cret"
check "set lists what is protected" has "firmware \(0x400\)" "$(cat "$work/out")"
check "the access setup always is" has "access \(0x1\)" "$(cat "$work/out")"
check "record readable by all" test "$(stat -c %a "$record")" = 644
check "record is enciphered Base64" grep -Eq '^[A-Za-z0-9+/]+=*$' "$record"
check "show" exits 0 "$tarvio" access show
check "show lists setup" has "setup \(0x300\)" "$(cat "$work/out")"

# A protected command without a terminal and without the password.
check "protected upload refused" exits 1 "${upload[@]}" </dev/null
check "refusal says how" has "protected by the program's password \(Firmware upload\).*--password-stdin" "$(cat "$work/err")"
check "wrong password on stdin" exits 1 "${upload[@]}" --password-stdin <<<"wrong"
check "wrong password said" has "Wrong password" "$(cat "$work/err")"
check "right password on stdin" exits 0 "${upload[@]}" --password-stdin <<<"s3cret"
check "unprotected command runs" exits 0 "$tarvio" access show </dev/null
check "menu set is the setup" exits 1 "${dry[@]}" </dev/null
check "menu set with the password" exits 0 "${dry[@]}" --password-stdin <<<"s3cret"
# At a terminal: asked without echo, three tries a run.
if script -qec true /dev/null >/dev/null 2>&1; then
  # Typed one line at a time: a password prompt drops what was typed ahead.
  rc=0
  for typed in no1 no2 no3; do sleep 1.5; echo "$typed"; done |
    script -qec "$(printf '%q ' "${upload[@]}")" /dev/null >"$work/tty" 2>&1 || rc=$?
  check "three wrong passwords at the terminal" test "$rc" -eq 1
  check "each wrong one said" test "$(grep -c "Wrong password" "$work/tty")" -eq 3
  check "typed password not echoed" absent "no1" "$(cat "$work/tty")"
  check "the prompt names the function" has "Firmware upload" "$(cat "$work/tty")"
fi

# Changing the protection needs the password; clearing too.
check "set without the password" exits 1 "$tarvio" access set --protect all --keep-password </dev/null
check "set keeping the password" exits 0 "$tarvio" access set --protect all --keep-password --password-stdin <<<"s3cret"
check "all is every function" has "scripts \(0x600\)" "$(cat "$work/out")"
# Every protected command refuses before it does anything.
while IFS='|' read -r name args; do
  read -ra words <<<"$args"
  check "$name protected" exits 1 "$tarvio" "${words[@]}" </dev/null
  check "$name: says which function" has "is protected by the program's password \($name\)" "$(cat "$work/err")"
done <<'CASES'
Program settings|settings set Flags 1
Measurement functions|record --port sim:uni --duration 1
Measurement functions|rtc download --port sim:logger --csv x.csv
Measurement functions|workspace run station
Scripts|script run x.qxs
Scripts|script package install x.qxspk
Scripts|script package remove X
Instrument setup|menu store --port sim:uni --all
Instrument setup|menu restore --port sim:uni
Firmware upload|firmware upload x.hex
CASES
check "the firmware mode of the command line too" exits 1 "$tarvio" "$work/fw.hex" /NORUN </dev/null
check "firmware mode says so" has "protected by the program's password \(Firmware upload\)" "$(cat "$work/err")"

# A damaged record: said once, nothing protected, nothing written back.
cp "$record" "$work/good"
head -c 20 "$work/good" >"$record"
check "damaged: commands run" exits 0 "${dry[@]}" </dev/null
check "damaged: said" has "unauthorized manipulation" "$(cat "$work/err")"
check "damaged: kept as it was" test "$(cat "$record")" = "$(head -c 20 "$work/good")"
check "damaged: show" exits 0 "$tarvio" access show
check "damaged: show says so" has "damaged" "$(cat "$work/out")"
cp "$work/good" "$record"

check "clear without the password" exits 1 "$tarvio" access clear </dev/null
check "clear" exits 0 "$tarvio" access clear --password-stdin <<<"s3cret"
check "cleared" exits 0 "${upload[@]}" </dev/null

# The instrument's menu access: the locked demo instrument, its wrong codes
# kept in the state file from run to run.
port="sim:locked,state=$work/locked.state"
set_lim() { timeout 60 "$tarvio" menu set --port "$port" "$@" "KONFIG:LIMITY:LIM 2=250"; }
check "no code, no terminal" exits 1 set_lim </dev/null
check "says how to give the code" has "give --access-code NNNN or --user-menu" "$(cat "$work/err")"
check "nothing written without the code" exits 0 test ! -e "$work/locked.state"
check "bad code refused as usage" exits 2 set_lim --access-code 12345
check "wrong code" exits 1 set_lim --access-code 1111
check "two tries left" has "Remaining tries: 2" "$(cat "$work/err")"
check "wrong code again" exits 1 set_lim --access-code 2222
check "one try left" has "Remaining tries: 1" "$(cat "$work/err")"
check "third wrong code blocks" exits 1 set_lim --access-code 3333
check "blocked said" has "blocked" "$(cat "$work/err")"
check "the right code is too late" exits 1 set_lim --access-code 1234
check "still blocked" has "menu is blocked" "$(cat "$work/err")"
rm -f "$work/locked.state"
check "the right code" exits 0 set_lim --access-code 1234
check "stored with the code" has "^stored KONFIG:LIMITY:LIM 2 = 250$" "$(cat "$work/out")"
check "the user menu" exits 0 timeout 60 "$tarvio" menu set --port "$port" --user-menu "KONFIG:LIMITY:LIM 2=300"
check "read back" has "^KONFIG:LIMITY:LIM 2 = 300$" "$(timeout 60 "$tarvio" menu --port "$port" --values)"

# tarvio-sim serves the same instrument; one process counts the wrong codes
# of every run.
start "$sim" --profile locked >"$work/sim.out" 2>/dev/null
simpid=$pid
for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
sim_set() { timeout 60 "$tarvio" menu set --port "$line" --address 1 "$@" "KONFIG:LIMITY:LIM 2=250"; }
check "tarvio-sim: wrong code" exits 1 sim_set --access-code 9
check "tarvio-sim: two tries left" has "Remaining tries: 2" "$(cat "$work/err")"
check "tarvio-sim: the right code" exits 0 sim_set --access-code 1234
check "tarvio-sim: wrong code counted from zero again" exits 1 sim_set --access-code 9
check "tarvio-sim: two tries left again" has "Remaining tries: 2" "$(cat "$work/err")"
kill "$simpid"; check "simulator ends" ends_within 5 "$simpid"
finish
