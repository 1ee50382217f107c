#!/usr/bin/env bash
# The one write gate, tried from outside: every way of writing into an
# instrument (config import --store, menu set, lintable write) refuses the
# same faulty values, each named with its reason, and the instrument's
# memory, read back through a new simulator process on its state file,
# stays as it was. The commands that write are refused by the program's
# password before they connect.
source "$(dirname "$0")/lib.sh"
tarvio="$1"

port="sim:uni,state=$work/u.state"
# What the instrument holds: its settings (without its running clock) and its tables.
memory() {
  timeout 60 "$tarvio" menu --port "$port" --values 2>/dev/null | grep -Ev '^SERVIS:(CAS|DATUM) '
  timeout 60 "$tarvio" lintable read --port "$port" 2>/dev/null
}
require "export" exits 0 timeout 60 "$tarvio" config export --port "$port" "$work/u.qxx"
# The state file exists from the first write on: one harmless store makes it.
require "a first store" exits 0 timeout 60 "$tarvio" menu set --port "$port" "KONFIG:VSTUP:FILTR=10"
before=$(memory)
require "memory read" has '^KONFIG:ZOBR:JEDN = "mA"$' "$before"

# The first element of the file named NAME gets Value="VALUE".
value() { awk -v n="<$1 " -v v="$2" '!done && index($0, n) { sub(/Value="[^"]*"/, "Value=\"" v "\""); done = 1 } { print }' "$work/u.qxx"; }
# Table 1 of the file holds the points given as "X;Y" words.
table1() {
  local points="" p
  for p in "$@"; do points+="<Point X=\"${p%;*}\" Y=\"${p#*;}\" />"; done
  perl -0pe "s|<Tab01\\b[^>]*?(/>\|>.*?</Tab01>)|<Tab01>$points</Tab01>|s" "$work/u.qxx"
}
timeout 60 "$tarvio" lintable read --port "$port" --table 1 "$work/t1.csv" 2>/dev/null
mapfile -t reversed < <(tail -n +2 "$work/t1.csv" | tac)

# config import --store: one row per rule; the file changes one element.
# FILE MAKER | the line naming it
while IFS='|' read -r what make reason; do
  eval "$make" >"$work/case.qxx"
  check "import: $what: exit 1" exits 1 timeout 60 "$tarvio" config import --port "$port" "$work/case.qxx" --store
  check "import: $what: named" has "^not applied: $reason" "$(cat "$work/out")"
  check "import: $what: nothing stored" absent '^stored ' "$(cat "$work/out")"
