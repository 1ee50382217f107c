#!/usr/bin/env bash
# The instrument commands as a user runs them against the simulated
# instruments: identify, send, values, mem, console (history across runs),
# tap on a line that carries foreign traffic, the errors of a port that
# cannot be opened, and how long work ends on Ctrl+C and SIGTERM.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"

# sim_line ARGS...: starts the simulator; its line is in $line, its pid in $simpid.
sim_line() {
  start "$sim" "$@" >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
}

for family in "uni640:QX 640TK" "qx2:QX 2 PROCESS" "simple846:846 SIMPLE" "qxrv:QXRV"; do
  out=$(timeout 30 "$tarvio" identify --port "sim:${family%%:*}") || fail "identify ${family%%:*}"
  check "identification of ${family%%:*}" has "^Identification: ${family#*:}" "$out"
done
check "MODBUS identify" has "\(MODBUS\)" "$(timeout 30 "$tarvio" identify --port sim:uni640 --modbus)"

check "send" [ "$(timeout 30 "$tarvio" send --port sim:uni640 '~99I')" = ">QX 640TK  UNI  V1.07" ]

# A port that cannot be opened: the system's reason, and for a port without
# the right to open it, how to get it.
check "send to a missing port fails" exits 1 timeout 30 "$tarvio" send --port "$work/no-such-port" '~99I'
check "missing port named with the reason" grep -q "no-such-port.*No such file or directory" "$work/err"
check "identify at a missing port" exits 1 timeout 30 "$tarvio" identify --port "$work/no-such-port"
check "identify gives the reason" grep -q "No such file or directory" "$work/err"
# A terminal device node (the class of /dev/tty) that only root may open;
# root opens everything, so the check runs as nobody.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && mknod "$work/ttyLOCKED" c 5 0 2>/dev/null; then
  chmod 600 "$work/ttyLOCKED"; chmod 755 "$work"; mkdir -m 777 "$work/nobody"
  check "tap at a port without the right" exits 1 timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups \
    env TARVIO_DATA_DIR="$work/nobody/data" TARVIO_CONFIG_DIR="$work/nobody/config" \
    "$tarvio" tap --port "$work/ttyLOCKED" --duration 1
  check "permission reason" grep -q "Permission denied" "$work/err"
  check "group hint" grep -q "usermod -aG $(stat -c %G "$work/ttyLOCKED")" "$work/err"
else
  echo "skipped: the permission checks make a device node and run as nobody (root and setpriv)"
fi
# A path that is no terminal device is refused before anything is opened.
touch "$work/plain-file"
check "a plain file is no serial port" exits 1 timeout 30 "$tarvio" send --port "$work/plain-file" '~99I'
check "said so" grep -q "plain-file: not a serial port" "$work/err"

# Piped, values come one line per sample with units.
out=$(timeout 30 "$tarvio" values --port sim:uni640 --watch --interval 100 | head -n 3 || true)
check "three samples" [ "$(wc -l <<<"$out")" = 3 ]
check "units in values" has "degC" "$out"
# Reads that fail are shown in their place and fail the run.
sim_line --profile uni640 --fault 'silence@#991X*0,silence@#997W*0'
check "values with failed reads" exits 1 timeout 60 "$tarvio" values --port "$line"
check "failed reads shown" grep -q "^disp (No answer from device)" "$work/out"
kill "$simpid"

timeout 30 "$tarvio" mem read --port sim:uni640 --type 0 --addr 0x100 --count 8 >"$work/out"
check "mem read" grep -q "|QX 640TK|" "$work/out"
timeout 30 "$tarvio" mem read --port sim:uni640 --type 0 --addr 256 --count 8 >"$work/out"
check "decimal address" grep -q "^0100: 51 58" "$work/out"
timeout 30 "$tarvio" mem read --port sim:uni640 --type 0 --addr 010 >"$work/out"
check "leading zero is decimal" grep -q "^000A:" "$work/out"

# Garbage arguments: refused before anything is sent, as usage errors.
# expected text | arguments
while IFS='|' read -r expected args; do
  eval "set -- $args"
  check "exit 2: $args" exits 2 timeout 30 "$tarvio" "$@"
  check "message: $args" grep -qF -- "$expected" "$work/err"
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
check "console reply" has ">640100107" "$(printf 'I\n~99V\n' | timeout 30 "$tarvio" console --port sim:uni640)"
printf 'I\n' | timeout 30 "$tarvio" console --port sim:uni640 >/dev/null
check "console history" [ "$(cat "$TARVIO_DATA_DIR/cmddlg.hst")" = $'I\n~99V' ]

# Tapping a line on which the simulator plays foreign traffic.
sim_line --traffic '#00\r>  12.5\r' --every 200
out=$(timeout 30 "$tarvio" tap --port "$line" --baud 9600 --duration 1 --hex)
check "tap capture" has '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +23 30 30 0D 3E' "$out"

# Stop requests. Work that runs until stopped ends on Ctrl+C or SIGTERM as
# at its normal end (exit 0), also while it waits for input. Not under
# timeout, which would pass the signal on twice.
for sig in INT TERM; do
  start "$tarvio" tap --port "$line" --baud 9600 >"$work/tap.out"
  sleep 1; kill -"$sig" "$pid"
  check "$sig ends tap" ends_within 10 "$pid"
  check "$sig: tap exit 0 (not $ended_rc)" [ "$ended_rc" = 0 ]
  check "$sig: tap printed what it captured" grep -q '#00' "$work/tap.out"
  start "$tarvio" values --port sim:uni640 --watch --interval 100 >/dev/null
  sleep 2; kill -"$sig" "$pid"
  check "$sig ends values --watch" ends_within 10 "$pid"
  check "$sig: values exit 0 (not $ended_rc)" [ "$ended_rc" = 0 ]
  # The console waiting for a line that does not come.
  start_input=<(sleep 60) start "$tarvio" console --port sim:uni640 >/dev/null
  sleep 2; kill -"$sig" "$pid"
  check "$sig ends a waiting console" ends_within 10 "$pid"
  check "$sig: console exit 0 (not $ended_rc)" [ "$ended_rc" = 0 ]
done
kill "$simpid"

check "simulator --help" exits 0 "$sim" --help
check "simulator usage error" exits 2 "$sim" --profile uni --every x
check "simulator unknown profile" exits 2 "$sim" --profile no-such-profile

# The simulator ends on SIGTERM and Ctrl+C, also with traffic that nobody
# reads (the line is full) and with a long period between rounds.
for args in "--traffic 0123456789012345678901234567890123456789 --every 1" "--traffic x --every 3600000" \
  "--profile uni"; do
  for sig in TERM INT; do
    # shellcheck disable=SC2086
    sim_line $args
    sleep 1; kill -"$sig" "$simpid"
    check "simulator $args ends on $sig" ends_within 5 "$simpid"
    check "simulator $args: exit 0 on $sig (not $ended_rc)" [ "$ended_rc" = 0 ]
  done
done
# A program that sends requests and never reads the replies fills the line;
# the simulator still ends on SIGTERM.
sim_line --profile uni
timeout 5 bash -c 'exec 3<>"$1"; for _ in $(seq 20000); do printf "~99I\r" >&3; done' _ "$line" || true
kill -TERM "$simpid"
check "simulator with unread replies ends on TERM" ends_within 5 "$simpid"
finish
