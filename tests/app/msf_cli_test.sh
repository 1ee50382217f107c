#!/usr/bin/env bash
# Measurement files as a user meets them: the simulated data logger's log
# downloaded over a pty into a measurement whose CSV export is the
# simulator's log, then damaged and hostile measurement files.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"
msf="$work/data/data/msf"

start "$sim" --profile logger --rtc-csv "$work/log.csv" >"$work/sim.out" 2>/dev/null
simpid=$pid
for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)

require "download into a measurement" exits 0 timeout 60 "$tarvio" rtc download --port "$line" --out logger \
  --csv "$work/got.csv"
check "measurement named" grep -q "measurement written: logger (3 recordings, [0-9]* samples)" "$work/err"
check "the file is in the msf folder" [ -s "$msf/logger.msf" ]
kill "$simpid"; wait "$simpid" 2>/dev/null || true

require "info" exits 0 "$tarvio" msf info "$msf/logger.msf"
check "one recording per channel" [ "$(grep -c 'RTC-[123] .*2000 samples' "$work/out")" -eq 3 ]
# Off-line recordings hold no descriptor until read, then one: 30 values
# read under a limit of 48 descriptors.
rec=$(grep -o 'MSR="[^"]*"' "$msf/logger.msf" | head -1 | cut -d'"' -f2)
{ echo '<Measurement Name="many"><Graph>'
  for i in $(seq 30); do
    cp "$work/data/data/$rec.msr" "$work/data/data/copy$i.msr"
    echo "<Value MSR=\"copy$i\" Session=\"logger\" ValueID=\"RTC-1\"/>"
  done
  echo '</Graph></Measurement>'; } >"$msf/many.msf"
check "many off-line values" exits 0 bash -c "ulimit -n 48 && exec \"$tarvio\" msf info \"$msf/many.msf\""
check "each read" [ "$(grep -c '2000 samples' "$work/out")" -eq 30 ]
require "export" exits 0 "$tarvio" msf export logger --csv "$work/dl.csv"
check "rows" grep -q "dl.csv: 2000 rows" "$work/out"
check "header" grep -q "^Date;Time;ms;.*RTC-1.*;.*RTC-2.*;.*RTC-3" "$work/dl.csv"
# The export as the simulator writes its log: one line per channel and
# sample, channel after channel, without the milliseconds of the
# equal-second repair.
as_log() {
  tr -d '\r' <"$1" | awk -F';' 'NR > 1 { for (c = 4; c <= NF; c++) if ($c != "") {
      v = $c; if (v == "???") v = "NaN"; print $1 " " $2 "," (c - 3) "," v } }' | sort -t, -k2,2n -s
}
check "the export is the simulator's log" diff <(sed 1d "$work/log.csv") <(as_log "$work/dl.csv")
check "equal seconds 125 ms apart" grep -q "^2026-01-05;08:01:38;125;" "$work/dl.csv"
check "quoted export" exits 0 "$tarvio" msf export logger --csv "$work/q.csv" --quote --separator tab
check "quoted invalid value" grep -qP '\t"\?\?\?"' "$work/q.csv"
check "a time range" exits 0 "$tarvio" msf export logger --csv "$work/r.csv" --from "2026-01-05 08:00:00" \
  --to "2026-01-05 08:00:09"
check "five rows in the range" [ "$(wc -l <"$work/r.csv")" -eq 6 ]

# A download with a bad block: the good blocks go into the measurement,
# the same samples as the CSV of the download.
{ grep -v '^rtc' "$(dirname "$0")/../../data/profiles/logger.prof"
  echo "rtc = lengths 900 channels=3 bad-stamp=2 bad-checksum=3"; } >"$work/bad.prof"
start "$sim" --profile "$work/bad.prof" >"$work/sim.out" 2>/dev/null
simpid=$pid
for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
check "bad blocks fail the download" exits 1 timeout 60 "$tarvio" rtc download --port "$line" --out bad \
  --csv "$work/bad.csv"
check "the measurement is still written" grep -q "measurement written: bad" "$work/err"
kill "$simpid"; wait "$simpid" 2>/dev/null || true
check "export of the good blocks" exits 0 "$tarvio" msf export bad --csv "$work/badm.csv"
check "the good blocks are the download's" diff <(tr -d '\r' <"$work/bad.csv" | sed '1d; s/\.[0-9][0-9][0-9],/,/') \
  <(as_log "$work/badm.csv")

# Damaged and hostile files: each problem is named with the file and the
# element, the rest is used, and the exit code says something was wrong.
rec=$(grep -o 'MSR="[^"]*"' "$msf/logger.msf" | head -n 1 | cut -d'"' -f2)
printf '<Measurement Name="m"><Graph Name="G"><Value MSR="%s"/><Value MSR="gone"/><Value MSR="../../../etc/passwd"/>' \
  "$rec" >"$msf/broken.msf"
check "damaged file exports the rest" exits 1 "$tarvio" msf export "$msf/broken.msf" --csv "$work/b.csv"
check "missing recording named" grep -q "broken.msf: Graph 1, Value 2: .*gone.msr: the recording file is missing" \
  "$work/err"
check "escape refused" grep -q "broken.msf: Graph 1, Value 3: the recording file \"../../../etc/passwd\" is not a name" \
  "$work/err"
check "cut short named" grep -q "broken.msf: not a well-formed XML file" "$work/err"
check "the good recording exported" [ "$(wc -l <"$work/b.csv")" -eq 2001 ]
printf '<Measurement><Graph><Value MSR="/etc/passwd"/></Graph></Measurement>' >"$msf/abs.msf"
check "absolute path elsewhere" exits 1 "$tarvio" msf info "$msf/abs.msf"
check "absolute path refused" grep -q "abs.msf: Graph 1, Value 1: .*outside the data folder; refused" "$work/err"
head -c 300 /dev/urandom >"$msf/noise.msf"
check "not XML" exits 1 "$tarvio" msf info "$msf/noise.msf"
check "not XML named" grep -q "noise.msf: no Measurement element" "$work/err"
check "missing file" exits 1 "$tarvio" msf info "$work/nothing.msf"
check "missing file named" grep -q "nothing.msf" "$work/err"
check "bad separator" exits 2 "$tarvio" msf export logger --separator ';;'
check "bad time" exits 2 "$tarvio" msf export logger --from yesterday
check "msf --help" exits 0 "$tarvio" msf export --help
check "msf without a subcommand" exits 2 "$tarvio" msf
finish
