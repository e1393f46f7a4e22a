#!/usr/bin/env python3
"""The partial-read seeds: the heads of real samples (the Debian rawtran CR2 and the metadata-only
files of ../shared/rawsamples), a DNG header of many strips, and a CRW whose root heap keeps the
D30 sample's records and sub-heaps without its raw data and JPEG."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
shared = os.path.join(here, "../../../../shared/rawsamples")
out = os.path.join(here, "corpus/partial_read")
os.makedirs(out, exist_ok=True)


def head(src, name, count):
    with open(src, "rb") as f:
        data = f.read(count)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


head("/usr/share/doc/rawtran/IMG_5952.CR2", "cr2", 98304)
head(os.path.join(shared, "metadata-only/exiftool_DNG.dng"), "dng", 16384)
head(os.path.join(shared, "metadata-only/exiftool_FujiFilm.raf"), "raf", 38452)
head(os.path.join(shared, "metadata-only/exiftool_Panasonic.rw2"), "rw2", 12344)

# The CRW: the root directory's entries but the raw data (0x2005) and the JPEG (0x2007), their
# data copied one after another.
with open(os.path.join(shared, "Canon_EOS-D30.CRW"), "rb") as f:
    crw = f.read()
header = struct.unpack_from("<I", crw, 2)[0]
at = header + struct.unpack_from("<I", crw, len(crw) - 4)[0]
count = struct.unpack_from("<H", crw, at)[0]
heap = bytearray()
entries = []
for i in range(count):
    tag, size, offset = struct.unpack_from("<HII", crw, at + 2 + 10 * i)
    if tag & 0xC000:
        entries.append(crw[at + 2 + 10 * i : at + 12 + 10 * i])
        continue
    if tag & 0x3FFF in (0x2005, 0x2007) or size > 65536:
        continue
    entries.append(struct.pack("<HII", tag, size, len(heap)))
    heap += crw[header + offset : header + offset + size]
directory = struct.pack("<H", len(entries)) + b"".join(entries)
body = crw[:header] + heap + directory + struct.pack("<I", len(heap))
with open(os.path.join(out, "crw"), "wb") as f:
    f.write(body)

# A DNG whose 600 strips lie 4096 bytes apart, one byte each.
def entry(tag, typ, count, value):
    return struct.pack("<HHI", tag, typ, count) + value


n = 600
offsets = struct.pack("<%dI" % n, *[65536 + 4096 * i for i in range(n)])
lengths = struct.pack("<%dI" % n, *([1] * n))
extra_at = 8 + 2 + 12 * 9 + 4
ifd = [
    entry(254, 4, 1, struct.pack("<I", 0)),
    entry(256, 4, 1, struct.pack("<I", 600)),
    entry(257, 4, 1, struct.pack("<I", 600)),
    entry(258, 3, 1, struct.pack("<HH", 16, 0)),
    entry(262, 3, 1, struct.pack("<HH", 32803, 0)),
    entry(273, 4, n, struct.pack("<I", extra_at)),
    entry(278, 4, 1, struct.pack("<I", 1)),
    entry(279, 4, n, struct.pack("<I", extra_at + len(offsets))),
    entry(50706, 1, 4, bytes([1, 4, 0, 0])),
]
dng = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(ifd)) + b"".join(ifd)
dng += struct.pack("<I", 0) + offsets + lengths
with open(os.path.join(out, "dng_strips"), "wb") as f:
    f.write(dng)
