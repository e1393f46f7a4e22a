#!/usr/bin/env python3
"""Memory of `pelquora --serve` under image and command load, and after it.

Starts the application in its loopback mode on temporary data and cache folders, opens a shoot
folder of real photos (the Canon EOS 30D raw of rawtran-doc and the JPEGs of libjxl-testdata,
copied), then for a while 16 clients ask for previews and thumbnails of every size and 64 clients
ask for the session, as a busy page does. The resident memory of the process is read from
/proc before the load (idle), all through it (peak) and a few seconds after it (settled). The
goal: settled within 1.5 times the idle memory plus the caches' configured sizes.

    bench/app/serve_memory.py --binary build/release/app/pelquora [--seconds 30]
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

from loopback_server import Server

RAW = "/usr/share/doc/rawtran/IMG_5952.CR2"
JPEGS = "/usr/share/libjxl-testdata/jxl/flower"
# The caches the server keeps on purpose: 4 decoded photos (the 30D at full size is about
# 3,500 x 2,300 pixels of 3 floats, 97 MB, at most) and 2,500 thumbnails (about 100 KB each).
CACHES_MIB = 4 * 97 + 2500 * 0.1


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def make_shoot(base):
    shoot = os.path.join(base, "Shoot")
    os.makedirs(shoot)
    if os.path.exists(RAW):
        for i in range(4):
            shutil.copy(RAW, os.path.join(shoot, f"IMG_{5952 + i}.CR2"))
    if os.path.isdir(JPEGS):
        for name in sorted(os.listdir(JPEGS)):
            if name.endswith(".jpg"):
                shutil.copy(os.path.join(JPEGS, name), os.path.join(shoot, name))
    return shoot


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--image-clients", type=int, default=16)
    parser.add_argument("--command-clients", type=int, default=64)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.seconds, args.settle = 2.0, 1.0
        args.image_clients, args.command_clients = 4, 8

    base = tempfile.mkdtemp(prefix="pelquora-serve-memory-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
               XDG_CACHE_HOME=os.path.join(base, "cache"))
    shoot = make_shoot(base)
    server = Server(args.binary, env)
    child = server.child
    ipc = server.ipc
    try:
        photos = ipc("open_folder", {"path": shoot})["photos"]
        if not photos:
            print("skipped: no photos (rawtran-doc, libjxl-testdata)", file=sys.stderr)
            return 77
        time.sleep(1.0)
        idle = rss_mib(child.pid)
        stop = time.monotonic() + args.seconds
        counts = {"images": 0, "commands": 0, "failed": 0}
        lock = threading.Lock()

        def image_client(seed):
            rnd = random.Random(seed)
            while time.monotonic() < stop:
                p = rnd.choice(photos)
                route = rnd.choice(["preview", "thumb"])
                edge = rnd.randint(400, 3200) if route == "preview" else rnd.randint(128, 1200)
                key = "images" if server.image(route, p, f"max={edge}") else "failed"
                with lock:
                    counts[key] += 1

        def command_client():
            while time.monotonic() < stop:
                try:
                    ipc("get_session", {})
                    key = "commands"
                except Exception:
                    key = "failed"
                with lock:
                    counts[key] += 1

        threads = [threading.Thread(target=image_client, args=(i,)) for i in range(args.image_clients)]
        threads += [threading.Thread(target=command_client) for _ in range(args.command_clients)]
        for t in threads:
            t.start()
        peak = idle
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_mib(child.pid))
            time.sleep(0.1)
        time.sleep(args.settle)
        settled = rss_mib(child.pid)
        goal = 1.5 * (idle + CACHES_MIB)
        print(json.dumps({
            "seconds": args.seconds, "image_clients": args.image_clients,
            "command_clients": args.command_clients, "images": counts["images"],
            "commands": counts["commands"], "failed": counts["failed"],
            "idle_mib": round(idle, 1), "peak_mib": round(peak, 1),
            "settled_mib": round(settled, 1), "settled_goal_mib": round(goal, 1),
            "malloc_arena_max": os.environ.get("MALLOC_ARENA_MAX", "application default"),
        }))
        return 0 if counts["failed"] == 0 else 1
    finally:
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
