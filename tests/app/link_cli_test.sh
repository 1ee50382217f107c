#!/usr/bin/env bash
# The instrument commands as a user runs them against the simulated
# instruments: identify, send, values, mem, console (history across runs)
# and tap on a line that carries foreign traffic.
set -euo pipefail
tarvio="$1"; sim="$2"
work=$(mktemp -d)
simpid=""
trap '[ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"' EXIT
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
fail() { echo "FAIL: $*" >&2; exit 1; }

for family in "uni640:QX 640TK" "qx2:QX 2 PROCESS" "simple846:846 SIMPLE" "qxrv:QXRV"; do
  out=$(timeout 30 "$tarvio" identify --port "sim:${family%%:*}") || fail "identify ${family%%:*}"
  grep -q "^Identification: ${family#*:}" <<<"$out" || fail "identification of ${family%%:*}: $out"
done
timeout 30 "$tarvio" identify --port sim:uni640 --modbus | grep -q "(MODBUS)" || fail "MODBUS identify"

[ "$(timeout 30 "$tarvio" send --port sim:uni640 '~99I')" = ">QX 640TK  UNI  V1.07" ] || fail "send"
if err=$(timeout 30 "$tarvio" send --port "$work/no-such-port" '~99I' 2>&1); then fail "send to a missing port"; fi
grep -q "no-such-port" <<<"$err" || fail "error text names the port: $err"

# Piped, values come one line per sample with units.
out=$(timeout 30 "$tarvio" values --port sim:uni640 --watch --interval 100 | head -n 3 || true)
[ "$(wc -l <<<"$out")" = 3 ] || fail "three samples"
grep -q "degC" <<<"$out" || fail "units in values: $out"

timeout 30 "$tarvio" mem read --port sim:uni640 --type 0 --addr 0x100 --count 8 | grep -q "|QX 640TK|" || fail "mem read"
timeout 30 "$tarvio" mem read --port sim:uni640 --type 0 --addr 256 --count 8 | grep -q "^0100: 51 58" || fail "decimal address"
timeout 30 "$tarvio" mem read --port sim:uni640 --type 0 --addr 010 | grep -q "^000A:" || fail "leading zero is decimal"

# Garbage arguments: refused before anything is sent.
# expected text | arguments
while IFS='|' read -r expected args; do
  eval "set -- $args"
  if out=$(timeout 30 "$tarvio" "$@" 2>&1); then fail "accepted: $args"; fi
  grep -qF -- "$expected" <<<"$out" || fail "$args: $out"
done <<'CASES'
--reply must be a length|send --port sim:uni640 --reply 12abc '~99I'
--reply must be a length|send --port sim:uni640 --reply 0 '~99I'
--reply must be a length|send --port sim:uni640 --reply '' '~99I'
--addr must be an address|mem read --port sim:uni640 --type 0 --addr 0x100z
--addr must be an address|mem read --port sim:uni640 --type 0 --addr 0x
--addr must be an address|mem read --port sim:uni640 --type 0 --addr 1e3
--addr must be an address|mem read --port sim:uni640 --type 0 --addr -1
--count must be 1 to 4096|mem read --port sim:uni640 --type 0 --addr 0 --count 8k
write needs --value 0 to 255|mem write --port sim:uni640 --type 0 --addr 0 --value 0x1FF
CASES

# The console keeps its history in the data folder from one run to the next.
printf 'I\n~99V\n' | timeout 30 "$tarvio" console --port sim:uni640 | grep -q ">640100107" || fail "console reply"
printf 'I\n' | timeout 30 "$tarvio" console --port sim:uni640 >/dev/null
[ "$(cat "$TARVIO_DATA_DIR/cmddlg.hst")" = $'I\n~99V' ] || fail "console history: $(cat "$TARVIO_DATA_DIR/cmddlg.hst")"

# Tapping a line on which the simulator plays foreign traffic.
"$sim" --traffic '#00\r>  12.5\r' --every 200 > "$work/sim.out" &
simpid=$!
for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
out=$(timeout 30 "$tarvio" tap --port "$line" --baud 9600 --duration 1 --hex)
grep -Eq '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +23 30 30 0D 3E' <<<"$out" || fail "tap capture: $out"
echo "1 passed, 0 failed"
