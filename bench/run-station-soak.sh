#!/bin/bash
# A logging station left running: 8 simulated instruments on two lines (4
# on each, tarvio-sim on a pseudo-terminal) recorded by `tarvio workspace run
# --db` into a PostgreSQL server started for the run
# (tests/services/pg_server.sh), for MINUTES minutes, while:
#
#  - every 2 minutes a line is unplugged: its simulator is killed and
#    started again 5 s later (the lines take turns);
#  - every 5 minutes the server is stopped and started again;
#  - the recorders keep the first and the last sample of each run of equal
#    values ("EnvironmentFlags" 135), so the newest slot changes in place;
#  - the station's clock crosses a change of summer time: it runs in a zone
#    of its own (a POSIX rule, UTC+2 in summer, UTC+1 in winter) whose
#    summer time ends halfway through the run, so the wall clock goes back
#    an hour while the recordings grow.
#
# At the end every recording is compared with the database (`msr push
# --verify`): samples missing, not in the file (doubled) or different, and
# the station's resident memory and CPU time per minute are printed.
#
#   bench/run-station-soak.sh MINUTES      (at least 3)
#
# BUILD_DIR picks the build folder (default: build). Talks to nothing but
# this machine (pseudo-terminals, the server's Unix socket and 127.0.0.1).
set -eu
minutes=${1:?"usage: run-station-soak.sh MINUTES"}
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -ge 3 ] || { echo "MINUTES: a whole number, at least 3" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build}
ninja -C "$build" tarvio tarvio-sim >/dev/null
tarvio=$build/src/app/tarvio
sim=$(find "$build/sim" -maxdepth 1 -name tarvio-sim -type f | head -n1)
command -v psql >/dev/null || { echo "run-station-soak.sh: psql not found (scripts/deps.sh installs it)" >&2; exit 1; }

