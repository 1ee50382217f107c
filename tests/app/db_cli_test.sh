#!/usr/bin/env bash
# The SQL side as a user meets it, against a PostgreSQL server started for
# the test: SQLite procedures managed with `tarvio db procedure`, recordings
# pushed (again: nothing new; the progress lost: still nothing new), read
# back with the same times and values as the recording, errors that name
# the server's reason and never the password, and two logging stations
# recording into one database while it is stopped and started.
source "$(dirname "$0")/lib.sh"
tarvio="$1"
pgserver="$2"

pg=$(mktemp -d /tmp/tarvio-pg-XXXXXX)
trap 'rc=$?; sh "$pgserver" remove "$pg" >/dev/null 2>&1; (exit $rc); _lib_exit' EXIT
rc=0
port=$(sh "$pgserver" start "$pg") || rc=$?
if [ $rc -eq 77 ]; then
  echo "SKIP: PostgreSQL server binaries not found (install the Debian package postgresql)"
  exit 77
fi
require "the PostgreSQL server starts" [ $rc -eq 0 ]
export PGPASSWORD=tarvio-secret
db="host=127.0.0.1 port=$port user=tarvio dbname=postgres"
sql() { psql -X -q -At -h "$pg" -p "$port" -U tarvio -d postgres -c "$1"; }

# SQLite procedures.
check "add a procedure" exits 0 "$tarvio" db procedure add Log --params "in value real, in at datetime" \
  --sql "INSERT INTO log VALUES (?1, ?2)"
check "a bad parameter list is a usage error" exits 2 "$tarvio" db procedure add x --params "sideways" --sql "SELECT 1"
check "SQL that does not compile is refused" exits 1 "$tarvio" db procedure add x --params "in a" --sql "SELEC ?1"
check "list them" exits 0 "$tarvio" db procedure list
check "the procedure is listed" has "^Log\(in value real, in at datetime\)$" "$(cat "$work/out")"
check "they live in Core.sqlite" [ -f "$TARVIO_DATA_DIR/Core.sqlite" ]
check "remove it" exits 0 "$tarvio" db procedure remove log
check "removing it again fails" exits 1 "$tarvio" db procedure remove log

# A script logs an instrument's values into the server (the sample that
# logs into SQLite by default).
check "a script logs a simulated meter into PostgreSQL" exits 0 "$tarvio" script run \
  "$(dirname "$0")/../../data/samples/log-meter-to-db.qxs" 3 "$db" --port sim:uni
check "the script says so" has "Run 1: 3 values of the instrument logged" "$(cat "$work/out")"
check "three of the instrument's values are in the table" \
  [ "$(sql "SELECT count(*) FROM meter_log WHERE run = 1 AND value > 0")" = 3 ]

# Push and pull.
for n in 1 2; do
  check "generate $n" exits 0 "$tarvio" msr generate --count 3000 --period-ms 100-900 --seed $n -o "$work/r$n.msr" \
    --start "2026-03-2$n 10:00"
done
check "push two files" exits 0 "$tarvio" msr push "$work/r1.msr" "$work/r2.msr" --db "$db" --station lab
check "all new" [ "$(grep -c ': 3000 samples, 3000 sent, 3000 new$' "$work/out")" -eq 2 ]
check "push again" exits 0 "$tarvio" msr push "$work/r1.msr" "$work/r2.msr" --db "$db" --station lab
check "nothing sent" [ "$(grep -c ': 3000 samples, 0 sent, 0 new$' "$work/out")" -eq 2 ]
sql "DELETE FROM tarvio_pushed" >/dev/null
check "push with the progress lost" exits 0 "$tarvio" msr push "$work/r1.msr" --db "$db" --station lab
check "sent, nothing new" has ': 3000 samples, 3000 sent, 0 new$' "$(cat "$work/out")"
check "each sample once" [ "$(sql "SELECT count(*) FROM tarvio_samples")" = 6000 ]

