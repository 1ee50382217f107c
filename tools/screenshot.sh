#!/bin/bash
# Redoes docs/tarvio-gui.png and docs/tarvio-gui-graph.png: the desktop
# program started as a user starts it on the demo workspace (`tarvio-gui
# --workspace demo`: simulated instruments and a measurement), under a
# virtual X server, pictured after 40 seconds of recording.
#
#   tools/screenshot.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tarvio=$build/src/app/tarvio
gui=$build/src/app/gui/tarvio-gui
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TARVIO_DATA_DIR="$work/data" TARVIO_CONFIG_DIR="$work/config" LANG=C
"$tarvio" settings set EnvironmentFlags 1 >/dev/null
"$tarvio" settings set NotifyFlags 1 >/dev/null
"$tarvio" workspace create --port sim:uni --port sim:thermometer --measurement demo >/dev/null
xvfb-run -a -s "-screen 0 1600x1000x24" "$gui" --workspace demo --quit-after "${SHOT_SECONDS:-40}" --screenshot "$work/out"
cp "$work/out/main-window.png" "$root/docs/tarvio-gui.png"
cp "$work/out/graph.png" "$root/docs/tarvio-gui-graph.png"
for f in tarvio-gui.png tarvio-gui-graph.png; do echo "docs/$f: $(stat -c %s "$root/docs/$f") bytes"; done
