#!/usr/bin/env bash
# `tarvio script lib` as a user meets it: storing, listing, showing,
# replacing and deleting items, the user action library beside the channel
# one, and a damaged library refused and left as it was.
source "$(dirname "$0")/../app/lib.sh"
tarvio="$1"
lib="$work/data/UserChannels.qxslib"

check "help" exits 0 "$tarvio" script lib --help
check "no subcommand is a usage error" exits 2 "$tarvio" script lib
check "store without a body is a usage error" exits 2 "$tarvio" script lib store name

check "an empty library says so" exits 0 "$tarvio" script lib list
check "with the library's name" grep -q "user channel library" "$work/err"
check "and lists nothing" [ ! -s "$work/out" ]

printf 'result = QXGETVALUE(QX, "1X") * 2\n' >"$work/double.qxs"
require "store a body from a file" exits 0 "$tarvio" script lib store double "$work/double.qxs"
check "the library is in the data folder" [ -s "$lib" ]
check "store from standard input" exits 0 "$tarvio" script lib store "a tare" - <<<'QXTARE(QX)'
check "an existing name is not replaced unasked" exits 1 "$tarvio" script lib store double - <<<'x'
check "the reason is named" grep -q 'already holds "double"' "$work/err"
check "list, sorted" exits 0 "$tarvio" script lib list
check "both names" [ "$(cat "$work/out")" = "$(printf 'a tare\ndouble')" ]
check "show" exits 0 "$tarvio" script lib show double
check "the body as stored" cmp -s "$work/out" "$work/double.qxs"
check "replace in place" exits 0 "$tarvio" script lib store double --replace - <<<'result = 1'
check "said in place" grep -q "replaced in place" "$work/out"
check "the backup holds the state before" [ -s "$work/data/UserChannels.bkp" ]
check "show a missing item fails" exits 1 "$tarvio" script lib show nothing
check "with the name" grep -q '"nothing"' "$work/err"

check "actions are a library of their own" exits 0 "$tarvio" script lib store --actions tare - <<<'QXTARE(QX)'
check "in their own file" [ -s "$work/data/UserActions.qxslib" ]
check "list actions" exits 0 "$tarvio" script lib list --actions
check "only the action" [ "$(cat "$work/out")" = "tare" ]

check "delete" exits 0 "$tarvio" script lib delete "a tare"
check "deleting again fails" exits 1 "$tarvio" script lib delete "a tare"
check "one left" exits 0 "$tarvio" script lib list
check "double only" [ "$(cat "$work/out")" = "double" ]

# Six programs storing one new name at once: the check and the write are
# one step under the library's lock, so one stores it and five refuse.
for i in 1 2 3 4 5 6; do
  (echo "result = $i" | "$tarvio" script lib store race - >"$work/race$i.out" 2>"$work/race$i.err"; echo $? >"$work/race$i.rc") &
done
wait
check "one of six concurrent stores of a new name succeeds" [ "$(cat "$work"/race?.rc | grep -c '^0$')" = 1 ]
check "the other five refuse it" [ "$(cat "$work"/race?.err | grep -c 'already holds "race"')" = 5 ]
check "none replaced it unasked" [ "$(cat "$work"/race?.out | grep -c 'replaced')" = 0 ]

# A body that is not a readable file is named with its reason.
check "a folder as the body fails" exits 1 "$tarvio" script lib store x "$work"
check "naming the folder and why" grep -q "$work.*Is a directory" "$work/err"
check "without a library's internals" absent "basic_filebuf" "$(cat "$work/err")"
check "a missing body file fails" exits 1 "$tarvio" script lib store x "$work/none.qxs"
check "naming it" grep -q "$work/none.qxs" "$work/err"

# A damaged library: refused with its reason, never written.
head -c 1000 "$lib" >"$work/cut.qxslib"
cp "$work/cut.qxslib" "$work/cut.before"
check "a cut library is refused" exits 1 "$tarvio" script lib list --file "$work/cut.qxslib"
check "with its reason" grep -q "goes beyond the end of the file" "$work/err"
check "storing into it fails" exits 1 "$tarvio" script lib store --file "$work/cut.qxslib" new - <<<'x'
check "it stays as it was" cmp -s "$work/cut.qxslib" "$work/cut.before"
finish
