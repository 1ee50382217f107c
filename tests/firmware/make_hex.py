# make_hex.py FRAMES OUT.hex OUT.bin: a HEX file with random data in frames
# 0..FRAMES-1, and the 64 KiB image it gives (0xFF elsewhere).
import sys, random
frames, hexname, binname = int(sys.argv[1]), sys.argv[2], sys.argv[3]
random.seed(frames)
img = bytearray(b'\xff' * 65536)
for a in range(frames * 128):
    img[a] = random.randrange(256)
with open(hexname, 'w', newline='\r\n') as f:
    for a in range(0, frames * 128, 16):
        rec = bytes([16, a >> 8, a & 255, 0]) + bytes(img[a:a + 16])
        f.write(':' + rec.hex().upper() + '%02X' % (-sum(rec) & 255) + '\n')
    f.write(':00000001FF\n')
open(binname, 'wb').write(img)
