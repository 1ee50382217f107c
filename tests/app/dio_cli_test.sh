#!/usr/bin/env bash
# tarvio dio: a script switches a relay on a simulated card kept in a file;
# tarvio dio in other processes reads it back and sets bits of its own;
# usage errors and cards that cannot be had.
source "$(dirname "$0")/lib.sh"
tarvio="$1"
sample="$2"
cd "$work"

printf 'wire 0.2 1.2\ninputs 00 00 00 5A\n' >bench.card
export TARVIO_DIO0="sim:card,state=$work/bench.card"

require "the sample switches K3" exits 0 "$tarvio" script run "$sample" 3
check "... and reads its contact back" has "^K3 on, contact closed \(port 1 = 4\)$" "$(cat "$work/out")"
require "another process reads the outputs" exits 0 "$tarvio" dio read --outputs --port 0
check "... bit 2 is set" has "^port 0: 0x04 \(4, bits 00000100\)$" "$(cat "$work/out")"
check "read an input port" exits 0 "$tarvio" dio read --device 0 --port 0x3
check "... its byte" has "^port 3: 0x5A \(90, bits 01011010\)$" "$(cat "$work/out")"

# A masked write keeps the bits the script set.
check "write bit 0" exits 0 "$tarvio" dio write --port 0 --mask 0x01 1
check "... K3 stays on" has "^port 0: 0x05 \(5, bits 00000101\)$" "$(cat "$work/out")"
check "... in the file" has "^outputs 05 00$" "$(cat bench.card)"
check "a whole byte" exits 0 "$tarvio" dio write --port 1 0xF0
check "... port 1" has "^outputs 05 F0$" "$(cat bench.card)"
check "--card names another card" exits 0 "$tarvio" dio write --card "sim:card,state=$work/other.card" --device 1 7
check "... which has it" has "^outputs 07 00$" "$(cat other.card)"

check "info" exits 0 "$tarvio" dio info
check "... the board and its ports" test "$(sed -n '3,5p' "$work/out")" = "board:        simulated card
input ports:  4
output ports: 2"

# Usage errors change nothing.
cp bench.card before.card
for args in "write --port 2 1" "write --port 0 256" "write --port 0 --mask 0x100 1" "write --port 0 -1" \
  "write --port 0 x" "read --port 32" "read --outputs --port 2" "read --port 0x" "write --port 0"; do
  # shellcheck disable=SC2086
  check "usage: dio $args" exits 2 "$tarvio" dio $args
done
check "... the card as it was" cmp -s before.card bench.card
check "--help" exits 0 "$tarvio" dio write --help
check "... names the mask" has "--mask" "$(cat "$work/out")"

# Cards that cannot be had: exit 1 with the reason.
printf 'outputs 00\n' >bad.card
check "a damaged state file" exits 1 "$tarvio" dio read --card "sim:card,state=$work/bad.card"
check "... named with its line" has "bad.card:1: outputs takes 2 bytes" "$(cat "$work/err")"
check "an absent card" exits 1 "$tarvio" dio read --device 4 --card "sim:card,absent"
check "... the open message" has "^tarvio: Cannot initialize the device on Advantech card at address 4. Error: no card answers" \
  "$(cat "$work/err")"
check "comedi without its library" exits 1 env TARVIO_LIBCOMEDI="$work/none/libcomedi.so.0" "$tarvio" dio read --device 1
check "... names the library" has "Cannot load the digital I/O driver library \"$work/none/libcomedi.so.0\"" "$(cat "$work/err")"
check "an unknown backend" exits 1 "$tarvio" dio read --card usb:1
check "a script on an absent card fails" exits 1 env TARVIO_DIO0="sim:card,absent" "$tarvio" script run "$sample" 1
check "... with the open message" has "Cannot initialize the device on Advantech card at address 0" "$(cat "$work/err")"
