#!/usr/bin/env bash
# Builds the program in Release and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_TESTS=OFF >/dev/null
cmake --build build-release
tarvio=./build-release/src/app/tarvio
set -x
"$tarvio" --version
"$tarvio" ports
"$tarvio" identify --port sim:uni
"$tarvio" values --port sim:uni
"$tarvio" script run data/samples/first-steps.qxs --yes
"$tarvio" menu --port sim:uni --item Configuration:Input </dev/null
# A setting changed, kept in the simulated instrument's state file, read back.
work=$(mktemp -d)
"$tarvio" menu set --port "sim:uni,state=$work/uni.state" "KONFIG:LIMITY:LIM 2=250"
"$tarvio" menu --port "sim:uni,state=$work/uni.state" --values --item "KONFIG:LIMITY" </dev/null
# Two instruments recorded for a few seconds, then one recording exported.
"$tarvio" record --port sim:uni --port sim:thermometer:5 --value 1X --interval 200 --duration 3 | tee "$work/record.out"
first=$(grep -o '^/[^[:space:]]*\.msr' "$work/record.out" | head -n 1)
"$tarvio" msr info "$first"
"$tarvio" msr export "$first" --csv "$work/first.csv"
head -n 5 "$work/first.csv"
rm -rf "$work"
