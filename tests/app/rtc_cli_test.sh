#!/usr/bin/env bash
# tarvio rtc as a user runs it against the simulated data logger over a
# pty: the downloaded CSV is the simulator's log, clearing, bad blocks, a
# download cut short, the clock, and a stop request in the middle.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

# sim_line ARGS...: starts the simulator; its line is in $line, its pid in $simpid.
sim_line() {
  start "$sim" "$@" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
}
stop_sim() { kill "$simpid"; wait "$simpid" 2>/dev/null || true; }
# The program's CSV (lines end in CR LF) without the milliseconds the
# equal-second repair adds.
seconds() { tr -d '\r' <"$1" | sed 's/\.[0-9][0-9][0-9],/,/'; }

# The shipped logger: equal seconds, a clock set back, NaN values.
sim_line --profile logger --rtc-csv "$work/log.csv"
require "download" exits 0 timeout 60 "$tarvio" rtc download --port "$line" --csv "$work/got.csv"
check "progress as plain lines when piped" grep -q "^RTC download: 50%" "$work/err"
check "summary" grep -q "blocks read: 16 of 16; samples: 6000" "$work/err"
check "the CSV is the simulator's log" diff <(seconds "$work/got.csv") "$work/log.csv"
check "CSV lines end in CR LF" test "$(grep -c $'\r$' "$work/got.csv")" -eq "$(wc -l <"$work/got.csv")"
check "equal seconds 125 ms apart" grep -q "^2026-01-05 08:01:38.125,1," "$work/got.csv"
check "NaN values" grep -q $',1,NaN\r$' "$work/got.csv"
check "without --csv to standard output" exits 0 timeout 60 "$tarvio" rtc download --port "$line"
check "standard output holds the CSV" diff "$work/out" "$work/got.csv"
check "download and clear" exits 0 timeout 60 "$tarvio" rtc download --port "$line" --clear --csv "$work/got2.csv"
check "cleared" grep -q "log was cleared" "$work/err"
check "after clearing" exits 0 timeout 60 "$tarvio" rtc download --port "$line" --csv "$work/empty.csv"
check "no data" grep -q "holds no data" "$work/err"
check "empty CSV has its header" [ "$(cat "$work/empty.csv")" = $'time,channel,value\r' ]

# The clock.
check "clock set" exits 0 timeout 30 "$tarvio" rtc clock --port "$line" --set "2031-07-14 13:45:30"
check "clock read back" grep -Eq "^2031-07-14 13:45:3[0-2]$" "$work/out"
check "clock read" exits 0 timeout 30 "$tarvio" rtc clock --port "$line"
check "clock kept" grep -q "^2031-07-14 13:4" "$work/out"
check "clock set now" exits 0 timeout 30 "$tarvio" rtc clock --port "$line" --set now
check "clock now" grep -q "^$(date +%Y-%m-%d) " "$work/out"
for bad in "2031-02-30 00:00:00" "yesterday" "2031-07-14 25:00:00" "1999-12-31 23:59:59"; do
  check "clock --set $bad is a usage error" exits 2 timeout 30 "$tarvio" rtc clock --port "$line" --set "$bad"
done
stop_sim

# Bad blocks: a time stamp that is no date ends the download there; a wrong
# checksum keeps its block. Both are reported, and the log is not cleared.
{ grep -v '^rtc' "$(dirname "$0")/../../data/profiles/logger.prof"
  echo "rtc = lengths 900 channels=3 bad-stamp=2"; } >"$work/bad.prof"
sim_line --profile "$work/bad.prof"
check "a bad block fails the job" exits 1 timeout 60 "$tarvio" rtc download --port "$line" --clear --no-restart --csv "$work/bad.csv"
check "bad block named" grep -q "block 2 dropped: Invalid time-stamp in RTC block" "$work/err"
check "the download ended there" grep -q "blocks read: 1 of 6" "$work/err"
check "not cleared" grep -q "log was not cleared: the download did not complete" "$work/err"
check "the block before written" [ "$(wc -l <"$work/bad.csv")" -eq $(((521 - 2) / 3 * 2 + 1)) ]
stop_sim
{ grep -v '^rtc' "$(dirname "$0")/../../data/profiles/logger.prof"
  echo "rtc = lengths 900 channels=3 bad-checksum=2"; } >"$work/sum.prof"
sim_line --profile "$work/sum.prof"
check "a checksum error keeps its block" exits 0 timeout 60 "$tarvio" rtc download --port "$line" --clear --csv "$work/sum.csv"
check "kept block named" grep -q "block 2 kept: Checksum error; returned:" "$work/err"
check "not cleared after a checksum error" grep -q "log was not cleared: 1 bad blocks" "$work/err"
check "every sample written" [ "$(wc -l <"$work/sum.csv")" -eq 1801 ]
stop_sim

# A log whose clock was set back: the seconds logged twice are all kept, in
# the CSV and in the measurement, and the log is cleared only then.
{ grep -v '^rtc' "$(dirname "$0")/../../data/profiles/logger.prof"
  echo "rtc = lengths 1000 channels=1 period=1 back=500"; } >"$work/back.prof"
sim_line --profile "$work/back.prof"
check "set-back clock: download into a measurement" exits 0 timeout 60 "$tarvio" rtc download --port "$line" \
  --clear --csv "$work/back.csv" --out "$work/back.msf"
check "... 1000 rows" [ "$(wc -l <"$work/back.csv")" -eq 1001 ]
check "... 1000 samples recorded" grep -q "1 recordings, 1000 samples" "$work/err"
check "... then cleared" grep -q "log was cleared" "$work/err"
check "... the recording holds them" exits 0 "$tarvio" msf info "$work/back.msf"
check "... all of them" grep -q "1000 samples" "$work/out"
stop_sim

# A download cut short: what came is kept, the rest named.
sim_line --profile logger --fault "short@#993S"
check "cut download fails" exits 1 timeout 60 "$tarvio" rtc download --port "$line" --no-restart --csv "$work/cut.csv"
check "cut named" grep -q "block 1 dropped: Error reading RTC block 1" "$work/err"
check "cut counted" grep -q "blocks read: 0 of 16" "$work/err"
stop_sim

# No flash: a clear failure.
check "no flash" exits 1 timeout 30 "$tarvio" rtc download --port sim:uni640
check "no flash named" grep -q "There is probably no flash in the device" "$work/err"

# A stop request in the middle of a slow download: nothing is written.
sim_line --profile logger --pace
start "$tarvio" rtc download --port "$line" --no-restart --csv "$work/stopped.csv"
dl=$pid
sleep 2
kill -TERM "$dl"
check "SIGTERM ends the download" ends_within 20 "$dl"
check "exit code of SIGTERM" [ "${ended_rc:-0}" -eq 143 ]
check "nothing written" [ ! -e "$work/stopped.csv" ]
stop_sim

check "rtc --help" exits 0 "$tarvio" rtc download --help
check "rtc without a subcommand is a usage error" exits 2 "$tarvio" rtc
finish
