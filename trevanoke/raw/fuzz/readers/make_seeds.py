#!/usr/bin/python3
"""Writes the seed corpus of container_readers_fuzz: a JPEG with an EXIF segment and a small BRCM
block behind it, an X3F section directory, a CIFF heap with a capture time in a sub-heap, and a
RAF header block. Run by hand from this folder; the outputs are committed."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "container_readers")


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


exif = b"Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0"
jpeg = b"\xff\xd8" + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
jpeg += b"\xff\xda\0\x08\x01\x01\0\0\x3f\0" + b"\x12\xff\x00\x34\xff\xd0\x56" + b"\xff\xd9"
header = bytearray(32768)
header[0:4] = b"BRCM"
struct.pack_into("<H", header, 160, 8)
struct.pack_into("<HH", header, 208, 6, 2)
header[246] = 10
write("brcm.jpg", jpeg + bytes(header) + bytes(range(16)) + b" gain_r=1.5 gain_b=2")

entries = struct.pack("<II", 12, 8) + b"PROP" + struct.pack("<II", 20, 4) + b"IMAG"
x3f = b"FOVb" + bytes(8) + b"SECd" + struct.pack("<II", 0x20000, 2) + entries
x3f += struct.pack("<I", 12)
write("sections.x3f", x3f)


def heap(entries):
    body, table = b"", []
    for tag, data in entries:
        table.append(struct.pack("<HII", tag, len(data), len(body)))
        body += data
    return body + struct.pack("<H", len(entries)) + b"".join(table) + struct.pack("<I", len(body))


inner = heap([(0x180E, struct.pack("<III", 1514811812, 0, 0))])
write("heap.ciff", heap([(0x0032, b"abcd"), (0x300A, inner)]))

directory = struct.pack(">I", 1) + struct.pack(">HHhH", 0x9650, 4, -2, 3)
write("raf_block", b"MM" + struct.pack(">I", 2) + bytes(6) + struct.pack(">I", len(directory))
      + directory)
write("numbers.txt", b"1.5 2e3\0-inf 7 abc")
