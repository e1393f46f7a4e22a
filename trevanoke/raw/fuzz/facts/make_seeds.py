#!/usr/bin/env python3
"""Writes the seed inputs of the container fuzz target: tiny CR2 files of our own whose raw
strips are small lossless JPEG streams."""
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))
random.seed(5)


def write(folder, name, data):
    os.makedirs(os.path.join(here, "corpus", folder), exist_ok=True)
    with open(os.path.join(here, "corpus", folder, name), "wb") as f:
        f.write(data)


def seg(m, payload):
    return bytes([0xFF, m]) + struct.pack(">H", len(payload) + 2) + payload


def ljpeg(w, h, comps, body):
    counts = [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]
    s = b"\xff\xd8" + seg(0xC4, bytes([0]) + bytes(counts) + bytes(range(17)))
    s += seg(0xC3, bytes([12]) + struct.pack(">HH", h, w) + bytes([comps]) +
             b"".join(bytes([i + 1, 0x11, 0]) for i in range(comps)))
    s += seg(0xDA, bytes([comps]) + b"".join(bytes([i + 1, 0]) for i in range(comps)) + bytes([1, 0, 0]))
    return s + body + b"\xff\xd9"


def ifd(entries, next_offset, base):
    """entries: (tag, type, count, value bytes); returns the IFD bytes placed at `base`."""
    out = struct.pack("<H", len(entries))
    extra = b""
    data_at = base + 2 + 12 * len(entries) + 4
    for tag, typ, count, value in sorted(entries):
        if len(value) <= 4:
            out += struct.pack("<HHI", tag, typ, count) + value.ljust(4, b"\0")
        else:
            out += struct.pack("<HHII", tag, typ, count, data_at + len(extra))
            extra += value + (b"\0" if len(value) % 2 else b"")
    return out + struct.pack("<I", next_offset) + extra


def ascii(tag, text):
    v = text.encode() + b"\0"
    return (tag, 2, len(v), v)


def short(tag, *v):
    return (tag, 3, len(v), struct.pack("<" + "H" * len(v), *v))


def long(tag, *v):
    return (tag, 4, len(v), struct.pack("<" + "I" * len(v), *v))


def cr2(width, height, comps, slices):
    stream = ljpeg(width // comps, height, comps, bytes(random.randrange(256) for _ in range(400)))
    head = b"II*\0" + struct.pack("<I", 16) + b"CR\x02\0" + struct.pack("<I", 0)
    # Fixed places: IFD0 at 16, EXIF at 400, IFD3 at 600, the stream at 800.
    # Canon's maker note at 500: SensorInfo (0x00E0) with borders 2, 1 to width - 3, height - 2.
    note = ifd([short(0xE0, 34, width, height, 0, 0, 2, 1, width - 3, height - 2, *([0] * 8))], 0, 500)
    exif = ifd([(33434, 5, 1, struct.pack("<II", 1, 100)), short(34855, 400),
                (37500, 7, len(note), struct.pack("<I", 500))], 0, 400)
    ifd3_entries = [short(259, 6), long(273, 800), long(279, len(stream))]
    if slices:
        ifd3_entries.append(short(0xC640, *slices))
    ifd3 = ifd(ifd3_entries, 0, 600)
    ifd0 = ifd([ascii(271, "Canon"), ascii(272, "Canon EOS 30D"), short(274, 1), long(34665, 400)],
               600, 16)
    data = bytearray(800 + len(stream))
    data[0:16] = head
    data[16:16 + len(ifd0)] = ifd0
    data[400:400 + len(exif)] = exif
    data[500:500 + len(note)] = note
    data[600:600 + len(ifd3)] = ifd3
    data[800:] = stream
    return bytes(data)


write("container", "cr2_sliced", cr2(16, 8, 2, (1, 8, 8)))
write("container", "cr2_plain", cr2(8, 8, 2, None))
write("container", "cr2_four", cr2(16, 4, 4, (2, 4, 8)))
write("container", "tiny", b"II*\0\x08\0\0\0")


def brcm(width, height):
    # A JPEG stream with nothing but a frame and an empty scan, then a Raspberry Pi BRCM block:
    # its 32 KiB header (sensor name, stride, size, bits) and 10-bit rows.
    jpeg = (b"\xFF\xD8" + seg(0xC0, struct.pack(">BHHB", 8, 8, 8, 1) + b"\x01\x11\x00")
            + seg(0xDA, b"\x01\x01\x00\x00\x3F\x00") + b"\x00\xFF\xD9")
    stride = (width * 10 + 7) // 8
    header = bytearray(32768)
    header[0:4] = b"BRCM"
    header[16:23] = b"ov5647\0"
    header[160:162] = struct.pack("<H", stride)
    header[208:212] = struct.pack("<HH", width, height)
    header[246] = 10
    rows = bytes(random.randrange(256) for _ in range(stride * height))
    return jpeg + bytes(header) + rows


write("container", "brcm", brcm(16, 4))
