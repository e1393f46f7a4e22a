#!/usr/bin/env python3
"""Writes the seed inputs of the decompressor fuzz targets (small valid streams)."""
import os, random, struct
here = os.path.dirname(os.path.abspath(__file__))
random.seed(3)
COUNTS = [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]
SYMS = list(range(17))

def seg(m, payload):
    return bytes([0xFF, m]) + struct.pack('>H', len(payload) + 2) + payload

def ljpeg(w, h, comps, pred, restart, body):
    s = b'\xff\xd8' + seg(0xC4, bytes([0]) + bytes(COUNTS) + bytes(SYMS))
    if restart:
        s += seg(0xDD, struct.pack('>H', restart))
    s += seg(0xC3, bytes([12]) + struct.pack('>HH', h, w) + bytes([len(comps)]) +
             b''.join(bytes([i + 1, hv, 0]) for i, hv in enumerate(comps)))
    s += seg(0xDA, bytes([len(comps)]) + b''.join(bytes([i + 1, 0]) for i in range(len(comps))) + bytes([pred, 0, 0]))
    return s + body + b'\xff\xd9'

def write(folder, name, data):
    os.makedirs(os.path.join(here, 'corpus', folder), exist_ok=True)
    with open(os.path.join(here, 'corpus', folder, name), 'wb') as f:
        f.write(data)

rnd = lambda n: bytes(random.randrange(256) for _ in range(n))
write('ljpeg', 'one_component', b'\x00' + ljpeg(16, 8, [0x11], 1, 0, rnd(200)))
write('ljpeg', 'two_components_restart', b'\x00' + ljpeg(8, 8, [0x11, 0x11], 6, 4, rnd(100) + b'\xff\xd0' + rnd(100)))
write('ljpeg', 'subsampled', b'\x01' + ljpeg(16, 8, [0x21, 0x11, 0x11], 1, 0, rnd(300)))
write('ljpeg', 'block_row', b'\x02' + ljpeg(8, 8, [0x22], 4, 0, bytes(64)))
write('nef', 'huffman_lossless', bytes([16, 8, 0, 0, 0x46, 0x30, 0, 0x80]) + rnd(2000))
write('nef', 'huffman_split', bytes([16, 8, 1, 0, 0x44, 0x20, 5, 0xC0]) + rnd(2000))
write('nef', 'packed', bytes([8, 4, 0, 5, 0, 0, 0, 0x02]) + rnd(600))
write('nef', 'small_raw', bytes([8, 4, 0, 2, 0, 0, 0, 0x04]) + rnd(600))
hdr = b'\xff\xd8' + seg(0xC4, bytes([0]) + bytes(COUNTS) + bytes(SYMS)) + seg(0xDA, bytes([1, 1, 0, 8, 0, 0]))
write('misc', 'hasselblad', bytes([0, 8, 4, 0]) + hdr + rnd(200))
write('misc', 'crw', bytes([1, 8, 8, 5]) + rnd(300))
write('misc', 'packed', bytes([2, 10, 6, 0x61]) + rnd(300))
write('misc', 'interlaced', bytes([3, 10, 6, 12]) + rnd(300))
write('misc', 'words', bytes([4, 10, 6, 9]) + rnd(300))

# Sony lossless JPEG tiles: byte 0 (4 to 7) picks them, bytes 1 and 2 the width (x 4) and height
# (x 2), byte 3 the tile count; the rest split evenly into the tiles.
tiles = [ljpeg(8, 4, [0x11] * 4, 1, 0, rnd(150)) for _ in range(2)]
write('sony', 'ljpeg_cell_tiles', bytes([4, 8, 4, 2]) + b''.join(tiles))
tiles = [ljpeg(8, 8, [0x11] * 2, 1, 0, rnd(150)) for _ in range(2)]
write('sony', 'ljpeg_row_tiles', bytes([5, 8, 4, 2]) + b''.join(tiles))
