#!/usr/bin/env bash
# tarvio config: a configuration exported from one simulated instrument,
# edited, and imported into another of the same kind, read back after the
# simulator starts again from its state file; the questions on a file of
# another instrument; refused files; off-line menus; the menu listing; the
# comparison of files.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

a="sim:uni,state=$work/a.state"
b="sim:uni,state=$work/b.state"
id="QX50  UNI20  V2.03"

require "export" exits 0 timeout 60 "$tarvio" config export --port "$a" "$work/a.qxx"
for pattern in '^<QXConfiguration>' "QXID=\"$id\"" 'ProductID="[0-9]+"' '<LIM_1 Name="LIM 1  \|LIM 1" Type="33" Rights="[0-9]+" Value="100" />' \
  '<LinTab>' '<Point X="[-0-9.e+]+" Y="[-0-9.e+]+" />'; do
  check "export has $pattern" has "$pattern" "$(cat "$work/a.qxx")"
done
check "export --tables has no menu" exits 0 timeout 60 "$tarvio" config export --port "$a" "$work/t.qxx" --tables
check "export --tables: tables only" absent '<Menu' "$(cat "$work/t.qxx")"

# The first LIM 1 (KONFIG:LIMITY) to 150, the units to V, one table point,
# and an item the instrument does not have.
awk '!done && /<LIM_1 / { sub(/Value="100"/, "Value=\"150\""); done = 1 } { print }' "$work/a.qxx" |
  sed 's/<JEDN \(.*\)Value="mA"/<JEDN \1Value=" V"/; s/<Point X="2" Y="4" \/>/<Point X="2" Y="5" \/>/' |
  sed 's|</KONFIG>|<NOVY Name="NOVY" Type="33" Rights="131087" Value="1" /></KONFIG>|' >"$work/b.qxx"

# Without --store: what would change, nothing written.
timeout 60 "$tarvio" menu --port "$b" --values >"$work/b.before" 2>/dev/null
check "import shows" exits 0 timeout 60 "$tarvio" config import --port "$b" "$work/b.qxx"
out=$(cat "$work/out")
check "item not in the menu" has '^not applied: KONFIG : NOVY \(not in the instrument.s menu\)$' "$out"
check "a value that changes" has '^KONFIG:LIMITY:LIM 1: 100 -> 150$' "$out"
check "a text that changes" has '^KONFIG:ZOBR:JEDN: "mA" -> " V"$' "$out"
check "a table that changes" has '^table 1 \(Tab01\): 10 points -> 10 points$' "$out"
check "the same value is not listed" absent '^RYCHLE:LIM 1:' "$out"
check "says nothing was written" has 'Nothing was written: give --store' "$out"
check "nothing written without --store" test ! -e "$work/b.state"

# With --store, read back after the simulator starts again from its state file.
# The item the menu does not have was not applied: exit 1 after storing the rest.
check "import --store" exits 1 timeout 60 "$tarvio" config import --port "$b" "$work/b.qxx" --store
out=$(cat "$work/out")
check "what was not applied is said" has '1 element\(s\) of the file were not applied' "$(cat "$work/err")"
check "stored listed" has '^stored KONFIG:LIMITY:LIM 1 = 150$' "$out"
check "stored table listed" has '^stored table Tab01 \(10 points\)$' "$out"
after=$(timeout 60 "$tarvio" menu --port "$b" --values 2>/dev/null)
check "read back after a restart" has '^KONFIG:LIMITY:LIM 1 = 150$' "$after"
check "text read back" has '^KONFIG:ZOBR:JEDN = " V"$' "$after"
check "table read back" exits 0 timeout 60 "$tarvio" lintable read --port "$b" "$work/b.csv"
check "table point read back" grep -q '^2.000000000;5.000000000$' "$work/b.csv"
check "diff with the instrument" exits 1 timeout 60 "$tarvio" config diff --port "$b" "$work/b.qxx"
check "the instrument holds the file" test "$(cat "$work/out")" = "KONFIG:NOVY: only in the second file (1)"
check "diff of two files" exits 1 "$tarvio" config diff "$work/a.qxx" "$work/b.qxx"
check "diff names the value" has '^KONFIG:LIMITY:LIM 1: 100 -> 150$' "$(cat "$work/out")"
# Numbers compare by value; rights are compared too; a file that cannot be
# read is trouble (exit 2), as diff(1) has it.
sed 's/Value="150"/Value="150.0"/; s/<HESLO \(.*\)Rights="[0-9]*"/<HESLO \1Rights="196613"/' "$work/b.qxx" >"$work/b2.qxx"
check "diff by value and rights" exits 1 "$tarvio" config diff "$work/b.qxx" "$work/b2.qxx"
check "only the rights differ" has '^SERVIS:HESLO \(Rights\): [0-9]+ -> 196613$' "$(cat "$work/out")"
check "150 and 150.0 are one" test "$(wc -l <"$work/out")" -eq 1
check "diff of a file with itself" exits 0 "$tarvio" config diff "$work/b.qxx" "$work/b.qxx"
check "diff trouble" exits 2 "$tarvio" config diff "$work/b.qxx" "$work/none.qxx"

