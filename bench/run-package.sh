#!/bin/sh
# Builds and runs the script package benchmark: installing a package of 50
# files and 5 MB (inflate, encipher the script, write every file and flush
# the file system once, move them in, the list and the description database
# saved), beside the physical bound of the same bytes: writing them to files
# and flushing once, and inflating them with zlib alone.
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF -DTARVIO_GUI=OFF >/dev/null
ninja -C "$BUILD" tarvio_package_bench >/dev/null
"$BUILD/bench/script/tarvio_package_bench" --benchmark_format=json --benchmark_out="$BUILD/package-bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$BUILD/package-bench.json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
for name, t in runs.items():
    print(f"{name:30s} {t:10.2f} ms")
install, copy, inflate = runs["BM_InstallPackage"], runs["BM_CopyBytes"], runs["BM_InflateOnly"]
print(f"Installing 50 files, 5 MB: {install:.1f} ms (limit 500 ms); bound {copy + inflate:.1f} ms "
      f"(writing {copy:.1f} ms + inflating {inflate:.1f} ms), {install / (copy + inflate):.2f}x the bound")
sys.exit(0 if install < 500 else 1)
PY
