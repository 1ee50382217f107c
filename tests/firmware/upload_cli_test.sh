# tarvio firmware upload over a pseudo-terminal against tarvio-sim: every
# protocol leaves the simulator's flash equal to the image byte for byte;
# faults, a killed simulator and Ctrl+C fail clearly and a rerun completes.
#   upload_cli_test.sh TARVIO TARVIO-SIM
source "$(dirname "$0")/../app/lib.sh"
tarvio=$1
simbin=$2
here=$(dirname "$0")

python3 "$here/make_hex.py" 512 "$work/full.hex" "$work/full.bin"
python3 "$here/make_hex.py" 40 "$work/small.hex" "$work/small.bin"

# sim NAME ARGS...: a simulator keeping its flash in $work/NAME.flash, on $work/tty.
sim() {
  local name=$1
  shift
  rm -f "$work/tty"
  start "$simbin" --profile uni640 --flash "$work/$name.flash" --link "$work/tty" "$@"
  simpid=$pid
  for _ in $(seq 50); do [ -e "$work/tty" ] && return 0; sleep 0.1; done
  return 1
}
# stop_sim: ends the simulator, which keeps its flash.
stop_sim() { kill "$simpid"; wait "$simpid" 2>/dev/null || true; }
upload() { "$tarvio" firmware upload "$@" --port "$work/tty" --address 1 --no-backup; }

