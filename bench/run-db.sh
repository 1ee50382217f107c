#!/bin/bash
# The SQL client and the logging stations' push beside the databases' own
# tools, in one run, against a PostgreSQL server started for it
# (tests/services/pg_server.sh; fsync off for every side alike):
#
#  - DBSELECT of 100,000 rows of three columns, printed with ";" and line
#    ends, beside sqlite3 (the Debian shell) and psql -At printing the same
#    rows with the same separators; whole processes, wall time.
#  - tarvio msr push of 1,000,000 samples beside psql's \copy of the same
#    rows from a CSV file into the same empty table; then a second push of
#    the same file (nothing to send).
#  - tarvio msr pull of those rows as CSV beside psql's \copy out of the
#    same query (the same ORDER BY) as CSV.
#
# Best of three runs each (the machine may be shared). BUILD_DIR picks the
# build folder (default build-bench, a release build).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
n=${SAMPLES:-1000000}
rows=${ROWS:-100000}
if [ -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -DTARVIO_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
fi
ninja -C "$build" tarvio tarvio_db_bench >/dev/null
tarvio=$build/src/app/tarvio
bench=$build/bench/db/tarvio_db_bench
for tool in sqlite3 psql; do
  command -v $tool >/dev/null || { echo "run-db.sh: $tool not found (scripts/deps.sh installs it)" >&2; exit 1; }
done
tmp=$(mktemp -d)
pg=$(mktemp -d /tmp/tarvio-pg-XXXXXX)
trap 'sh "$root/tests/services/pg_server.sh" remove "$pg" >/dev/null 2>&1; rm -rf "$tmp"' EXIT
port=$(sh "$root/tests/services/pg_server.sh" start "$pg")
export TARVIO_DATA_DIR="$tmp/data" TARVIO_CONFIG_DIR="$tmp/config" TARVIO_KEYRING=off
conn="host=$pg port=$port user=tarvio dbname=postgres"
sql() { psql -X -q -At -h "$pg" -p "$port" -U tarvio -d postgres -c "$1"; }

# Wall seconds of a command, its output to $tmp/out.
wall() {
  local s e
  s=$(date +%s.%N)
  "$@" >"$tmp/out"
  e=$(date +%s.%N)
  awk -v a="$s" -v b="$e" 'BEGIN { printf "%.4f\n", b - a }'
}
best3() { { wall "$@"; wall "$@"; wall "$@"; } | sort -g | head -n1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# DBSELECT.
query="SELECT id, name, v FROM t ORDER BY id"
sqlite3 "$tmp/t.sqlite" "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v REAL);
  WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $rows)
  INSERT INTO t SELECT i, 'name ' || i, i * 0.25 FROM c;"
sql "CREATE TABLE t (id integer PRIMARY KEY, name text, v double precision);
  INSERT INTO t SELECT i, 'name ' || i, i * 0.25 FROM generate_series(1, $rows) i;" >/dev/null
ts=$(best3 "$bench" sqlite "$tmp/t.sqlite" "" "$query"); cp "$tmp/out" "$tmp/ours.sqlite"
ps=$(best3 sqlite3 -separator ";" "$tmp/t.sqlite" "$query"); cp "$tmp/out" "$tmp/peer.sqlite"
tp=$(best3 "$bench" "$pg:$port" postgres tarvio "$query"); cp "$tmp/out" "$tmp/ours.pg"
pp=$(best3 psql -X -At -F ";" -h "$pg" -p "$port" -U tarvio -d postgres -c "$query"); cp "$tmp/out" "$tmp/peer.pg"
cmp -s "$tmp/ours.sqlite" "$tmp/peer.sqlite" || echo "note: the SQLite texts differ"
cmp -s "$tmp/ours.pg" "$tmp/peer.pg" || echo "note: the PostgreSQL texts differ"
printf '%-34s %9s %9s %7s\n' "DBSELECT $rows rows x 3 (wall s)" tarvio peer ratio
printf '%-34s %9s %9s %7s\n' "SQLite vs sqlite3" "$ts" "$ps" "$(ratio "$ts" "$ps")"
printf '%-34s %9s %9s %7s\n' "PostgreSQL vs psql -At" "$tp" "$pp" "$(ratio "$tp" "$pp")"

# msr push.
"$tarvio" msr generate --count "$n" --period-ms 100 --seed 7 -o "$tmp/big.msr" >/dev/null
"$tarvio" msr push "$tmp/big.msr" --db "$conn" --station bench >/dev/null
sql "\\copy (SELECT * FROM tarvio_samples) TO '$tmp/samples.csv' WITH (FORMAT csv)"
copy_once() {
  sql "TRUNCATE tarvio_samples, tarvio_pushed; CHECKPOINT" >/dev/null
  wall psql -X -q -h "$pg" -p "$port" -U tarvio -d postgres -c "\\copy tarvio_samples FROM '$tmp/samples.csv' WITH (FORMAT csv)"
}
push_once() {
  sql "TRUNCATE tarvio_samples, tarvio_pushed; CHECKPOINT" >/dev/null
  wall "$tarvio" msr push "$tmp/big.msr" --db "$conn" --station bench
}
pc=$({ copy_once; copy_once; copy_once; } | sort -g | head -n1)
tpush=$({ push_once; push_once; push_once; } | sort -g | head -n1)
grep -q "$n samples, $n sent, $n new" "$tmp/out" || echo "note: the push did not send every sample: $(cat "$tmp/out")"
again=$(best3 "$tarvio" msr push "$tmp/big.msr" --db "$conn" --station bench)
grep -q "$n samples, 0 sent, 0 new" "$tmp/out" || echo "note: the second push sent something: $(cat "$tmp/out")"
printf '\n%-34s %9s %9s %7s\n' "msr push $n samples (wall s)" tarvio "\\copy" "rate"
printf '%-34s %9s %9s %7s\n' "first push vs psql \\copy of a CSV" "$tpush" "$pc" "$(ratio "$pc" "$tpush")"
printf '%-34s %9s\n' "second push (nothing to send)" "$again"

# msr pull: the same rows out, beside psql's \copy of the same query.
pull_query="SELECT station, session, value_id, time, value, status, state FROM tarvio_samples ORDER BY time, station, session, value_id, recording, seq"
tpull=$(best3 "$tarvio" msr pull --db "$conn" --csv "$tmp/pull.csv")
grep -q "$n rows" "$tmp/out" || echo "note: the pull did not give every row: $(cat "$tmp/out")"
pcopy=$(best3 psql -X -q -h "$pg" -p "$port" -U tarvio -d postgres -c "\\copy ($pull_query) TO '$tmp/copy.csv' WITH (FORMAT csv, DELIMITER ';')")
printf '\n%-34s %9s %9s %7s\n' "msr pull $n rows (wall s)" tarvio "\\copy" ratio
printf '%-34s %9s %9s %7s\n' "pull to CSV vs psql \\copy out" "$tpull" "$pcopy" "$(ratio "$tpull" "$pcopy")"
