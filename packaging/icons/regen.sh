#!/usr/bin/env bash
# Renders the PNG sizes of the program's icon from tarvio.svg (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for s in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${s}x${s}"
  rsvg-convert -w "$s" -h "$s" tarvio.svg -o "hicolor/${s}x${s}/tarvio.png"
done
