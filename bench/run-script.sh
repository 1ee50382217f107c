#!/bin/sh
# Builds the script benchmark in a release build and runs the same programs
# in Tarvio's script language, Lua 5.4 and Python 3, printing the times and
# the ratios Tarvio/Python and Tarvio/Lua (below 1 means Tarvio is faster).
# Times are processor time of the measured part, best of five runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
"$root/scripts/bench-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
ninja -C "$build" tarvio_script_bench >/dev/null
bench=$build/bench/script/tarvio_script_bench
progs=$here/script/programs
lua=${LUA:-lua5.4}
py=${PYTHON:-/usr/bin/python3}  # the Debian interpreter
for tool in "$lua" "$py"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run-script.sh: $tool not found" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Best of five runs of each (the machine may be shared).
best() { sort -g | head -n1; }
time_of() { # command... -> prints the best "run" seconds
  for _ in 1 2 3 4 5; do "$@" | awk '$1 == "run" {print $2}'; done | best
}

printf '%-14s %10s %10s %10s %10s %10s\n' program tarvio_s lua_s python_s vs_python vs_lua
for p in loop_locals loop_globals fib strings array split matmul; do
  t=$(for _ in 1 2 3 4 5; do "$bench" "$progs/$p.qxs" | awk '$1 == "run" {print $2}'; done | best)
  l=$(time_of "$lua" "$progs/$p.lua")
  y=$(time_of "$py" "$progs/$p.py")
  awk -v p="$p" -v t="$t" -v l="$l" -v y="$y" \
    'BEGIN { printf "%-14s %10.4f %10.4f %10.4f %10.2f %10.2f\n", p, t, l, y, t / y, t / l }'
done

# Compiling a 100,000-line source.
"$py" - "$tmp" <<'PY'
import sys
d = sys.argv[1]
lines = []
for k in range(100000):
    a, b = k % 1000, (k - 1) % 1000
    if k == 0:
        lines.append("v0 = 1")
    elif k < 1000:
        lines.append("v%d = v%d + %d * 3 - (v%d %% 7)" % (a, b, k, b))
    else:
        lines.append("v%d = v%d + %d * 3 - (v%d %% 7) + v%d" % (a, b, k, b, a))
body = "\n".join(lines) + "\n"
open(d + "/big.qxs", "w").write("Body(\n" + body + ")\n")
open(d + "/big.py", "w").write(body)
open(d + "/big.lua", "w").write(body)
PY
size=$(wc -c < "$tmp/big.qxs")
t=$("$bench" "$tmp/big.qxs" 3 --compile-only | awk '$1 == "compile" {print $2}')
l=$(for _ in 1 2 3 4 5; do "$lua" -e "local s = io.open('$tmp/big.lua'):read('a'); local t = os.clock(); assert(load(s)); print(os.clock() - t)"; done | best)
y=$(for _ in 1 2 3 4 5; do "$py" -c "import time; s = open('$tmp/big.py').read(); t = time.process_time(); compile(s, 'big', 'exec'); print(time.process_time() - t)"; done | best)
awk -v t="$t" -v l="$l" -v y="$y" -v n="$size" \
  'BEGIN { printf "%-14s %10.4f %10.4f %10.4f %10.2f %10.2f\n", "compile_100k", t, l, y, t / y, t / l;
           printf "compile speed: %.1f MB/s (%d bytes)\n", n / t / 1e6, n }'
