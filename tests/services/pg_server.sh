#!/bin/sh
# A PostgreSQL server for one test run, from the distribution's server
# binaries: initdb into DIR/data, the server on a Unix socket in DIR and on
# 127.0.0.1 (and ::1 where the machine has it) at a free port, TLS on with a
# certificate made for the run.
# Run as root, the server runs as the unprivileged user "nobody".
#
#   pg_server.sh start DIR    initialise (first time) and start; prints the port
#   pg_server.sh stop DIR     stop, keeping the data (start goes on with them)
#   pg_server.sh remove DIR   stop and delete DIR
#
# The role is "tarvio" with the password "tarvio-secret" (scram-sha-256 over
# TCP; the Unix socket trusts). Exit code 77 when the server binaries are
# missing (the caller skips and says so).
set -eu
cmd=${1:?start, stop or remove}
dir=${2:?folder}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "PostgreSQL server binaries not found (install the Debian package postgresql)" >&2
  exit 77
fi
as_server() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}
case $cmd in
start)
  mkdir -p "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    [ "$(id -u)" = 0 ] && chown nobody "$dir"
    chmod 0755 "$dir"
    printf 'tarvio-secret\n' > "$dir/pw"
    [ "$(id -u)" = 0 ] && chown nobody "$dir/pw"
    as_server "$bin/initdb" -D "$dir/data" -U tarvio --pwfile="$dir/pw" -E UTF8 --locale=C \
      --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/pw"
    if command -v openssl >/dev/null 2>&1; then
      openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
        -keyout "$dir/data/server.key" -out "$dir/data/server.crt" >/dev/null 2>&1
      chmod 0600 "$dir/data/server.key"
      [ "$(id -u)" = 0 ] && chown nobody "$dir/data/server.key" "$dir/data/server.crt"
      echo "ssl = on" >> "$dir/data/postgresql.conf"
    fi
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' > "$dir/port"
  fi
  port=$(cat "$dir/port")
  as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -p $port -c listen_addresses=127.0.0.1,::1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null || { tail -n 20 "$dir/server.log" >&2; exit 1; }
  echo "$port"
  ;;
stop)
  [ -f "$dir/data/postmaster.pid" ] && as_server "$bin/pg_ctl" -D "$dir/data" -w -m fast stop >/dev/null 2>&1 || true
  ;;
remove)
  [ -f "$dir/data/postmaster.pid" ] && as_server "$bin/pg_ctl" -D "$dir/data" -w -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
