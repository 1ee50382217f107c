#!/usr/bin/env python3
"""png_check.py FILE [MIN_COLOURS]: exit 0 when FILE is a PNG picture of at
least 100 x 100 pixels with at least MIN_COLOURS (default 3) colours, else
a message and exit 1. Plain Python: the PNG rows are unfiltered here."""
import struct
import sys
import zlib


def pixels(path):
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('not a PNG file')
    pos, idat, head = 8, b'', None
    while pos + 8 <= len(data):
        n, tag = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if tag == b'IHDR':
            head = struct.unpack('>IIBBBBB', body[:13])
        elif tag == b'IDAT':
            idat += body
        pos += 12 + n
    if head is None:
        raise ValueError('no IHDR chunk')
    width, height, depth, kind, _, _, interlace = head
    if depth != 8 or interlace != 0 or kind not in (0, 2, 4, 6):
        raise ValueError('unexpected PNG kind %d/%d/%d' % (depth, kind, interlace))
    bpp = {0: 1, 2: 3, 4: 2, 6: 4}[kind]
    stride = width * bpp
    raw = zlib.decompress(idat)
    return width, height, bpp, unfiltered(raw, height, stride, bpp)


def unfiltered(raw, height, stride, bpp):
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        yield bytes(line)
        prev = line


def main():
    path = sys.argv[1]
    need = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    try:
        width, height, bpp, rows = pixels(path)
    except (OSError, ValueError, zlib.error) as e:
        print('%s: %s' % (path, e))
        return 1
    colours = set()
    for row in rows:
        for x in range(0, width * bpp, bpp):
            colours.add(row[x:x + bpp])
        if len(colours) >= need:
            break
    if width < 100 or height < 100 or len(colours) < need:
        print('%s: %d x %d pixels, %d colour(s)' % (path, width, height, len(colours)))
        return 1
    print('%s: %d x %d pixels, %d+ colours' % (path, width, height, len(colours)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
