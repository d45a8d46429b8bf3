#!/usr/bin/env python3
"""Writes the seed corpus of the clipboard fuzz target into the given folder.

The first byte of each input chooses the reader: 0 text/uri-list, 1 a BMP
file offered as image/bmp."""
import struct
import sys
from pathlib import Path


def dib(width, height, bits=32, compression=0, colours=0, header=40, extra=0):
    row = (width * bits + 31) // 32 * 4
    head = struct.pack('<IiiHHIIiiII', header, width, height, 1, bits, compression, 0, 0, 0, colours, 0)
    head += bytes(header - 40)
    table = 12 if (compression == 3 and header == 40) else 0
    if bits <= 8:
        table += 4 * (colours or (1 << bits))
    else:
        table += 4 * colours
    return head + bytes(table + row * abs(height) + extra)


def bmp(body):
    return b'BM' + struct.pack('<IHHI', len(body) + 14, 0, 0, 54) + body


seeds = {
    'seed-uri-plain': b'\0file:///home/a/b.txt\r\nfile:///home/a/c%20d.png\r\n',
    'seed-uri-mixed': b'\0# comment\nfile://localhost/x\nfile://otherhost/x\nhttp://h/x\nfile:/y\nfile:///x\n\n',
    'seed-uri-escapes': b'\0file:///a%00b\nfile:///%ff\nfile:///%e2%82%ac\nfile:///a%2\nfile:///q?x\n',
    'seed-bmp-32': b'\1' + bmp(dib(2, 2)),
    'seed-bmp-topdown': b'\1' + bmp(dib(3, -2, 24)),
    'seed-bmp-bitfields': b'\1' + bmp(dib(1, 1, 32, 3)),
    'seed-bmp-palette': b'\1' + bmp(dib(4, 4, 8)),
    'seed-bmp-v5': b'\1' + bmp(dib(2, 1, 32, 3, header=124)),
    'seed-bmp-large': b'\1' + bmp(dib(16385, 1)[:40]),
    'seed-bmp-ba': b'\1BA' + bytes(60),
}

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for name, data in seeds.items():
    (out / name).write_bytes(data)
