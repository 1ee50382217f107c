#!/usr/bin/env bash
# 'tarvio update' as a user runs it against an update server on the
# loopback address: check (exit 10 when something is newer), download with
# the finisher installing after the program ended, a bad download, files
# planted in a shared update folder, and a finisher whose program still runs.
set -euo pipefail
tarvio="$1"; data="$2"; here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export TARVIO_APP_DIR="$work/app" TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" XDG_CACHE_HOME="$work/cache" LANG=C
mkdir -p "$work/app" "$work/www/podpora/Sw/Tarvio" "$work/cache"
updates="$work/cache/tarvio/update_temp"
cp "$data/Tarvio.lng" "$data/Tarvio_Menu.ini" "$data/Tarvio_RS.ini" "$work/app/"
echo "old program" > "$work/app/prog"; chmod 755 "$work/app/prog"
/usr/bin/python3 - "$work/www/podpora/Sw/Tarvio" <<'PY'
import hashlib, sys, zlib
folder = sys.argv[1]
new = b"new program\n"
z = zlib.compress(new)
open(folder + "/prog.z", "wb").write(z)
open(folder + "/Tarvio_updcfg", "w").write(
    "[Tarvio.exe]\nWEBNAME=prog.z\nFILETIME=2030-01-01 00:00:00\nFILESIZE=%d\nSHA256=%s\n"
    % (len(new), hashlib.sha256(z).hexdigest()))
PY
mkfifo "$work/in"
/usr/bin/python3 "$here/http_server.py" "$work/www" < "$work/in" > "$work/port" &
server=$!
exec 3>"$work/in"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
"$tarvio" settings set Internet/UpdateServer "http://127.0.0.1:$port" >/dev/null

# Another user's folder open to all, with a mark and a program planted in
# it: refused, the program stays as it was.
mkdir -p "$updates"; chmod 777 "$updates"
printf 'Tarvio.exe\n' > "$updates/Tarvio_ready"
printf '#!/bin/sh\necho planted\n' > "$updates/Tarvio.exe"; chmod 755 "$updates/Tarvio.exe"
rc=0; "$tarvio" update install --program "$work/app/prog" 2>"$work/err" || rc=$?
[ "$rc" = 1 ] || fail "install from a shared folder exit $rc"
grep -q "may be entered by other users" "$work/err" || fail "shared folder message: $(cat "$work/err")"
[ "$(cat "$work/app/prog")" = "old program" ] || fail "planted program installed"
rc=0; "$tarvio" update check --program "$work/app/prog" >/dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "check with a shared folder exit $rc"
# Made private, the planted mark is still not trusted: it names no size and digest.
chmod 700 "$updates"
rc=0; "$tarvio" update install --program "$work/app/prog" 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "install of a planted mark exit $rc"
[ "$(cat "$work/app/prog")" = "old program" ] || fail "planted program installed"

rc=0; out=$("$tarvio" update check --program "$work/app/prog") || rc=$?
[ "$rc" = 10 ] || fail "check exit $rc"
grep -q "Tarvio.exe" <<<"$out" || fail "check lists the program"

# A digest that differs: nothing is installed.
sed -i 's/^SHA256=.*/SHA256=0000000000000000000000000000000000000000000000000000000000000000/' "$work/www/podpora/Sw/Tarvio/Tarvio_updcfg"
rc=0; "$tarvio" update download --program "$work/app/prog" 2>"$work/err" || rc=$?
[ "$rc" = 1 ] || fail "bad download exit $rc"
grep -q "SHA-256" "$work/err" || fail "bad download message"
rc=0; "$tarvio" update install --program "$work/app/prog" 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "install of a bad download"
[ "$(cat "$work/app/prog")" = "old program" ] || fail "bad download installed"

/usr/bin/python3 - "$work/www/podpora/Sw/Tarvio" <<'PY'
import hashlib, sys
folder = sys.argv[1]
z = open(folder + "/prog.z", "rb").read()
text = open(folder + "/Tarvio_updcfg").read().splitlines()
text = [l if not l.startswith("SHA256=") else "SHA256=" + hashlib.sha256(z).hexdigest() for l in text]
open(folder + "/Tarvio_updcfg", "w").write("\n".join(text) + "\n")
PY
# A finisher whose program does not end installs nothing.
"$tarvio" update download --keep --program "$work/app/prog" >/dev/null || fail "download --keep"
sleep 30 & sleeper=$!
rc=0; "$tarvio" update install --after "$sleeper" --after-timeout 1 --program "$work/app/prog" 2>"$work/err" || rc=$?
kill "$sleeper" 2>/dev/null || true
[ "$rc" = 1 ] || fail "install while the program runs exit $rc"
grep -q "still running" "$work/err" || fail "still running message"
[ "$(cat "$work/app/prog")" = "old program" ] || fail "installed while the program ran"

"$tarvio" update download --program "$work/app/prog" >/dev/null || fail "download"
# The finisher installs once the program has ended.
for _ in $(seq 100); do [ "$(cat "$work/app/prog")" = "new program" ] && break; sleep 0.1; done
[ "$(cat "$work/app/prog")" = "new program" ] || fail "not installed by the finisher"
[ -x "$work/app/prog" ] || fail "the program lost its execute permission"
rc=0; "$tarvio" update check --program "$work/app/prog" >/dev/null || rc=$?
[ "$rc" = 0 ] || fail "check after install exit $rc"
echo "update CLI: OK"
