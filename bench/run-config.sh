#!/bin/sh
# Builds and runs the configuration benchmarks and prints how much faster
# the indexed database lookups are than scanning the file's lines, and the
# configuration files in the model (an import of 120 items, a listing of
# 1,000).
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
scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
runs = {b["name"]: b["real_time"] * scale[b.get("time_unit", "ns")] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for name, t in runs.items():
    print(f"{name:40s} {t:12.1f} ns")
scan, index = runs["BM_TranslateTitle_LinearScan/2000"], runs["BM_TranslateTitle_Indexed/2000"]
print(f"title lookup, line scan / index: {scan / index:.0f}x")
print(f"config import of 120 items: {runs['BM_Import120Items'] / 1e6:.3f} ms (goal: under 5 ms)")
print(f"menu listing of 1,000 items: {runs['BM_MenuTree1000Items'] / 1e6:.3f} ms (goal: under 10 ms)")
PY