# A file of another version or instrument asks; without a terminal --yes answers.
cp "$work/b.state" "$work/b.kept"
for other in "QX50  UNI20  V2.04|another version" "QX51  UNI20  V2.03|another instrument"; do
  qxid=${other%|*} what=${other#*|}
  sed "s/QXID=\"$id\"/QXID=\"$qxid\"/" "$work/b.qxx" >"$work/o.qxx"
  check "$what: refused without a terminal" exits 1 timeout 60 "$tarvio" config import --port "$b" "$work/o.qxx" --store </dev/null
  check "$what: asks" has "comes from $what .*\($qxid\)" "$(cat "$work/err")"
  check "$what: names --yes" has 'give --yes' "$(cat "$work/err")"
  check "$what: --yes imports" exits 0 timeout 60 "$tarvio" config import --port "$b" "$work/o.qxx" --yes </dev/null
done
# Damaged files and files of other programs are refused whole.
printf '<QXConfiguration><Menu><KONFIG Name="KONFIG" Type="0">' >"$work/cut.qxx"
printf '<Workspace/>' >"$work/ws.qxx"
for f in "cut.qxx|not a valid XML file" "ws.qxx|not a configuration file"; do
  check "refused: ${f%|*}" exits 1 timeout 60 "$tarvio" config import --port "$b" "$work/${f%|*}" --store --yes
  check "reason: ${f%|*}" has "${f#*|}" "$(cat "$work/err")"
done
check "refused files wrote nothing" cmp -s "$work/b.state" "$work/b.kept"

# What the instrument keeps from the PC is listed as not stored (exit 1):
# the file gives the password item, which has no FCF right, another level.
sed 's/<HESLO \(.*\)Rights="[0-9]*"/<HESLO \1Rights="196613"/' "$work/b.qxx" >"$work/h.qxx"
check "not stored: exit 1" exits 1 timeout 60 "$tarvio" config import --port "$b" "$work/h.qxx" --store
check "not stored: listed" has '^not stored SERVIS:HESLO \(the instrument.s rights keep it from the PC\)$' "$(cat "$work/out")"
check "not stored: counted" has '1 setting\(s\) were not stored' "$(cat "$work/err")"

# Ctrl+C while storing an imported file: the write under way completes, the
# run ends with 130 and lists what was stored and what was not. (Each
# post-function answers late, so the store is still running when the signal
# comes.)
start "$sim" --profile uni --fault "delay=300@~99o*0" >"$work/sim.out" 2>/dev/null
simpid=$pid
for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
sed 's/Value="1000"/Value="999"/g; s/Value="0.5"/Value="0.25"/g' "$work/b.qxx" >"$work/many.qxx"
start "$tarvio" config import --port "$line" --address 1 "$work/many.qxx" --store >"$work/stop.out" 2>"$work/stop.err"
for _ in $(seq 200); do grep -q "^Storing" "$work/stop.err" 2>/dev/null && break; sleep 0.1; done
sleep 1; kill -INT "$pid"
check "Ctrl+C ends the store" ends_within 30 "$pid"
check "Ctrl+C: exit 130 (not $ended_rc)" [ "$ended_rc" = 130 ]
check "Ctrl+C: message" grep -q "storing was stopped" "$work/stop.err"
check "Ctrl+C: what was stored is listed" grep -q "^stored " "$work/stop.out"
check "Ctrl+C: what was not is listed" grep -q "^not stored " "$work/stop.out"
kill "$simpid"; check "simulator ends" ends_within 5 "$simpid"

# Usage errors.
check "import needs --port or --offline" exits 2 "$tarvio" config import "$work/b.qxx"
check "--menu and --tables exclude each other" exits 2 "$tarvio" config export --port sim:uni x.qxx --menu --tables
check "--offline needs --out" exits 2 "$tarvio" config import --offline "$id" "$work/b.qxx"

# An off-line menu: the file applied and written anew.
check "import --offline" exits 0 "$tarvio" config import --offline "$id" "$work/b.qxx" --out "$work/off.qxx"
check "off-line result has the value" has '<LIM_1 Name="LIM 1  \|LIM 1" Type="33" Rights="[0-9]+" Value="150" />' \
  "$(cat "$work/off.qxx")"

# The menu listing; the options given are remembered for the next listing.
check "tree" exits 0 timeout 60 "$tarvio" config tree --port "$b" --form 2 --values --header --product
tree=$(cat "$work/out")
check "tree header" has "^Instrument identification: $id$" "$tree"
check "tree product line" has '^Product number: [0-9]+$' "$tree"
check "tree value padded to column 24" has '^    LIM 1 \.{15} 150$' "$tree"
check "tree of the off-line menu, flags remembered" exits 0 "$tarvio" config tree --offline "$id" --out "$work/tree.txt"
check "remembered flags" has '^    LIM 1 \.{15} [0-9]+$' "$(cat "$work/tree.txt")"
check "off-line menus have no product line" absent '^Product number' "$(cat "$work/tree.txt")"

# Storing opens the instrument's menu for writing: a locked instrument
# takes its code, and nothing is written without it.
locked="sim:locked,state=$work/locked.state"
check "export the locked instrument" exits 0 timeout 60 "$tarvio" config export --port "$locked" "$work/l.qxx" --menu
awk '!done && /<LIM_1 / { sub(/Value="[^"]*"/, "Value=\"150\""); done = 1 } { print }' "$work/l.qxx" >"$work/l2.qxx"
check "locked: no code, no terminal" exits 1 timeout 60 "$tarvio" config import --port "$locked" "$work/l2.qxx" --store </dev/null
check "locked: says how to give the code" has "give --access-code NNNN or --user-menu" "$(cat "$work/err")"
check "locked: with its code" exits 0 timeout 60 "$tarvio" config import --port "$locked" "$work/l2.qxx" --store --access-code 1234
check "locked: stored" has "^stored .*LIM 1 = 150" "$(cat "$work/out")"

finish
