#!/usr/bin/env bash
# tarvio menu against the simulated instruments: the tree, single items, the
# table dump and the errors a user meets.
set -euo pipefail
tarvio="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(timeout 60 "$tarvio" menu --port sim:uni --tree)
echo "$out" | head -20
grep -Eq "^Configuration$" <<<"$out" || fail "top-level group"
grep -Eq "^    Input type +DC +\[Hidden\] RS 2T$" <<<"$out" || fail "list item with its level"
grep -Eq "^    Units +\"mA\" " <<<"$out" || fail "text item"
grep -Eq "^    Limit 2 +200 +\[User: edit\] RS 4L$" <<<"$out" || fail "number item with its RS function"
grep -Eq "^  Time +12:30:00 .* RS 7T$" <<<"$out" || fail "packed time with its RS function"
grep -Eq "^  Date +12\.12\.26 .* RS 8T$" <<<"$out" || fail "packed date with its RS function"

# An instrument without a menu says why nothing is read.
set +e
timeout 60 "$tarvio" menu --port sim:simple846 >/dev/null 2>"$work/err"; rc=$?
set -e
[ $rc -eq 1 ] && grep -q "has no configuration menu" "$work/err" || fail "instrument without a menu (rc $rc)"

# A damaged line of a database is reported at start; the rest is used.
shipped="$(dirname "$tarvio")/../../data"  # the build tree's data folder
[ -f "$shipped/Tarvio_Menu.ini" ] || shipped="$(dirname "$tarvio")/../share/tarvio"
mkdir "$work/app"
cp -r "$shipped/." "$work/app/"
sed -i '6s/=/ /' "$work/app/Tarvio_Menu.ini"
out=$(TARVIO_APP_DIR="$work/app" timeout 60 "$tarvio" menu --port sim:uni --tree 2>"$work/err")
grep -q "Tarvio_Menu.ini, line 6: \"=\" is missing" "$work/err" || fail "damaged line not reported: $(cat "$work/err")"
grep -Eq "^Configuration$" <<<"$out" || fail "translations lost with one damaged line"

# First generation, one branch as path = value lines.
out=$(timeout 60 "$tarvio" menu --port sim:thermometer --values --item config:input)
[ "$(head -1 <<<"$out")" = "CONFIG:INPUT:SENSOR = PT100" ] || fail "values of a branch: $out"
grep -q "CONFIG:LIM" <<<"$out" && fail "values outside the branch"

# The table dump: written, and nothing printed.
out=$(timeout 60 "$tarvio" menu --port sim:uni --dump-tables "$work/menu.tbl")
[ -z "$out" ] || fail "dump printed the menu"
grep -q "^MenuTab:$" "$work/menu.tbl" || fail "dump without the menu table"

# Errors.
set +e
timeout 60 "$tarvio" menu --port sim:uni --item "NO:SUCH" >/dev/null 2>"$work/err"; rc=$?
set -e
[ $rc -eq 1 ] && grep -q 'the menu has no item "NO:SUCH"' "$work/err" || fail "unknown item (rc $rc)"
set +e
timeout 60 "$tarvio" menu --port sim:uni --tree --values >/dev/null 2>&1; rc=$?
set -e
[ $rc -ne 0 ] || fail "--tree with --values accepted"
printf 'generation 3\n' >"$work/bad.menu"
printf 'identification = BAD\nmenu = bad.menu\n' >"$work/bad.prof"
set +e
"$tarvio" menu --port "sim:$work/bad.prof" >/dev/null 2>"$work/err"; rc=$?
set -e
[ $rc -eq 1 ] && grep -q "bad.menu:1: generation 3 is outside" "$work/err" || fail "bad menu description (rc $rc)"
# Garbage arguments: refused before the instrument is asked.
# expected text | arguments
while IFS='|' read -r expected args; do
  eval "set -- $args"
  if out=$(timeout 60 "$tarvio" "$@" 2>&1); then fail "accepted: $args"; fi
  grep -qF -- "$expected" <<<"$out" || fail "$args: $out"
done <<'CASES'
--baud: Value 0 not in range|menu --port sim:uni --baud 0
--address: Value 100 not in range|menu --port sim:uni --address 100
--dump-tables: a file name is needed|menu --port sim:uni --dump-tables ''
CASES

# Ctrl+C stops the read.
# (Not under timeout, which would pass the signal on twice: a second Ctrl+C
# ends the program at once.)
"$tarvio" menu --port sim:uni >/dev/null 2>"$work/err" & pid=$!
( sleep 60; kill -9 $pid ) >/dev/null 2>&1 & watchdog=$!
sleep 2; kill -INT $pid
set +e
wait $pid; rc=$?
kill $watchdog 2>/dev/null
set -e
[ $rc -eq 130 ] && grep -q "reading the menu was stopped" "$work/err" || fail "Ctrl+C (rc $rc)"
echo "menu CLI: all passed"
