#!/usr/bin/python3
"""Writes a Raspberry Pi style JPEG with raw data from the published description of the format
alone: a JPEG stream (cjpeg, with restart markers so that its scan holds FF D0..D7 and stuffed
FF 00 bytes, and an EXIF segment whose maker note holds the camera's white-balance text), then
a "BRCM" block: a 32768-byte header (sensor name at 16, row stride u16 at 160, width u16 at
208, height u16 at 210, bits per sample u8 at 246, all little-endian) and the sensor rows, 10
bits per sample, four samples in five bytes (the high 8 bits of each, then a byte of their low
2 bits, first sample in the lowest bits), each row padded to the stride.

The sensor rows hold real image content: a 640 x 480 crop of the Canon EOS 30D samples of
Debian's rawtran-doc (/usr/share/doc/rawtran/IMG_5952.CR2) as LibRaw's unprocessed_raw writes
them, scaled from 12 to 10 bits.

Usage: make_brcm_fixture.py OUTDIR
Writes OUTDIR/brcm.jpg, OUTDIR/brcm_samples.npy (the 10-bit samples) and OUTDIR/brcm.json (the
JPEG stream's length, the block's offset, stride, width, height and bits). Exits 0 with
"missing: TOOL" on standard error when a tool is absent.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

CR2 = "/usr/share/doc/rawtran/IMG_5952.CR2"
WIDTH, HEIGHT = 640, 480
MAKER_NOTE = b"ev=-1 mlux=-1 exp=9994 ag=256 focus=255 gain_r=1.496 gain_b=1.875 greenness=3 ccm=6022,-2314,388,-936,4728,-1792,-392,-2176,6664,0,0,0 md=0 tg=278 278 oth=0 0 b=0 f=278 278 fi=0 ISP Build Date: Jul 13 2016, 18:17:24"


def missing(what):
    sys.stderr.write(f"missing: {what}\n")
    sys.exit(0)


try:
    import numpy as np
except ImportError:
    missing("python3-numpy")
for tool in ("unprocessed_raw", "cjpeg"):
    if shutil.which(tool) is None:
        missing(tool)
if not os.path.exists(CR2):
    missing("rawtran-doc")


def exif_segment():
    """APP1 "Exif": a little-endian TIFF block, IFD0 with Make, Model and the EXIF IFD pointer,
    the EXIF IFD with the MakerNote (UNDEFINED) holding the camera's text."""
    make, model = b"RaspberryPi\0", b"RP_OV5647\0"
    ifd0_at = 8
    ifd0_size = 2 + 3 * 12 + 4
    make_at = ifd0_at + ifd0_size
    model_at = make_at + len(make)
    exif_at = model_at + len(model)
    exif_size = 2 + 1 * 12 + 4
    note_at = exif_at + exif_size
    tiff = b"II*\0" + struct.pack("<I", ifd0_at)
    tiff += struct.pack("<H", 3)
    tiff += struct.pack("<HHII", 271, 2, len(make), make_at)
    tiff += struct.pack("<HHII", 272, 2, len(model), model_at)
    tiff += struct.pack("<HHII", 34665, 4, 1, exif_at)
    tiff += struct.pack("<I", 0)
    tiff += make + model
    tiff += struct.pack("<H", 1) + struct.pack("<HHII", 37500, 7, len(MAKER_NOTE), note_at)
    tiff += struct.pack("<I", 0) + MAKER_NOTE
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def pack_rows(samples, stride):
    h, w = samples.shape
    rows = bytearray()
    for y in range(h):
        row = bytearray()
        for x in range(0, w, 4):
            group = [int(v) for v in samples[y, x:x + 4]]
            row += bytes(v >> 2 for v in group)
            row.append(sum((v & 3) << (2 * i) for i, v in enumerate(group)))
        rows += row + bytes(stride - len(row))
    return bytes(rows)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="brcmfix")
    try:
        shutil.copy(CR2, os.path.join(work, "eos30d.cr2"))
        subprocess.run(["unprocessed_raw", os.path.join(work, "eos30d.cr2")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(work, "eos30d.cr2.pgm"), "rb") as f:
            data = f.read()
        parts = data.split(maxsplit=4)
        w, h = int(parts[1]), int(parts[2])
        cfa = np.frombuffer(data[len(data) - w * h * 2:], ">u2").reshape(h, w)
        samples = (cfa[200:200 + HEIGHT, 300:300 + WIDTH] >> 2).astype(np.uint16)
        np.save(os.path.join(out, "brcm_samples.npy"), samples)

        # The JPEG: an 8-bit picture of the same crop, a restart marker every MCU row.
        ppm = os.path.join(work, "preview.pgm")
        with open(ppm, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT) + (samples >> 2).astype(np.uint8).tobytes())
        jpeg = subprocess.run(["cjpeg", "-quality", "90", "-restart", "1", ppm], check=True,
                              capture_output=True).stdout
        assert jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9"
        # The EXIF segment after the start-of-image (before cjpeg's JFIF APP0).
        jpeg = jpeg[:2] + exif_segment() + jpeg[2:]

        stride = (WIDTH * 10 // 8 + 31) // 32 * 32
        header = bytearray(32768)
        header[0:4] = b"BRCM"
        header[16:16 + 7] = b"ov5647\0"
        struct.pack_into("<H", header, 160, stride)
        struct.pack_into("<HH", header, 208, WIDTH, HEIGHT)
        header[246] = 10
        with open(os.path.join(out, "brcm.jpg"), "wb") as f:
            f.write(jpeg + bytes(header) + pack_rows(samples, stride))
        with open(os.path.join(out, "brcm.json"), "w") as f:
            json.dump({"jpeg_length": len(jpeg), "offset": len(jpeg), "stride": stride,
                       "width": WIDTH, "height": HEIGHT, "bits": 10}, f)
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
