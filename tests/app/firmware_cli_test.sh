#!/usr/bin/env bash
# The firmware and EEPROM commands as a user runs them: firmware info on
# good and broken HEX files, and over a real pty against the simulated
# instrument the EEPROM backed up, changed and restored, with the files a
# restore must refuse before it writes anything.
source "$(dirname "$0")/lib.sh"
tarvio=$(realpath "$1"); sim=$(realpath "$2")

# hexrec TYPE ADDRESS HEXDATA: one record with its checksum.
hexrec() {
  python3 - "$@" <<'PY'
import sys
t, a, d = int(sys.argv[1], 16), int(sys.argv[2], 16), bytes.fromhex(sys.argv[3] if len(sys.argv) > 3 else "")
rec = bytes([len(d), a >> 8, a & 0xFF, t]) + d
print(":" + rec.hex().upper() + "%02X" % (-sum(rec) & 0xFF), end="\r\n")
PY
}

# ---- firmware info ----
{ hexrec 00 0000 000102030405060708090A0B0C0D0E0F; hexrec 00 0080 11223344; hexrec 01 0000
  printf 'DATA_S:\r\n  db 1 //0x41424344\r\n'; } >"$work/fw.hex"
check "info of a good file" exits 0 "$tarvio" firmware info "$work/fw.hex"
check "ranges" has "^  0000-000F  16 bytes" "$(cat "$work/out")"
check "second range" has "^  0080-0083  4 bytes" "$(cat "$work/out")"
check "frames" has "^frames: +2 of 128 bytes" "$(cat "$work/out")"
check "size" has "Program size: 20 bytes" "$(cat "$work/out")"
check "phase 2" has "^phase 2: +8 characters.*4 commands" "$(cat "$work/out")"
check "crc" has "^crc32: +[0-9A-F]{8} " "$(cat "$work/out")"

# Broken files: refused with the line, exit 1.
bad() {  # NAME LINE CONTENT...
  local name=$1 line=$2
  shift 2
  printf '%s\n' "$@" >"$work/bad.hex"
  check "$name refused" exits 1 "$tarvio" firmware info "$work/bad.hex"
  check "$name names line $line" grep -q "Error in hex file, line: $line" "$work/err"
}
good=$(hexrec 00 0100 01020304)
bad "bad checksum" 2 "$good" ":0401000001020304F2" "$(hexrec 01 0000)"
bad "non-hex character" 1 ":04010000010G0304F1" "$(hexrec 01 0000)"
bad "short line" 2 "$good" ":0401000001"
bad "unknown record type" 1 "$(hexrec 04 0000 0001)" "$(hexrec 01 0000)"
bad "byte beyond the image" 2 "$good" "$(hexrec 00 FFF8 00112233445566778899AABBCCDDEEFF)" "$(hexrec 01 0000)"
bad "no end record" 2 "$good"
head -c 9000000 /dev/zero | tr '\0' '\n' >"$work/huge.hex"
check "far too large file refused" exits 1 "$tarvio" firmware info "$work/huge.hex"
check "too large named" grep -q "no 64 KiB image needs more" "$work/err"
check "missing file" exits 1 "$tarvio" firmware info "$work/none.hex"
check "missing file text" grep -q "The specified hex file does not exist: $work/none.hex" "$work/err"
check "firmware info needs a file" exits 2 "$tarvio" firmware info

# ---- EEPROM over a pty ----
# qxee_sim NAME [OPTION...]: an instrument on the line $work/NAME.
qxee_sim() {
  local name=$1
  shift
  rm -f "$work/$name"
  start "$sim" --profile qxee --link "$work/$name" "$@" >"$work/sim.out" 2>/dev/null
  for _ in $(seq 50); do [ -e "$work/$name" ] && return 0; sleep 0.1; done
  return 1
}
qxee_sim tty
require "simulator line" test -e "$work/tty"
link=(--port "$work/tty" --address 6)

