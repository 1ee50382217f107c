#!/usr/bin/env bash
# Regenerates the shipped device description database data/QXDB.xml: the
# program reads the menu of every simulated instrument whose profile has a
# menu (data/profiles/*.prof with a "menu =" line) and writes its off-line
# menu. The result is checked in; the menu tests compare it with what the
# simulator answers.
#   bash tools/regen-qxdb.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
tarvio=$build/src/app/tarvio
cmake --build "$build" --target tarvio tarvio_data >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private data and settings folder: the user's database is not touched.
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
out=$work/QXDB.xml
for profile in data/profiles/*.prof; do
  grep -Eq '^menu[[:space:]]*=' "$profile" || continue
  "$tarvio" qxdb generate --port "sim:$(basename "$profile" .prof)" --output "$out" </dev/null
done
[ -f "$out" ] || { echo "no profile has a menu" >&2; exit 1; }
cp "$out" data/QXDB.xml
echo "data/QXDB.xml: $(grep -c '<Device ' data/QXDB.xml) devices"
