#!/usr/bin/env python3
"""Memory of `pelquora --serve` while a scrolled grid asks for thumbnails and leaves most of them.

Builds a shoot folder of links to real photos (as bench/app/thumbnail_throughput.py does: the
Canon EOS 30D raw of rawtran-doc, the camera files of ../shared/rawsamples that decode, the
mate-backgrounds and libjxl-testdata JPEGs), starts the application in its loopback mode on
temporary data and cache folders, opens the folder, then 16 client processes ask for every
photo's thumbnail once at the grid's size, each photo once; three requests in four are
abandoned after 50 ms (the client closes its connection, as a browser does for an image
scrolled out of view), the fourth waits for its picture. The resident memory of the process is
sampled all through (peak, with its anonymous and file-mapped parts), and read a few seconds after (settled); the wall time of the pass,
the application's CPU time over it and the load average are printed beside it.

With several `--binary` options the binaries are measured in turn, `--rounds` times, the order
reversed every other round (old and new side by side on a shared machine), each on a fresh
cache.

    bench/app/serve_abandon.py --binary build/release/app/pelquora [--binary old] \\
        [--photos 2000] [--rounds 1]
"""
import argparse
import json
import multiprocessing
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

from loopback_server import Server, status_mib
from thumbnail_throughput import cpu_seconds, fetch, make_shoot, run_clients, take_next

GRID_EDGE = 440


def memory_mib(pid):
    """Resident memory: all of it, the anonymous part (heap) and the mapped files' part."""
    return status_mib(pid, "VmRSS", "RssAnon", "RssFile")


def rss_mib(pid):
    return status_mib(pid, "VmRSS")


def client(origin, headers, urls, next_index, counts, abandon_after):
    """Takes the next photo until none is left; three in four are left after `abandon_after`."""
    answered = abandoned = failed = 0
    while True:
        i = take_next(next_index)
        if i >= len(urls):
            break
        wait = abandon_after if i % 4 != 3 else 600
        try:
            fetch(origin, headers, urls[i], wait)
            answered += 1
        except (socket.timeout, TimeoutError):
            abandoned += 1
        except Exception as e:  # noqa: BLE001 - a refusal or a reset counts as a failure
            if "timed out" in str(e):
                abandoned += 1
            else:
                failed += 1
    with counts.get_lock():
        counts[0] += answered
        counts[1] += abandoned
        counts[2] += failed


def one_run(binary, photos_wanted, clients, abandon_after, settle):
    base = tempfile.mkdtemp(prefix="pelquora-serve-abandon-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
               XDG_CACHE_HOME=os.path.join(base, "cache"))
    shoot, _ = make_shoot(base, photos_wanted)
    server = Server(binary, env)
    pid = server.child.pid
    try:
        photos = server.ipc("open_folder", {"path": shoot})["photos"]
        time.sleep(1.0)
        idle = rss_mib(pid)
        urls = [f"/pelquora-img/thumb/{p['id']}?rev={p['rev']}&max={GRID_EDGE}" for p in photos]
        ctx = multiprocessing.get_context("fork")
        next_index = ctx.Value("q", 0)
        counts = ctx.Array("q", 3)
        peak, peak_parts = idle, (0.0, 0.0)
        done = threading.Event()

        def sample():
            nonlocal peak, peak_parts
            while not done.is_set():
                rss, anon, mapped = memory_mib(pid)
                if rss > peak:
                    peak, peak_parts = rss, (anon, mapped)
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        run_clients(ctx, clients, client,
                    (server.origin, server.headers, urls, next_index, counts, abandon_after))
        wall = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        time.sleep(settle)
        done.set()
        sampler.join()
        settled = rss_mib(pid)
        return {"photos": len(photos), "answered": counts[0], "abandoned": counts[1],
                "failed": counts[2], "wall_s": round(wall, 2), "cpu_s": round(cpu, 2),
                "idle_mib": round(idle), "peak_mib": round(peak),
                "peak_anon_mib": round(peak_parts[0]), "peak_file_mib": round(peak_parts[1]),
                "settled_mib": round(settled),
                "load": round(os.getloadavg()[0], 1)}
    finally:
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--photos", type=int, default=2000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--abandon-after", type=float, default=0.05)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.photos, args.clients, args.settle = 40, 4, 0.5
    results = {b: [] for b in args.binary}
    for r in range(args.rounds):
        order = args.binary if r % 2 == 0 else list(reversed(args.binary))
        for b in order:
            res = one_run(b, args.photos, args.clients, args.abandon_after, args.settle)
            results[b].append(res)
            print(b, json.dumps(res), flush=True)
    for b, runs in results.items():
        peaks = [x["peak_mib"] for x in runs]
        print(f"{b}: peak {min(peaks)}-{max(peaks)} MiB (goal 768), "
              f"wall {min(x['wall_s'] for x in runs)}-{max(x['wall_s'] for x in runs)} s, "
              f"CPU {min(x['cpu_s'] for x in runs)}-{max(x['cpu_s'] for x in runs)} s, "
              f"load {min(x['load'] for x in runs)}-{max(x['load'] for x in runs)}")
    return 0 if all(x["failed"] == 0 for runs in results.values() for x in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
