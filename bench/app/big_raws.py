#!/usr/bin/env python3
"""Peak memory of `pelquora --serve` on raws of medium-format and pixel-shift sizes, beside
darktable-cli on the same files.

The raws are crafted on the Blackmagic Pocket Cinema 4K DNG's head (its colour matrices, CFA
pattern, levels and as-shot neutral): uncompressed 16-bit samples in four tiles of one column of
tiles each, as sparse files, at 100, 150, 200, 400 and 500 megapixels. For each size the server
is started afresh on a folder holding that one raw, and the script measures the process's peak
resident memory (VmHWM) through:

- open: open_folder and the thumbnails it makes ahead (10 s of settling);
- previews: three previews of the photo at 2048 px at once;
- export: export_jpegs at a long edge of 2048 (and 4096 with --long-edges).

darktable-cli exports the same file at the same long edge, and its peak (ru_maxrss of the child)
is printed beside. The bound the server keeps: 1.5 GiB up to 200 MP, 2 GiB up to 512 MP.

    bench/app/big_raws.py --binary build/release/app/pelquora [--sizes 150,400] [--long-edges 2048,4096]
"""
import argparse
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

from loopback_server import Server, status_mib

HERE = os.path.dirname(os.path.abspath(__file__))
BLACKMAGIC = os.path.join(HERE, "..", "..", "..", "shared", "rawsamples",
                          "Blackmagic_PocketCinema4K_12bit.dng")

# The sizes the script crafts, by megapixels: (width, height).
SIZES = {
    100: (12000, 8400),
    150: (14204, 10652),
    200: (16320, 12240),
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


def craft_dng(head, out, width, height, as_shot=True):
    """A DNG of width x height uncompressed 16-bit CFA samples in four column tiles (sparse)."""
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
        # A little light in the first rows of each tile, so that the picture is not all black.
        for i in range(tiles):
            f.seek(data_at + i * tile_bytes)
            f.write(struct.pack("<H", 20000) * min(tile_w * 64, tile_w * height))
        f.truncate(data_at + tiles * tile_bytes)


def darktable_peak(raw, out_dir, long_edge):
    """darktable-cli's export of the raw at the long edge: (peak MiB, seconds), or None."""
    if not shutil.which("darktable-cli"):
        return None
    conf = tempfile.mkdtemp(prefix="dt-conf-")
    out = os.path.join(out_dir, f"dt-{long_edge}.jpg")
    start = time.monotonic()
    child = subprocess.Popen(
        ["darktable-cli", raw, out, "--width", str(long_edge), "--height", str(long_edge),
         "--hq", "false", "--core", "--configdir", conf, "--library", ":memory:"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    shutil.rmtree(conf, ignore_errors=True)
    seconds = time.monotonic() - start
    if status != 0 or not os.path.exists(out):
        return None
    return usage.ru_maxrss / 1024.0, seconds


def measure(binary, base, megapixels, long_edges, as_shot):
    width, height = SIZES[megapixels]
    shoot = os.path.join(base, f"shoot-{megapixels}")
    os.makedirs(shoot)
    raw = os.path.join(shoot, f"big_{megapixels}mp.dng")
    craft_dng(read_ifd0(BLACKMAGIC), raw, width, height, as_shot)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, f"data-{megapixels}"),
               XDG_CACHE_HOME=os.path.join(base, f"cache-{megapixels}"))
    server = Server(binary, env)
    rows = []
    try:
        pid = server.child.pid
        start = time.monotonic()
        photos = server.ipc("open_folder", {"path": shoot})["photos"]
        time.sleep(10)
        rows.append(("open + thumbnails ahead", status_mib(pid, "VmHWM"), time.monotonic() - start))
        start = time.monotonic()
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(
            server.image("preview", photos[0], "max=2048"))) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rows.append((f"3 previews at 2048 ({sum(answers)}/3 answered)", status_mib(pid, "VmHWM"),
                     time.monotonic() - start))
        for edge in long_edges:
            out = os.path.join(base, f"out-{megapixels}-{edge}")
            start = time.monotonic()
            reply = server.ipc("export_jpegs", {"photoIds": [photos[0]["id"]], "destDir": out,
                                                "longEdge": edge, "quality": 90})
            rows.append((f"export at {edge} ({reply['exported']} exported)",
                         status_mib(pid, "VmHWM"), time.monotonic() - start))
    finally:
        server.stop()
    peers = []
    for edge in long_edges:
        dt = darktable_peak(raw, base, edge)
        peers.append((edge, dt))
    os.remove(raw)
    return rows, peers


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--sizes", default="100,150,200,400,500")
    parser.add_argument("--long-edges", default="2048")
    parser.add_argument("--no-as-shot", action="store_true",
                        help="craft the DNGs without AsShotNeutral (the scan measures them)")
    args = parser.parse_args()
    if not os.path.exists(BLACKMAGIC):
        print("the Blackmagic DNG of shared/rawsamples is missing", file=sys.stderr)
        return 1
    edges = [int(e) for e in args.long_edges.split(",")]
    with tempfile.TemporaryDirectory(prefix="big-raws-") as base:
        for mp in [int(s) for s in args.sizes.split(",")]:
            bound = 1536 if mp <= 200 else 2048
            rows, peers = measure(os.path.abspath(args.binary), base, mp, edges,
                                  not args.no_as_shot)
            print(f"{mp} MP {SIZES[mp][0]} x {SIZES[mp][1]} (bound {bound} MiB)")
            for label, peak, seconds in rows:
                flag = "" if peak <= bound else "  OVER"
                print(f"  pelquora {label:<40} peak {peak:7.0f} MiB  {seconds:6.1f} s{flag}")
            for edge, dt in peers:
                text = f"peak {dt[0]:7.0f} MiB  {dt[1]:6.1f} s" if dt else "failed or missing"
                print(f"  darktable-cli export at {edge:<26} {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
