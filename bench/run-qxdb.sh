#!/bin/sh
# Builds and runs the description database benchmark: FindDevice over
# 10,000 devices with the prefix index, beside a linear scan of every
# device's prefixes.
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_qxdb_bench >/dev/null
"$BUILD/bench/config/tarvio_qxdb_bench" --benchmark_format=json --benchmark_out="$BUILD/qxdb-bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$BUILD/qxdb-bench.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for name, t in runs.items():
    print(f"{name:40s} {t:12.2f} us")
index, scan = runs["BM_FindDevice_Indexed"], runs["BM_FindDevice_LinearScan"]
print(f"FindDevice over 10,000 devices: {index:.2f} us indexed (limit 1000 us), {scan:.0f} us linear scan, {scan / index:.0f}x")
sys.exit(0 if index < 1000 else 1)
PY
