#!/bin/sh
# Builds and runs the benchmarks of the menu jobs that hold the turbo rate,
# against the uni instrument over a paced simulated line at 9600 Bd with its
# turbo rates available:
# - a full menu read switching the turbo on and off around each long block
#   (as before the hold) and with the turbo held for the whole read (goal:
#   at most 3 s);
# - storing every setting the PC may change (tarvio menu store --all): wall
#   time against the bound of exactly the transactions it sent (their wire
#   time at the rate each crossed the line plus the pauses the line
#   mandates; goal: a ratio of at least 0.95), the transactions by kind, and
#   the stalls of over 1 ms that the machine causes, with the ratio without
#   them.
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$BUILD" tarvio_menu_store_bench >/dev/null
"$BUILD/bench/menu/tarvio_menu_store_bench" --benchmark_format=json --benchmark_out="$BUILD/menu-store-bench.json" \
  --benchmark_out_format=json >/dev/null
python3 - "$BUILD/menu-store-bench.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
held = next((b["wall_s"] for b in runs if b["name"].startswith("Read/uni_9600_turbo_held") and not b.get("error_occurred")), None)
for b in runs:
    if b.get("error_occurred"):
        print(f'  {b["name"]}: {b.get("error_message")}')
        continue
    name = b["name"].split("/")[0] + "/" + b["name"].split("/")[1]
    if name.startswith("ExportMenu"):
        ratio = f'{b["wall_s"] / held:.3f} of the held read (goal: at most 1.1)' if held else ""
        print(f'{"ExportMenu (config export --menu)":36s} wall {b["wall_s"]:6.2f} s  transactions {b["transactions"]:4.0f}  {ratio}')
    elif name.startswith("Read"):
        print(f'{name:36s} wall {b["wall_s"]:6.2f} s  transactions {b["transactions"]:4.0f} '
              f'({b["at_turbo"]:.0f} at the turbo rate)  turbo switches {b["turbo_switches"]:.0f}')
    else:
        kinds = ", ".join(f'{k[5:]} {v:.0f}' for k, v in sorted(b.items()) if k.startswith("kind_"))
        print(f'{"StoreAll (menu store --all)":36s} wall {b["wall_s"]:6.3f} s  bound {b["bound_s"]:.3f} s  '
              f'ratio {b["ratio"]:.3f}  stalls {b["stalls_s"]:.3f} s  ratio without them {b["ratio_without_stalls"]:.3f}\n'
              f'{"":36s} items written {b["items_written"]:.0f}  transactions {b["transactions"]:.0f}: {kinds}')
PY
