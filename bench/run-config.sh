#!/bin/sh
# Builds and runs the configuration benchmarks and prints how much faster
# the indexed database lookups are than scanning the file's lines.
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_config_bench >/dev/null
"$BUILD/bench/config/tarvio_config_bench" --benchmark_format=json --benchmark_out="$BUILD/config-bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$BUILD/config-bench.json" <<'PY'
import json, sys
runs = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for name, t in runs.items():
    print(f"{name:40s} {t:12.1f} ns")
scan, index = runs["BM_TranslateTitle_LinearScan/2000"], runs["BM_TranslateTitle_Indexed/2000"]
print(f"title lookup, line scan / index: {scan / index:.0f}x")
PY
