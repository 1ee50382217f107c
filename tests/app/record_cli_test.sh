#!/usr/bin/env bash
# tarvio record as a user runs it: two simulated instruments on two lines
# and two on one multi-drop line recorded for a few seconds, every file
# exported with tarvio msr export; a computed value; a stop by SIGTERM that
# still leaves complete files; expressions that do not compile or name
# unknown values.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

# files OUTPUT: the recording files a run listed at its end.
files() { grep -o '^/[^[:space:]]*\.msr' "$1"; }
# rows CSV: the sample rows of an export (the heading line left out).
rows() { tail -n +2 "$1" | wc -l; }
# within CSV LOW HIGH: every value of the export lies in [LOW, HIGH].
within() { tail -n +2 "$1" | awk -F';' -v lo="$2" -v hi="$3" '{ if ($4 < lo || $4 > hi) bad = 1 } END { exit bad }'; }

# Two lines, two values each and a computed value, piped: plain lines.
check "record two instruments" exits 0 timeout 60 "$tarvio" record --port sim:uni --port sim:thermometer:5 \
  --value 1X --value 1x --computed "A1 * 2" --interval 100 --duration 3
cp "$work/out" "$work/two.out"
check "plain progress lines when piped" has "^[0-9.]+ s  A0=" "$(cat "$work/two.out")"
check "five files listed" [ "$(files "$work/two.out" | wc -l)" -eq 5 ]
check "files in the measurement-data folder" [ "$(files "$work/two.out" | grep -c "^$TARVIO_DATA_DIR/")" -eq 5 ]
i=0
while IFS=$'\t' read -r path session value _; do
  i=$((i + 1))
  check "export $session $value" exits 0 timeout 30 "$tarvio" msr export "$path" --csv "$work/$i.csv"
  check "$session $value has samples" [ "$(rows "$work/$i.csv")" -ge 10 ]
  case "$session/$value" in
    sim:uni/1X | sim:uni/1x) check "uni values in range" within "$work/$i.csv" 21.9 25.1 ;;
    sim:thermometer:5/*) check "thermometer values in range" within "$work/$i.csv" 20.0 22.0 ;;
    "A1 * 2/1X") check "computed values in range" within "$work/$i.csv" 43.8 50.2 ;;
    *) fail "unexpected recording $session $value" ;;
  esac
done < <(grep '\.msr' "$work/two.out")

# Time stamps are the local wall clock (the test runs in a zone that is not UTC).
before=$(date '+%Y-%m-%d %H:%M')
check "record in local time" exits 0 timeout 60 "$tarvio" record --port sim:uni --value 1X --interval 100 --duration 1
after=$(date '+%Y-%m-%d %H:%M')
check "... dumped" exits 0 timeout 30 "$tarvio" msr dump "$(files "$work/out")"
first=$(head -n 1 "$work/out" | cut -c1-16)
check "the first sample at the local time ($first, $TZ)" [ "$first" = "$before" -o "$first" = "$after" ]

# A computed value over idle values of two ports follows them.
check "computed over two ports" exits 0 timeout 60 "$tarvio" record --port sim:uni --port sim:thermometer:5 \
  --computed "A0 + B0" --interval 100 --duration 4
check "... exported" exits 0 timeout 30 "$tarvio" msr export "$(files "$work/out")" --csv "$work/sum.csv"
check "... follows its inputs" [ "$(tail -n +2 "$work/sum.csv" | cut -d';' -f4 | sort -u | wc -l)" -ge 5 ]
check "... every sample valid" within "$work/sum.csv" 41.9 47.1

# An instrument that goes away (its line closes) and comes back on the same
# path is recorded again within two connection checks.
"$tarvio" settings set CheckConnectionPeriod 1000 >/dev/null
sim_on() {
  start "$sim" --profile uni --link "$work/line" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do [ -e "$work/line" ] && break; sleep 0.1; done
}
# Values read at their interval, and at every pass (interval 0: the reads
# on the dead line keep the poller busy, and the check still comes).
for interval in 100 0; do
  sim_on
  "$tarvio" record --port "$work/line" --value 1X --interval "$interval" --duration 10 >"$work/gone.out" 2>"$work/gone.err" &
  rpid=$!
  started+=("$rpid")
  sleep 2
  kill "$simpid"; wait "$simpid" 2>/dev/null || true
  sleep 2
  sim_on
  back=$(date +%s)
  rc=0
  wait "$rpid" || rc=$?
  check "the record ends normally (interval $interval)" [ "$rc" -eq 0 ]
  check "... dumped (interval $interval)" exits 0 timeout 30 "$tarvio" msr dump "$(files "$work/gone.out")"
  cp "$work/out" "$work/gone.dump"
  check "error samples while it was gone (interval $interval)" grep -q "	error" "$work/gone.dump"
  # Valid samples from at most two check periods after it came back.
  since=$(date -d "@$((back + 2))" '+%Y-%m-%d %H:%M:%S')
  check "valid samples again (interval $interval, from $since)" [ "$(awk -F'\t' -v t="$since" '$1 >= t && $5 ~ /^valid/' "$work/gone.dump" | wc -l)" -ge 10 ]
  kill "$simpid"; wait "$simpid" 2>/dev/null || true
done
"$tarvio" settings set CheckConnectionPeriod 5000 >/dev/null

# Two instruments on one multi-drop line.
check "record a multi-drop line" exits 0 timeout 60 "$tarvio" record --port "sim:uni@1,thermometer@2:1" \
  --port "sim:uni@1,thermometer@2:2" --value 1X --interval 100 --duration 2
cp "$work/out" "$work/multi.out"
check "two files from one line" [ "$(files "$work/multi.out" | wc -l)" -eq 2 ]
j=0
for path in $(files "$work/multi.out"); do
  j=$((j + 1))
  check "export multi-drop $j" exits 0 timeout 30 "$tarvio" msr export "$path" --csv "$work/m$j.csv"
  check "multi-drop $j has samples" [ "$(rows "$work/m$j.csv")" -ge 5 ]
done
check "each address gives its own instrument" within "$work/m1.csv" 21.9 25.1
check "the second address too" within "$work/m2.csv" 20.0 22.0

# SIGTERM: a clean stop, every file flushed, listed and readable.
"$tarvio" record --port sim:uni --value 1X --interval 50 >"$work/term.out" 2>"$work/term.err" &
rpid=$!
started+=("$rpid")
sleep 2
kill -TERM "$rpid"
rc=0
wait "$rpid" || rc=$?
check "SIGTERM ends with 143" [ "$rc" -eq 143 ]
check "the file is listed after SIGTERM" [ "$(files "$work/term.out" | wc -l)" -eq 1 ]
check "export after SIGTERM" exits 0 timeout 30 "$tarvio" msr export "$(files "$work/term.out")" --csv "$work/t.csv"
check "samples after SIGTERM" [ "$(rows "$work/t.csv")" -ge 5 ]
check "the last sample carries the end mark" has "run end$" "$(timeout 30 "$tarvio" msr dump "$(files "$work/term.out")" | tail -n 3)"

# Bad input: a clear error naming the position, exit 2, nothing recorded.
check "expression that does not compile" exits 2 timeout 30 "$tarvio" record --port sim:uni --computed "A1 * " --duration 1
check "its position is named" grep -q "does not compile at column" "$work/err"
check "unknown value" exits 2 timeout 30 "$tarvio" record --port sim:uni --computed "A1 + Q9" --duration 1
check "the unknown value and its column" grep -q 'unknown value "Q9" at column 6' "$work/err"
check "a value the instrument does not offer" exits 1 timeout 30 "$tarvio" record --port sim:uni --value 7q --duration 1
check "an address out of range" exits 2 timeout 30 "$tarvio" record --port sim:uni:45 --value 1X --duration 1
check "nothing to record" exits 2 timeout 30 "$tarvio" record --port sim:uni --duration 1
check "record --help" exits 0 "$tarvio" record --help

finish
