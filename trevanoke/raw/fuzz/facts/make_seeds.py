#!/usr/bin/env python3
"""Writes the seed inputs of the container fuzz target, all our own: tiny CR2 files whose raw
strips are small lossless JPEG streams, a Raspberry Pi JPEG with its BRCM block, and small ERF,
3FR, STI, SRW, DCS, KDC, MOS, MRW, CRW and IIQ files of random samples."""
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


def cr2(width, height, comps, slices, lens=False):
    stream = ljpeg(width // comps, height, comps, bytes(random.randrange(256) for _ in range(400)))
    head = b"II*\0" + struct.pack("<I", 16) + b"CR\x02\0" + struct.pack("<I", 0)
    # Fixed places: IFD0 at 16, EXIF at 400, IFD3 at 600, the stream at 800.
    # Canon's maker note at 500: SensorInfo (0x00E0) with borders 2, 1 to width - 3, height - 2.
    # With the lens, the note also holds the camera settings (its byte count first, the lens number 4153 at value 22) and
    # the lens model, and sits after the stream.
    note_entries = [short(0xE0, 34, width, height, 0, 0, 2, 1, width - 3, height - 2, *([0] * 8))]
    note_at = 500
    if lens:
        note_entries += [short(0x01, 46, *([0] * 21), 4153), ascii(0x95, "EF-S18-55mm f/3.5-5.6")]
        note_at = 800 + len(stream) + len(stream) % 2
    note = ifd(note_entries, 0, note_at)
    exif = ifd([(33434, 5, 1, struct.pack("<II", 1, 100)), short(34855, 400),
                (37500, 7, len(note), struct.pack("<I", note_at))], 0, 400)
    ifd3_entries = [short(259, 6), long(273, 800), long(279, len(stream))]
    if slices:
        ifd3_entries.append(short(0xC640, *slices))
    ifd3 = ifd(ifd3_entries, 0, 600)
    ifd0 = ifd([ascii(271, "Canon"), ascii(272, "Canon EOS 30D"), short(274, 1), long(34665, 400)],
               600, 16)
    data = bytearray(max(800 + len(stream), note_at + len(note)))
    data[0:16] = head
    data[16:16 + len(ifd0)] = ifd0
    data[400:400 + len(exif)] = exif
    data[note_at:note_at + len(note)] = note
    data[600:600 + len(ifd3)] = ifd3
    data[800:800 + len(stream)] = stream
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


def tiff_raw(ifd0_entries, raw_entries, data, exif_entries=None, extra=b"", extra_at=900):
    # IFD0 at 8 pointing (SubIFDs) to the raw IFD at 300; an optional EXIF IFD at 600; `extra`
    # bytes (a maker note, a Kodak or Leaf directory) at extra_at; the sensor data at 1400.
    entries0 = list(ifd0_entries) + [long(330, 300)]
    if exif_entries is not None:
        entries0.append(long(34665, 600))
    raw = ifd(list(raw_entries) + [long(273, 1400), long(279, len(data))], 0, 300)
    out = bytearray(1400 + len(data))
    out[0:8] = b"II*\0" + struct.pack("<I", 8)
    i0 = ifd(entries0, 0, 8)
    out[8:8 + len(i0)] = i0
    out[300:300 + len(raw)] = raw
    if exif_entries is not None:
        ex = ifd(exif_entries, 0, 600)
        out[600:600 + len(ex)] = ex
    out[extra_at:extra_at + len(extra)] = extra
    out[1400:] = data
    return bytes(out)


def noise(n):
    return bytes(random.randrange(256) for _ in range(n))


cfa = [short(262, 32803), (33422, 1, 4, bytes([0, 1, 1, 2]))]
epson_note = b"EPSON\0II" + ifd([short(1025, 64, 64, 64, 64), short(523, 12), short(524, 4)], 0, 908)
write("container", "erf", tiff_raw([ascii(271, "SEIKO EPSON CORP."), ascii(272, "R-D1")],
                                   cfa + [long(256, 16), long(257, 6), short(258, 12), short(259, 32769)],
                                   noise(16 * 6 * 2), [(37500, 7, len(epson_note), struct.pack("<I", 900))],
                                   epson_note))
write("container", "3fr", tiff_raw([ascii(271, "Hasselblad"), ascii(272, "H3D")],
                                   cfa + [long(256, 8), long(257, 4), short(258, 16), short(259, 1),
                                          long(50714, 256), long(50717, 16383)],
                                   noise(8 * 4 * 2)))
write("container", "sti", tiff_raw([ascii(271, "Sinar AG"), ascii(272, "eXact"),
                                    ascii(0xC517, "Neutral 0.5 1.0 0.7\n")],
                                   cfa + [long(256, 8), long(257, 4)], noise(8 * 4 * 2)))
write("container", "srw_blocks", tiff_raw([ascii(271, "SAMSUNG"), ascii(272, "NX300")],
                                          cfa + [long(256, 32), long(257, 4), short(258, 12),
                                                 short(259, 32770), long(0xA010, 1300)],
                                          noise(120), [], struct.pack("<4I", 0, 30, 60, 90), 1300))
write("container", "srw_tiles", tiff_raw([ascii(271, "SAMSUNG"), ascii(272, "NX1")],
                                         cfa + [long(256, 32), long(257, 4), short(258, 14),
                                                short(259, 32773)], noise(200)))
write("container", "dcs_kodak", tiff_raw([ascii(271, "Kodak"), ascii(272, "DCS Pro 14N")],
                                         cfa + [long(256, 12), long(257, 4), short(258, 12),
                                                short(259, 65000)], noise(120)))
kodak_ifd = ifd([long(64019, 16), long(64020, 4), ascii(64021, "RGGB"),
                 long(64018, 65536, 65536, 65536)], 0, 900)
kdc = bytearray(tiff_raw([ascii(271, "Kodak"), ascii(272, "EasyShare Z980"), long(65024, 900),
                          long(64772, *([0] * 16 + [1400 - 64]))], [long(256, 16)], noise(16 * 4 * 2),
                         None, kodak_ifd))
write("container", "kdc", bytes(kdc))
leaf = b"PKTS" + b"ShootObj_back_type".ljust(40, b"\0") + struct.pack(">I", 1) + b"8"
leaf += b"PKTS" + b"Rows_data".ljust(40, b"\0") + struct.pack(">I", 4) + struct.pack(">I", 1)
mos = bytearray(1400 + 8 * 4 * 2)
mos[0:8] = b"II*\0" + struct.pack("<I", 8)
mos0 = ifd([long(256, 8), long(257, 4), short(258, 16), short(277, 1), long(273, 1400),
            long(279, 64), (34310, 7, len(leaf), leaf)], 0, 8)
mos[8:8 + len(mos0)] = mos0
mos[1400:] = noise(64)
write("container", "mos", bytes(mos))
prd = b"21810002" + struct.pack(">HHHHBBB", 4, 8, 4, 8, 12, 12, 0x59) + b"\0\0\0" + struct.pack(">H", 1)
wbg = bytes([2, 2, 2, 2]) + struct.pack(">4H", 400, 256, 256, 500)
blocks = b"\0PRD" + struct.pack(">I", len(prd)) + prd + b"\0WBG" + struct.pack(">I", len(wbg)) + wbg
write("container", "mrw", b"\0MRM" + struct.pack(">I", len(blocks)) + blocks + noise(8 * 4 * 3 // 2))


def crw(width, height):
    # A CIFF heap of our own: raw data (a 514-byte header, then random coded blocks), the sensor
    # size and borders, the decoder table and the camera's names; the heap's table last.
    items = [(0x2005, bytes(514) + noise(width * height // 4)),
             (0x1031, struct.pack("<17H", 34, width, height, 0, 0, 2, 1, width - 3, height - 2,
                                  *([0] * 8))),
             (0x1835, struct.pack("<4I", 1, 0, 514, 0)),
             (0x080A, b"Canon\0Canon EOS D30\0".ljust(32, b"\0"))]
    heap = b""
    table = b""
    for tag, data in items:
        table += struct.pack("<HII", tag, len(data), len(heap))
        heap += data
    table_at = len(heap)
    heap += struct.pack("<H", len(items)) + table + struct.pack("<I", table_at)
    return b"II" + struct.pack("<I", 26) + b"HEAPCCDR" + struct.pack("<I", 0x00010002) + bytes(8) + heap


write("container", "crw", crw(16, 8))


def iiq_sv2(width, height):
    # A stub TIFF header, Phase One's magic, random Sv2 rows, their offsets and the directory.
    rows = [noise(4 + ((width + 7) // 8 * 129 + 7) // 8) for _ in range(height)]
    data = b"".join(rows)
    offsets = []
    at = 0
    for r in rows:
        offsets.append(at)
        at += len(r)
    data_at = 64
    table_at = data_at + len(data)
    dir_at = table_at + 4 * height
    entries = [(0x108, 4, 4, width), (0x109, 4, 4, height), (0x10E, 4, 4, 6),
               (0x10F, 7, len(data), data_at - 8), (0x21C, 4, 4 * height, table_at - 8)]
    head = b"II*\0\0\0\0\0IIII\0waR" + struct.pack("<I", dir_at - 8)
    out = head.ljust(data_at, b"\0") + data + struct.pack("<%dI" % height, *offsets)
    out += struct.pack("<II", len(entries), 0) + b"".join(struct.pack("<4I", *e) for e in entries)
    return out


write("container", "iiq_sv2", iiq_sv2(32, 4))

# Last, so that the seeds above keep their random samples.
write("container", "cr2_lens", cr2(8, 8, 2, None, lens=True))
