#!/usr/bin/env bash
# tarvio qxdb and tarvio menu --offline: the shipped description database
# merged into the working copy, searched, the off-line menu of every shipped
# simulated instrument against the menu read from it, generating a menu
# into the database, merging files, and damaged files that are never
# overwritten.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"
data="$TARVIO_DATA_DIR"
shipped="$(dirname "$tarvio")/../../data"  # the build tree's data folder
[ -f "$shipped/QXDB.xml" ] || shipped="$(dirname "$tarvio")/../share/tarvio"

check "qxdb help" exits 0 "$tarvio" qxdb --help
check "qxdb needs a subcommand" exits 2 "$tarvio" qxdb
check "menu needs --port or --offline" exits 2 "$tarvio" menu --tree
check "menu --offline and --port exclude each other" exits 2 "$tarvio" menu --offline X --port sim:uni

# The first run copies the shipped database into the data folder.
require "list" exits 0 "$tarvio" qxdb list
check "working copy is the shipped one" cmp -s "$shipped/QXDB.xml" "$data/QXDB.xml"
check "uni listed with its menu" grep -q '^"QX50  UNI20  V2.03 "  menu: [0-9]* items' "$work/out"
check "the database's log lines carry their source" grep -rq ";QXDB;QXDB loaded" "$data/logs"

# Every shipped simulated instrument with a menu: the off-line menu has the
# items of the menu read from the instrument, in the same order.
for prof in "$shipped"/profiles/*.prof; do
  grep -Eq '^menu[[:space:]]*=' "$prof" || continue
  name=$(basename "$prof" .prof)
  id=$(sed -n 's/^identification = //p' "$prof")
  check "$name: identify" exits 0 timeout 60 "$tarvio" identify --port "sim:$name"
  check "$name: identification as identify prints it" grep -qF "Identification: $id" "$work/out"
  for mode in --values --tree; do
    check "$name: menu $mode read" exits 0 timeout 60 "$tarvio" menu --port "sim:$name" $mode
    if [ $mode = --values ]; then sed 's/ = .*//' "$work/out" >"$work/read"; else sed -E 's/  .*//' "$work/out" >"$work/read"; fi
    # Trailing blanks of the identification do not matter.
    check "$name: menu --offline $mode" exits 0 "$tarvio" menu --offline "$id" $mode
    if [ $mode = --values ]; then sed 's/ = .*//' "$work/out" >"$work/offline"; else sed -E 's/  .*//' "$work/out" >"$work/offline"; fi
    check "$name: $mode has items" [ "$(wc -l <"$work/read")" -gt 5 ]
    check "$name: off-line $mode equals the menu read" diff "$work/read" "$work/offline"
  done
done
check "unknown identification" exits 1 "$tarvio" menu --offline "NO SUCH INSTRUMENT"
check "unknown identification says why" grep -q "no off-line menu" "$work/err"

check "find" exits 0 "$tarvio" qxdb find "QX 640TK    THERMO V1.02"
check "find names the device" grep -qx 'Device: "QX 640TK    THERMO "' "$work/out"
check "find names the menu" grep -qx 'Menu: from "QX 640TK    THERMO "' "$work/out"
check "find nothing" exits 1 "$tarvio" qxdb find "ZZZZZZ"

# Generating into the working copy: a device the shipped file lacks.
sed -i 's/QX 640TK    THERMO /QX 640TK    OLDNAME/' "$data/QXDB.xml"
check "generate" exits 0 timeout 60 "$tarvio" qxdb generate --port sim:thermometer
generated=$(grep -o '([0-9]* items)' "$work/out" | tr -dc 0-9)
check "list counts the items generate counted" exits 0 "$tarvio" qxdb list
check "the same count" grep -q "^\"QX 640TK    THERMO \"  menu: $generated items" "$work/out"
check "generated device found" exits 0 "$tarvio" qxdb find "QX 640TK    THERMO V1.02"
check "generated device is the session's" grep -qx 'Device: "QX 640TK    THERMO "' "$work/out"
check "other devices kept" grep -q "OLDNAME" "$data/QXDB.xml"
check "no temporary left" [ "$(ls "$data" | grep -c QXDB)" -eq 1 ]

