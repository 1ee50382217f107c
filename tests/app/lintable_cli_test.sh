#!/usr/bin/env bash
# tarvio lintable and tarvio scf against simulated instruments on a
# pseudo-terminal: the pool tables with their point moving, the MF tables
# with their transfer checksum (a value lost on the line), files refused
# with their line number, what a stop leaves behind, and the SCF tables.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

sim_line() {
  start "$sim" "$@" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
}
# points FILE: the point lines of a CSV file (headers carry names).
points() { grep -v '^Tab' "$1"; }
# ramp N X0 SLOPE: N point lines.
ramp() { awk -v n="$1" -v x="$2" -v s="$3" 'BEGIN { for (i = 0; i < n; i++) printf "%.9f;%.9f\n", x + i, s * i + 0.25 }'; }

check "lintable --help" exits 0 "$tarvio" lintable --help
check "lintable --help names the file format" grep -q "Tab01;NAME" "$work/out"
check "scf --help" exits 0 "$tarvio" scf --help
check "lintable without an operation" exits 2 "$tarvio" lintable --port sim:uni
check "lintable write without a file" exits 2 "$tarvio" lintable write --port sim:uni
check "lintable table 0" exits 2 "$tarvio" lintable read --port sim:uni --table 0

# --- Pool tables: one simulator for the whole section, so what one run
# writes the next reads.
sim_line --profile uni
require "pool read" exits 0 timeout 60 "$tarvio" lintable read --port "$line" "$work/before.csv"
check "pool: three tables with points" [ "$(grep -c '^Tab' "$work/before.csv")" = 3 ]
check "pool: table 2 as shipped" grep -qx "104.000000000;40.000000000" "$work/before.csv"
check "pool read: progress lines on a pipe" grep -qx "Reading tables: done" "$work/err"

# Table of cases: TABLE POINTS — table 1 shrinks and grows (the points of
# tables 2 and 3 move down, then up), table 3 grows into the free pool,
# table 4 (empty) gets points. After each write every table reads back as
# written, the others unchanged.
cp "$work/before.csv" "$work/expect.csv"
for case in "1 8" "1 12" "3 20" "4 2" "1 10"; do
  set -- $case
  { echo "Tab0$1;case"; ramp "$2" $((1000 * $1)) 3; } >"$work/t.csv"
  check "pool write table $1 with $2 points" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t.csv"
  check "pool write reports table $1" grep -qx "Table $1 (case): $2 points written" "$work/out"
  # The seventh number item the PC may write comes before any Device Address item.
  check "pool write applies the tables" grep -qx "Tables applied: the instrument ran KONFIG:ZOBR:TARA" "$work/out"
  # The expected file: table $1 replaced.
  awk -v t="Tab0$1" -v f="$work/t.csv" '
    /^Tab/ { skip = ($0 ~ "^" t ";"); if (!skip) { print; } else { while ((getline l < f) > 0) print l; close(f) } ; done[$0 ~ "^" t ";"] = 1; next }
    !skip { print }
    END { if (!done[1]) while ((getline l < f) > 0) print l }' "$work/expect.csv" >"$work/expect.new"
  # Keep tables in number order.
  awk '/^Tab/ { n = substr($0, 4, 2) + 0 } { print n "\t" NR "\t" $0 }' "$work/expect.new" | sort -n -k1,1 -k2,2 | cut -f3- >"$work/expect.csv"
  timeout 60 "$tarvio" lintable read --port "$line" "$work/after.csv" 2>/dev/null || fail "pool read after table $1"
  check "pool: table $1 with $2 points reads back, the others whole" diff <(points "$work/expect.csv") <(points "$work/after.csv")
done

# Bad files (table of cases: FILE CONTENT, the message with its line): the
# job fails and the instrument keeps its tables.
cp "$work/after.csv" "$work/kept.csv"
big=$(echo "Tab02;big"; ramp 60 0 1)
while IFS='|' read -r content message; do
  printf '%b' "$content" >"$work/bad.csv"
  check "bad file refused: $message" exits 1 timeout 60 "$tarvio" lintable write --port "$line" "$work/bad.csv"
  check "bad file message: $message" grep -q "bad.csv:$message" "$work/err"
