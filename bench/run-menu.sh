#!/bin/sh
# Builds and runs the menu-reading benchmarks and prints, for each shipped
# menu, the commands a full read needs and the wire time of its replies at
# 9600 and 115200 baud (10 bits per character), the bound a paced line can reach.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_menu_bench >/dev/null
"$BUILD/bench/menu/tarvio_menu_bench" --benchmark_format=json --benchmark_out="$BUILD/menu-bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$BUILD/menu-bench.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    chars = b["reply_chars"]
    print(f'{b["name"]:34s} items {b["items"]:4.0f}  transactions {b["transactions"]:5.0f}  '
          f'bytes {b["bytes"]:6.0f}  tables read twice {b["tables_read_twice"]:.0f}  '
          f'reply wire time {chars * 10 / 9600:6.2f} s @9600, {chars * 10 / 115200:5.2f} s @115200  '
          f'reader {b["real_time"]:.0f} us')
PY
