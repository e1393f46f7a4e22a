#!/usr/bin/python3
"""Writes the seed corpus of the DNG fuzz targets: tiny DNGs written by tifffile, a JPEG XL tile
made by cjxl, and raw tiles (uncompressed, zlib) behind the 8 parameter bytes of dng_tile_fuzz.
Run by hand from this folder; the outputs are committed."""
import os
import struct
import subprocess
import tempfile
import zlib

import numpy as np
import tifffile

here = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(1)
img = (rng.integers(0, 4096, (16, 16))).astype(np.uint16)
tags = [(50706, "B", 4, (1, 4, 0, 0), True), (271, "s", 0, "Canon", True),
        (33421, "H", 2, (2, 2), True), (33422, "B", 4, (0, 1, 1, 2), True),
        (50714, "I", 1, 128, True), (50717, "I", 1, 4095, True)]
c = os.path.join(here, "corpus", "dng_container")
tifffile.imwrite(os.path.join(c, "strips.dng"), img, photometric=32803, extratags=tags,
                 metadata=None, rowsperstrip=4)
tifffile.imwrite(os.path.join(c, "deflate_tiles.dng"), img, photometric=32803, extratags=tags,
                 metadata=None, tile=(16, 16), compression="zlib", predictor="horizontal")
tifffile.imwrite(os.path.join(c, "linear_be.dng"), np.stack([img] * 3, -1), photometric=34892,
                 extratags=tags[:2], metadata=None, byteorder=">", planarconfig="contig")

t = os.path.join(here, "corpus", "dng_tile")
raw = img.astype("<u2").tobytes()
# compression index, bits, predictor index, tile w - 1, tile h - 1, spp - 1, flags, overhang
with open(os.path.join(t, "uncompressed16"), "wb") as f:
    f.write(bytes([0, 16, 0, 15, 15, 0, 1, 0x21]) + raw)
with open(os.path.join(t, "deflate16"), "wb") as f:
    f.write(bytes([2, 16, 0, 15, 15, 0, 1, 0]) + zlib.compress(raw))
with open(os.path.join(t, "deflate_float"), "wb") as f:
    f.write(bytes([2, 32, 2, 15, 15, 0, 3, 0]) + zlib.compress(img.astype(">f4").tobytes()))
with open(os.path.join(t, "packed12"), "wb") as f:
    f.write(bytes([0, 12, 0, 15, 15, 0, 0, 0]) + bytes(range(256)) * 2)

j = os.path.join(here, "corpus", "dng_jxl")
with tempfile.TemporaryDirectory() as d:
    pgm = os.path.join(d, "t.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n16 16\n65535\n" + img.astype(">u2").tobytes())
    subprocess.run(["cjxl", pgm, os.path.join(d, "t.jxl"), "-d", "0", "--quiet"], check=True)
    with open(os.path.join(d, "t.jxl"), "rb") as f:
        data = f.read()
with open(os.path.join(j, "grey16"), "wb") as f:
    f.write(bytes([15, 15, 0]) + data)
