#!/usr/bin/env python3
"""Thumbnails of a 5,000-photo shoot through the image protocol of `pelquora --serve`.

Builds a shoot folder of links to real photos (the Canon EOS 30D raw of rawtran-doc, the camera
files of ../shared/rawsamples that decode, and the mate-backgrounds and libjxl-testdata JPEGs),
starts the application in its loopback mode on temporary data and cache folders, opens the
folder, and lets 16 clients ask for every photo's thumbnail, each photo once, as a filmstrip
filling in does: a first pass, a second pass in the same process, and a third after a restart
over the same cache folder (a shoot opened again). For each pass: thumbnails a second, and how
busy the machine's cores were (the process's CPU time over the wall time and the core count).

    bench/app/thumbnail_throughput.py --binary build/release/app/pelquora [--photos 5000]
"""
import argparse
import json
import os
import queue
import shutil
import sys
import tempfile
import threading
import time

from loopback_server import Server

SAMPLES = "/work/shared/rawsamples"
SOURCES = ["/usr/share/doc/rawtran/IMG_5952.CR2",
           os.path.join(SAMPLES, "Canon_EOS-D30.CRW"),
           os.path.join(SAMPLES, "Blackmagic_PocketCinema4K_12bit.dng")]
JPEG_FOLDERS = ["/usr/share/backgrounds/mate/nature", "/usr/share/libjxl-testdata/jxl/flower"]


def sources():
    found = []
    for s in SOURCES:
        s = os.path.realpath(s)
        if os.path.exists(s) and s not in found:
            found.append(s)
    for folder in JPEG_FOLDERS:
        if os.path.isdir(folder):
            found += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                      if n.lower().endswith(".jpg")]
    return found


def make_shoot(base, count):
    shoot = os.path.join(base, "Shoot")
    os.makedirs(shoot)
    files = sources()
    for i in range(count):
        src = files[i % len(files)]
        os.symlink(src, os.path.join(shoot, f"P{i:05d}{os.path.splitext(src)[1]}"))
    return shoot, files


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_pass(server, photos, clients, edge):
    work = queue.Queue()
    for p in photos:
        work.put(p)
    counts = {"ok": 0, "failed": 0}
    lock = threading.Lock()

    def client():
        while True:
            try:
                p = work.get_nowait()
            except queue.Empty:
                return
            key = "ok" if server.image("thumb", p, f"max={edge}") else "failed"
            with lock:
                counts[key] += 1

    cpu0, t0 = cpu_seconds(server.child.pid), time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    cpu = cpu_seconds(server.child.pid) - cpu0
    return {"thumbnails": counts["ok"], "failed": counts["failed"], "seconds": round(wall, 2),
            "per_second": round(counts["ok"] / wall, 1),
            "cores_busy": round(cpu / wall, 1), "cores": os.cpu_count()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--photos", type=int, default=5000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--edge", type=int, default=240)
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.photos = 200

    base = tempfile.mkdtemp(prefix="pelquora-thumbnails-")
    try:
        shoot, files = make_shoot(base, args.photos)
        if not files:
            print("skipped: no photos", file=sys.stderr)
            return 77
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
                   XDG_CACHE_HOME=os.path.join(base, "cache"))
        result = {"photos": args.photos, "sources": len(files), "clients": args.clients,
                  "edge": args.edge}
        server = Server(args.binary, env)
        try:
            photos = server.ipc("open_folder", {"path": shoot})["photos"]
            result["first"] = one_pass(server, photos, args.clients, args.edge)
            result["second"] = one_pass(server, photos, args.clients, args.edge)
        finally:
            server.stop()
        server = Server(args.binary, env)
        try:
            photos = server.ipc("open_folder", {"path": shoot})["photos"]
            result["reopened"] = one_pass(server, photos, args.clients, args.edge)
        finally:
            server.stop()
        print(json.dumps(result))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
