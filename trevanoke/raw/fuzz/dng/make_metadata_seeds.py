#!/usr/bin/python3
"""Writes the seed corpus of dng_metadata_fuzz: two tiny DNGs (little- and big-endian) whose IFD0
holds camera-profile tags and whose raw SubIFD holds crops, a user crop and opcode lists with a
FixVignetteRadial, a three-plane WarpRectilinear and a GainMap. Written field by field with
struct, not by the engine. Run by hand from this folder; the outputs are committed."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def opcodes(ops):
    out = struct.pack(">I", len(ops))
    for op_id, block in ops:
        out += struct.pack(">IIII", op_id, 0x01030000, 0, len(block)) + block
    return out


vignette = struct.pack(">7d", 0.3, 0.05, 0, 0, 0, 0.5, 0.5)
warp = struct.pack(">I", 3) + b"".join(
    struct.pack(">6d", 1, k, 0, 0, 0, 0) for k in (0.03, 0.02, 0.01)) + struct.pack(">2d", 0.5, 0.5)
gain = struct.pack(">10I", 0, 0, 16, 16, 0, 3, 1, 1, 2, 2) + struct.pack(">4d", 1, 1, 0, 0) + \
    struct.pack(">I", 1) + struct.pack(">4f", 1.0, 1.2, 1.4, 1.6)


def tiff(order, ifd0, raw):
    """IFD0 at 8, the raw SubIFD after it, then the out-of-line values."""
    def entries_size(entries):
        return 2 + 12 * len(entries) + 4
    raw_at = 8 + entries_size(ifd0) + 12  # SubIFDs entry added below
    ifd0 = ifd0 + [(330, 4, 1, struct.pack(order + "I", 0))]
    data_at = 8 + entries_size(ifd0) + entries_size(raw)
    data = b""

    def directory(entries):
        nonlocal data
        out = struct.pack(order + "H", len(entries))
        for tag, typ, count, value in sorted(entries):
            if len(value) <= 4:
                out += struct.pack(order + "HHI", tag, typ, count) + value.ljust(4, b"\0")
            else:
                out += struct.pack(order + "HHII", tag, typ, count, data_at + len(data))
                data += value + (b"\0" if len(value) % 2 else b"")
        return out + struct.pack(order + "I", 0)

    raw_offset = 8 + entries_size(ifd0)
    ifd0[-1] = (330, 4, 1, struct.pack(order + "I", raw_offset))
    head = (b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "I", 8)
    first = directory(ifd0)
    second = directory(raw)
    del raw_at
    return head + first + second + data


def write(name, order):
    def srational(values):
        return b"".join(struct.pack(order + "ii", int(v * 10000), 10000) for v in values)

    def rational(values):
        return b"".join(struct.pack(order + "II", int(v * 10000), 10000) for v in values)

    ifd0 = [
        (254, 4, 1, struct.pack(order + "I", 1)),
        (50706, 1, 4, bytes([1, 4, 0, 0])),
        (50708, 2, 12, b"Seed camera\0"),
        (50721, 10, 9, srational([0.6, -0.1, -0.05, -0.4, 1.3, 0.1, -0.05, 0.2, 0.6])),
        (50778, 3, 1, struct.pack(order + "H", 21)),
        (50723, 10, 9, srational([1.02, 0, 0, 0, 1, 0, 0, 0, 0.98])),
        (50730, 10, 1, srational([0.5])),
        (50936, 2, 5, b"Seed\0"),
    ]
    raw = [
        (254, 4, 1, struct.pack(order + "I", 0)),
        (256, 4, 1, struct.pack(order + "I", 16)),
        (257, 4, 1, struct.pack(order + "I", 16)),
        (262, 3, 1, struct.pack(order + "H", 32803)),
        (273, 4, 1, struct.pack(order + "I", 0)),
        (50719, 3, 2, struct.pack(order + "HH", 1, 1)),
        (50720, 3, 2, struct.pack(order + "HH", 14, 14)),
        (50829, 4, 4, struct.pack(order + "4I", 0, 0, 16, 16)),
        (51009, 7, 0, b""),
        (51022, 7, 0, b""),
        (51125, 5, 4, rational([0.1, 0.1, 0.9, 0.9])),
    ]
    list2 = opcodes([(3, vignette)])
    list3 = opcodes([(3, vignette), (1, warp), (9, gain)])
    raw = [(t, ty, len(list2) if t == 51009 else len(list3), list2 if t == 51009 else list3)
           if t in (51009, 51022) else (t, ty, c, v) for t, ty, c, v in raw]
    path = os.path.join(here, "corpus", "dng_metadata", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(tiff(order, ifd0, raw))


write("little.dng", "<")
write("big.dng", ">")
