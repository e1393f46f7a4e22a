#!/usr/bin/env python3
"""Peak memory of `pelquora --serve` on raws of medium-format and pixel-shift sizes, beside
darktable-cli on the same files.

The raws are crafted as sparse files on real heads:
- dng: the Blackmagic Pocket Cinema 4K DNG's head (its colour matrices, CFA pattern, levels and
  as-shot neutral), uncompressed 16-bit samples in four tiles of one column of tiles each, its
  default crop the whole sensor;
- dng-crop: the same with the head's own default crop (4096 x 2160 at 16, 8), a small part of the
  big sensor;
- dng-ljpeg, dng-deflate: the same head, the sensor one strip of lossless JPEG (every difference
  0) or of Deflate (zeros), as a converter that writes the whole image as one stream makes it;
- arw: the Sony A55 ARW's head, its raw IFD declaring the size, curve-coded (a byte a pixel);
- nef: the Nikon D7100 NEF's head, its raw IFD declaring the size, Huffman-coded (a strip of a
  byte a pixel, as a lossless 14-bit NEF of real light takes);
at 100, 150, 200, 320, 400 and 500 megapixels. For each kind and size the server is started
afresh on a folder holding `--copies` such raws (one, or three to show three at once), and the
script measures the process's peak resident memory (VmHWM, reset before each step through
/proc/PID/clear_refs where the kernel allows, so that each row is its own step's peak) through:

- open: open_folder and the thumbnails it makes ahead (10 s of settling);
- thumbnails: each photo's thumbnail asked in turn;
- previews: three previews at 2048 px at once (of the three photos, or three of the one);
- export: export_jpegs of the folder at each long edge (2048 and 4096 with --long-edges), its
  photos exported side by side as the export job runs them (one background task at a time).

darktable-cli exports the same file at the same long edge, and its peak (ru_maxrss of the child)
is printed beside. The bound the server keeps: 1.5 GiB up to 200 MP, 2 GiB up to 512 MP.

    bench/app/big_raws.py --binary build/release/app/pelquora
        [--kinds dng,dng-crop,dng-ljpeg,dng-deflate,arw,nef]
        [--sizes 150,400] [--copies 3] [--long-edges 2048,4096] [--no-darktable]
"""
import os
import resource
import struct
import sys
import tempfile
import threading
import time
import zlib

from loopback_server import (Server, bench_arguments, darktable_peaks, edge_list, print_darktable,
                             raw_bound_mib, timed_step)

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "..", "..", "..", "shared", "rawsamples")
BLACKMAGIC = os.path.join(SAMPLES, "Blackmagic_PocketCinema4K_12bit.dng")
A55 = os.path.join(SAMPLES, "metadata-only", "imagemeta_Sony-SLT-A55_ARW.exif.arw")
D7100 = os.path.join(SAMPLES, "metadata-only", "imagemeta_Nikon-D7100_NEF.exif.nef")
# The raw image directories of the two heads (both little-endian TIFF).
A55_RAW_IFD = 119956
D7100_RAW_IFD = 183928

# The sizes the script crafts, by megapixels: (width, height).
SIZES = {
    100: (12000, 8400),
    150: (14204, 10652),
    200: (16320, 12240),
    320: (20800, 15400),
    400: (23200, 17400),
    500: (22000, 22700),
}

# Tags of the head copied into the crafted DNG as they stand (colour, levels, identity).
COPIED = (50706, 50708, 50713, 50714, 50717, 50721, 50722, 50723, 50724, 50727, 50728, 50730,
          50778, 50779, 50936, 50964, 50965)
TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8, 11: 4, 12: 8}


