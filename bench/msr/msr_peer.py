#!/usr/bin/env python3
"""The Python 3 peer of the recording benchmark: writes N samples into a
recording file of the same format (header block, data blocks of 64 16-byte
slots, written four blocks at a time) with struct, then exports it to CSV
with the csv module in the same form (date, time, milliseconds, 7
significant digits). Prints "record S CPU_S" and "export S CPU_S"."""
import csv
import math
import struct
import sys
import time

folder = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
msr, out = folder + "/peer.msr", folder + "/peer.csv"
t0, period = 46000.0, 0.1 / 86400
slot = struct.Struct("<dfBBBB")

w, c = time.perf_counter(), time.process_time()
with open(msr, "wb") as f:
    header = bytearray(1024)
    struct.pack_into("<di", header, 8, t0, 2)
    names = b"\x05Bench\x04QX-1\x021X"
    header[20:20 + len(names)] = names
    f.write(header)
    buf = bytearray(4096)
    used = 0
    for i in range(n):
        slot.pack_into(buf, used, t0 + i * period, 100.0 * math.sin(i * 0.001), 0, 1 | (0x40 if i == 0 else 0), 0, 0)
        used += 16
        if used == 4096:
            f.write(buf)
            buf = bytearray(4096)
            used = 0
    if used:
        f.write(buf[:(used + 1023) // 1024 * 1024])
print("record %.4f %.4f" % (time.perf_counter() - w, time.process_time() - c))


def sig7(v):
    r = round(v, 5)
    if abs(r) >= 1:
        return "%.7g" % r
    s = ("%.7f" % r).rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


w, c = time.perf_counter(), time.process_time()
with open(msr, "rb") as f, open(out, "w", newline="") as o:
    writer = csv.writer(o, delimiter=";", lineterminator="\r\n")
    writer.writerow(["Date", "Time", "ms", "Bench/1X"])
    data = f.read()
    for b in range(len(data) // 1024):
        block = data[b * 1024:(b + 1) * 1024]
        if struct.unpack_from("<d", block, 0)[0] == 0:
            continue
        for t, v, status, state, status2, _ in slot.iter_unpack(block):
            if t == 0:
                break
            days = math.floor(t)
            ms = round((t - days) * 86400000)
            if ms >= 86400000:
                days, ms = days + 1, ms - 86400000
            # days since 1899-12-30 to a civil date
            y, m, d = time.gmtime((days - 25569) * 86400)[:3]
            writer.writerow(["%04d-%02d-%02d" % (y, m, d),
                             "%02d:%02d:%02d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60),
                             "%03d" % (ms % 1000),
                             sig7(v) if math.isfinite(v) and v > -1e15 else "???"])
print("export %.4f %.4f" % (time.perf_counter() - w, time.process_time() - c))