tmp=$(mktemp -d)
pg=$(mktemp -d /tmp/tarvio-pg-XXXXXX)
declare -A simpid
station_pid=
cleanup() {
  [ -n "$station_pid" ] && kill "$station_pid" 2>/dev/null || true
  for l in 1 2; do [ -n "${simpid[$l]:-}" ] && kill "${simpid[$l]}" 2>/dev/null || true; done
  sh "$root/tests/services/pg_server.sh" remove "$pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
port=$(sh "$root/tests/services/pg_server.sh" start "$pg")
export TARVIO_DATA_DIR="$tmp/data" TARVIO_CONFIG_DIR="$tmp/config" TARVIO_KEYRING=off
conn="host=$pg port=$port user=tarvio dbname=postgres"
sql() { psql -X -q -At -h "$pg" -p "$port" -U tarvio -d postgres -c "$1"; }
"$tarvio" db init --db "$conn"
# First-and-last storage: the recorders move their last slot while a run of
# equal values goes on, the case that must reach the database updated.
"$tarvio" settings set EnvironmentFlags 135 >/dev/null

# Line 1: four universal meters; line 2: four thermometers.
start_line() {
  local l=$1 profile
  [ "$l" = 1 ] && profile=uni || profile=thermometer
  "$sim" --profile $profile --profile $profile --profile $profile --profile $profile \
    --address 1 --address 2 --address 3 --address 4 --link "$tmp/line$l" >"$tmp/sim$l.out" 2>>"$tmp/sim$l.err" &
  simpid[$l]=$!
  for _ in $(seq 50); do [ -s "$tmp/sim$l.out" ] && return 0; sleep 0.1; done
  echo "run-station-soak.sh: simulator of line $l did not start: $(cat "$tmp/sim$l.err")" >&2
  exit 1
}
start_line 1
start_line 2
ports=()
for l in 1 2; do for a in 1 2 3 4; do ports+=(--port "$tmp/line$l:$a"); done; done
"$tarvio" workspace create "$tmp/station.tws" "${ports[@]}" --measurement --interval 500 >/dev/null

# The station's zone: summer time until halfway through the run, then
# winter time an hour behind it: the wall clock goes back an hour then. The
# offsets (whole minutes apart from UTC's hours) put the change on a whole
# hour of local time, as real zones have it.
seconds=$((minutes * 60))
change=$(( $(date +%s) + seconds / 2 ))
change=$(( change - change % 60 ))
summer=$(( 7200 - change % 3600 ))
hm() { printf '%d:%02d' $(( $1 / 3600 )) $(( $1 % 3600 / 60 )); }
day=$(( 10#$(date -u -d "@$((change + summer))" +%j) ))
at=$(date -u -d "@$((change + summer))" +%H:%M:%S)
zone="SOAK-$(hm $((summer - 3600)))SOAKDST-$(hm "$summer"),J1/0,J$day/$at"
echo "station zone: $zone (summer time ends at $(date -u -d "@$change" +%H:%M:%S) UTC, $at local)"

mkdir -p "$tmp/rec"
TZ=$zone "$tarvio" workspace run "$tmp/station.tws" --folder "$tmp/rec" --db "$conn" --station soak \
  --duration "$seconds" --db-wait 60 >"$tmp/station.out" 2>"$tmp/station.err" &
station_pid=$!
ticks=$(getconf CLK_TCK)
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

begin=$(date +%s)
last_cpu=$(cpu_of "$station_pid")
next_minute=$((begin + 60))
next_unplug=$((begin + 120))
next_restart=$((begin + 300))
turn=1
printf '%-8s %10s %10s\n' minute "RSS (KiB)" "CPU (%)"
while kill -0 "$station_pid" 2>/dev/null; do
  now=$(date +%s)
  if [ "$now" -ge "$next_unplug" ] && [ "$now" -lt $((begin + seconds - 20)) ]; then
    echo "  $(date -u +%T) unplug line $turn"
    kill "${simpid[$turn]}"; wait "${simpid[$turn]}" 2>/dev/null || true
    sleep 5
    start_line $turn
    turn=$((3 - turn))
    next_unplug=$((next_unplug + 120))
  fi
  if [ "$now" -ge "$next_restart" ] && [ "$now" -lt $((begin + seconds - 20)) ]; then
    echo "  $(date -u +%T) restart PostgreSQL"
    sh "$root/tests/services/pg_server.sh" stop "$pg"
    sleep 3
    sh "$root/tests/services/pg_server.sh" start "$pg" >/dev/null
    next_restart=$((next_restart + 300))
  fi
  if [ "$now" -ge "$next_minute" ]; then
    cpu=$(cpu_of "$station_pid")
    printf '%-8s %10s %10s\n' $(( (now - begin) / 60 )) "$(rss_of "$station_pid")" \
      "$(awk -v a="$last_cpu" -v b="$cpu" -v t="$ticks" 'BEGIN { printf "%.1f", (b - a) / t / 60 * 100 }')"
    last_cpu=$cpu
    next_minute=$((next_minute + 60))
  fi
  sleep 1
done
rc=0
wait "$station_pid" || rc=$?
station_pid=
echo "workspace run ended with $rc: $(tail -n1 "$tmp/station.out")"
[ -s "$tmp/station.err" ] && sed 's/^/  /' "$tmp/station.err" | tail -n 5

files=("$tmp"/rec/*.msr)
[ -e "${files[0]}" ] || { echo "no recordings were made" >&2; exit 1; }
vrc=0
TZ=$zone "$tarvio" msr push --verify --station soak --db "$conn" "${files[@]}" >"$tmp/verify.out" || vrc=$?
awk -F': ' '/ samples, / { split($2, a, " "); read += a[1]; stored += a[3]; split($3, b, ", ");
     for (i in b) { split(b[i], c, " "); if (c[2] == "missing") miss += c[1]; if (c[2] == "not") extra += c[1];
     if (c[2] == "differ") diff += c[1] } }
   END { printf "recordings: %d samples in the files, %d in the database\n", read, stored;
         printf "lost %d, doubled %d, different %d\n", miss, extra, diff }' "$tmp/verify.out"
back=$(sql "SELECT count(*) FROM (SELECT time < lag(time) OVER (PARTITION BY recording ORDER BY seq) AS b
  FROM tarvio_samples) t WHERE b")
echo "recordings whose clock went back (a sample earlier than the one before it): $back"
echo "files: ${#files[@]}; verify exit $vrc"
[ "$vrc" -eq 0 ] || { grep -v ' samples, ' "$tmp/verify.out" | head -n 20; exit 1; }
