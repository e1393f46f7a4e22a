#!/usr/bin/env python3
"""The grid of an edited shoot through the image protocol of `pelquora --serve`.

Builds a shoot of hard links to the Canon raw of rawtran-doc (IMG_5952.CR2), each beside a copy of
one of the real Lightroom sidecars of ../shared/xmpsamples/sidecars (in turn), and the same shoot
without sidecars. With `--copies K` the links go to K copies of the raw in turn, each a file of its
own with its own modified time (the frames of a shoot are distinct files: what the application
keeps per file, such as a camera-look fit, is made for each). For each, starts the application in its loopback mode on fresh data and cache
folders, opens the folder and asks for the first `--first` thumbnails at the grid's size with six
clients, as a browser's six connections fill the first screens of the grid. Then it leaves the
open shoot alone and samples the application's CPU time (user and system, from /proc) for
`--settle` seconds in steps: how many cores the open shoot keeps busy once the page has its
pictures, and whether that falls to nothing.

Printed for each shoot: the seconds the first thumbnails took and their rate, the cores busy
while they were made and the processor seconds a thumbnail took among them (what a machine shared
with other work changes least), the cores busy in each step after, and the load average; with both shoots,
the edited shoot's time over the plain one's.

    bench/app/edited_grid.py --binary build/release/app/pelquora [--binary old] \\
        [--photos 2000] [--first 200] [--settle 60] [--copies 0]
"""
import argparse
import json
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

from loopback_server import Server, cpu_seconds
from shoot_bench import link_or_copy
from thumbnail_throughput import client, run_clients

RAW = "/usr/share/doc/rawtran/IMG_5952.CR2"
SIDECARS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "..", "shared", "xmpsamples", "sidecars"))
GRID_EDGE = 440
CLIENTS = 6


def make_shoot(base, count, sidecars, copies=0):
    shoot = tempfile.mkdtemp(prefix="Shoot-", dir=base)
    sources = [RAW]
    if copies > 0:
        folder = tempfile.mkdtemp(prefix="copies-", dir=base)
        sources = [os.path.join(folder, f"copy{k}.CR2") for k in range(copies)]
        for source in sources:
            shutil.copyfile(RAW, source)
            time.sleep(0.01)  # a modified time of its own
    for i in range(count):
        link_or_copy(sources[i % len(sources)], os.path.join(shoot, f"IMG_{i:05d}.CR2"))
        if sidecars:
            shutil.copyfile(sidecars[i % len(sidecars)], os.path.join(shoot, f"IMG_{i:05d}.xmp"))
    return shoot


def first_thumbnails(server, photos, first):
    # The grid's order: the folder's photos by name, as the page lists them.
    photos = sorted(photos, key=lambda p: p["filename"])[:first]
    urls = [f"/pelquora-img/thumb/{p['id']}?rev={p['rev']}&max={GRID_EDGE}" for p in photos]
    ctx = multiprocessing.get_context("fork")
    next_index, ok, failed = ctx.Value("q", 0), ctx.Value("q", 0), ctx.Value("q", 0)
    pid = server.child.pid
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    run_clients(ctx, CLIENTS, client,
                (server.origin, server.headers, urls, next_index, ok, failed))
    wall = time.monotonic() - t0
    cpu = cpu_seconds(pid) - cpu0
    return {"thumbnails": len(urls) - failed.value, "failed": failed.value,
            "seconds": round(wall, 2), "per_second": round(len(urls) / wall, 1),
            "cores_busy": round(cpu / wall, 1),
            "cpu_seconds_per_thumbnail": round(cpu / max(1, len(urls)), 3)}


def settle(server, seconds, step):
    """Cores the application keeps busy in each step of `step` seconds after the thumbnails."""
    pid = server.child.pid
    steps = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(min(step, max(0.1, end - t0)))
        steps.append(round((cpu_seconds(pid) - cpu0) / (time.monotonic() - t0), 2))
    return steps


def measure(binary, base, count, first, sidecars, seconds, step, copies):
    run = tempfile.mkdtemp(prefix="run-", dir=base)
    shoot = make_shoot(run, count, sidecars, copies)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(run, "data"),
               XDG_CACHE_HOME=os.path.join(run, "cache"))
    result = {"binary": binary, "sidecars": bool(sidecars)}
    try:
        server = Server(binary, env)
        try:
            t0 = time.monotonic()
            photos = server.ipc("open_folder", {"path": shoot})["photos"]
            result["photos"] = len(photos)
            result["open_seconds"] = round(time.monotonic() - t0, 2)
            result["first"] = first_thumbnails(server, photos, first)
            result["cores_busy_after"] = settle(server, seconds, step)
            result["cpu_seconds_total"] = round(cpu_seconds(server.child.pid), 1)
            result["load"] = round(os.getloadavg()[0], 1)
        finally:
            server.stop()
    finally:
        shutil.rmtree(run, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, action="append")
    parser.add_argument("--photos", type=int, default=2000)
    parser.add_argument("--first", type=int, default=200)
    parser.add_argument("--settle", type=float, default=60.0,
                        help="seconds the open shoot is watched after its first thumbnails")
    parser.add_argument("--step", type=float, default=5.0)
    parser.add_argument("--copies", type=int, default=0,
                        help="distinct copies of the raw the shoot links to (0: the raw itself)")
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.photos, args.first, args.settle = 200, 60, 10.0
    sidecars = sorted(os.path.join(SIDECARS, n) for n in os.listdir(SIDECARS)
                      if n.endswith(".xmp")) if os.path.isdir(SIDECARS) else []
    if not os.path.exists(RAW) or not sidecars:
        print("skipped: rawtran-doc or ../shared/xmpsamples is missing", file=sys.stderr)
        return 77
    base = tempfile.mkdtemp(prefix="pelquora-edited-grid-")
    try:
        for binary in args.binary:
            seconds = {}
            for with_sidecars in (False, True):
                result = measure(binary, base, args.photos, args.first,
                                 sidecars if with_sidecars else [], args.settle, args.step,
                                 args.copies)
                seconds[with_sidecars] = result["first"]["seconds"]
                print(json.dumps(result), flush=True)
            print(json.dumps({"binary": binary, "edited_over_plain":
                              round(seconds[True] / max(0.01, seconds[False]), 1)}), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
