#!/usr/bin/env bash
# What a second local user (nobody) can do to the program's protection, the
# ports and the stored secrets of another user: the access record cannot be
# moved or unlocked, a folder made under umask 077 does not switch the
# protection off, a planted lock file does not block a port, a port left
# exclusive by a killed program is explained and recovered, a damaged
# settings file does not hand out its passwords, and every command takes
# the password on standard input when the whole program is protected.
source "$(dirname "$0")/lib.sh"
tarvio="$1"; sim="$2"; gui="${3:-}"
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "skipped: needs root and setpriv to run commands as nobody"
  exit 77
fi
# The second user reaches the test's folders; the lock folder is sticky and
# open to all, as /run/lock is.
chmod 755 "$work"
mkdir -p "$work/nobody" "$work/lock"
chown nobody:nogroup "$work/nobody"
chmod 1777 "$work/lock"
# nobody CMD...: the command as user nobody with its own data and settings.
nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups
  env HOME="$work/nobody" TARVIO_DATA_DIR="$work/nobody/data" TARVIO_CONFIG_DIR="$work/nobody/config")
# The machine's standard record folder (/etc/tarvio), given a record only
# inside a private mount namespace, where the test may replace /etc.
with_etc=()
if unshare -m true 2>/dev/null; then
  cp -a /etc "$work/etc"
  mkdir -p "$work/etc/tarvio"
  with_etc=(unshare -m sh -c 'mount --bind "$0" /etc && exec "$@"' "$work/etc")
fi
filter=(menu set --port sim:uni "KONFIG:VSTUP:FILTR=42")

# 1. The override of the record's folder: a folder of the user's own is
# ignored, with a warning; the machine's record stays in force.
check "root protects the setup" exits 0 "$tarvio" access set --protect setup --new-password-stdin <<<"s3cret"
mkdir "$work/nobody/mm"
chown nobody:nogroup "$work/nobody/mm"
check "own folder: said to be ignored" exits 0 "${nobody[@]}" TARVIO_MACHINE_DIR="$work/nobody/mm" "$tarvio" access show
check "own folder: the warning names it" \
  has "TARVIO_MACHINE_DIR is ignored \($work/nobody is owned by user nobody, not root\)" "$(cat "$work/err")"
check "own folder: the machine's record is read" has "^Access record: /etc/tarvio/access$" "$(cat "$work/out")"
check "a root folder without a record is not a way out either" \
  exits 0 "${nobody[@]}" TARVIO_MACHINE_DIR=/usr "$tarvio" access show