done <<'CASES'
Tab01;a\n0;1\n1;one\n|3: the output "one" is not a number
Tab01;a\n5;1\nTab02;b\n0;1\n1;2\n|2: table 1 has a single point
Tab01;a\n0;1\n1;2\nTab09;b\n1;1\n2;2\n|4: the instrument has 4 tables; there is no table 9
CASES
printf '%s\n' "$big" >"$work/bad.csv"
check "too many points for the pool refused" exits 1 timeout 60 "$tarvio" lintable write --port "$line" "$work/bad.csv"
check "too many points names the first point beyond the room" grep -q "bad.csv:[0-9]*: too many points for the pool" "$work/err"
timeout 60 "$tarvio" lintable read --port "$line" "$work/after.csv" 2>/dev/null || fail "pool read after bad files"
check "bad files wrote nothing" diff "$work/kept.csv" "$work/after.csv"
check "unknown table" exits 1 timeout 60 "$tarvio" lintable read --port "$line" --table 7

# Written files can be written back: unsorted inputs are sorted (equal
# inputs kept in their order) and a byte-order mark is skipped.
printf '\xef\xbb\xbfTab04;steps\n3;30\n1;10\n2;1\n2;0\n' >"$work/t.csv"
check "unsorted table with a BOM written" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t.csv"
check "unsorted table read" exits 0 timeout 60 "$tarvio" lintable read --port "$line" --table 4 "$work/t-back.csv"
check "unsorted table sorted stably" [ "$(points "$work/t-back.csv" | cut -d. -f1 | tr '\n' ' ')" = "1 2 2 3 " ]
check "equal inputs kept in order" [ "$(points "$work/t-back.csv" | sed -n 2,3p | cut -d';' -f2 | cut -d. -f1 | tr '\n' ' ')" = "1 0 " ]
check "a read file writes back" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t-back.csv"
printf 'Tab04;none\n' >"$work/t.csv"
check "table 4 emptied" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t.csv"
check "an empty table read alone" exits 0 timeout 60 "$tarvio" lintable read --port "$line" --table 4
check "an empty table says so" grep -q "table 4 is empty" "$work/err"

# An erased point (FF FF FF FF; table 1 begins the pool at 0x0C08) is named,
# not printed as a number that cannot be written back.
for a in 0C08 0C09 0C0A 0C0B; do
  timeout 60 "$tarvio" mem write --port "$line" --type 3 --addr "0x$a" --value 255 >/dev/null 2>&1 || fail "erase $a"
done
check "erased point refused" exits 1 timeout 60 "$tarvio" lintable read --port "$line" "$work/erased.csv"
check "erased point named" grep -q "table 1: point 1 is erased" "$work/err"
check "the other tables still read" grep -q "^Tab02" "$work/erased.csv"
check "erased table left out" absent "^Tab01|nan" "$(cat "$work/erased.csv")"
printf 'Tab01;mended\n0;1\n1;2\n' >"$work/t.csv"
check "writing the erased table mends it" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t.csv"

# A count byte past the pool's room (64 points): a clear error naming the
# table (no crash), the tables before it still read, and writing the table
# mends it.
timeout 60 "$tarvio" mem write --port "$line" --type 3 --addr 0x0C00 --value 100 >/dev/null 2>&1 || fail "count 100"
check "count 100 past the room: read fails" exits 1 timeout 60 "$tarvio" lintable read --port "$line" "$work/damaged.csv"
check "count 100 past the room: named" grep -q "table 1: the instrument gives it 100 points, but the pool has room for 64" "$work/err"
printf 'Tab01;empty\n' >"$work/t.csv"
check "writing the damaged table mends it" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t.csv"
check "read after mending" exits 0 timeout 60 "$tarvio" lintable read --port "$line" "$work/mended.csv"
timeout 60 "$tarvio" mem write --port "$line" --type 3 --addr 0x0C04 --value 200 >/dev/null 2>&1 || fail "count 200"
check "count 200 past the room: read fails" exits 1 timeout 60 "$tarvio" lintable read --port "$line" "$work/damaged.csv"
check "count 200 past the room: named" grep -q "table 3: the instrument gives it 200 points" "$work/err"
check "count 200 past the room: the tables before it read" grep -q "^Tab02" "$work/damaged.csv"
printf 'Tab03;empty\n' >"$work/t.csv"
printf 'Tab02;one\n5;1\n' >"$work/one.csv"
check "one point refused before anything is sent" exits 1 timeout 60 "$tarvio" lintable write --port "$line" "$work/one.csv"
check "one point: why" grep -q "table 2 has a single point" "$work/err"
check "writing a table behind a damaged one" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/t.csv"

