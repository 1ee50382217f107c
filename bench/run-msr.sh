#!/bin/sh
# Builds the recording benchmark in a release build and runs it beside its
# Python 3 peer (struct and csv): 1,000,000 samples recorded and exported to
# CSV, the CPU time per recorded sample, and ValueAt calls per second beside
# a linear scan. Times are processor seconds, the best of three runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
n=${SAMPLES:-1000000}
# A new build folder is a release build; an existing one keeps its type.
if [ -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -DTARVIO_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BENCH=ON -DTARVIO_TESTS=OFF >/dev/null
fi
ninja -C "$build" tarvio_msr_bench >/dev/null
py=${PYTHON:-/usr/bin/python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
best() { sort -g | head -n1; }
for _ in 1 2 3; do "$build/bench/msr/tarvio_msr_bench" "$tmp" "$n"; done > "$tmp/t.txt"
for _ in 1 2 3; do "$py" "$here/msr/msr_peer.py" "$tmp" "$n"; done > "$tmp/p.txt"
rows=$(diff "$tmp/bench.csv" "$tmp/peer.csv" | grep -c '^<' || true)
[ "$rows" = 0 ] || echo "note: $rows rows differ (exact halves rounded to 5 decimals the other way)"
field() { awk -v k="$1" -v f="$2" '$1 == k {print $f}' "$3" | best; }
# Processor time (user and system) of each step: the machine may be shared.
tr=$(field record 3 "$tmp/t.txt"); te=$(field export 3 "$tmp/t.txt")
pr=$(field record 3 "$tmp/p.txt"); pe=$(field export 3 "$tmp/p.txt")
printf '%-22s %10s %10s %8s\n' "($n samples, cpu s)" tarvio python ratio
awk -v a="$tr" -v b="$pr" 'BEGIN { printf "%-22s %10.4f %10.4f %8.1f\n", "record", a, b, b / a }'
awk -v a="$te" -v b="$pe" 'BEGIN { printf "%-22s %10.4f %10.4f %8.1f\n", "export csv", a, b, b / a }'
awk -v a="$tr" -v b="$te" -v c="$pr" -v d="$pe" \
  'BEGIN { printf "%-22s %10.4f %10.4f %8.1f\n", "record + export", a + b, c + d, (c + d) / (a + b) }'
printf 'cpu per recorded sample: %s us\n' "$(field cpu_per_sample_us 2 "$tmp/t.txt")"
v=$(awk '$1 == "valueat_per_s" {print $2}' "$tmp/t.txt" | sort -g | tail -n1)
r=$(awk '$1 == "valueat_per_s" {print $4}' "$tmp/t.txt" | head -n1)
s=$(awk '$1 == "scan_per_s" {print $2}' "$tmp/t.txt" | sort -g | tail -n1)
printf 'ValueAt: %s calls/s (%s file reads a call); linear scan: %s calls/s\n' "$v" "$r" "$s"
