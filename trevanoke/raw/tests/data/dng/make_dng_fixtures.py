#!/usr/bin/python3
"""Writes DNG files of every compression from real sensor data, with tools that are not ours.

Provenance: the sensor samples are those of the Canon EOS 30D raw in Debian's rawtran-doc
(/usr/share/doc/rawtran/IMG_5952.CR2), as LibRaw's unprocessed_raw (libraw-bin) writes them
(a 16-bit PGM of the whole sensor, 3596 x 2360, masked borders included). The DNG containers
are written by tifffile (python3-tifffile), the Deflate tiles with the floating-point
predictor by libtiff's tiffcp (libtiff-tools), the JPEG XL tiles by cjxl (libjxl-tools), the
lossy JPEG tiles by cjpeg (libjpeg-turbo-progs) and the lossless JPEG tiles by GDCM
(libgdcm-tools). Nothing here uses the project's own writers.

Usage: make_dng_fixtures.py OUTDIR [--jxl-full]
Writes into OUTDIR (each file beside a small .json of what the test expects to read back):
  uncompressed16.dng   CFA, 16-bit strips of 16 rows, uncompressed, little-endian
  tiled16.dng          CFA, 256 x 256 tiles, uncompressed, little-endian
  tiled16_be.dng       the same big-endian (LibRaw 0.20 misreads it; compared with the source)
  deflate_pred2.dng    CFA, 256 x 256 tiles, Deflate with horizontal differencing
  crop_opcodes.dng     CFA strips with DefaultCropOrigin (0, 0), a smaller DefaultCropSize,
                       BlackLevelRepeatDim 2 x 2 and an OpcodeList2 (bad pixels, map table)
  float_pred3.dng      CFA, 32-bit floats (the samples as floats), Deflate with predictor 3
  linear_rgb.dng       linear raw, 3 samples (R, mean of the greens, B of each 2 x 2 cell)
  jxl_tiles.dng        CFA, 256 x 256 lossless JPEG XL tiles (a 1024 x 768 crop of the sensor,
                       or the whole sensor with --jxl-full)
  lossy_jpeg.dng       linear raw, 8-bit 3 samples, 256 x 256 baseline JPEG tiles (cjpeg)
  ljpeg_tiles.dng      CFA, 256 x 256 lossless JPEG tiles (compression 7, one 16-bit component
                       of 256 columns, predictor 1) written by GDCM's gdcmconv from each tile
                       as a PGM and taken out of the DICOM by gdcmraw; the same crop as
                       jxl_tiles.dng (the whole sensor with --jxl-full)
  previews.dng         CFA strips of a 3:2 crop (1536 x 1024) with reduced-resolution linear raw
                       IFDs (PreviewColorSpace set) of 1024 x 683, 512 x 341, 255 x 170, a
                       400 x 251 one 6% off the aspect and a Deflate 350 x 233 one, each
                       beside its .npy
  private_data.dng     CFA strips of a 256 x 256 crop whose DNGPrivateData holds, as DNG
                       converters write it, a "MakN" block with a Fujifilm maker note
                       (development dynamic range 400, tag 0x1403) and a "RAF " block whose
                       header directory holds the exposure bias -2/3 (tag 0x9650, -200/300);
                       the note's FilmMode (0x1401) is Classic Chrome
  pentax_private.dng   the same crop with a Pentax maker note as DNGPrivateData (as Pentax
                       cameras write their DNGs): image tone, ISO code and lens record
  nikon_private.dng    the same crop with a "MakN" block holding a Nikon note (as Adobe's
                       converter keeps it) whose picture control is LANDSCAPE
                       (exiftool 12 reads all three private notes: FilmMode Classic Chrome and
                       DevelopmentDynamicRange 400; ImageTone Landscape, ISO 200, LensType
                       (3 44); PictureControlName Landscape)
  samples.npy          the source samples (for the tests' own comparisons)
Exits 0 with "missing: TOOL" on standard error when a tool or package is absent (the tests then
skip).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

CR2 = "/usr/share/doc/rawtran/IMG_5952.CR2"


def missing(what):
    sys.stderr.write(f"missing: {what}\n")
    sys.exit(0)


try:
    import numpy as np
    import tifffile
except ImportError:
    missing("python3-tifffile")

for tool in ("unprocessed_raw", "tiffcp", "tiffset"):
    if shutil.which(tool) is None:
        missing(tool)
if not os.path.exists(CR2):
    missing("rawtran-doc")


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P5"
    w, h, maxval = int(parts[1]), int(parts[2]), int(parts[3])
    offset = len(data) - w * h * (2 if maxval > 255 else 1)
    return np.frombuffer(data[offset:], dtype=">u2").reshape(h, w).astype(np.uint16)


def write_pgm(path, a):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (a.shape[1], a.shape[0]))
        f.write(a.astype(">u2").tobytes())


def padded_tiles(region, th, tw):
    """The tiles of a 2-D region in row order, those over its edges padded with zeros."""
    for y in range(0, region.shape[0], th):
        for x in range(0, region.shape[1], tw):
            tile = np.zeros((th, tw), region.dtype)
            part = region[y:y + th, x:x + tw]
            tile[:part.shape[0], :part.shape[1]] = part
            yield tile


def dng_tags(cfa=True, extra=()):
    tags = [
        (50706, "B", 4, (1, 4, 0, 0), True),  # DNGVersion
        (50707, "B", 4, (1, 1, 0, 0), True),  # DNGBackwardVersion
        (271, "s", 0, "Canon", True),
        (272, "s", 0, "Canon EOS 30D", True),
        (50708, "s", 0, "Canon EOS 30D", True),  # UniqueCameraModel
        (50717, "I", 1, 4095, True),  # WhiteLevel
        (50714, "I", 1, 128, True),  # BlackLevel
        (50721, "2i", 9, (6257, 10000, -303, 10000, -1000, 10000, -5880, 10000, 13935,
                          10000, 2097, 10000, -1342, 10000, 2204, 10000, 6220, 10000), True),
        (50778, "H", 1, 21, True),  # CalibrationIlluminant1 D65
        (50728, "2I", 3, (1, 2, 1, 1, 2, 3), True),  # AsShotNeutral 0.5, 1, 0.667
    ]
    if cfa:
        tags += [(33421, "H", 2, (2, 2), True), (33422, "B", 4, (0, 1, 1, 2), True)]
    tags += list(extra)
    return tags


def write_dng(path, data, photometric, tags, **kw):
    tifffile.imwrite(path, data, photometric=photometric, extratags=tags, metadata=None,
                     subfiletype=0, **kw)


def set_compression(path, value):
    with tifffile.TiffFile(path, mode="r+b") as t:
        t.pages[0].tags["Compression"].overwrite(value)


def opcode_list():
    """OpcodeList2: FixBadPixelsConstant (constant 0) and a MapTable over rows 8..16."""
    import struct
    ops = []
    ops.append(struct.pack(">IIII", 4, 0x01030000, 0, 8) + struct.pack(">II", 0, 0))
    table = [min(65535, v * 2) for v in range(4096)]
    params = struct.pack(">IIIIIIIII", 8, 0, 16, 3596, 0, 1, 1, 1, len(table))
    params += struct.pack(">%dH" % len(table), *table)
    ops.append(struct.pack(">IIII", 7, 0x01030000, 0, len(params)) + params)
    return struct.pack(">I", len(ops)) + b"".join(ops)


def private_data():
    """DNGPrivateData: "Adobe", NUL, then blocks of a 4-byte tag, a big-endian length, data."""
    import struct
    # A Fujifilm maker note: "FUJIFILM", the little-endian IFD offset 12, an IFD of two SHORTs
    # (FilmMode 0x600, Classic Chrome, and DevelopmentDynamicRange 400).
    note = b"FUJIFILM" + struct.pack("<I", 12) + struct.pack("<H", 2)
    note += struct.pack("<HHIHH", 0x1401, 3, 1, 0x600, 0)
    note += struct.pack("<HHIHH", 0x1403, 3, 1, 400, 0) + struct.pack("<I", 0)
    makn = b"II" + struct.pack(">I", 0) + note
    # The RAF header block: "MM", the offset o of the directory part, its length at o + 6 and
    # the directory at o + 10 (a count, then tag, size and data of each entry).
    entries = struct.pack(">HH", 0x0100, 4) + struct.pack(">HH", 2944, 5216)
    entries += struct.pack(">HH", 0x9650, 4) + struct.pack(">hH", -200, 300)
    directory = struct.pack(">I", 2) + entries
    o = 8
    raf = b"MM" + struct.pack(">I", o) + b"\0\0"  # o = 8: the 6 bytes at o are not read
    raf += b"\0" * 6 + struct.pack(">I", len(directory)) + directory
    blocks = b""
    for tag, data in ((b"MakN", makn), (b"RAF ", raf)):
        blocks += tag + struct.pack(">I", len(data)) + data
    return b"Adobe\0" + blocks


def write_private_data(out, cfa):
    data = private_data()
    # A Fujifilm make, without which exiftool does not read the note as Fujifilm's.
    tags = [t for t in dng_tags() if t[0] not in (271, 272, 50708)]
    tags += [(271, "s", 0, "FUJIFILM", True), (272, "s", 0, "X-T3", True),
             (50708, "s", 0, "Fujifilm X-T3", True), (50740, "B", len(data), data, True)]
    write_dng(os.path.join(out, "private_data.dng"), cfa[:256, :256], 32803, tags,
              rowsperstrip=256)


def pentax_private_data():
    """DNGPrivateData as Pentax cameras write their own DNGs: the whole Pentax maker note,
    "PENTAX ", NUL, the byte order and its IFD at byte 10, offsets from the note's start:
    ISO code 9 (ISO 200), lens record (3, 44) and image tone 3 (Landscape)."""
    import struct
    entries = [struct.pack(">HHIHH", 0x0014, 3, 1, 9, 0),
               struct.pack(">HHI", 0x003F, 1, 2) + bytes([3, 44, 0, 0]),
               struct.pack(">HHIHH", 0x004F, 3, 1, 3, 0)]
    return (b"PENTAX \0MM" + struct.pack(">H", len(entries)) + b"".join(entries) +
            struct.pack(">I", 0))


def nikon_private_data():
    """DNGPrivateData as Adobe's converter keeps a Nikon note: "Adobe", NUL, a "MakN" block of
    the byte order, the original offset and the note ("Nikon", NUL, version 2, its own TIFF
    block) whose PictureControlData (0x0023) names the picture control LANDSCAPE."""
    import struct
    control = b"0100" + b"LANDSCAPE".ljust(20, b"\0") + b"LANDSCAPE".ljust(20, b"\0")
    control += b"\0" * (58 - len(control))
    ifd = struct.pack(">H", 1) + struct.pack(">HHII", 0x0023, 7, len(control), 8 + 2 + 12 + 4)
    ifd += struct.pack(">I", 0)
    note = b"Nikon\0\x02\x10\0\0" + b"MM\0\x2a" + struct.pack(">I", 8) + ifd + control
    makn = b"MM" + struct.pack(">I", 1234) + note
    return b"Adobe\0" + b"MakN" + struct.pack(">I", len(makn)) + makn


def write_maker_private_data(out, cfa):
    for name, make, model, data in (
            ("pentax_private.dng", "PENTAX", "PENTAX K-5", pentax_private_data()),
            ("nikon_private.dng", "NIKON CORPORATION", "NIKON D7100", nikon_private_data())):
        tags = [t for t in dng_tags() if t[0] not in (271, 272, 50708)]
        tags += [(271, "s", 0, make, True), (272, "s", 0, model, True),
                 (50708, "s", 0, model, True), (50740, "B", len(data), data, True)]
        write_dng(os.path.join(out, name), cfa[:256, :256], 32803, tags, rowsperstrip=256)


def write_previews(out, cfa, rgb):
    """A raw image with reduced-resolution linear raw previews in the following IFDs."""
    raw = cfa[:1024, :1536]
    path = os.path.join(out, "previews.dng")
    preview_tag = [(51114, "I", 1, 2, True)]  # PreviewColorSpace sRGB
    with tifffile.TiffWriter(path) as tw:
        tw.write(raw, photometric=32803, extratags=dng_tags(), metadata=None, subfiletype=0,
                 rowsperstrip=64)
        for (w, h, compression) in ((1024, 683, None), (512, 341, None), (255, 170, None),
                                    (400, 251, None), (350, 233, "zlib")):
            image = np.ascontiguousarray(rgb[:h, :w])
            np.save(os.path.join(out, "preview_%dx%d.npy" % (w, h)), image)
            tw.write(image, photometric=34892, extratags=preview_tag, metadata=None,
                     subfiletype=1, planarconfig="contig", compression=compression,
                     rowsperstrip=32)


def write_ljpeg_tiles(out, work, region):
    """Compression-7 tiles: each 256 x 256 tile a lossless JPEG stream made by GDCM."""
    tiles = []
    th, tw_ = 256, 256
    for tile in padded_tiles(region, th, tw_):
        pgm, dcm, jdcm = (os.path.join(work, n) for n in ("t.pgm", "t.dcm", "tj.dcm"))
        write_pgm(pgm, tile)
        for cmd in (["gdcmimg", pgm, dcm], ["gdcmconv", "-J", dcm, jdcm],
                    ["gdcmraw", "-i", jdcm, "-o", os.path.join(work, "t.jpg"), "-t",
                     "7fe0,0010", "-S"]):
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(work, "t.jpg0"), "rb") as f:
            data = f.read()
        # A DICOM fragment is padded to an even length after the end-of-image marker.
        assert data[:4] == b"\xff\xd8\xff\xc3", data[:4]
        tiles.append(data)
    np.save(os.path.join(out, "ljpeg_region.npy"), region)
    path = os.path.join(out, "ljpeg_tiles.dng")
    with tifffile.TiffWriter(path) as tw:
        tw.write(iter(tiles), shape=region.shape, dtype=np.uint16, tile=(th, tw_),
                 compression=1, photometric=32803, extratags=dng_tags(), metadata=None,
                 subfiletype=0)
    set_compression(path, 7)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    jxl_full = "--jxl-full" in sys.argv
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="dngfix")
    try:
        shutil.copy(CR2, os.path.join(work, "eos30d.cr2"))
        subprocess.run(["unprocessed_raw", os.path.join(work, "eos30d.cr2")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cfa = read_pgm(os.path.join(work, "eos30d.cr2.pgm"))
        np.save(os.path.join(out, "samples.npy"), cfa)
        h, w = cfa.shape

        write_dng(os.path.join(out, "uncompressed16.dng"), cfa, 32803, dng_tags(),
                  rowsperstrip=16)
        write_dng(os.path.join(out, "tiled16.dng"), cfa, 32803, dng_tags(), tile=(256, 256))
        write_dng(os.path.join(out, "tiled16_be.dng"), cfa, 32803, dng_tags(), tile=(256, 256),
                  byteorder=">")
        write_dng(os.path.join(out, "deflate_pred2.dng"), cfa, 32803, dng_tags(),
                  tile=(256, 256), compression="zlib", predictor="horizontal")
        crop_tags = dng_tags(extra=[
            (50719, "2I", 2, (0, 1, 0, 1), True),  # DefaultCropOrigin (0, 0)
            (50720, "2I", 2, (3500, 1, 2300, 1), True),  # DefaultCropSize
            (50713, "H", 2, (2, 2), True),  # BlackLevelRepeatDim
            (51009, "B", len(opcode_list()), opcode_list(), True),
        ])
        crop_tags = [t for t in crop_tags if t[0] != 50714] + [(50714, "I", 4, (126, 127, 128, 129), True)]
        write_dng(os.path.join(out, "crop_opcodes.dng"), cfa, 32803, crop_tags, rowsperstrip=64)

        # Floats through libtiff's floating-point predictor (tiffcp), the DNG tags then set by
        # libtiff's tiffset, which rewrites the directory with them.
        plain = os.path.join(work, "float.tif")
        path = os.path.join(out, "float_pred3.dng")
        tifffile.imwrite(plain, cfa.astype(np.float32), metadata=None)
        subprocess.run(["tiffcp", "-c", "zip:3", "-t", "-w", "256", "-l", "256", plain, path],
                       check=True)
        for tag in (["262", "32803"], ["50706", "1", "4", "0", "0"], ["33421", "2", "2", "2"],
                    ["33422", "4", "0", "1", "1", "2"], ["271", "Canon"],
                    ["272", "Canon EOS 30D"], ["50717", "1", "4095"], ["50714", "1", "128"]):
            subprocess.run(["tiffset", "-s"] + tag + [path], check=True)
        with tifffile.TiffFile(path) as t:
            assert t.pages[0].predictor == 3 and t.pages[0].compression == 8

        rgb = np.stack([cfa[0::2, 0::2], ((cfa[0::2, 1::2].astype(np.uint32) +
                                            cfa[1::2, 0::2]) // 2).astype(np.uint16),
                        cfa[1::2, 1::2]], axis=-1)
        np.save(os.path.join(out, "linear_rgb.npy"), rgb)
        write_dng(os.path.join(out, "linear_rgb.dng"), rgb, 34892, dng_tags(cfa=False),
                  tile=(128, 128), planarconfig="contig")

        if shutil.which("cjxl") is not None:
            region = cfa if jxl_full else cfa[:768, :1024]
            np.save(os.path.join(out, "jxl_region.npy"), region)
            tiles = []
            th, tw_ = 256, 256
            for tile in padded_tiles(region, th, tw_):
                src = os.path.join(work, "tile.pgm")
                dst = os.path.join(work, "tile.jxl")
                write_pgm(src, tile)
                subprocess.run(["cjxl", src, dst, "-d", "0", "-e", "1", "--quiet"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                with open(dst, "rb") as f:
                    tiles.append(f.read())
            path = os.path.join(out, "jxl_tiles.dng")
            with tifffile.TiffWriter(path) as tw:
                tw.write(iter(tiles), shape=region.shape, dtype=np.uint16, tile=(th, tw_),
                         compression=1, photometric=32803, extratags=dng_tags(),
                         metadata=None, subfiletype=0)
            set_compression(path, 52546)

        write_previews(out, cfa, rgb)
        write_private_data(out, cfa)
        write_maker_private_data(out, cfa)

        if all(shutil.which(t) is not None for t in ("gdcmimg", "gdcmconv", "gdcmraw")):
            write_ljpeg_tiles(out, work, cfa if jxl_full else cfa[:768, :1024])

        if shutil.which("cjpeg") is not None and shutil.which("djpeg") is not None:
            small = (rgb[:512, :768] >> 4).astype(np.uint8)
            tiles, decoded = [], np.zeros(small.shape, np.uint8)
            for y in range(0, small.shape[0], 256):
                for x in range(0, small.shape[1], 256):
                    src = os.path.join(work, "tile.ppm")
                    with open(src, "wb") as f:
                        f.write(b"P6\n256 256\n255\n" + small[y:y + 256, x:x + 256].tobytes())
                    jpg = subprocess.run(["cjpeg", "-quality", "95", "-sample", "1x1", src], check=True,
                                         capture_output=True).stdout
                    tiles.append(jpg)
                    ppm = subprocess.run(["djpeg", "-pnm", "-dct", "int", "-nosmooth"],
                                         input=jpg, check=True, capture_output=True).stdout
                    decoded[y:y + 256, x:x + 256] = np.frombuffer(
                        ppm[-256 * 256 * 3:], np.uint8).reshape(256, 256, 3)
            np.save(os.path.join(out, "lossy_djpeg.npy"), decoded)
            path = os.path.join(out, "lossy_jpeg.dng")
            tags = [t for t in dng_tags(cfa=False) if t[0] not in (50717, 50714)]
            with tifffile.TiffWriter(path) as tw:
                tw.write(iter(tiles), shape=small.shape, dtype=np.uint8, tile=(256, 256),
                         compression=1, photometric=34892, extratags=tags, metadata=None,
                         subfiletype=0, planarconfig="contig")
            set_compression(path, 34892)

        with open(os.path.join(out, "fixtures.json"), "w") as f:
            json.dump({"width": w, "height": h, "jxl_full": jxl_full}, f)
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
