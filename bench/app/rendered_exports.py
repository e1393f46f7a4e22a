#!/usr/bin/env python3
"""Peak memory and time of `pelquora --serve` exporting large rendered photos at reduced sizes,
beside vipsthumbnail (libvips-tools) and darktable-cli on the same files.

The photos are made at the script's run by the formats' own encoders from a natural picture
(mate-backgrounds' Garden.jpg brought to the size with netpbm's pamscale):
- jpg: cjpeg's JPEG of 123 MP (13600 x 9050) and of 100 MP (12240 x 8160);
- tif: a 16-bit Deflate TIFF of 123 MP (pamdepth, pnmtotiff);
- png: an 8-bit PNG of 123 MP (pnmtopng);
- webp: a WebP of 123 MP (cwebp);
- avif: a 10-bit PQ AVIF of 123 MP (avifenc from a 16-bit PNG, --cicp 9/16/9);
- gainmap: the 123 MP JPEG and a 24 MP one (6000 x 4000), each with an hdrgm gain map of its
  own size (the grey rendering of the picture, cjpeg) as a Multi-Picture Format secondary image,
  beside the same JPEG without its map (gainmap-plain), so that the map's own cost shows.

For each photo the server is started afresh on a folder holding it alone, and the script
measures the process's peak resident memory (VmHWM, reset before the export through
/proc/PID/clear_refs where the kernel allows) and the time of export_jpegs of the photo at each
long edge, and of its preview at 2048 for comparison. vipsthumbnail and darktable-cli make the
same size from the same file, their peaks the children's ru_maxrss.

The goals: every export of a rendered photo of up to 150 MP at up to 4096 px under 1 GiB, and a
gain-map JPEG's at most 1.5 times its plain twin's.

    bench/app/rendered_exports.py --binary build/release/app/pelquora
        [--kinds jpg,jpg100,tif,png,webp,avif,gainmap,gainmap24] [--long-edges 2048,4096]
        [--no-peers]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from loopback_server import (Server, bench_arguments, darktable_peak, edge_list, timed_step,
                             vips_peak)

PICTURE = "/usr/share/backgrounds/mate/nature/Garden.jpg"
BIG = (13600, 9050)
SIZES = {"jpg": BIG, "jpg100": (12240, 8160), "tif": BIG, "png": BIG, "webp": BIG, "avif": BIG,
         "gainmap": BIG, "gainmap24": (6000, 4000)}


def sh(command):
    subprocess.run(["bash", "-c", "set -o pipefail; " + command], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def xmp(attributes):
    return ("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
            "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
            "xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/' " + attributes +
            "></rdf:Description></rdf:RDF></x:xmpmeta>").encode()


def app_segment(marker, signature, body):
    return bytes([0xFF, marker]) + struct.pack(">H", 2 + len(signature) + len(body)) + \
        signature + body


def splice_gain_map(primary, gain_map):
    """The JPEG `primary` with `gain_map` as its hdrgm map in a Multi-Picture Format index."""
    sig = b"http://ns.adobe.com/xap/1.0/\0"
    p_xmp = app_segment(0xE1, sig, xmp("hdrgm:Version='1.0'"))
    m_xmp = app_segment(0xE1, sig, xmp("hdrgm:Version='1.0' hdrgm:GainMapMax='2' "
                                       "hdrgm:HDRCapacityMax='2' hdrgm:OffsetSDR='0' "
                                       "hdrgm:OffsetHDR='0'"))

    def mpf(primary_size, map_size, map_offset):
        t = b"MM\0\x2a" + struct.pack(">IHHHII", 8, 1, 0xB002, 7, 32, 26) + struct.pack(">I", 0)
        t += struct.pack(">IIII", 0, primary_size, 0, 0) + struct.pack(">IIII", 0, map_size,
                                                                        map_offset, 0)
        return app_segment(0xE2, b"MPF\0", t)

    probe = mpf(0, 0, 0)
    mpf_header = 2 + len(p_xmp) + 4 + 4
    primary_size = 2 + len(p_xmp) + len(probe) + len(primary) - 2
    index = mpf(primary_size, 2 + len(m_xmp) + len(gain_map) - 2, primary_size - mpf_header)
    return b"\xff\xd8" + p_xmp + index + primary[2:] + b"\xff\xd8" + m_xmp + gain_map[2:]


def make_photo(base, kind, out_dir):
    """The photo of the kind in out_dir (its twin without a map too for gain maps): its paths."""
    width, height = SIZES[kind]
    ppm = os.path.join(base, f"picture-{width}.ppm")
    if not os.path.exists(ppm):
        sh(f"djpeg '{PICTURE}' | pamscale -width {width} -height {height} > '{ppm}'")
    if kind in ("jpg", "jpg100"):
        out = os.path.join(out_dir, f"{kind}.jpg")
        sh(f"cjpeg -quality 90 '{ppm}' > '{out}'")
        return [out]
    if kind == "tif":
        out = os.path.join(out_dir, "photo16.tif")
        sh(f"pamdepth 65535 '{ppm}' | pnmtotiff -flate > '{out}'")
        return [out]
    if kind == "png":
        out = os.path.join(out_dir, "photo.png")
        sh(f"pnmtopng '{ppm}' > '{out}'")
        return [out]
    if kind == "webp":
        out = os.path.join(out_dir, "photo.webp")
        sh(f"pnmtopng '{ppm}' > '{base}/w.png' && cwebp -quiet -q 85 '{base}/w.png' -o '{out}'")
        os.remove(f"{base}/w.png")
        return [out]
    if kind == "avif":
        out = os.path.join(out_dir, "pq10.avif")
        sh(f"pamdepth 65535 '{ppm}' | pnmtopng > '{base}/p16.png' && avifenc --cicp 9/16/9 -d 10 "
           f"-s 10 -j 8 '{base}/p16.png' '{out}'")
        os.remove(f"{base}/p16.png")
        return [out]
    # A gain map of the photo's own size, the grey rendering of the picture.
    plain = os.path.join(out_dir, f"{kind}-plain.jpg")
    sh(f"cjpeg -quality 90 '{ppm}' > '{plain}'")
    sh(f"ppmtopgm '{ppm}' | cjpeg -quality 85 > '{base}/map.jpg'")
    with open(plain, "rb") as f:
        primary = f.read()
    with open(f"{base}/map.jpg", "rb") as f:
        gain_map = f.read()
    os.remove(f"{base}/map.jpg")
    out = os.path.join(out_dir, f"{kind}.jpg")
    with open(out, "wb") as f:
        f.write(splice_gain_map(primary, gain_map))
    return [out, plain]


def peers(photo, base, edge):
    vips_out = os.path.join(base, f"vips-{edge}.jpg")
    dt_out = os.path.join(base, f"dt-{edge}.jpg")
    rows = [("vipsthumbnail", vips_peak(photo, vips_out, edge)),
            ("darktable-cli", darktable_peak(photo, dt_out, edge))]
    for path in (vips_out, dt_out):
        if os.path.exists(path):
            os.remove(path)
    return rows


def measure(binary, base, photo, edges, with_peers):
    shoot = os.path.dirname(photo)
    name = os.path.basename(photo)
    server = Server.fresh(binary, base, name)
    rows = []
    try:
        pid = server.child.pid
        photos = [p for p in server.ipc("open_folder", {"path": shoot})["photos"]
                  if p["filename"] == name]
        time.sleep(3)  # the thumbnail made ahead
        for edge in edges:
            out = os.path.join(base, f"out-{name}-{edge}")
            done, peak, seconds = timed_step(
                pid, lambda: server.exported([photos[0]["id"]], out, edge))
            rows.append((f"export at {edge}" + ("" if done else " (failed)"), peak, seconds))
            shutil.rmtree(out, ignore_errors=True)
        ok, peak, seconds = timed_step(pid, lambda: server.image("preview", photos[0], "max=2048"))
        rows.append(("preview at 2048" + ("" if ok else " (failed)"), peak, seconds))
    finally:
        server.stop()
    if with_peers:
        for edge in edges:
            for peer, result in peers(photo, base, edge):
                rows.append((f"{peer} at {edge}", *(result or (float("nan"), float("nan")))))
    return rows


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--kinds", default="jpg,jpg100,tif,png,webp,avif,gainmap,gainmap24")
    parser.add_argument("--long-edges", default="2048,4096")
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(PICTURE):
        print(f"{PICTURE} (mate-backgrounds) is missing", file=sys.stderr)
        return 1
    edges = edge_list(args)
    with tempfile.TemporaryDirectory(prefix="rendered-exports-") as base:
        for kind in args.kinds.split(","):
            shoot = os.path.join(base, "shoot-" + kind)
            os.makedirs(shoot)
            photos = make_photo(base, kind, shoot)
            for photo in photos:
                # Each photo in a folder of its own.
                alone = os.path.join(base, "alone-" + os.path.basename(photo))
                os.makedirs(alone)
                moved = os.path.join(alone, os.path.basename(photo))
                os.rename(photo, moved)
                w, h = SIZES[kind]
                print(f"{os.path.basename(photo)}: {w} x {h} ({w * h / 1e6:.0f} MP), "
                      f"{os.path.getsize(moved) / 2**20:.0f} MiB")
                for label, peak, seconds in measure(os.path.abspath(args.binary), base, moved,
                                                    edges, not args.no_peers):
                    flag = "  OVER" if label.startswith("export") and peak > 1024 else ""
                    print(f"  {label:<28} peak {peak:7.0f} MiB  {seconds:6.1f} s{flag}")
                sys.stdout.flush()
                shutil.rmtree(alone)
    return 0


if __name__ == "__main__":
    sys.exit(main())