check "dump a recording" exits 0 "$tarvio" msr dump "$work/r1.msr"
cut -f1,2 "$work/out" | sed 's/^\(.*\)\t???$/\1\t/' >"$work/dump.txt"
session=$(sql "SELECT DISTINCT session FROM tarvio_pushed WHERE file LIKE '%/r1.msr'")
check "pull it" exits 0 "$tarvio" msr pull --db "$db" --station lab --session "$session" --csv "$work/pull.csv"
check "pull wrote 6000 rows (both files are of one session)" has "pull.csv: 6000 rows" "$(cat "$work/out")"
check "pull to standard output" exits 0 "$tarvio" msr pull --db "$db" --value none --csv
check "only the heading" [ "$(cat "$work/out")" = "station;session;value_id;time;value;status;state" ]
first=$(head -n1 "$work/dump.txt" | cut -f1)
last=$(tail -n1 "$work/dump.txt" | cut -f1)
check "pull a time range" exits 0 "$tarvio" msr pull --db "$db" --from "$first" --to "$last" --csv "$work/range.csv"
# r1's range holds r1 only: its rows are the dump's, time for time (local
# time through the server's UTC and back).
tail -n +2 "$work/range.csv" | awk -F';' -v OFS='\t' '{print $4, $5}' | sort >"$work/pulled.txt"
check "the times and values of the recording come back" \
  cmp -s <(sort "$work/dump.txt") "$work/pulled.txt"

# Verify, and the tables made once.
check "verify both" exits 0 "$tarvio" msr push --verify "$work/r1.msr" "$work/r2.msr" --db "$db" --station lab
check "nothing differs" [ "$(grep -c ': 3000 samples, 3000 in the database: 0 missing, 0 not in the file, 0 differ$' "$work/out")" -eq 2 ]
# r2 is the later recording.
sql "DELETE FROM tarvio_samples WHERE seq = 65 AND recording = (SELECT recording FROM tarvio_samples
  WHERE station = 'lab' GROUP BY recording ORDER BY min(time) DESC LIMIT 1)" >/dev/null
check "verify finds the sample taken out" exits 1 "$tarvio" msr push --verify "$work/r1.msr" "$work/r2.msr" --db "$db" --station lab
check "and names it" has "r2.msr: sample 65 \(block 1, slot 1\): not in the database" "$(cat "$work/out")"
check "db init leaves tables in place" exits 0 "$tarvio" db init --db "$db"
check "and says so" has "in place" "$(cat "$work/out")"

# Errors.
check "a wrong password is refused" exits 1 "$tarvio" msr push "$work/r1.msr" \
  --db "postgresql://tarvio:Wr0ngSecret@127.0.0.1:$port/postgres"
check "with the server's reason" has "password authentication failed" "$(cat "$work/err")"
check "not the password" absent "Wr0ngSecret" "$(cat "$work/err")"
check "a broken URI" exits 1 "$tarvio" msr pull --db "postgresql://tarvio:Pa55word%zz@127.0.0.1/postgres"
check "names no password" absent "Pa55word" "$(cat "$work/err")"
check "run refuses a --db that is no connection string" exits 2 "$tarvio" workspace run x --db "postgresql://a:Secr3tpw%zz@h/d"
check "naming no password" absent "Secr3tpw" "$(cat "$work/err")"
check "a file that is no recording" exits 1 "$tarvio" msr push "$work/dump.txt" --db "$db"

# Two logging stations; the server stops and comes back while they record.
check "station one" exits 0 timeout 60 "$tarvio" workspace create one --port sim:uni
check "station two" exits 0 timeout 60 "$tarvio" workspace create two --port sim:thermometer:5
start "$tarvio" workspace run one --duration 14 --interval 50 --db "$db" --station one >"$work/one.out" 2>"$work/one.err"
p1=$pid
start "$tarvio" workspace run two --duration 14 --interval 50 --db "$db" --station two >"$work/two.out" 2>"$work/two.err"
p2=$pid
sleep 4
check "stop the server while they record" sh "$pgserver" stop "$pg"
sleep 4
check "start it again" sh "$pgserver" start "$pg" >/dev/null
check "station one ends" ends_within 60 "$p1"
check "station one succeeded" [ "$ended_rc" -eq 0 ]
check "station two ends" ends_within 60 "$p2"
check "station two succeeded" [ "$ended_rc" -eq 0 ]
for s in one two; do
  file=$(grep -o '^/[^[:space:]]*\.msr' "$work/$s.out" | head -n1)
  check "station $s made a recording" [ -n "$file" ]
  n=$("$tarvio" msr dump "$file" | wc -l)
  check "station $s recorded through the outage" [ "$n" -ge 100 ]
  check "every sample of station $s is stored once" \
    [ "$(sql "SELECT count(*) FROM tarvio_samples WHERE station = '$s'")" = "$n" ]
  check "station $s reported what it sent" has "^Sent to the database: [0-9]+ samples$" "$(cat "$work/$s.out")"
done
check "the outage was logged" has "Database (connection lost|not reached)" "$(cat "$TARVIO_DATA_DIR"/logs/* 2>/dev/null)"

finish