check "the empty root folder is ignored" has "/usr/ holds no access record" "$(cat "$work/err")"
if [ ${#with_etc[@]} -gt 0 ]; then
  cp "$work/machine/access" "$work/etc/tarvio/access"
  check "own folder: the setup stays protected" \
    exits 1 "${with_etc[@]}" "${nobody[@]}" TARVIO_MACHINE_DIR="$work/nobody/mm" "$tarvio" "${filter[@]}" </dev/null
  check "own folder: refused by the password" has "protected by the program's password" "$(cat "$work/err")"
  rm "$work/etc/tarvio/access"
fi
check "the trusted record holds for nobody too" \
  exits 1 "${nobody[@]}" TARVIO_MACHINE_DIR="$work/machine" "$tarvio" "${filter[@]}" </dev/null
check "and the password opens it" \
  exits 0 "${nobody[@]}" TARVIO_MACHINE_DIR="$work/machine" "$tarvio" "${filter[@]}" --password-stdin <<<"s3cret"

# 2. A record written under umask 077 is readable by all; one that cannot
# be read locks everything instead of unlocking it.
check "set under umask 077" exits 0 bash -c 'umask 077; TARVIO_MACHINE_DIR="$1" "$2" access set --protect setup \
  --new-password-stdin <<<"s3cret"' _ "$work/m077" "$tarvio"
check "its folder is 0755" test "$(stat -c %a "$work/m077")" = 755
check "its record is 0644" test "$(stat -c %a "$work/m077/access")" = 644
check "umask 077: the setup stays protected for nobody" \
  exits 1 "${nobody[@]}" TARVIO_MACHINE_DIR="$work/m077" "$tarvio" "${filter[@]}" </dev/null
check "umask 077: not called damaged" absent "damaged|unauthorized" "$(cat "$work/err")"
chmod 700 "$work/m077"
check "unreadable record: locked" \
  exits 1 "${nobody[@]}" TARVIO_MACHINE_DIR="$work/m077" "$tarvio" "${filter[@]}" </dev/null
check "unreadable record: said, with who can mend it" \
  has "cannot be read \($work/m077/access: Permission denied\).*Only root can mend it" "$(cat "$work/err")"
check "unreadable record: unprotected commands are locked too" \
  exits 1 "${nobody[@]}" TARVIO_MACHINE_DIR="$work/m077" "$tarvio" ports </dev/null

# sim_line USER...: starts the simulator (as that user when given); its
# device in $line, its pid in $simpid.
sim_line() {
  start "$@" "$sim" --profile uni640 >"$work/sim.out" 2>/dev/null
  simpid=$pid
  for _ in $(seq 50); do grep -q /dev/ "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  line=$(grep -o '/dev/[^ ]*' "$work/sim.out" | head -n 1)
}

# 3. A lock file planted by another user for a process not his does not
# block the port, and stays where it is.
sim_line
lockfile="$work/lock/LCK..${line#/dev/}"
lockfile="${lockfile//pts\//pts_}"
check "nobody plants a lock file for PID 1" "${nobody[@]}" sh -c "printf '%10d\n' 1 >'$lockfile'"
check "the port is used all the same" exits 0 timeout 60 "$tarvio" identify --port "$line"
check "the planted file is reported" \
  grep -rq "a lock file by user nobody names PID 1, which does not hold the port: ignored" "$work/data/logs"
check "the planted file is not removed" test "$(cat "$lockfile")" = "$(printf '%10d' 1)"
kill "$simpid"; wait "$simpid" 2>/dev/null || true
rm -f "$lockfile"

# 4. A program killed while it held a port leaves it exclusive: the user is
# told why; once root has opened and closed it, the user has it again.
sim_line "${nobody[@]}"
start "${nobody[@]}" "$tarvio" values --port "$line" --watch --interval 100 >"$work/watch.out" 2>&1
watchpid=$pid
for _ in $(seq 100); do ls "$work/lock"/LCK..* >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.5
kill -9 "$watchpid"; wait "$watchpid" 2>/dev/null || true
check "left exclusive: refused" exits 1 timeout 60 "${nobody[@]}" "$tarvio" identify --port "$line"
check "left exclusive: the cause is named" has "left exclusive by a program that ended without releasing it" "$(cat "$work/err")"
check "root takes the port over" exits 0 timeout 60 "$tarvio" identify --port "$line"
check "and the user has it again" exits 0 timeout 60 "${nobody[@]}" "$tarvio" identify --port "$line"
kill "$simpid"; wait "$simpid" 2>/dev/null || true

# 5. A damaged settings file keeps its passwords from other users, even
# when it was made readable by all.
settings="$work/config/tarvio.settings"
check "a password on the command line is taken" exits 0 "$tarvio" settings set Internet/SmtpPassword mail-secret
check "with a warning naming --stdin" has "warning: a password given on the command line.*--stdin" "$(cat "$work/err")"
check "stored enciphered in the file" grep -q "SmtpPassword" "$settings"
chmod 755 "$work/config"
chmod 644 "$settings"
echo "this line is damaged" >>"$settings"
check "a command after the damage" exits 0 "$tarvio" settings set Flags 0
aside=$(ls "$settings".damaged-* 2>/dev/null | head -n 1)
check "the damaged file is kept aside" test -n "$aside"
check "the damaged copy is its owner's alone" test "$(stat -c %a "$aside")" = 600
check "the settings file is its owner's alone" test "$(stat -c %a "$settings")" = 600
check "nobody cannot read the damaged copy" exits 1 "${nobody[@]}" cat "$aside"
check "nobody cannot read the settings" exits 1 "${nobody[@]}" cat "$settings"
check "no file of the folder is readable by others" test -z "$(find "$work/config" -type f -perm /044)"

# 6. The whole program protected: every command takes the password on
# standard input.
check "root protects the whole program" \
  exits 0 env TARVIO_MACHINE_DIR="$work/m6" "$tarvio" access set --protect program --new-password-stdin <<<"pw6"
as6=("${nobody[@]}" TARVIO_MACHINE_DIR="$work/m6" "$tarvio")
check "without the password: refused" exits 1 "${as6[@]}" ports </dev/null
check "the refusal names --password-stdin" has "protected by the program's password.*--password-stdin" "$(cat "$work/err")"
while IFS= read -r args; do
  read -ra words <<<"$args"
  check "$args with --password-stdin" exits 0 "${as6[@]}" "${words[@]}" --password-stdin <<<"pw6"
done <<CASES
ports
identify --port sim:uni
config export --port sim:uni $work/nobody/uni.qxx
access show
CASES
check "the option before the command too" exits 0 "${as6[@]}" --password-stdin ports <<<"pw6"
check "a wrong password is refused" exits 1 "${as6[@]}" ports --password-stdin <<<"nope"
printf ':10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n' >"$work/fw.hex"
check "the firmware mode refuses" exits 1 "${as6[@]}" "$work/fw.hex" /NORUN </dev/null
check "without naming an option it does not take" absent "password-stdin" "$(cat "$work/err")"
# The desktop program: the right password on standard input starts it; a
# wrong one is said and the program ends unstarted (the log tells).
if [ -n "$gui" ] && [ -x "$gui" ]; then
  gui6=("${nobody[@]}" QT_QPA_PLATFORM=offscreen TARVIO_MACHINE_DIR="$work/m6" "$gui" --password-stdin --quit-after 2)
  refused="The program is protected and the password was not given"
  check "tarvio-gui --password-stdin starts" exits 0 timeout 60 "${gui6[@]}" <<<"pw6"
  check "tarvio-gui: not refused" absent "$refused" "$(cat "$work/nobody/data/logs/"*.log)"
  timeout 60 "${gui6[@]}" <<<"nope" >/dev/null 2>&1 || true
  check "tarvio-gui with a wrong password is refused" has "$refused" "$(cat "$work/nobody/data/logs/"*.log)"
fi
finish