# Ctrl+C during a generation over a paced line: stopped, the database unchanged.
start "$sim" --profile uni --pace >"$work/sim.out" 2>/dev/null
simpid=$pid
for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
cp "$data/QXDB.xml" "$work/before.xml"
start "$tarvio" qxdb generate --port "$line"
gen=$pid
sleep 2
kill -INT "$gen"
check "generation stops on Ctrl+C" ends_within 30 "$gen"
check "stopped generation exits 130" [ "$ended_rc" = 130 ]
check "stopped generation leaves the database" cmp -s "$data/QXDB.xml" "$work/before.xml"
kill "$simpid" 2>/dev/null || true

# merge NEW TARGET on files.
cat >"$work/new.xml" <<'X'
<QXDB><Device QXID="ABC"><Scripts><s2 File="new2"/><s3 File="new3"/></Scripts><Image>n.png</Image></Device></QXDB>
X
cat >"$work/target.xml" <<'X'
<QXDB><Device QXID="abc"><Scripts><s1 File="u1"/><s2 File="u2"/></Scripts><Image>u.png</Image></Device><Device QXID="MINE"/></QXDB>
X
check "merge" exits 0 "$tarvio" qxdb merge "$work/new.xml" "$work/target.xml"
check "merge result" exits 0 "$tarvio" qxdb list --file "$work/target.xml"
check "merged scripts" grep -qx '"abc"  scripts: s1 s2 s3' "$work/out"
check "user's device kept" grep -qx '"MINE"' "$work/out"
check "merged image" grep -q "n.png" "$work/target.xml"
check "merge into a missing target copies" exits 0 "$tarvio" qxdb merge "$work/new.xml" "$work/copy.xml"
check "copy is the file" cmp -s "$work/new.xml" "$work/copy.xml"

# Damaged, truncated and huge files: an error, and nothing overwritten.
head -c 60 "$work/target.xml" >"$work/truncated.xml"
cp "$work/truncated.xml" "$work/truncated.keep"
check "merge a truncated file" exits 1 "$tarvio" qxdb merge "$work/truncated.xml" "$work/target.xml"
check "says the target is unchanged" grep -q "is unchanged" "$work/err"
check "merge into a truncated file" exits 1 "$tarvio" qxdb merge "$work/new.xml" "$work/truncated.xml"
check "truncated target unchanged" cmp -s "$work/truncated.xml" "$work/truncated.keep"
truncate -s 1G "$work/huge.xml"
check "merge a 1 GB file" exits 1 "$tarvio" qxdb merge "$work/huge.xml" "$work/target.xml"
check "1 GB refused" grep -q "larger than" "$work/err"
cp "$work/truncated.xml" "$data/QXDB.xml"
check "damaged working copy" exits 1 "$tarvio" qxdb list
check "damaged working copy reported" grep -q "cannot be loaded" "$work/err"
check "damaged working copy logged" grep -rq "Error openning QXDB" "$data/logs"
check "generate refuses a damaged working copy" exits 1 timeout 60 "$tarvio" qxdb generate --port sim:thermometer
check "damaged working copy never overwritten" cmp -s "$data/QXDB.xml" "$work/truncated.keep"
check "off-line menu from a damaged working copy" exits 1 "$tarvio" menu --offline "QX 640TK    THERMO V1.02"
check "off-line menu: the database cannot be loaded" grep -q "the device database cannot be loaded" "$work/err"
check "off-line menu: not \"no off-line menu\"" absent "has no off-line menu" "$(cat "$work/err")"

# A deleted working copy is made again from the shipped one at the next start.
rm "$data/QXDB.xml"
check "deleted working copy: list" exits 0 "$tarvio" qxdb list
check "deleted working copy restored" cmp -s "$shipped/QXDB.xml" "$data/QXDB.xml"

finish
