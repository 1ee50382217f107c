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
