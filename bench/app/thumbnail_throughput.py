#!/usr/bin/env python3
"""Thumbnails of a 5,000-photo shoot through the image protocol of `pelquora --serve`.

Builds a shoot folder of links to real photos (the Canon EOS 30D raw of rawtran-doc, the camera
files of ../shared/rawsamples that decode, and the mate-backgrounds and libjxl-testdata JPEGs),
starts the application in its loopback mode on temporary data and cache folders, opens the
folder, and lets 16 clients ask for every photo's thumbnail, each photo once, as a filmstrip
filling in does: a first pass, a second pass in the same process, and a third after a restart
over the same cache folder (a shoot opened again). The clients are processes of their own, so
that the interpreter's lock of one process does not bound a pass the application answers from
its caches.

For each pass: thumbnails a second; how busy the machine's cores were for the application (its
CPU time over the wall time, beside the core count); the application's CPU time a thumbnail
(the figure to compare on a machine other work shares, where the wall-clock rate follows the
share of the cores the application gets); the busiest threads of the application; the clients'
own CPU; the load average at the end of the pass.

With several `--binary` options the binaries are measured in turn, `--rounds` times, the order
reversed every other round (old and new side by side on a shared machine), each on a fresh cache.

    bench/app/thumbnail_throughput.py --binary build/release/app/pelquora [--binary old] \
        [--photos 5000] [--rounds 1]
"""
import argparse
import json
import multiprocessing
import os
import shutil
import sys
import tempfile
import time
import urllib.request

from loopback_server import Server, cpu_seconds, thread_ticks

# The sample folders beside the source tree (../shared).
SAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                       "shared", "rawsamples"))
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


def take_next(next_index):
    """The next index of a list the client processes share."""
    with next_index.get_lock():
        i = next_index.value
        next_index.value += 1
    return i


def run_clients(ctx, count, target, args):
    """Starts `count` client processes of `target` with `args` and waits for them all."""
    procs = [ctx.Process(target=target, args=args) for _ in range(count)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()


def fetch(origin, headers, url, timeout=600):
    """The body of one GET (raises on a refusal or a timeout)."""
    with urllib.request.urlopen(urllib.request.Request(origin + url, headers=headers),
                                timeout=timeout) as r:
        return r.read()


def client(origin, headers, urls, next_index, ok, failed):
    """One client: takes the next photo until none is left; counts answered pictures."""
    mine_ok = mine_failed = 0
    while True:
        i = take_next(next_index)
        if i >= len(urls):
            break
        try:
            fetch(origin, headers, urls[i])
            mine_ok += 1
        except Exception:
            mine_failed += 1
    with ok.get_lock():
        ok.value += mine_ok
    with failed.get_lock():
        failed.value += mine_failed


def one_pass(server, photos, clients, edge):
    urls = [f"/pelquora-img/thumb/{p['id']}?rev={p['rev']}&max={edge}" for p in photos]
    ctx = multiprocessing.get_context("fork")
    next_index, ok, failed = ctx.Value("q", 0), ctx.Value("q", 0), ctx.Value("q", 0)
    pid = server.child.pid
    ticks0, cpu0, own0, t0 = thread_ticks(pid), cpu_seconds(pid), os.times(), time.monotonic()
    run_clients(ctx, clients, client,
                (server.origin, server.headers, urls, next_index, ok, failed))
    wall = time.monotonic() - t0
    cpu = cpu_seconds(pid) - cpu0
    own = os.times()
    client_cpu = (own.children_user - own0.children_user + own.children_system -
                  own0.children_system)
    hz = os.sysconf("SC_CLK_TCK")
    ticks1 = thread_ticks(pid)
    per_thread = sorted(((t - ticks0.get(tid, 0)) / hz / wall for tid, t in ticks1.items()),
                        reverse=True)
    return {"thumbnails": ok.value, "failed": failed.value, "seconds": round(wall, 2),
            "per_second": round(ok.value / wall, 1),
            "cores_busy": round(cpu / wall, 1), "cores": os.cpu_count(),
            "cpu_ms_per_thumbnail": round(1000 * cpu / max(1, ok.value), 2),
            "threads_over_half_busy": sum(1 for b in per_thread if b >= 0.5),
            "busiest_threads": [round(b, 2) for b in per_thread[:4]],
            "clients_cpu": round(client_cpu / wall, 2),
            "load": round(os.getloadavg()[0], 1)}


def measure(binary, shoot, base, clients, edge):
    """The three passes of one binary, over a cache folder of its own."""
    run = tempfile.mkdtemp(prefix="run-", dir=base)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(run, "data"),
               XDG_CACHE_HOME=os.path.join(run, "cache"))
    result = {"binary": binary}
    try:
        server = Server(binary, env)
        try:
            photos = server.ipc("open_folder", {"path": shoot})["photos"]
            result["first"] = one_pass(server, photos, clients, edge)
            result["second"] = one_pass(server, photos, clients, edge)
        finally:
            server.stop()
        server = Server(binary, env)
        try:
            photos = server.ipc("open_folder", {"path": shoot})["photos"]
            result["reopened"] = one_pass(server, photos, clients, edge)
        finally:
            server.stop()
    finally:
        shutil.rmtree(run, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, action="append")
    parser.add_argument("--photos", type=int, default=5000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--edge", type=int, default=240)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.photos = 200

    base = tempfile.mkdtemp(prefix="pelquora-thumbnails-")
    try:
        shoot, files = make_shoot(base, args.photos)
        if not files:
            print("skipped: no photos", file=sys.stderr)
            return 77
        for round_number in range(args.rounds):
            order = args.binary if round_number % 2 == 0 else list(reversed(args.binary))
            for binary in order:
                result = {"photos": args.photos, "sources": len(files), "clients": args.clients,
                          "edge": args.edge, "round": round_number + 1}
                result.update(measure(binary, shoot, base, args.clients, args.edge))
                print(json.dumps(result), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
