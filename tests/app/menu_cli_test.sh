#!/usr/bin/env bash
# tarvio menu against the simulated instruments: the tree, single items, the
# table dump and the errors a user meets.
source "$(dirname "$0")/lib.sh"
tarvio="$1"

out=$(timeout 60 "$tarvio" menu --port sim:uni --tree 2>"$work/progress")
echo "$out" | head -20
# Progress on a pipe: plain lines, no terminal controls.
check "progress lines" grep -qx "Reading the menu: 0%" "$work/progress"
check "progress to the end" grep -qx "Reading the menu: 100%" "$work/progress"
check "no terminal controls in piped progress" absent $'\033|\r' "$(cat "$work/progress")"
check "top-level group" has "^Configuration$" "$out"
check "list item with its level" has "^    Input type +DC +\[Hidden\] RS 2T$" "$out"
check "text item" has "^    Units +\"mA\" " "$out"
check "number item with its RS function" has "^    Limit 2 +200 +\[User: edit\] RS 4L$" "$out"
check "packed time with its RS function" has "^  Time +12:30:00 .* RS 7T$" "$out"
check "packed date with its RS function" has "^  Date +12\.12\.26 .* RS 8T$" "$out"

# An instrument without a menu says why nothing is read.
check "instrument without a menu" exits 1 timeout 60 "$tarvio" menu --port sim:simple846
check "instrument without a menu says why" grep -q "has no configuration menu" "$work/err"

# A damaged line of a database is reported at start; the rest is used.
shipped="$(dirname "$tarvio")/../../data"  # the build tree's data folder
[ -f "$shipped/Tarvio_Menu.ini" ] || shipped="$(dirname "$tarvio")/../share/tarvio"
mkdir "$work/app"
cp -r "$shipped/." "$work/app/"
sed -i '6s/=/ /' "$work/app/Tarvio_Menu.ini"
out=$(TARVIO_APP_DIR="$work/app" timeout 60 "$tarvio" menu --port sim:uni --tree 2>"$work/err")
check "damaged line reported" grep -q "Tarvio_Menu.ini, line 6: \"=\" is missing" "$work/err"
check "translations kept with one damaged line" has "^Configuration$" "$out"

# First generation, one branch as path = value lines.
out=$(timeout 60 "$tarvio" menu --port sim:thermometer --values --item config:input)
check "values of a branch" [ "$(head -1 <<<"$out")" = "CONFIG:INPUT:SENSOR = PT100" ]
check "no values outside the branch" absent "CONFIG:LIM" "$out"

# The table dump: written, and nothing printed.
out=$(timeout 60 "$tarvio" menu --port sim:uni --dump-tables "$work/menu.tbl")
check "dump prints nothing" [ -z "$out" ]
check "dump has the menu table" grep -q "^MenuTab:$" "$work/menu.tbl"

# Errors.
check "unknown item" exits 1 timeout 60 "$tarvio" menu --port sim:uni --item "NO:SUCH"
check "unknown item named" grep -q 'the menu has no item "NO:SUCH"' "$work/err"
check "--tree with --values refused" exits 2 timeout 60 "$tarvio" menu --port sim:uni --tree --values
printf 'generation 3\n' >"$work/bad.menu"
printf 'identification = BAD\nmenu = bad.menu\n' >"$work/bad.prof"
check "bad menu description" exits 1 "$tarvio" menu --port "sim:$work/bad.prof"
check "bad menu description named" grep -q "bad.menu:1: generation 3 is outside" "$work/err"
# Garbage arguments: refused before the instrument is asked.
# expected text | arguments
while IFS='|' read -r expected args; do
  eval "set -- $args"
  check "exit 2: $args" exits 2 timeout 60 "$tarvio" "$@"
  check "message: $args" grep -qF -- "$expected" "$work/err"
done <<'CASES'
--baud: Value 0 not in range|menu --port sim:uni --baud 0
--address: Value 100 not in range|menu --port sim:uni --address 100
--address: Value 40 not in range 0 to 31 or 99|menu --port sim:uni --address 40
--address: Value 0 not in range 1 to 247|menu --port sim:uni --address 0 --modbus
--dump-tables: a file name is needed|menu --port sim:uni --dump-tables ''
CASES

# Ctrl+C and SIGTERM stop the read: 128 + the signal.
# (Not under timeout, which would pass the signal on twice: a second Ctrl+C
# ends the program at once.)
for sig in INT:130 TERM:143; do
  start "$tarvio" menu --port sim:uni >/dev/null 2>"$work/err"
  # The read is short now: the signal goes as soon as it has begun.
  for _ in $(seq 250); do grep -q "Reading the menu" "$work/err" 2>/dev/null && break; sleep 0.02; done
  kill -"${sig%%:*}" "$pid"
  check "$sig ends the read" ends_within 60 "$pid"
  check "$sig: exit ${sig#*:} (not $ended_rc)" [ "$ended_rc" = "${sig#*:}" ]
  check "$sig: message" grep -q "reading the menu was stopped" "$work/err"
done
finish