check "backup" exits 0 timeout 60 "$tarvio" eeprom backup "${link[@]}" "$work/b.qxee"
check "backup names its file" grep -q "The EEPROM is backed up in file: $work/b.qxee" "$work/out"
check "CR LF header" [ "$(head -n 1 "$work/b.qxee" | od -An -c | tr -d ' \n')" = "[Header]\r\n" ]
check "header lines" has "^SWID2=SEC017" "$(tr -d '\r' <"$work/b.qxee")"
check "flash block" has "^:0800@CALIB" "$(tr -d '\r' <"$work/b.qxee")"
check "menu bytes" has "^4D454E5511223344" "$(tr -d '\r' <"$work/b.qxee")"
# The default name: identification, product number and time.
(cd "$work" && check "backup under the default name" exits 0 timeout 60 "$tarvio" eeprom backup "${link[@]}")
check "default name" has "^QX 2 EEPROM   V3.01_650600301_20[0-9]{12}\.qxee$" "$(cd "$work" && ls -- *_650600301_*.qxee)"

# Change a menu byte and a calibration byte, then restore.
check "change menu" exits 0 timeout 30 "$tarvio" mem write "${link[@]}" --type f --addr 0x44 --value 0
check "change calibration" exits 0 timeout 30 "$tarvio" mem write "${link[@]}" --type f --addr 0x05 --value 0xEE
timeout 30 "$tarvio" mem read "${link[@]}" --type f --addr 0x40 --count 8 >"$work/changed"
check "changed" grep -q "^0040: 4D 45 4E 55 00 22" "$work/changed"
# SIGTERM in the middle of the restore: it stops between two bytes, says
# so, and the rerun completes. It runs on a line paced like a real one, so
# the restore is still running when the signal comes.
qxee_sim paced --pace
pacedpid=$pid
start "$tarvio" eeprom restore --port "$work/paced" --address 6 "$work/b.qxee" 2>"$work/term.err" >/dev/null
sleep 3
kill -TERM "$pid"
check "restore stops on SIGTERM" ends_within 20 "$pid"
check "stopped restore exits 143" [ "$ended_rc" = 143 ]
check "stopped restore says how to go on" grep -q "partly written; run the restore again" "$work/term.err"
kill "$pacedpid"
check "restore" exits 0 timeout 90 "$tarvio" eeprom restore "${link[@]}" "$work/b.qxee"
timeout 30 "$tarvio" mem read "${link[@]}" --type f --addr 0x00 --count 0x50 >"$work/restored"
check "menu restored" grep -q "^0040: 4D 45 4E 55 11 22" "$work/restored"
check "calibration restored" grep -q "^0000: 43 41 4C 49 42 00 01" "$work/restored"

# Files a restore refuses before it writes anything.
refused() {  # NAME EXPECTED-MESSAGE SED-SCRIPT
  sed "$3" "$work/b.qxee" >"$work/r.qxee"
  check "$1 refused" exits 1 timeout 60 "$tarvio" eeprom restore "${link[@]}" "$work/r.qxee"
  check "$1: $2" grep -q "$2" "$work/err"
}
timeout 30 "$tarvio" mem write "${link[@]}" --type f --addr 0x44 --value 0 >/dev/null
refused "wrong header" "Missing \[Header\] section" '1s/Header/Kopf/'
refused "another instrument's SWID" "the SWID in line 2" 's/^SWID=.*/SWID=QX 640TK  UNI  V1.0\r/'
refused "odd hex digits" "Error in backup file, line: 9, position: 1215" '9s/^.//'
refused "a block outside the layout" "Error in backup file, line: 12, position: 1" \
  's/^\[Flash\]/:07F0\r\n0000000000000000000000000000000000000000000000000000000000000000\r\n[Flash]/'
timeout 30 "$tarvio" mem read "${link[@]}" --type f --addr 0x40 --count 8 >"$work/after"
check "nothing written by refused restores" grep -q "^0040: 4D 45 4E 55 00 22" "$work/after"

# A script's upload with the EEPROM backup and no EEBackup writes the backup
# into the data folder's backup folder, not into the folder it runs in.
mkdir -p "$work/cwd"
printf 'Body(U.QXUpload("%s", Port = "sim:uni", ActionFlags = F_Erase + F_Program + F_BackupEE))\n' \
  "$work/fw.hex" >"$work/upload.qxs"
check "script upload with a backup" exits 0 env -C "$work/cwd" timeout 120 "$tarvio" script run "$work/upload.qxs"
check "the upload ran its steps" grep -q "upload step 0: Back up EEPROM" "$work/err"
check "no step failed" [ -z "$(grep failed "$work/err")" ]
check "backup in the data folder" [ -n "$(ls "$TARVIO_DATA_DIR/backup/" 2>/dev/null | grep '\.qxee$')" ]
check "nothing in the current folder" [ -z "$(ls "$work/cwd")" ]
finish