# Full uploads through each protocol.
# A running NEC instrument answers like an ATMEL one: its chip is named.
for chip in atmel:auto atmel-empty:auto nec:nec nec-native:nec-native; do
  option=${chip#*:}
  chip=${chip%:*}
  image=small
  [ "$chip" = atmel ] && image=full
  sim "$chip" --chip "$chip"
  check "$chip: upload" exits 0 upload "$work/$image.hex" --chip "$option"
  stop_sim
  check "$chip: flash equals the image" cmp -s "$work/$chip.flash" "$work/$image.bin"
done
check "steps and bar shown" has "step 7: Program" "$(cat "$work/err")"
check "the bar reaches the end" has "Program: 100%" "$(cat "$work/err")"

# The EEPROM backed up before and restored after: the backup file is named.
sim eeprom --chip atmel
mkdir -p "$work/backups"
check "with backup and restore" exits 0 "$tarvio" firmware upload "$work/small.hex" --port "$work/tty" --address 1 \
  --chip atmel --backup "$work/backups"
check "backup file named" has "The EEPROM is backed up in file: $work/backups/.*\.qxee" "$(cat "$work/out")"
check "backup file kept" ls "$work"/backups/*.qxee
check "restore step ran" has "step 11: Restore EEPROM" "$(cat "$work/err")"
stop_sim
check "eeprom: flash equals the image" cmp -s "$work/eeprom.flash" "$work/small.bin"

# A refused HEX file: nothing reaches the line, the flash stays.
sim bad --chip atmel
cp "$work/small.flash" "$work/bad.flash" 2>/dev/null || true
python3 -c 'import sys; l = open(sys.argv[1]).read().split("\n"); l[2] = l[2][:-3] + ("0" if l[2][-3] != "0" else "1") + l[2][-2:]; open(sys.argv[2], "w").write("\n".join(l))' "$work/small.hex" "$work/bad.hex"
check "bad checksum refused" exits 1 upload "$work/bad.hex" --chip atmel
check "the line is named" has "line: 3" "$(cat "$work/err")"
stop_sim

# Faults in the middle: a clear failure, then a rerun completes.
for fault in "silence@:801000" "corrupt@:801000"; do
  sim fault --chip atmel --fault "$fault"
  check "$fault: fails" exits 1 upload "$work/small.hex" --chip atmel
  check "$fault: says where" has "address 1000" "$(cat "$work/err")"
  check "$fault: rerun completes" exits 0 upload "$work/small.hex" --chip auto
  stop_sim
  check "$fault: flash equals the image" cmp -s "$work/fault.flash" "$work/small.bin"
  rm -f "$work/fault.flash"*
done

# The simulator killed mid-upload: it comes back with the chip in its loader.
# The lines that are stopped in the middle run at the wire's pace, with the
# pauses of a real line, so the upload is still running when they stop.
sim killed --chip atmel --pace
"$tarvio" firmware upload "$work/full.hex" --port "$work/tty" --address 1 --no-backup --chip atmel \
  >"$work/out" 2>"$work/err" &
up=$!
sleep 3
kill -9 "$simpid"
rc=0
wait "$up" || rc=$?
check "killed: the upload fails" [ "$rc" -eq 1 ]
check "killed: the reason is given" has "failed" "$(cat "$work/err")"
sim killed --chip atmel
check "killed: rerun completes" exits 0 upload "$work/full.hex" --chip auto
stop_sim
check "killed: flash equals the image" cmp -s "$work/killed.flash" "$work/full.bin"

# Ctrl+C: the frame completes, the chip waits in its loader, the message
# says how to go on.
sim stopped --chip atmel --pace
"$tarvio" firmware upload "$work/full.hex" --port "$work/tty" --address 1 --no-backup --chip atmel \
  >"$work/out" 2>"$work/err" &
up=$!
sleep 3
kill -INT "$up"
rc=0
wait "$up" || rc=$?
check "Ctrl+C: exit 130" [ "$rc" -eq 130 ]
check "Ctrl+C: how to resume" has "Run the upload again" "$(cat "$work/err")"
check "Ctrl+C: rerun completes" exits 0 upload "$work/full.hex" --chip auto
stop_sim
check "Ctrl+C: flash equals the image" cmp -s "$work/stopped.flash" "$work/full.bin"

# The built-in simulator: sim:PROFILE carries its processor (uni: ATMEL), so
# a new user uploads without starting tarvio-sim; chip= chooses another,
# flash= keeps the flash. An objcopy-made image, the EEPROM backed up and
# restored around it.
head -c 3000 /dev/urandom >"$work/objcopy.bin"
objcopy -I binary -O ihex "$work/objcopy.bin" "$work/objcopy.hex"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d + b"\xff" * (65536 - len(d)))' \
  "$work/objcopy.bin" "$work/objcopy.img"
mkdir -p "$work/simbackups"
check "sim:uni: upload" exits 0 "$tarvio" firmware upload "$work/objcopy.hex" --port "sim:uni,flash=$work/simuni.flash" \
  --backup "$work/simbackups"
check "sim:uni: backed up" has "The EEPROM is backed up in file: $work/simbackups/.*\.qxee" "$(cat "$work/out")"
check "sim:uni: restored" has "step 11: Restore EEPROM" "$(cat "$work/err")"
check "sim:uni: flash equals the image" cmp -s "$work/simuni.flash" "$work/objcopy.img"
check "sim:uni,chip=nec-native: upload" exits 0 "$tarvio" firmware upload "$work/small.hex" \
  --port "sim:uni,chip=nec-native,flash=$work/simnec.flash" --chip nec-native --no-backup
check "sim:uni,chip=nec-native: the chip found" has "NEC 78K0/Kx2" "$(cat "$work/out")"
check "sim:uni,chip=nec-native: flash equals the image" cmp -s "$work/simnec.flash" "$work/small.bin"
check "sim: an unknown chip" exits 1 "$tarvio" firmware upload "$work/small.hex" --port "sim:uni,chip=z80"
check "sim: an unknown chip is named" has "\"z80\" is not a processor" "$(cat "$work/err")"
# An empty chip runs no program: --blank does not try the EEPROM backup.
check "sim:uni --blank: upload" exits 0 "$tarvio" firmware upload "$work/small.hex" \
  --port "sim:uni,chip=atmel-empty,flash=$work/simblank.flash" --blank
check "sim:uni --blank: no backup step" absent "step 0:" "$(cat "$work/err")"
check "sim:uni --blank: flash equals the image" cmp -s "$work/simblank.flash" "$work/small.bin"

# The firmware mode of the command line.
check "missing file" exits 2 "$tarvio" "$work/none.hex"
check "missing file text" has "File not found: $work/none.hex" "$(cat "$work/err")"
echo x >"$work/data.txt"
check "other extension" exits 2 "$tarvio" "$work/data.txt"
check "other extension text" has "File type not supported by Tarvio: .txt" "$(cat "$work/err")"
cp "$work/small.hex" "$work/FIRM.HEX"
check "/NORUN: checked, not started" exits 0 "$tarvio" /NORUN "$work/FIRM.HEX" "$work/other.hex"
check "/NORUN: says so" has "not started" "$(cat "$work/out")"
sim mode --chip atmel
"$tarvio" firmware upload "$work/small.hex" --port "$work/tty" --address 1 --no-backup --chip auto --norun >/dev/null
check "tarvio FILE.hex uploads with the remembered parameters" exits 0 "$tarvio" "$work/small.hex"
stop_sim
check "firmware mode: flash equals the image" cmp -s "$work/mode.flash" "$work/small.bin"
finish
