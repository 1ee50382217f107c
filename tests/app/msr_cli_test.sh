#!/usr/bin/env bash
# tarvio msr: a generated test recording looked into, dumped, exported with
# the CSV options, read at a time; damaged and foreign files; usage errors.
source "$(dirname "$0")/lib.sh"
tarvio="$1"
cd "$work"

require "generate" exits 0 "$tarvio" msr generate --count 300 --period-ms 1000-1000 --curve const \
  --start "2025-03-04 05:06:07" --seed 1 -o g.msr
check "generate names the file" has "^g.msr: 300 samples" "$(cat "$work/out")"
check "generate refuses an existing file" exits 1 "$tarvio" msr generate --count 3 -o g.msr
check "generate without a name writes into the data folder" exits 0 "$tarvio" msr generate --count 10 --curve random
check "... a new .msr file" has "^$TARVIO_DATA_DIR/.*/[a-z0-9]{12}\.msr: 10 samples" "$(cat "$work/out")"
check "a period below 50 ms" exits 2 "$tarvio" msr generate --period-ms 20-100
check "a period range upside down" exits 2 "$tarvio" msr generate --period-ms 500-100
check "an unknown curve" exits 2 "$tarvio" msr generate --curve square

require "info" exits 0 "$tarvio" msr info g.msr
info=$(cat "$work/out")
check "info: the header" has "^session: +TEST" "$info"
check "info: blocks" has "^blocks: +6 \(1 header, 5 data\)" "$info"
check "info: samples and runs" has "^samples: +300 \(0 without a value\), 1 run starts" "$info"
check "info: the span" has "^last: +2025-03-04 05:11:06.000" "$info"

require "dump" exits 0 "$tarvio" msr dump g.msr --from "2025-03-04 05:06:08" --to "2025-03-04 05:06:09"
check "dump: two samples in the range" test "$(wc -l <"$work/out")" -eq 2
check "dump: a line" has "^2025-03-04 05:06:08.000	50	0	0	0x11$" "$(cat "$work/out")"
check "dump: a bad --from" exits 2 "$tarvio" msr dump g.msr --from yesterday

require "export" exits 0 "$tarvio" msr export g.msr --csv plain.csv
check "export: header and rows" test "$(head -2 plain.csv | tr -d '\r')" = "Date;Time;ms;TEST/
2025-03-04;05:06:07;000;50"
check "export: every sample" test "$(wc -l <plain.csv)" -eq 301
check "export: quoted, comma" exits 0 "$tarvio" msr export g.msr --csv q.csv --separator , --quote --to "2025-03-04 05:06:07"
check "... quoted fields" test "$(tr -d '\r' <q.csv)" = '"Date","Time","ms",TEST/
"2025-03-04","05:06:07","000","50"'
check "export: default name beside the recording" exits 0 "$tarvio" msr export g.msr --separator tab
check "... g.csv with tabs" has "^2025-03-04	05:06:07	000	50" "$(tr -d '\r' <g.csv)"
check "export: a two-character separator" exits 2 "$tarvio" msr export g.msr --separator ';;'

check "value: inside" exits 0 "$tarvio" msr value g.msr "2025-03-04 05:06:07.500"
check "... 50" test "$(cat "$work/out")" = 50
check "value: before the recording" exits 0 "$tarvio" msr value g.msr 2020-01-01
check "... NaN" test "$(cat "$work/out")" = NaN
check "value: not a time" exits 2 "$tarvio" msr value g.msr noon
check "value: a day that does not exist" exits 2 "$tarvio" msr value g.msr "2025-02-30 05:06:07"
check "dump: a --to that does not exist" exits 2 "$tarvio" msr dump g.msr --to "2025-02-29"

# Every time dump prints reads back in msr value as the value printed with it
# (times in between whole milliseconds included).
require "generate random periods" exits 0 "$tarvio" msr generate --count 40 --period-ms 50-997 --curve random \
  --start "2025-03-30 01:59:58.5" --seed 3 -o r.msr
require "dump them" exits 0 "$tarvio" msr dump r.msr
cp "$work/out" r.dump
back=0
while IFS=$'\t' read -r when value _; do
  "$tarvio" msr value r.msr "$when" >"$work/v" 2>/dev/null && [ "$(cat "$work/v")" = "$value" ] && back=$((back + 1))
done <r.dump
check "dumped times give their values back" test "$back" -eq 40

# The end of the calendar: what cannot be stored is refused, not stored unreadable.
check "generate past the year 9999" exits 2 "$tarvio" msr generate --start "9999-12-31 23:59:59" -o end.msr
check "... said" has "run past 9999-12-31" "$(cat "$work/err")"
check "... nothing written" test ! -e end.msr
check "one sample at the last second" exits 0 "$tarvio" msr generate --count 1 --start "9999-12-31 23:59:59" -o end.msr
check "... reads back" exits 0 "$tarvio" msr dump end.msr
check "... as stored" has "^9999-12-31 23:59:59.000	" "$(cat "$work/out")"

# Damaged and foreign files: what cannot be used is skipped and named.
head -c 3000 g.msr > cut.msr
check "a partial block" exits 0 "$tarvio" msr info cut.msr
check "... named" has "952 bytes of a partial block" "$(cat "$work/out")"
{ head -c 2048 g.msr; head -c 1024 /dev/urandom | tr '\000' '\001'; tail -c +2049 g.msr; } > garbage.msr
check "a garbage block" exits 0 "$tarvio" msr export garbage.msr --csv garbage.csv
check "... said" has "skipped 1 garbage block" "$(cat "$work/err")"
check "... every sample kept" test "$(wc -l <garbage.csv)" -eq 301
echo "just some text, not a recording at all" > text.msr
check "not a recording: info" exits 1 "$tarvio" msr info text.msr
check "not a recording: export" exits 1 "$tarvio" msr export text.msr
check "a missing file" exits 1 "$tarvio" msr dump missing.msr
check "... named" has "missing.msr" "$(cat "$work/err")"
check "a folder" exits 1 "$tarvio" msr info "$work"
check "msr needs a subcommand" exits 2 "$tarvio" msr
check "help" exits 0 "$tarvio" msr export --help
finish
