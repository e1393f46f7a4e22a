#!/usr/bin/env python3
"""Previews of `pelquora --serve` as the Edit page asks for them, timed per request.

Starts the application in its loopback mode on temporary data and cache folders, opens a shoot
folder holding a copy of the Canon EOS 30D raw of rawtran-doc, then through the image protocol:
the first 1800-pixel preview after opening; the same again a moment later (once the full
decode made in the background is there); the preview after each of Exposure, Saturation and
Contrast (the edit sent with `update_photo_edits`, then the preview asked, as the page does);
the same preview asked again unchanged; and the 900-pixel frames of a Contrast drag. Beside
those, the slider changes of the first seconds: from the first preview on, an Exposure step and
its 1800-pixel preview again and again until three seconds have passed since the folder was
opened (while the full decode and the camera-look fit run in the background), then as many
steps again once the process has gone idle and the full decode has given a preview (the photo
settled), the median of each and their ratio. For each:
the wall time of the image request as the client sees it and the application's CPU time over
it (from /proc, in clock ticks), the best and the median of the runs; the peak resident memory of
the process; the load average beside each binary's figures. With several binaries it also says
whether they answered every request of their first runs with the same bytes (a change that keeps
the pictures must keep them to the byte).

With several `--binary` options the binaries are measured in turn, `--rounds` times, the order
reversed every other round (old and new side by side on a shared machine), each on a fresh
process and fresh folders.

    bench/app/serve_preview.py --binary build/release/app/pelquora [--binary old] [--rounds 3]
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

from loopback_server import Server, cpu_seconds, status_mib, wait_idle

RAW = "/usr/share/doc/rawtran/IMG_5952.CR2"
# The slider changes of the first seconds are those asked within this long of the opening.
EARLY_SECONDS = 3.0


def timed_image(server, photo, query):
    """Wall ms and CPU s of one image request, its size in bytes and a digest of them."""
    url = f"{server.origin}/pelquora-img/preview/{photo['id']}?rev={photo['rev']}&{query}"
    pid = server.child.pid
    c0 = cpu_seconds(pid)
    t0 = time.perf_counter()
    with urllib.request.urlopen(urllib.request.Request(url, headers=server.headers),
                                timeout=600) as r:
        body = r.read()
        status = r.status
    wall = (time.perf_counter() - t0) * 1e3
    cpu = cpu_seconds(pid) - c0
    if status != 200 or not body.startswith(b"\xff\xd8"):
        raise RuntimeError(f"preview answered {status}")
    return wall, cpu, len(body), hashlib.sha256(body).hexdigest()[:16]


def one_run(binary, drag_frames, args_settle):
    base = tempfile.mkdtemp(prefix="pelquora-serve-preview-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
               XDG_CACHE_HOME=os.path.join(base, "cache"))
    shoot = os.path.join(base, "Shoot")
    os.makedirs(shoot)
    shutil.copy(RAW, os.path.join(shoot, "IMG_5952.CR2"))
    server = Server(binary, env)
    out = {}
    try:
        opened_at = time.perf_counter()
        photo = server.ipc("open_folder", {"path": shoot})["photos"][0]
        out["first"] = timed_image(server, photo, "before=0&max=1800")
        edits = dict(photo["edits"])

        def step(exposure):
            nonlocal photo
            edits["exposure"] = exposure
            photo = server.ipc("update_photo_edits",
                               {"id": photo["id"], "edits": edits, "persist": False})
            return timed_image(server, photo, "before=0&max=1800")

        # A user moving a slider as soon as the photo shows: its full decode and camera-look fit
        # run beside these previews. The same steps once all that is done.
        early = []
        while time.perf_counter() - opened_at < EARLY_SECONDS:
            early.append(step(0.01 * (len(early) + 1)))
        out["early_seconds"] = time.perf_counter() - opened_at
        out["idle_after"] = wait_idle(server.child.pid) + out["early_seconds"]
        # The first preview of the full decode, when no early step had it, builds its caches.
        step(0.49)
        settled = [step(0.5 + 0.01 * i) for i in range(max(len(early), 5))]
        out["early_steps"] = [(w, c) for w, c, _, _ in early]
        out["settled_steps"] = [(w, c) for w, c, _, _ in settled]
        # The early steps' pictures depend on when the full decode lands; the settled ones not.
        out["settled_digests"] = [frame[3] for frame in settled]
        edits["exposure"] = 0.0
        photo = server.ipc("update_photo_edits",
                           {"id": photo["id"], "edits": edits, "persist": False})
        # The first preview of a raw comes from its quick decode while the full one is made in
        # the background; the previews after it come from the full one.
        time.sleep(args_settle)
        out["settled"] = timed_image(server, photo, "before=0&max=1800")

        def change(key, value, query="before=0&max=1800"):
            nonlocal photo
            edits[key] = value
            photo = server.ipc("update_photo_edits",
                               {"id": photo["id"], "edits": edits, "persist": False})
            return timed_image(server, photo, query)

        # A first change of each, then a second value: the second is what a slider's steps cost.
        for key, values in (("exposure", (0.3, 0.4)), ("saturation", (15.0, 25.0)),
                            ("contrast", (10.0, 20.0))):
            change(key, values[0])
            out[key] = change(key, values[1])
        out["repeat"] = timed_image(server, photo, "before=0&max=1800")
        drag = [change("contrast", 5.0 * (i + 1), "before=0&max=900&view=drag")
                for i in range(drag_frames)]
        out["drag"] = min(drag)
        out["drag_digests"] = [frame[3] for frame in drag]
        out["peak_mib"] = status_mib(server.child.pid, "VmHWM")
    finally:
        server.stop()
        shutil.rmtree(base, ignore_errors=True)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--drag-frames", type=int, default=6)
    parser.add_argument("--settle", type=float, default=2.0)
    args = parser.parse_args()
    if not os.path.exists(RAW):
        print("skipped: no rawtran-doc raw", file=sys.stderr)
        return 77
    if os.environ.get("PELQUORA_BENCH_QUICK"):
        args.rounds, args.drag_frames = 1, 2
    results = {b: [] for b in args.binary}
    loads = {b: [] for b in args.binary}
    for r in range(args.rounds):
        order = args.binary if r % 2 == 0 else list(reversed(args.binary))
        for b in order:
            results[b].append(one_run(b, args.drag_frames, args.settle))
            loads[b].append(os.getloadavg()[0])
    targets = {"first": "(target 200 ms)", "settled": "", "exposure": "(target 25 ms, 0.25 s)",
               "saturation": "(target 25 ms, 0.25 s)", "contrast": "(target 25 ms, 0.25 s)",
               "repeat": "", "drag": "(target 15 ms)"}
    labels = {"first": "first preview at 1800 px after opening",
              "settled": "the same once the full decode is there",
              "exposure": "1800 px after Exposure", "saturation": "1800 px after Saturation",
              "contrast": "1800 px after Contrast", "repeat": "the same preview asked again",
              "drag": "900 px drag frame (Contrast), best of the drag"}
    for b in args.binary:
        runs = results[b]
        print(f"{b}  ({len(runs)} runs, load {min(loads[b]):.1f}-{max(loads[b]):.1f})")
        for key, label in labels.items():
            walls = [run[key][0] for run in runs]
            cpus = [run[key][1] for run in runs]
            print(f"  {label:<48} wall {min(walls):7.1f} ms (median {statistics.median(walls):7.1f})"
                  f"  CPU {min(cpus):5.2f} s (median {statistics.median(cpus):5.2f})  "
                  f"{targets[key]}")
        early = [w for run in runs for w, _ in run["early_steps"]]
        later = [w for run in runs for w, _ in run["settled_steps"]]
        early_cpu = [c for run in runs for _, c in run["early_steps"]]
        later_cpu = [c for run in runs for _, c in run["settled_steps"]]
        # On a loaded machine the first preview alone can take the early seconds: then no step
        # was early, and there is no early median to compare.
        if early:
            print(f"  slider change at 1800 px, first {EARLY_SECONDS:.0f} s after opening"
                  f"{'':<7} wall median {statistics.median(early):7.1f} ms ({len(early)} steps)"
                  f"  CPU median {statistics.median(early_cpu):5.2f} s")
        else:
            print(f"  slider change at 1800 px, first {EARLY_SECONDS:.0f} s after opening:"
                  f" no step, the first preview took them all")
        print(f"  slider change at 1800 px, settled{'':<21} wall median"
              f" {statistics.median(later):7.1f} ms ({len(later)} steps)"
              f"  CPU median {statistics.median(later_cpu):5.2f} s")
        ratio = (f"{statistics.median(early) / statistics.median(later):5.2f}x" if early
                 else "  n/a")
        print(f"  early / settled {ratio}"
              f" (target 1.5x); idle {statistics.median(r['idle_after'] for r in runs):.1f} s"
              f" after opening (median)")
        print(f"  peak resident memory {max(run['peak_mib'] for run in runs):.0f} MiB")
    if len(args.binary) > 1:
        def digests(run):
            return {**{k: run[k][3] for k in labels if k != "drag"}, "drag": run["drag_digests"],
                    "settled steps": run["settled_digests"][:5]}
        first_runs = [digests(results[b][0]) for b in args.binary]
        differing = [k for k in first_runs[0] if any(d[k] != first_runs[0][k] for d in first_runs)]
        print("served bytes: " + ("the same for every request" if not differing
                                  else "different for " + ", ".join(differing)))
    print(json.dumps({b: results[b] for b in args.binary}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
