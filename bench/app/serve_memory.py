#!/usr/bin/env python3
"""Memory of `pelquora --serve` under image and command load, and after it.

Starts the application in its loopback mode on temporary data and cache folders and measures the
memory of the process from /proc (VmRSS before the load, the peak VmHWM through it, VmRSS a few
seconds after it), in one of three scenarios:

- load (the default): a shoot folder of real photos (the Canon EOS 30D raw of rawtran-doc and
  the JPEGs of libjxl-testdata, copied) is opened, then for a while 16 clients ask for previews
  and thumbnails of every size and 64 clients ask for the session, as a busy page does. The
  goal: settled within 1.5 times the idle memory plus the caches' configured sizes.
- large: a folder of one photo of each rendered kind (JPEG, PNG, 16-bit TIFF, WebP, JPEG XL,
  AVIF, HEIC) of some 113 megapixels, made by the formats' own encoders, whose thumbnails the grid
  asks at once and whose previews the loupe asks three at a time. The goal: the peak under
  1.5 GiB, and every answer a picture within seconds.
- burst: 40 distinct 24-megapixel JPEGs (cjpeg) whose previews are all asked at once. The goal:
  the peak under 1.5 GiB; 30 seconds after, the process holds what the caches keep of the last
  previews (their decodes and render workspaces, within the image budget).

    bench/app/serve_memory.py --binary build/release/app/pelquora [--scenario load|large|burst]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from loopback_server import Server, status_mib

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


# The encoders of the large scenario: each photo's name, and the command that makes it from the
# picture's PPM and PNG.
ENCODERS = [
    ("a.jpg", "cjpeg -quality 90 {ppm} > {out}"),
    ("b.png", "cp {png} {out}"),
    ("c.tif", "pamdepth 65535 {ppm} | pnmtotiff -flate > {out} 2>/dev/null"),
    ("d.webp", "cwebp -quiet -q 85 {png} -o {out}"),
    ("e.jxl", "cjxl --quiet -e 3 {png} {out} 2>/dev/null"),
    ("f.avif", "avifenc -s 8 {png} {out} > /dev/null"),
    ("g.heic", "heif-enc -q 85 {png} -o {out} > /dev/null"),
]
PICTURE = "/usr/share/backgrounds/mate/nature/Garden.jpg"


def have_tools(*names):
    return all(shutil.which(n) for n in names)


def make_picture(base, width, height):
    """A natural picture brought to width x height, as a PPM and a PNG."""
    ppm, png = os.path.join(base, "picture.ppm"), os.path.join(base, "picture.png")
    subprocess.run(f"djpeg '{PICTURE}' | pamscale -width {width} -height {height} > '{ppm}' && "
                   f"pnmtopng '{ppm}' > '{png}'", shell=True, check=True)
    return ppm, png


def timed_image(server, route, photo, query):
    start = time.monotonic()
    ok = server.image(route, photo, query)
    return ok, time.monotonic() - start


def run_threads(targets):
    threads = [threading.Thread(target=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def large_scenario(server, base):
    """Thumbnails of the grid at once, then the loupe's previews three at a time."""
    if not have_tools("djpeg", "pamscale", "pnmtopng", "pamdepth", "pnmtotiff", "cjpeg", "cwebp",
                      "cjxl", "avifenc", "heif-enc") or not os.path.exists(PICTURE):
        return None
    shoot = os.path.join(base, "Large")
    os.makedirs(shoot)
    ppm, png = make_picture(base, 13440, 8400)
    encoders = [subprocess.Popen(cmd.format(ppm=f"'{ppm}'", png=f"'{png}'",
                                            out=f"'{os.path.join(shoot, name)}'"), shell=True)
                for name, cmd in ENCODERS]
    if any(e.wait() != 0 for e in encoders):
        return None
    os.remove(ppm)
    photos = server.ipc("open_folder", {"path": shoot})["photos"]
    answers = []
    lock = threading.Lock()

    def ask(route, photo, query):
        def run():
            got = timed_image(server, route, photo, query)
            with lock:
                answers.append((route, photo["filename"], *got))
        return run

    run_threads([ask("thumb", p, "max=440") for p in photos])
    for i in range(len(photos)):
        run_threads([ask("preview", photos[(i + k) % len(photos)], f"max=2400&view=loupe{k}")
                     for k in range(3)])
    return {"megapixels": round(13440 * 8400 / 1e6, 1), "photos": len(photos),
            "failed": sum(1 for a in answers if not a[2]),
            "slowest_thumb_s": round(max(a[3] for a in answers if a[0] == "thumb"), 2),
            "slowest_preview_s": round(max(a[3] for a in answers if a[0] == "preview"), 2)}


def burst_scenario(server, base):
    """40 previews of distinct 24-megapixel JPEGs at once."""
    if not have_tools("djpeg", "pamscale", "pnmtopng", "cjpeg") or not os.path.exists(PICTURE):
        return None
    shoot = os.path.join(base, "Burst")
    os.makedirs(shoot)
    ppm, _ = make_picture(base, 6000, 4000)
    encoders = [subprocess.Popen(f"cjpeg -quality {50 + i} '{ppm}' > "
                                 f"'{os.path.join(shoot, f'IMG_{i:02}.jpg')}'", shell=True)
                for i in range(40)]
    if any(e.wait() != 0 for e in encoders):
        return None
    photos = server.ipc("open_folder", {"path": shoot})["photos"]
    time.sleep(2.0)
    answers = []
    lock = threading.Lock()

    def ask(photo):
        def run():
            got = timed_image(server, "preview", photo, "max=1800")
            with lock:
                answers.append(got)
        return run

    start = time.monotonic()
    run_threads([ask(p) for p in photos])
    return {"photos": len(photos), "failed": sum(1 for a in answers if not a[0]),
            "all_answered_s": round(time.monotonic() - start, 1),
            "slowest_s": round(max(a[1] for a in answers), 1)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scenario", choices=["load", "large", "burst"], default="load")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--image-clients", type=int, default=16)
    parser.add_argument("--command-clients", type=int, default=64)
    parser.add_argument("--settle", type=float, default=None)
    args = parser.parse_args()
    if args.settle is None:
        args.settle = 30.0 if args.scenario == "burst" else 5.0
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.seconds, args.settle = 2.0, 1.0
        args.image_clients, args.command_clients = 4, 8

    base = tempfile.mkdtemp(prefix="pelquora-serve-memory-")
    if args.scenario != "load":
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
                   XDG_CACHE_HOME=os.path.join(base, "cache"))
        server = Server(args.binary, env)
        try:
            time.sleep(1.0)
            idle = rss_mib(server.child.pid)
            run = large_scenario if args.scenario == "large" else burst_scenario
            result = run(server, base)
            if result is None:
                print("skipped: encoders or the test picture missing", file=sys.stderr)
                return 77
            peak = status_mib(server.child.pid, "VmHWM")
            time.sleep(args.settle)
            result.update({"scenario": args.scenario, "idle_mib": round(idle, 1),
                           "peak_mib": round(peak, 1), "settle_s": args.settle,
                           "settled_mib": round(rss_mib(server.child.pid), 1)})
            print(json.dumps(result))
            return 0 if result["failed"] == 0 and peak < 1536 else 1
        finally:
            server.stop()
            shutil.rmtree(base, ignore_errors=True)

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
