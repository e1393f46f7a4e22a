#!/usr/bin/env python3
"""Crop exports of big raws by `pelquora --serve`: the size of each file and the process's peak
memory, beside darktable-cli on the same files.

The raws are big_raws.py's crafted DNGs on the Blackmagic Pocket Cinema 4K DNG's head (sparse,
uncompressed 16-bit samples in column tiles):
- default: the head's own default crop (4096 x 2160 at 16, 8) on the big sensor;
- crop20: the whole sensor, its sidecar a user crop of the middle fifth of each side straightened
  8 degrees;
- crop15: the whole sensor, its sidecar a user crop of 15 % of each side;
- crop50: the whole sensor, its sidecar a user crop of the middle half of each side;
- crop57: the whole sensor, its sidecar a user crop of 57.5 % of each side (at 4096 px of a
  150 MP sensor, the largest crop that needs its pixels at full size);
- crop60: the whole sensor, its sidecar a user crop of 60 % of each side (developed reduced).
The user crops are also made on big_raws.py's crafted NEFs and ARWs (--formats nef,arw: a Nikon
D7100 or Sony SLT-A55 head declaring the big sensor, its samples zeros), raws whose decoders are
given the whole visible area and whose part is narrowed after the decode.
For each kind and size a server is started afresh on a folder of the one raw; after a preview at
2048 px (so that the previews' kept decodes are there when the export starts), the raw is
exported with export_jpegs at each long edge. Each row gives the file's size (from its JPEG
frame header), the size the crop asks (the long edge, or the crop's own pixels where it has fewer)
and the step's peak resident memory (VmHWM, reset before each step through /proc/PID/clear_refs).
darktable-cli exports the file at the same long edge (its default crop applied, a Camera Raw crop
of the sidecar not read), and its peak (ru_maxrss of the child) is printed beside. The bound the
server keeps: 1.5 GiB up to 200 MP, 2 GiB up to 512 MP.

    bench/app/crop_exports.py --binary build/release/app/pelquora
        [--kinds default,crop20,crop15,crop50,crop57,crop60] [--sizes 150,500]
        [--long-edges 2048,4096] [--formats dng,nef,arw]
        [--no-darktable]
"""
import os
import struct
import sys
import tempfile
import time

from big_raws import BLACKMAGIC, SIZES, craft
from loopback_server import (Server, bench_arguments, darktable_peaks, edge_list, print_darktable,
                             raw_bound_mib, timed_step)

# The sidecar crops: (left, top, right, bottom, angle), fractions of the frame.
CROPS = {
    "crop50": (0.25, 0.25, 0.75, 0.75, 0.0),
    "crop20": (0.4, 0.4, 0.6, 0.6, 8.0),
    "crop15": (0.425, 0.425, 0.575, 0.575, 0.0),
    "crop57": (0.2125, 0.2125, 0.7875, 0.7875, 0.0),
    "crop60": (0.2, 0.2, 0.8, 0.8, 0.0),
}

SIDECAR = """<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="15.0" crs:ProcessVersion="11.0" crs:HasSettings="True" crs:HasCrop="True"
    crs:CropLeft="{0}" crs:CropTop="{1}" crs:CropRight="{2}" crs:CropBottom="{3}"
    crs:CropAngle="{4}" crs:CropConstrainToWarp="0"/>
 </rdf:RDF>
</x:xmpmeta>
"""


def jpeg_size(path):
    """The width and height of a JPEG's frame header, or None."""
    with open(path, "rb") as f:
        data = f.read()
    at = 2
    while at + 9 < len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        (length,) = struct.unpack_from(">H", data, at + 2)
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack_from(">HH", data, at + 5)
            return width, height
        at += 2 + length
    return None


def asked_size(kind, width, height, edge):
    """The long side the export should have: the long edge, or the crop's own long side where it
    has fewer pixels."""
    if kind == "default":
        side = 4096
    else:
        left, top, right, bottom, angle = CROPS[kind]
        side = max((right - left) * width, (bottom - top) * height)
        if angle:
            # A straightened crop's own size depends on how its frame is fitted: the long edge.
            return edge
    return min(edge, int(side))


def measure(binary, base, kind, megapixels, raw_format, long_edges, darktable):
    width, height = SIZES[megapixels]
    shoot = os.path.join(base, f"shoot-{kind}-{megapixels}-{raw_format}")
    os.makedirs(shoot)
    raw = os.path.join(shoot, f"big_{megapixels}mp.{raw_format}")
    craft("dng-crop" if kind == "default" else raw_format, raw, width, height, True)
    if kind in CROPS:
        with open(os.path.join(shoot, f"big_{megapixels}mp.xmp"), "w") as f:
            f.write(SIDECAR.format(*CROPS[kind]))
    server = Server.fresh(binary, base, f"{kind}-{megapixels}-{raw_format}")
    rows = []
    try:
        pid = server.child.pid
        photos = server.ipc("open_folder", {"path": shoot})["photos"]
        time.sleep(5)
        shown, peak, seconds = timed_step(
            pid, lambda: server.image("preview", photos[0], "max=2048"))
        rows.append(("preview at 2048" + ("" if shown else " (not answered)"), "", peak, seconds))
        for edge in long_edges:
            out = os.path.join(base, f"out-{kind}-{megapixels}-{raw_format}-{edge}")
            made, peak, seconds = timed_step(
                pid, lambda: server.exported([photos[0]["id"]], out, edge))
            files = [os.path.join(out, n) for n in os.listdir(out)] if os.path.isdir(out) else []
            size = jpeg_size(files[0]) if made and files else None
            text = f"{size[0]} x {size[1]}" if size else "not exported"
            rows.append((f"export at {edge}", f"{text} (asked {asked_size(kind, width, height, edge)})",
                         peak, seconds))
    finally:
        server.stop()
    peers = darktable_peaks(raw, base, long_edges) if darktable else []
    os.remove(raw)
    return rows, peers


def main():
    parser = bench_arguments(__doc__)
    parser.add_argument("--kinds", default="default,crop20,crop15,crop50,crop57,crop60")
    parser.add_argument("--sizes", default="150,500")
    parser.add_argument("--long-edges", default="2048,4096")
    parser.add_argument("--formats", default="dng")
    parser.add_argument("--no-darktable", action="store_true")
    args = parser.parse_args()
    if not os.path.exists(BLACKMAGIC):
        print(f"{BLACKMAGIC} of shared/rawsamples is missing", file=sys.stderr)
        return 1
    edges = edge_list(args)
    with tempfile.TemporaryDirectory(prefix="crop-exports-") as base:
        for raw_format, kind in [(f, k) for f in args.formats.split(",")
                                 for k in args.kinds.split(",")]:
            if kind == "default" and raw_format != "dng":
                continue  # the default crop is the DNG head's
            for mp in [int(s) for s in args.sizes.split(",")]:
                bound = raw_bound_mib(mp)
                rows, peers = measure(os.path.abspath(args.binary), base, kind, mp, raw_format,
                                      edges, not args.no_darktable)
                print(f"{raw_format} {kind} {mp} MP {SIZES[mp][0]} x {SIZES[mp][1]} "
                      f"(bound {bound} MiB)")
                for label, size, peak, seconds in rows:
                    flag = "" if peak <= bound else "  OVER"
                    print(f"  pelquora {label:<16} {size:<28} peak {peak:7.0f} MiB  "
                          f"{seconds:6.1f} s{flag}")
                print_darktable(peers, 16 + 1 + 28)
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
