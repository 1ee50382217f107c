#!/bin/sh
# Loading a 64 KiB Intel HEX firmware file: the program's load (read and
# parse) against the whole "objcopy -I ihex -O binary" process on the same
# file, the parse rate over repeated loads, and the start of the tarvio
# process (tarvio --version, and tarvio firmware info on the file).
#   BUILD=folder BUILD_TYPE=Release bash bench/run-hex.sh
set -e
cd "$(dirname "$0")/.."
bash scripts/bench-deps.sh
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DTARVIO_BENCH=ON >/dev/null
ninja -C "$BUILD" tarvio_firmware_bench tarvio >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A full image in 16-byte records, as compilers write them.
python3 - "$work/fw.hex" <<'PY'
import random, sys
random.seed(7)
with open(sys.argv[1], "w", newline="") as f:
    for a in range(0, 0x10000, 16):
        data = bytes(random.randrange(256) for _ in range(16))
        rec = bytes([16, a >> 8, a & 0xFF, 0]) + data
        f.write(":" + rec.hex().upper() + "%02X" % (-sum(rec) & 0xFF) + "\r\n")
    f.write(":00000001FF\r\n")
PY
TARVIO_BENCH_HEX="$work/fw.hex" "$BUILD/bench/firmware/tarvio_firmware_bench" --benchmark_format=json \
  --benchmark_out="$BUILD/firmware-bench.json" --benchmark_out_format=json >/dev/null
# Whole processes, timed in one Python loop (the mean of n runs).
python3 - "$BUILD/firmware-bench.json" "$work/fw.hex" "$BUILD/src/app/tarvio" <<'PY'
import json, os, subprocess, sys, time
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
hexfile, tarvio = sys.argv[2], sys.argv[3]
size = os.path.getsize(hexfile)
work = os.path.dirname(hexfile)
env = dict(os.environ, TARVIO_DATA_DIR=work + "/data", TARVIO_CONFIG_DIR=work + "/config")
def mean_ms(argv, n=100):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    t0 = time.perf_counter()
    for _ in range(n):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    return (time.perf_counter() - t0) / n * 1000
objcopy = mean_ms(["objcopy", "-I", "ihex", "-O", "binary", hexfile, hexfile + ".bin"])
load = runs["BM_HexLoadFile"]["real_time"] / 1000  # us -> ms
parse_rate = runs["BM_HexParse"]["bytes_per_second"] / 1e6
print(f"HEX file: {size} bytes of text, 65536 bytes of image")
print(f"objcopy -I ihex -O binary, whole process: {objcopy:8.3f} ms")
print(f"tarvio load (read + parse), in-process:    {load:8.3f} ms   ({objcopy / load:.0f}x faster)")
print(f"tarvio parse over repeated loads:          {parse_rate:8.0f} MB/s of HEX text")
print(f"tarvio --version, whole process:           {mean_ms([tarvio, '--version']):8.3f} ms")
print(f"tarvio firmware info FILE, whole process:  {mean_ms([tarvio, 'firmware', 'info', hexfile]):8.3f} ms")
PY