# SCF table and SCF index.
check "scf read" exits 0 timeout 60 "$tarvio" scf read --port "$line"
check "scf read: the shipped levels" grep -qx "SCF table (16 bytes): 00 55 AA FF 1B E4 00 55 AA FF 1B E4 00 00 00 00" "$work/out"
check "scf write" exits 0 timeout 60 "$tarvio" scf write --port "$line" --levels "12 34 56" --index "3,-,5"
check "scf read back" exits 0 timeout 60 "$tarvio" scf read --port "$line"
check "scf levels read back" grep -q "^SCF table (16 bytes): 12 34 56 FF" "$work/out"
check "scf index read back" grep -q "^SCF index (5 places): 3,-,5," "$work/out"
check "scf write without values" exits 2 "$tarvio" scf write --port "$line"
check "scf write with garbage levels" exits 2 "$tarvio" scf write --port "$line" --levels "1x"
check "scf write with too many levels" exits 1 timeout 60 "$tarvio" scf write --port "$line" --levels "$(printf '00 %.0s' $(seq 17))"
kill "$simpid"

# SCF index entries of one byte (first generation): an item number past 254
# is refused before anything is written (the state file appears at the
# first change).
tport="sim:thermometer,state=$work/thermo.state"
check "scf index past the entry width" exits 1 timeout 60 "$tarvio" scf write --port "$tport" --index "300,2"
check "scf index past the entry width: why" grep -q "item 300 does not fit the instrument's SCF index, whose entries hold 0 to 254" "$work/err"
check "scf index past the entry width: nothing written" [ ! -e "$work/thermo.state" ]

# --- MF tables (640TK family).
sim_line --profile uni640
{ echo "Tab01;first"; ramp 2 -5 0.5; echo "Tab02;second"; ramp 40 0 1.5; } >"$work/mf.csv"
check "mf write" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/mf.csv"
check "mf read" exits 0 timeout 120 "$tarvio" lintable read --port "$line" "$work/mf-back.csv"
check "mf tables read back equal" diff <(points "$work/mf.csv") <(points "$work/mf-back.csv")
kill "$simpid"

# A value lost on its way (the first X of the table: 1.0): the instrument's
# checksum differs, nothing is committed, and the table is sent again more
# slowly.
sim_line --profile uni640 --fault 'silence@#994W3F800000*1,corrupt@#995W*1'
{ echo "Tab03;kept"; ramp 3 10 1; } >"$work/first.csv"
{ echo "Tab03;lost"; ramp 3 1 1; } >"$work/second.csv"
check "mf write before the loss" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/first.csv"
check "mf write with a lost value is sent again" exits 0 timeout 60 "$tarvio" lintable write --port "$line" "$work/second.csv"
check "mf lost value: said" grep -q "table 3: transfer checksum error, nothing committed; sending it again (mode 1)" "$work/err"
# The first read reply arrives with a byte changed: read again.
check "mf read with a damaged reply" exits 0 timeout 60 "$tarvio" lintable read --port "$line" --table 3 "$work/lost-back.csv"
check "mf damaged reply: read again" grep -q "table 3: .*reading it again" "$work/err"
check "mf table as written again" diff <(points "$work/second.csv") <(points "$work/lost-back.csv")
kill "$simpid"

# A value changed on every way: modes 0 and 1 commit nothing, mode 2
# commits what arrived and says so.
sim_line --profile uni640 --fault 'garble@#994W3F800000*0'
check "mf garbled value fails" exits 1 timeout 60 "$tarvio" lintable write --port "$line" "$work/second.csv"
check "mf garbled value: three attempts" [ "$(grep -c 'sending it again' "$work/err")" = 2 ]
check "mf garbled value: committed and said so" grep -q "committed anyway (mode 2)" "$work/err"
check "mf read after mode 2" exits 0 timeout 60 "$tarvio" lintable read --port "$line" --table 3 "$work/garbled.csv"
check "mf mode 2 stored the garbled table" exits 1 diff <(points "$work/second.csv") <(points "$work/garbled.csv")
kill "$simpid"

# A stop (SIGINT) during a long MF transfer: nothing of it is committed.
sim_line --profile uni640
timeout 60 "$tarvio" lintable write --port "$line" "$work/first.csv" >/dev/null 2>&1 || fail "mf first table"
{ echo "Tab03;long"; ramp 256 0 1; } >"$work/long.csv"
start "$tarvio" lintable write --port "$line" --mode 2 "$work/long.csv" 2>"$work/stop.err"
sleep 1.5
kill -INT "$pid"
check "mf write stops on Ctrl+C" ends_within 20 "$pid"
check "mf stop exit code" [ "$ended_rc" = 130 ]
check "mf stop says nothing was committed" grep -q "nothing committed" "$work/stop.err"
timeout 60 "$tarvio" lintable read --port "$line" --table 3 "$work/stop-back.csv" 2>/dev/null || fail "mf read after stop"
check "mf stop left the table as it was" diff <(points "$work/first.csv") <(points "$work/stop-back.csv")
kill "$simpid"

finish
