#!/usr/bin/env python3
"""Peak memory of `pelquora --serve` on rendered photos of 120 megapixels and more, beside
vipsthumbnail and darktable-cli on the same files.

The photos are made by the formats' own encoders from a natural picture (mate-backgrounds'
Garden, brought to the size by netpbm):
- heic: heif-enc, 8-bit;
- avif-pq: avifenc, 10-bit, PQ transfer (CICP 9/16/9), which libavif decodes at full size;
- tiff-deflate: a 16-bit RGB TIFF of pnmtotiff, put in one Deflate strip by libtiff's tiffcp;
- tiff-deflate-fine: the same of a picture brought to the size in 16 bits (pamdepth before
  pamscale), whose samples' low bytes vary as a real 16-bit photo's do: its strip shrinks less
  (to 122 MiB at 13600 x 9050, against 73 MiB);
- png-16: a 16-bit RGB PNG of pnmtopng of a picture brought to the size in 16 bits;
- jpeg-160: a JPEG of cjpeg above the 150 MP limit (16000 x 10000), refused with its size.
For each kind the server is started afresh on a folder of `--copies` such photos and the script
measures the process's peak resident memory (VmHWM, reset before each step) through: the open
and the thumbnails it makes ahead, each photo's thumbnail at 440 px, the loupe's preview at
2048 px of each photo in turn, and export_jpegs of the folder at each long edge. The answer of
each step is printed (a picture, or the refusal's text), and the grid's size of each photo.
vipsthumbnail (at the long edge) and darktable-cli (an export at the long edge) make the same
file, their peaks (ru_maxrss) printed beside.

    bench/app/big_rendered.py --binary build/release/app/pelquora
        [--kinds heic,avif-pq,tiff-deflate,jpeg-160] [--copies 3] [--long-edges 2048,4096]
        [--width 13600 --height 9050] [--no-peers]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from loopback_server import (Server, bench_arguments, darktable_peak, edge_list, timed_step,
                             vips_peak)

PICTURE = "/usr/share/backgrounds/mate/nature/Garden.jpg"

# Each kind: the file's extension, the tools it needs, and the command that makes it from the
# picture's PPM and PNG or the picture itself ({ppm}, {png}, {picture}, {out}, {width}, {height}
# replaced).
KINDS = {
    "heic": ("heic", ["heif-enc"], "heif-enc -q 85 {png} -o {out} > /dev/null"),
    "avif-pq": ("avif", ["avifenc"],
                "avifenc -s 8 -d 10 --ignore-icc --cicp 9/16/9 {png} {out} > /dev/null"),
    "tiff-deflate": ("tif", ["pamdepth", "pnmtotiff", "tiffcp"],
                     "pamdepth 65535 {ppm} | pnmtotiff > {out}.plain 2>/dev/null && "
                     "tiffcp -m 0 -c zip -r {height} {out}.plain {out} && rm {out}.plain"),
    "tiff-deflate-fine": ("tif", ["pamdepth", "pnmtotiff", "tiffcp"],
                          "djpeg {picture} | pamdepth 65535 | "
                          "pamscale -width {width} -height {height} | pnmtotiff > {out}.plain "
                          "2>/dev/null && tiffcp -m 0 -c zip -r {height} {out}.plain {out} && "
                          "rm {out}.plain"),
    "png-16": ("png", ["pamdepth", "pamscale", "pnmtopng"],
               "djpeg {picture} | pamdepth 65535 | pamscale -width {width} -height {height} | "
               "pnmtopng > {out}"),
    "jpeg-160": ("jpg", ["cjpeg"], "cjpeg -quality 90 {ppm} > {out}"),
}


def make_picture(base, width, height):
    """A natural picture brought to width x height, as a PPM and a PNG."""
    ppm, png = os.path.join(base, "picture.ppm"), os.path.join(base, "picture.png")
    subprocess.run(f"djpeg '{PICTURE}' | pamscale -width {width} -height {height} > '{ppm}' && "
                   f"pnmtopng '{ppm}' > '{png}'", shell=True, check=True)
    return ppm, png


def peers(photo, base, edges):
    rows = []
    for edge in edges:
        if shutil.which("vipsthumbnail"):
            out = os.path.join(base, f"vips-{edge}.jpg")
            rows.append((f"vipsthumbnail at {edge}", vips_peak(photo, out, edge)))
        if shutil.which("darktable-cli"):
            out = os.path.join(base, f"dt-{edge}.jpg")
            rows.append((f"darktable-cli export at {edge}", darktable_peak(photo, out, edge)))
    return rows


def measure(binary, base, kind, photos_made, edges):
    server = Server.fresh(binary, base, kind)
    rows = []
    try:
        pid = server.child.pid

        def step(label, work):
            rows.append((label, *timed_step(pid, work)))

        photos = []

        def open_folder():
            photos.extend(server.ipc("open_folder", {"path": photos_made})["photos"])
            time.sleep(10)
            return ", ".join(f"{p['filename']} listed {p.get('width')} x {p.get('height')}"
                             for p in photos)

        step("open + thumbnails ahead", open_folder)
        step("thumbnails at 440",
             lambda: "; ".join(server.image_answer("thumb", p, "max=440") for p in photos))
        step("previews at 2048 in turn",
             lambda: "; ".join(server.image_answer("preview", p, "max=2048") for p in photos))
        for edge in edges:
            def export(edge=edge):
                out = os.path.join(base, f"out-{kind}-{edge}")
                try:
                    got = server.ipc("export_jpegs", {"photoIds": [p["id"] for p in photos],
                                                      "destDir": out, "longEdge": edge,
                                                      "quality": 90})
                    return f"{got['exported']}/{len(photos)} exported {got.get('failures', '')}"
                except RuntimeError as e:
                    return str(e)[:300]
            step(f"export at {edge}", export)
    finally:
        server.stop()
    return rows


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--kinds", default="heic,avif-pq,tiff-deflate,jpeg-160")
    parser.add_argument("--copies", type=int, default=1)
    parser.add_argument("--long-edges", default="2048,4096")
    parser.add_argument("--width", type=int, default=13600)
    parser.add_argument("--height", type=int, default=9050)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(PICTURE) or not all(shutil.which(t) for t in ("djpeg", "pamscale",
                                                                          "pnmtopng")):
        print("mate-backgrounds or netpbm is missing", file=sys.stderr)
        return 77
    edges = edge_list(args)
    with tempfile.TemporaryDirectory(prefix="big-rendered-") as base:
        for kind in args.kinds.split(","):
            extension, tools, command = KINDS[kind]
            if not all(shutil.which(t) for t in tools):
                print(f"{kind}: {', '.join(tools)} missing", file=sys.stderr)
                continue
            width, height = (16000, 10000) if kind == "jpeg-160" else (args.width, args.height)
            ppm, png = make_picture(base, width, height)
            shoot = os.path.join(base, f"shoot-{kind}")
            os.makedirs(shoot)
            first = os.path.join(shoot, f"a.{extension}")
            subprocess.run(command.format(ppm=f"'{ppm}'", png=f"'{png}'", picture=f"'{PICTURE}'",
                                          out=f"'{first}'", width=width, height=height),
                           shell=True, check=True)
            for i in range(1, args.copies):
                shutil.copy(first, os.path.join(shoot, f"{chr(ord('a') + i)}.{extension}"))
            os.remove(ppm)
            os.remove(png)
            rows = measure(os.path.abspath(args.binary), base, kind, shoot, edges)
            print(f"{kind} {width} x {height} ({width * height / 1e6:.0f} MP), "
                  f"{os.path.getsize(first) / 2**20:.0f} MiB, {args.copies} in the folder")
            for label, text, peak, seconds in rows:
                print(f"  pelquora {label:<28} peak {peak:7.0f} MiB {seconds:6.1f} s  {text}")
            if not args.no_peers:
                for label, got in peers(first, base, edges):
                    done = f"peak {got[0]:7.0f} MiB {got[1]:6.1f} s" if got else "failed"
                    print(f"  {label:<37} {done}")
            sys.stdout.flush()
            shutil.rmtree(shoot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
