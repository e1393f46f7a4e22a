#!/usr/bin/env python3
"""The AI cull and AI Auto-Adjust of a shoot through the IPC commands of `pelquora --serve`.

Builds a shoot folder of hard links to real photos (copies where a link cannot be made): by
default 60 of the 18-megapixel progressive JPEG of mate-backgrounds
(Elephants_5640x3172.jpg) and 20 of the Canon EOS 30D raw of rawtran-doc, in that proportion
for any --photos count (--jpeg-only: the JPEG alone). Starts the application in its loopback
mode on temporary data and cache folders, opens the folder, runs the built-in cull (no marks
written), then AI Auto-Adjust with the built-in starter profile (no vision assist, no crop), which writes every photo's .xmp
sidecar through the application's metadata writer. The JPEG's own XMP packet (it has one, with
no develop settings) is taken out by exiftool first, as most cameras' JPEGs come, so its
sidecars are whole packets written from the photo's recipe (--keep-xmp leaves it in).

For each phase: wall seconds, the application's CPU seconds a photo (from /proc, user and
system), how many cores it kept busy (CPU time over wall time, beside the core count) and its
busiest threads (those still running when the phase ends; on a machine other work shares, the
share of the cores it gets bounds the first), its peak resident memory during the phase (VmHWM after clearing it), and the load
average at the end.

With several `--binary` options the binaries are measured in turn, `--rounds` times, the order
reversed every other round, each on a fresh shoot folder and fresh data and cache folders.

    bench/app/shoot_bench.py --binary build/release/app/pelquora [--binary old] \\
        [--photos 80] [--rounds 1] [--jpeg-only]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from loopback_server import Server, cpu_seconds, thread_ticks

JPEG = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"
RAW = "/usr/share/doc/rawtran/IMG_5952.CR2"


def link_or_copy(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


def jpeg_source(base, keep_xmp):
    """The JPEG the shoot links to: its copy without the XMP packet, made by exiftool."""
    if keep_xmp or not os.path.exists(JPEG) or shutil.which("exiftool") is None:
        return JPEG
    plain = os.path.join(base, "Elephants-no-xmp.jpg")
    if not os.path.exists(plain):
        subprocess.run(["exiftool", "-q", "-XMP:all=", "-o", plain, JPEG], check=True)
    return plain


def make_shoot(base, count, jpeg, jpeg_only=False):
    shoot = tempfile.mkdtemp(prefix="Shoot-", dir=base)
    sources = [s for s in ((jpeg,) if jpeg_only else (jpeg, RAW)) if os.path.exists(s)]
    for i in range(count):
        # Three JPEGs to one raw, as 60 and 20.
        src = sources[0] if (i % 4 != 3 or len(sources) == 1) else sources[-1]
        link_or_copy(src, os.path.join(shoot, f"P{i:05d}{os.path.splitext(src)[1]}"))
    return shoot


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return round(int(line.split()[1]) / 1024, 1)
    return None


def clear_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # the peak then counts from the start of the process


def phase(server, photos, command, body):
    pid = server.child.pid
    clear_peak(pid)
    ticks0, cpu0, t0 = thread_ticks(pid), cpu_seconds(pid), time.monotonic()
    reply = server.ipc(command, body)
    wall = time.monotonic() - t0
    cpu = cpu_seconds(pid) - cpu0
    hz = os.sysconf("SC_CLK_TCK")
    per_thread = sorted(((t - ticks0.get(tid, 0)) / hz / wall
                         for tid, t in thread_ticks(pid).items()), reverse=True)
    return reply, {"seconds": round(wall, 2), "photos_per_second": round(photos / wall, 1),
                   "cpu_s_per_photo": round(cpu / max(1, photos), 4),
                   "cores_busy": round(cpu / wall, 1), "cores": os.cpu_count(),
                   "threads_over_half_busy": sum(1 for b in per_thread if b >= 0.5),
                   "busiest_threads": [round(b, 2) for b in per_thread[:4]],
                   "peak_rss_mib": peak_rss_mib(pid), "load": round(os.getloadavg()[0], 1)}


def measure(binary, base, count, jpeg, jpeg_only=False):
    run = tempfile.mkdtemp(prefix="run-", dir=base)
    shoot = make_shoot(run, count, jpeg, jpeg_only)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(run, "data"),
               XDG_CACHE_HOME=os.path.join(run, "cache"))
    result = {"binary": binary}
    try:
        server = Server(binary, env)
        try:
            opened = server.ipc("open_folder", {"path": shoot})
            photos = len(opened["photos"])
            result["photos"] = photos
            reply, result["cull"] = phase(server, photos, "run_ai_cull",
                                          {"options": {"autoApplyFlags": False}})
            summary = reply.get("summary", {})
            result["cull"]["analyzed"] = summary.get("analyzed")
            result["cull"]["review"] = summary.get("review")
            reply, result["auto_adjust"] = phase(
                server, photos, "run_ai_auto_adjust",
                {"photoIds": [], "options": {"visionAssist": False, "cropMode": "off"}})
            summary = reply.get("summary", {})
            result["auto_adjust"]["adjusted"] = summary.get("adjusted")
            result["auto_adjust"]["sidecars"] = summary.get("sidecars")
            result["auto_adjust"]["save_failed"] = summary.get("saveFailed")
        finally:
            server.stop()
    finally:
        shutil.rmtree(run, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, action="append")
    parser.add_argument("--photos", type=int, default=80)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--keep-xmp", action="store_true")
    parser.add_argument("--jpeg-only", action="store_true",
                        help="a shoot of the JPEG alone, without the raws")
    args = parser.parse_args()
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.photos = 8
    if not os.path.exists(JPEG) and not os.path.exists(RAW):
        print("skipped: neither mate-backgrounds nor rawtran-doc is installed", file=sys.stderr)
        return 77
    base = tempfile.mkdtemp(prefix="pelquora-shoot-")
    try:
        jpeg = jpeg_source(base, args.keep_xmp)
        for round_number in range(args.rounds):
            order = args.binary if round_number % 2 == 0 else list(reversed(args.binary))
            for binary in order:
                result = {"round": round_number + 1}
                result.update(measure(binary, base, args.photos, jpeg, args.jpeg_only))
                print(json.dumps(result), flush=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