def read_ifd0(path):
    """IFD0 of a little-endian TIFF as {tag: (type, count, raw value bytes)}."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"II*\x00":
        raise ValueError("not a little-endian TIFF")
    (at,) = struct.unpack_from("<I", data, 4)
    (n,) = struct.unpack_from("<H", data, at)
    tags = {}
    for i in range(n):
        tag, typ, count, value = struct.unpack_from("<HHII", data, at + 2 + 12 * i)
        size = TYPE_SIZES.get(typ, 1) * count
        raw = data[at + 10 + 12 * i: at + 14 + 12 * i][:size] if size <= 4 else data[value:value + size]
        tags[tag] = (typ, count, raw)
    return tags


def ljpeg_strip(width, height):
    """A lossless JPEG stream of width x height 16-bit samples, one component, predictor 1, every
    difference 0 (each sample 32768, the first one's prediction): a two-bit code a sample, so
    that its entropy data is zero bytes, left as a hole of the sparse file. (header, data length)."""
    def u16(v):
        return struct.pack(">H", v)
    counts = bytes([0, 1] + [0] * 14)
    header = b"\xff\xd8" + b"\xff\xc4" + u16(2 + 17 + 1) + b"\x00" + counts + b"\x00"
    header += b"\xff\xc3" + u16(11) + bytes([16]) + u16(height) + u16(width) + b"\x01\x01\x11\x00"
    header += b"\xff\xda" + u16(8) + b"\x01\x01\x00" + bytes([1, 0, 0])
    return header, (width * height * 2 + 7) // 8


def deflate_strip(width, height):
    """A zlib stream of width x height 16-bit zeros, made a band of rows at a time."""
    z = zlib.compressobj(9)
    row = bytes(width * 2 * 64)
    parts = []
    for _ in range(height // 64):
        parts.append(z.compress(row))
    parts.append(z.compress(bytes(width * 2 * (height % 64))))
    parts.append(z.flush())
    return b"".join(parts)


def craft_dng(head, out, width, height, as_shot=True, own_crop=False, strip=None):
    """A DNG of width x height 16-bit CFA samples (sparse): uncompressed in four column tiles, or
    one strip of lossless JPEG (strip "ljpeg") or Deflate ("deflate"). Its default crop is the
    whole sensor, or the head's own where own_crop is set."""
    tile_w = (width + 3) // 4
    tile_w = (tile_w + 15) // 16 * 16
    tiles = (width + tile_w - 1) // tile_w
    tile_bytes = tile_w * height * 2
    data_at = 1 << 16
    tags = {
        254: (4, 1, struct.pack("<I", 0)),
        256: (4, 1, struct.pack("<I", width)),
        257: (4, 1, struct.pack("<I", height)),
        258: (3, 1, struct.pack("<H", 16)),
        259: (3, 1, struct.pack("<H", 1)),
        262: (3, 1, struct.pack("<H", 32803)),
        274: (3, 1, struct.pack("<H", 1)),
        277: (3, 1, struct.pack("<H", 1)),
        284: (3, 1, struct.pack("<H", 1)),
        322: (4, 1, struct.pack("<I", tile_w)),
        323: (4, 1, struct.pack("<I", height)),
        324: (4, tiles, struct.pack(f"<{tiles}I", *[data_at + i * tile_bytes for i in range(tiles)])),
        325: (4, tiles, struct.pack(f"<{tiles}I", *[tile_bytes] * tiles)),
        33421: head[33421],
        33422: head[33422],
        50719: (3, 2, struct.pack("<HH", 0, 0)),
        50720: (4, 2, struct.pack("<II", width, height)),
    }
    if own_crop:
        tags[50719] = head[50719]
        tags[50720] = head[50720]
    stream, stream_bytes = b"", 0
    if strip is not None:
        # One strip of the whole image; its declared length leaves room past the stream's end.
        stream, hole = ljpeg_strip(width, height) if strip == "ljpeg" else (
            deflate_strip(width, height), 0)
        stream_bytes = len(stream) + hole + (1 << 16)
        for tag in (322, 323, 324, 325):
            del tags[tag]
        tags[259] = (3, 1, struct.pack("<H", 7 if strip == "ljpeg" else 8))
        tags[273] = (4, 1, struct.pack("<I", data_at))
        tags[278] = (4, 1, struct.pack("<I", height))
        tags[279] = (4, 1, struct.pack("<I", stream_bytes))
    for tag in COPIED:
        if tag in head and (as_shot or tag != 50728):
            tags[tag] = head[tag]
    entries = sorted(tags.items())
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    body = bytearray()
    table = bytearray(struct.pack("<H", len(entries)))
    for tag, (typ, count, raw) in entries:
        if len(raw) <= 4:
            table += struct.pack("<HHI", tag, typ, count) + raw.ljust(4, b"\0")
        else:
            table += struct.pack("<HHII", tag, typ, count, extra_at + len(body))
            body += raw
            if len(body) % 2:
                body += b"\0"
    table += struct.pack("<I", 0)
    head_bytes = b"II*\x00" + struct.pack("<I", ifd_at) + table + body
    assert len(head_bytes) < data_at
    with open(out, "wb") as f:
        f.write(head_bytes)
        if strip is not None:
            f.seek(data_at)
            f.write(stream)
            if strip == "ljpeg":
                # The end of image after the entropy data, which some decoders look for.
                f.seek(data_at + len(stream) + hole)
                f.write(b"\xff\xd9")
            f.truncate(data_at + stream_bytes)
            return
        # A little light in the first rows of each tile, so that the picture is not all black.
        for i in range(tiles):
            f.seek(data_at + i * tile_bytes)
            f.write(struct.pack("<H", 20000) * min(tile_w * 64, tile_w * height))
        f.truncate(data_at + tiles * tile_bytes)


def craft_on_head(head_path, raw_ifd, out, width, height, strip_bytes):
    """A real head whose raw IFD declares a width x height sensor and a strip of strip_bytes at
    its strip offset, the strip sparse zeros (which the NEF's Huffman and the ARW's curve codings
    both decode)."""
    with open(head_path, "rb") as f:
        data = bytearray(f.read())
    (n,) = struct.unpack_from("<H", data, raw_ifd)
    offset = None
    for i in range(n):
        at = raw_ifd + 2 + 12 * i
        tag, typ = struct.unpack_from("<HH", data, at)
        value = {256: width, 257: height, 278: height, 279: strip_bytes}.get(tag)
        if tag == 273:
            (offset,) = struct.unpack_from("<I", data, at + 8)
        if value is None:
            continue
        if typ == 3:
            assert value < 65536
            struct.pack_into("<HH", data, at + 8, value, 0)
        else:
            struct.pack_into("<I", data, at + 8, value)
    assert offset is not None
    if head_path == D7100:
        set_nikon_crop(data, width, height)
    with open(out, "wb") as f:
        f.write(data[:offset])
        f.truncate(offset + strip_bytes)


def set_nikon_crop(data, width, height):
    """Sets the crop of a Nikon maker note (tag 0x1B: its full and cropped sizes and the crop's
    origin) to the whole sensor, as the camera of that sensor would record it: the D7100's crop
    of its own 6036 x 4020 sensor, left as it is, would make the photo a small crop of the big
    sensor."""
    at = data.find(b"Nikon\x00\x02")
    assert at >= 0
    base = at + 10
    order = "<" if data[base:base + 2] == b"II" else ">"
    (ifd,) = struct.unpack_from(order + "I", data, base + 4)
    (n,) = struct.unpack_from(order + "H", data, base + ifd)
    for i in range(n):
        tag, typ, count, value = struct.unpack_from(order + "HHII", data, base + ifd + 2 + 12 * i)
        if tag == 0x1B and typ == 3 and count == 7:
            struct.pack_into(order + "7H", data, base + value, 0, width, height, width, height, 0, 0)
            return
    raise ValueError("no crop in the Nikon maker note")


def craft(kind, out, width, height, as_shot):
    if kind.startswith("dng"):
        strip = {"dng-ljpeg": "ljpeg", "dng-deflate": "deflate"}.get(kind)
        craft_dng(read_ifd0(BLACKMAGIC), out, width, height, as_shot, kind == "dng-crop", strip)
    elif kind == "arw":
        craft_on_head(A55, A55_RAW_IFD, out, width, height, width * height)
    else:
        craft_on_head(D7100, D7100_RAW_IFD, out, width, height, width * height)


def measure(binary, base, kind, megapixels, copies, long_edges, as_shot, darktable):
    width, height = SIZES[megapixels]
    shoot = os.path.join(base, f"shoot-{kind}-{megapixels}")
    os.makedirs(shoot)
    raws = []
    for i in range(copies):
        raws.append(os.path.join(shoot, f"big_{megapixels}mp_{i}.{kind.split('-')[0]}"))
        craft(kind, raws[-1], width, height, as_shot)
    server = Server.fresh(binary, base, f"{kind}-{megapixels}")
    rows = []
    try:
        pid = server.child.pid

        def step(label, work):
            text, peak, seconds = timed_step(pid, work)
            rows.append((f"{label} {text}".strip(), peak, seconds))

        def at_once(jobs):
            answers = []
            threads = [threading.Thread(target=lambda j=j: answers.append(j())) for j in jobs]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return answers

        photos = []

        def open_folder():
            photos.extend(server.ipc("open_folder", {"path": shoot})["photos"])
            time.sleep(10)
            return ""

        step("open + thumbnails ahead", open_folder)
        step("thumbnails", lambda: f"({sum(server.image('thumb', p, 'max=440') for p in photos)}"
                                   f"/{len(photos)} answered)")
        three = [photos[i % len(photos)] for i in range(3)]
        step("3 previews at 2048 at once", lambda: "({}/3 answered)".format(sum(at_once(
            [lambda p=p: server.image("preview", p, "max=2048") for p in three]))))
        for edge in long_edges:
            out = os.path.join(base, f"out-{kind}-{megapixels}-{edge}")
            step(f"export at {edge}", lambda edge=edge, out=out: "({}/{} exported)".format(
                server.exported([p["id"] for p in photos], out, edge), len(photos)))
    finally:
        server.stop()
    peers = darktable_peaks(raws[0], base, long_edges) if darktable else []
    for raw in raws:
        os.remove(raw)
    return rows, peers


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--kinds", default="dng,arw,nef")
    parser.add_argument("--sizes", default="100,150,200,400,500")
    parser.add_argument("--copies", type=int, default=1, help="raws of each size in the folder")
    parser.add_argument("--no-darktable", action="store_true")
    parser.add_argument("--long-edges", default="2048")
    parser.add_argument("--no-as-shot", action="store_true",
                        help="craft the DNGs without AsShotNeutral (the scan measures them)")
    args = parser.parse_args()
    for sample in (BLACKMAGIC, A55, D7100):
        if not os.path.exists(sample):
            print(f"{sample} of shared/rawsamples is missing", file=sys.stderr)
            return 1
    edges = edge_list(args)
    with tempfile.TemporaryDirectory(prefix="big-raws-") as base:
        for kind in args.kinds.split(","):
            for mp in [int(s) for s in args.sizes.split(",")]:
                bound = raw_bound_mib(mp)
                rows, peers = measure(os.path.abspath(args.binary), base, kind, mp, args.copies,
                                      edges, not args.no_as_shot, not args.no_darktable)
                print(f"{kind} {mp} MP {SIZES[mp][0]} x {SIZES[mp][1]}, {args.copies} in the "
                      f"folder (bound {bound} MiB)")
                for label, peak, seconds in rows:
                    flag = "" if peak <= bound else "  OVER"
                    print(f"  pelquora {label:<44} peak {peak:7.0f} MiB  {seconds:6.1f} s{flag}")
                print_darktable(peers, 30)
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
