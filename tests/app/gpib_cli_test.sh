#!/usr/bin/env bash
# `tarvio gpib` against the simulated bench: through tarvio-sim --gpib (this
# computer's connector sockets and a loopback "remote workstation" set in
# the settings), directly through the stand-in libgpib.so.0, and the
# failures a bench user meets (no service, no library, a held instrument).
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"; standin="$3"; sample="$4"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR"

check "gpib --help" exits 0 "$tarvio" gpib send --help
check "help names the address rules" grep -q "remote service" "$work/out"
check "usage error" exits 2 "$tarvio" gpib send "*IDN?"

# No service yet: the not-found message with the index.
check "no service" exits 1 "$tarvio" gpib send --connector --address 5 "*IDN?"
check "not-found message" grep -q "Cannot connect to GPIB device at address. Error number 5." "$work/err"

start "$sim" --gpib --gpib-tcp 0 >"$work/sim.out" 2>/dev/null
for _ in $(seq 50); do grep -q "^tcp " "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^tcp 127.0.0.1:\([0-9]*\)$/\1/p' "$work/sim.out")
require "the simulator serves" [ -S "$XDG_RUNTIME_DIR/tarvio/DeviceConnector/Gpib0/5" ]

check "set the source" exits 0 "$tarvio" gpib send --connector --address 5 "VOLT 1.5"
check "the source answers *OPC?" [ "$("$tarvio" gpib send --connector --address 205 "VOLT 1.5;*OPC?")" = 1 ]
check "the meter reads it" [ "$("$tarvio" gpib send --connector --address 7 "MEAS:VOLT?")" = "1.500120E+00" ]
check "list the sockets" has "^7  TARVIO SIM,BENCH METER" "$("$tarvio" gpib list --connector)"

# A remote workstation: its TCP address in the settings.
check "remote without a setting" exits 1 "$tarvio" gpib send --address 207 "MEAS:VOLT?"
check "names the setting" grep -q "workstation GPIBWS2 (the setting GpibWorkstations holds 2=HOST:PORT)" "$work/err"
check "set the remote address" exits 0 "$tarvio" settings set GpibWorkstations "2=127.0.0.1:$port"
check "remote meter" [ "$("$tarvio" gpib send --address 207 "MEAS:VOLT?")" = "1.500120E+00" ]

# The calibration sample: the GPIB source and meter beside a QX meter, the
# source put on the inputs by a relay of a simulated digital I/O card.
printf 'wire 0.0 1.0\n' >"$work/bench.card"
out=$(TARVIO_DIO0="sim:card,state=$work/bench.card" "$tarvio" script run "$sample" 2 --port sim:uni640 2>&1) ||
  fail "calibration sample: $out"
check "calibration sample passes" has "^2 of 2 steps passed$" "$out"
check "the meter read each step" has "^1 V: meter 1.00012, instrument [-0-9.]+ ok" "$out"
check "the relay is open again" has "^port 0: 0x00 " "$(TARVIO_DIO0="sim:card,state=$work/bench.card" "$tarvio" dio read --outputs --port 0)"
out=$(TARVIO_DIO0="sim:card,state=$work/open.card" "$tarvio" script run "$sample" 2 --port sim:uni640 2>&1) &&
  fail "calibration without the relay's contact passed: $out"
check "an open contact stops the run" has "Relay K1 does not close" "$out"

# Directly on board 0 through the stand-in library; none: a clear failure.
check "direct query" [ "$(TARVIO_LIBGPIB="$standin" "$tarvio" gpib send --address 5 "*IDN?")" = "TARVIO SIM,BENCH SOURCE,0,1.0" ]
check "direct list" has "^7  TARVIO SIM,BENCH METER" "$(TARVIO_LIBGPIB="$standin" "$tarvio" gpib list)"
check "no library" exits 1 env TARVIO_LIBGPIB="$work/none.so" "$tarvio" gpib send --address 5 "*IDN?"
check "names the library" grep -q "none.so cannot be loaded" "$work/err"
printf 'Body(S.ConnectGpib(5))\n' >"$work/direct.qxs"
check "a script without the library" exits 1 env TARVIO_LIBGPIB="$work/none.so" "$tarvio" script run "$work/direct.qxs"
check "names the library and how to get it" grep -q 'The GPIB library .*none.so cannot be loaded (install linux-gpib' "$work/err"
check "a library without the routines" exits 1 env TARVIO_LIBGPIB=libz.so.1 "$tarvio" gpib list
check "names what is missing" grep -q "lacks an NI-488.2 routine" "$work/err"
check "no listener at 9" exits 1 env TARVIO_LIBGPIB="$standin" "$tarvio" gpib send --address 9 "*IDN?"
check "bus error with its number" grep -q "Send Error by ibsta" "$work/err"
finish
