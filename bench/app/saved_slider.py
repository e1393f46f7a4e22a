#!/usr/bin/env python3
"""A saved slider change on large photos of `pelquora --serve`, and the preview of a large raw.

Makes, once for all runs: a 130-megapixel 16-bit TIFF in libtiff's usual layout (tifffile's file
copied by tiffcp, so its directory follows its 780 MB of image data); a 48-megapixel 10-bit PQ
AVIF (avifenc from a 16-bit PNG, `--cicp 9/16/9 -d 10`); the Canon EOS 30D raw of rawtran-doc
(7 MB) and a copy of it padded to 1.9 GB with a sparse tail. Then for each binary, on a fresh
process and fresh data and cache folders for each photo: the folder opened, the process left to
go idle (the thumbnails it makes ahead done), and an Exposure change saved as the Edit page sends
it (`update_photo_edits` with `persist`): its wall time and the rise of the process's peak
resident memory (VmHWM) over it. For each raw, the first 1800-pixel preview after opening: its
wall time and the peak memory. The best and the median of the rounds.

With several `--binary` options the binaries are measured in turn, `--rounds` times, the order
reversed every other round.

    bench/app/saved_slider.py --binary build/release/app/pelquora [--binary old] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

from loopback_server import Server, status_mib, wait_idle

RAW = "/usr/share/doc/rawtran/IMG_5952.CR2"
PYTHON = "/usr/bin/python3"  # the interpreter tifffile is installed for


def png16(path, width, height):
    """A 16-bit RGB PNG of a smooth ramp, written a row at a time."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    packer = zlib.compressobj(1)
    idat = bytearray()
    for y in range(height):
        v = (y * 65535 // max(height - 1, 1)).to_bytes(2, "big")
        idat += packer.compress(b"\0" + v * (3 * width))
    idat += packer.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2,
                                                                 0, 0, 0)))
        f.write(chunk(b"IDAT", bytes(idat)) + chunk(b"IEND", b""))


def make_photos(folder, quick):
    """The photos measured, by name; what cannot be made here is left out with a note."""
    photos = {}
    w, h = (6000, 4000) if quick else (13200, 9850)
    tiff = os.path.join(folder, "large16.tif")
    first = os.path.join(folder, "tifffile.tif")
    made = subprocess.run(
        [PYTHON, "-c", "import sys, tifffile; tifffile.imwrite(sys.argv[1], shape=(int(sys.argv[3]),"
         " int(sys.argv[2]), 3), dtype='uint16', photometric='rgb')", first, str(w), str(h)],
        capture_output=True)
    if made.returncode == 0 and shutil.which("tiffcp"):
        subprocess.run(["tiffcp", "-c", "none", first, tiff], check=True)
        os.remove(first)
        photos["large16.tif"] = f"{w * h / 1e6:.0f} MP 16-bit TIFF, directory after the data"
    else:
        print("no tifffile or tiffcp: the TIFF is left out", file=sys.stderr)
    if shutil.which("avifenc"):
        aw, ah = (4000, 3000) if quick else (8000, 6000)
        png = os.path.join(folder, "pq16.png")
        png16(png, aw, ah)
        subprocess.run(["avifenc", "--cicp", "9/16/9", "-d", "10", "-s", "10", "-j", "all", png,
                        os.path.join(folder, "pq10.avif")], check=True, capture_output=True)
        os.remove(png)
        photos["pq10.avif"] = f"{aw * ah / 1e6:.0f} MP 10-bit PQ AVIF"
    else:
        print("no avifenc: the AVIF is left out", file=sys.stderr)
    return photos


def served(binary, photo, work, body):
    """`body(server, photo)` on a fresh process over a folder holding the photo alone."""
    base = tempfile.mkdtemp(prefix="pelquora-saved-slider-", dir=work)
    shoot = os.path.join(base, "Shoot")
    os.makedirs(shoot)
    os.link(photo, os.path.join(shoot, os.path.basename(photo)))
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
               XDG_CACHE_HOME=os.path.join(base, "cache"))
    server = Server(binary, env)
    try:
        return body(server, server.ipc("open_folder", {"path": shoot})["photos"][0])
    finally:
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


def saved_change(server, photo):
    """Wall ms of a saved Exposure change, the rise of the peak over it in MiB, and the peak."""
    wait_idle(server.child.pid, limit=120.0)
    before = status_mib(server.child.pid, "VmHWM")
    edits = dict(photo["edits"], exposure=0.5)
    t0 = time.perf_counter()
    try:
        server.ipc("update_photo_edits", {"id": photo["id"], "edits": edits, "persist": True})
        wall = (time.perf_counter() - t0) * 1e3
        peak = status_mib(server.child.pid, "VmHWM")
    except (RuntimeError, OSError) as e:  # a process past the machine's memory ends
        print(f"  the write failed: {e}", file=sys.stderr)
        return float("nan"), float("nan"), float("nan")
    return wall, peak - before, peak


def first_preview(server, photo):
    """Wall ms of the first 1800-pixel preview after opening, and the peak in MiB."""
    url = f"{server.origin}/pelquora-img/preview/{photo['id']}?rev={photo['rev']}&before=0&max=1800"
    t0 = time.perf_counter()
    with urllib.request.urlopen(urllib.request.Request(url, headers=server.headers),
                                timeout=600) as r:
        body = r.read()
        if r.status != 200 or not body.startswith(b"\xff\xd8"):
            raise RuntimeError(f"preview answered {r.status}")
    return (time.perf_counter() - t0) * 1e3, 0.0, status_mib(server.child.pid, "VmHWM")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.path.exists(RAW):
        print("skipped: no rawtran-doc raw", file=sys.stderr)
        return 77
    quick = bool(os.environ.get("PELQUORA_BENCH_QUICK"))
    if quick:
        args.rounds = 1
    work = tempfile.mkdtemp(prefix="pelquora-saved-slider-photos-")
    try:
        photos = make_photos(work, quick)
        raw = os.path.join(work, "IMG_5952.CR2")
        padded = os.path.join(work, "padded.CR2")
        shutil.copy(RAW, raw)
        shutil.copy(RAW, padded)
        os.truncate(padded, 1_900_000_000)
        cases = [(f"saved Exposure change, {label}", name, saved_change)
                 for name, label in photos.items()]
        cases += [("first preview of the 7 MB raw", "IMG_5952.CR2", first_preview),
                  ("first preview of the raw padded to 1.9 GB", "padded.CR2", first_preview)]
        results = {b: {c[0]: [] for c in cases} for b in args.binary}
        loads = {b: [] for b in args.binary}
        for r in range(args.rounds):
            for b in (args.binary if r % 2 == 0 else list(reversed(args.binary))):
                for label, name, body in cases:
                    results[b][label].append(served(b, os.path.join(work, name), work, body))
                loads[b].append(os.getloadavg()[0])
        for b in args.binary:
            print(f"{b}  ({args.rounds} runs, load {min(loads[b]):.1f}-{max(loads[b]):.1f})")
            for label, _, body in cases:
                runs = results[b][label]
                walls = [w for w, _, _ in runs]
                line = (f"  {label:<58} wall {min(walls):8.1f} ms"
                        f" (median {statistics.median(walls):8.1f})")
                if body is saved_change:
                    line += f"  peak rise {max(r for _, r, _ in runs):7.1f} MiB"
                print(line + f"  peak {max(p for _, _, p in runs):6.0f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
