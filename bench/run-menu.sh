#!/bin/sh
# Builds and runs the menu-reading benchmarks and prints, for each shipped
# menu, the commands a full read needs and the wire time of its replies at
# 9600 and 115200 baud (10 bits per character), the bound a paced line can
# reach; then the full read over a paced simulated line at those rates: its
# transactions, bytes on the wire, wall time against the bound of exactly
# those transactions, their wire time plus the pauses the line mandates (goal:
# a ratio of at least 0.95), the stalls of over 1 ms, and the tables read
# twice (goal: none). Last, what a spinning thread loses on this machine.
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_menu_bench tarvio_menu_link_bench tarvio_spin_probe >/dev/null
"$BUILD/bench/menu/tarvio_menu_bench" --benchmark_format=json --benchmark_out="$BUILD/menu-bench.json" \
  --benchmark_out_format=json >/dev/null
"$BUILD/bench/menu/tarvio_menu_link_bench" --benchmark_format=json --benchmark_out="$BUILD/menu-link-bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$BUILD/menu-bench.json" "$BUILD/menu-link-bench.json" <<'PY'
import json, sys
print("Without a line (memory image):")
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    chars = b["reply_chars"]
    print(f'  {b["name"]:34s} items {b["items"]:4.0f}  transactions {b["transactions"]:5.0f}  '
          f'bytes {b["bytes"]:6.0f}  tables read twice {b["tables_read_twice"]:.0f}  '
          f'reply wire time {chars * 10 / 9600:6.2f} s @9600, {chars * 10 / 115200:5.2f} s @115200  '
          f'reader {b["real_time"]:.0f} us')
print("Over a paced simulated line (the instrument link):")
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f'  {b["name"]}: {b.get("error_message")}')
        continue
    name = b["name"].split("/")[1]
    print(f'  {name:20s} items {b["items"]:4.0f}  transactions {b["transactions"]:5.0f}  '
          f'wire bytes {b["wire_bytes"]:6.0f}  tables read twice {b["tables_read_twice"]:.0f}\n'
          f'  {"":20s} bound {b["bound_s"]:6.3f} s (wire {b["wire_s"]:.3f} s + pauses {b["paused_s"]:.3f} s)  '
          f'wall {b["wall_s"]:6.3f} s  ratio {b["ratio"]:.3f}  (best of {b["runs"]:.0f})\n'
          f'  {"":20s} stalls over 1 ms: {b["stall_count"]:.0f}, {b["stalls_s"] * 1000:.1f} ms;  '
          f'ratio without them {b["ratio_without_stalls"]:.3f}')
print("A thread that only spins on this machine, for comparison (gaps of over 1 ms in 3 s):")
PY
"$BUILD/bench/menu/tarvio_spin_probe"
