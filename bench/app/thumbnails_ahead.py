#!/usr/bin/env python3
"""How soon after opening a big shoot `pelquora --serve` has every thumbnail made, unasked.

Builds a shoot folder of links to real photos (as bench/app/thumbnail_throughput.py does),
starts the application in its loopback mode on temporary data and cache folders, opens the
folder, and without asking for any picture counts the thumbnails kept in the cache folder
("pelquora-editor/thumbnails") until there is one a photo or `--wait` seconds have passed: the
seconds that took, the application's CPU time and peak resident memory over it. Then the grid is
scrolled through: 16 client processes ask for every photo's thumbnail at the grid's size once,
and the pass's time and rate are printed (pictures made ahead are answered without a render).
A build that makes nothing ahead makes nothing in the wait: its pass renders them all.

With several `--binary` options the binaries are measured in turn, the order reversed every
other round, each on a fresh cache; the load average is printed beside each.

    bench/app/thumbnails_ahead.py --binary build/release/app/pelquora [--binary old] \\
        [--photos 5000] [--wait 150]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from loopback_server import Server, status_mib
from thumbnail_throughput import cpu_seconds, make_shoot, one_pass

GRID_EDGE = 440


def kept_files(cache):
    folder = os.path.join(cache, "pelquora-editor", "thumbnails")
    try:
        return sum(1 for n in os.listdir(folder) if not n.endswith(".partial"))
    except FileNotFoundError:
        return 0


def measure(binary, shoot, base, wait, clients):
    run = tempfile.mkdtemp(prefix="run-", dir=base)
    cache = os.path.join(run, "cache")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(run, "data"), XDG_CACHE_HOME=cache)
    try:
        server = Server(binary, env)
        pid = server.child.pid
        try:
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            photos = server.ipc("open_folder", {"path": shoot})["photos"]
            made = 0
            while time.monotonic() - t0 < wait:
                made = kept_files(cache)
                if made >= len(photos):
                    break
                time.sleep(0.25)
            ahead = {"made": made, "of": len(photos),
                     "seconds": round(time.monotonic() - t0, 1),
                     "cpu_s": round(cpu_seconds(pid) - cpu0, 1),
                     "peak_mib": round(status_mib(pid, "VmHWM")),
                     "load": round(os.getloadavg()[0], 1)}
            scroll = one_pass(server, photos, clients, GRID_EDGE)
            scroll["peak_mib"] = round(status_mib(pid, "VmHWM"))
            return {"binary": binary, "ahead": ahead, "scroll": scroll}
        finally:
            server.stop()
    finally:
        shutil.rmtree(run, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, action="append")
    parser.add_argument("--photos", type=int, default=5000)
    parser.add_argument("--wait", type=float, default=150.0)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.photos, args.wait = 100, 20.0
    base = tempfile.mkdtemp(prefix="pelquora-ahead-")
    try:
        shoot, files = make_shoot(base, args.photos)
        if not files:
            print("skipped: no photos", file=sys.stderr)
            return 77
        for r in range(args.rounds):
            order = args.binary if r % 2 == 0 else list(reversed(args.binary))
            for binary in order:
                print(json.dumps(measure(binary, shoot, base, args.wait, args.clients)),
                      flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