done <<'EOF'
text too long|value JEDN ABCDEFGHIJK|ZOBR : JEDN \(too long: "ABCDEFGHIJK" is longer than the 2 characters
control byte|value JEDN 'A&#1;'|ZOBR : JEDN \(character not allowed: the text holds the control byte 0x01
8-bit byte|value JEDN 'é'|ZOBR : JEDN \(character not allowed: the character 'é'
beyond a single (1e39)|value LIM_1 1e39|LIMITY : LIM 1 \(not a finite number
+inf|value LIM_1 +inf|LIMITY : LIM 1 \(unreadable value: "\+inf" is not a number
NaN|value LIM_1 NaN|LIMITY : LIM 1 \(unreadable value: "NaN" is not a number
out of range|value FILTR 1000|VSTUP : FILTR \(out of range: 1000 is outside 1 .. 100
wrong type (a word for a number)|value FILTR ten|VSTUP : FILTR \(unreadable value
list past its entries|value JAS 99|ZOBR : JAS \(out of range: entry 99 is outside
kept from the PC|value HESLO 5|SERVIS : HESLO \(not allowed: the instrument's rights
one point|table1 '1;1'|LinTab : Tab01 \(too few points
table point X=1e39|table1 '0;0' '1e39;1'|LinTab : Tab01 \(not a finite number
table point NaN|table1 '0;0' 'NaN;1'|LinTab : Tab01 \(unreadable value
MF table without room|sed 's|</QXConfiguration>|<MFLinTab><Tab01><Point X="0" Y="0" /><Point X="1" Y="1" /></Tab01></MFLinTab></QXConfiguration>|' "$work/u.qxx"|MFLinTab : Tab01 \(no room: the instrument has no MF tables
EOF
# Unsorted points are sorted by X before they go in: the same table.
table1 "${reversed[@]}" >"$work/case.qxx"
check "import: unsorted table: nothing to store" exits 0 timeout 60 "$tarvio" config import --port "$port" "$work/case.qxx" --store

# menu set: the same rules, the same reasons (exit 2: nothing written).
while IFS='|' read -r assignment reason; do
  check "menu set $assignment: refused" exits 2 timeout 60 "$tarvio" menu set --port "$port" "$assignment"
  check "menu set $assignment: named" has "$reason" "$(cat "$work/err")"
done <<EOF
KONFIG:ZOBR:JEDN=ABC|JEDN: too long
KONFIG:ZOBR:JEDN=A$(printf '\t')|JEDN: character not allowed: the text holds the control byte 0x09
KONFIG:ZOBR:JEDN=é|JEDN: character not allowed: the character 'é'
KONFIG:LIMITY:LIM 1=1e39|LIM 1: not a finite number
KONFIG:LIMITY:LIM 1=NaN|LIM 1: "NaN" is not a number
KONFIG:VSTUP:FILTR=1000|FILTR: out of range: 1000 is outside 1 .. 100
KONFIG:ZOBR:JAS=99|JAS: the list has no entry "99"
EOF

# lintable write: the same table rules.
while IFS='|' read -r what csv reason; do
  printf "$csv" >"$work/case.csv"
  check "lintable write: $what: refused" exits 1 timeout 60 "$tarvio" lintable write --port "$port" "$work/case.csv"
  check "lintable write: $what: named" has "$reason" "$(cat "$work/err")"
done <<'EOF'
one point|Tab01;a\n1;1\n|single point
X=1e39|Tab01;a\n0;0\n1e39;1\n|"1e39" is not a number
NaN|Tab01;a\n0;0\nNaN;1\n|"NaN" is not a number
EOF
{ echo "Tab01;"; printf '%s\n' "${reversed[@]}"; } >"$work/case.csv"
check "lintable write: unsorted: written sorted" exits 0 timeout 60 "$tarvio" lintable write --port "$port" "$work/case.csv"

check "the instrument's memory is as it was" test "$(memory)" = "$before"

# Program rights: every command that writes asks for the password before it
# connects (the port does not exist: a connection would fail otherwise).
require "protect setup and firmware" exits 0 "$tarvio" access set --protect setup,firmware --new-password-stdin <<<"s3cret"
none=/dev/tarvio-no-such-port
printf 'Tab01;a\n0;0\n1;1\n' >"$work/ok.csv"
: >"$work/x.qxee"
while IFS='|' read -r words function; do
  read -ra cmd <<<"$words"
  check "$words: refused" exits 1 "$tarvio" "${cmd[@]}" --port "$none" </dev/null
  check "$words: by the password" has "protected by the program's password \($function\)" "$(cat "$work/err")"
done <<EOF
menu set KONFIG:VSTUP:FILTR=5|Instrument setup
menu store --all|Instrument setup
config import $work/u.qxx --store|Instrument setup
lintable write $work/ok.csv|Instrument setup
scf write --levels 00|Instrument setup
mem write --type e --addr 0 --value 0|Instrument setup
eeprom restore $work/x.qxee|Firmware upload
EOF
check "reading is not protected" exits 1 "$tarvio" lintable read --port "$none" </dev/null
check "reading fails on the port, not the password" absent "protected by" "$(cat "$work/err")"
check "with the password it writes" exits 0 timeout 60 "$tarvio" lintable write --port "$port" "$work/case.csv" \
  --password-stdin <<<"s3cret"

finish
