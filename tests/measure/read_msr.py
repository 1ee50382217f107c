#!/usr/bin/env python3
"""An independent reader of recording files (.msr), written from the format
table alone: 1024-byte blocks, little-endian; a header block opens each run
(bytes 0-7 zero, the opening time as a double, int32 version 2, then three
length-prefixed texts: session name, instrument identity, value name); a data
block holds 64 slots of 16 bytes (double time, float value, bytes status,
state, status2, reserved). A slot with time 0 is empty; a block whose first
slot has time 0 is not a data block. A trailing partial block does not count.

Prints "header SESSION|IDENTITY|VALUE" for every header block and
"sample TIME VALUE STATUS STATE STATUS2" (time with 10 decimals, value as
%.9g) for every sample, in file order."""
import struct
import sys

BLOCK = 1024
SLOT = 16


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for b in range(len(data) // BLOCK):
        block = data[b * BLOCK:(b + 1) * BLOCK]
        first_time = struct.unpack_from("<d", block, 0)[0]
        if first_time == 0:
            if block[0:8] == bytes(8) and struct.unpack_from("<i", block, 16)[0] == 2:
                texts, at = [], 20
                for _ in range(3):
                    n = block[at]
                    texts.append(block[at + 1:at + 1 + n].decode("latin-1"))
                    at += 1 + n
                out.append("header " + "|".join(texts))
            continue
        for s in range(64):
            t, v, status, state, status2, _ = struct.unpack_from("<dfBBBB", block, s * SLOT)
            if t == 0:
                continue
            out.append("sample %.10f %.9g %d %d %d" % (t, v, status, state, status2))
    return out


if __name__ == "__main__":
    for line in read(sys.argv[1]):
        print(line)
