#!/usr/bin/env python3
"""Two writers of one DNG: exiftool and `pelquora --serve`.

A shoot holds a copy of the Blackmagic Pocket Cinema 4K DNG, whose marks the application writes
into the file (the default). For a while exiftool rewrites the DNG's XMP in a loop, in place
(-overwrite_original_in_place) and through its own temporary file and a rename
(-overwrite_original), while the served application is asked for picks and ratings of it as
fast as it answers. Between exiftool's runs, and at the end, the DNG must hold its image data
(a digest of the tiles' bytes, and LibRaw's raw samples where LibRaw's tools are installed) and
every tag but the XMP ones as the camera wrote them. Each save either succeeds or names why it
was not saved.

    app/tests/metadata/dng_writers.py --binary build/release/app/pelquora [--seconds 5]

Exit 0 when the DNG stayed whole, 1 when it did not, 77 when exiftool or the sample is missing.
"""
import argparse
import collections
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "..", "..", "shared", "rawsamples",
                      "Blackmagic_PocketCinema4K_12bit.dng")
TOKEN = "dng-writers-token-0123456789"


def exiftool(*args):
    return subprocess.run(["exiftool", *args], capture_output=True, text=True).stdout


def tags_but_xmp(path):
    """Every tag exiftool reads but the XMP ones, the file system's and the tile offsets (which
    exiftool's own rewrite may move; the tiles' bytes are compared instead)."""
    kept = []
    for line in exiftool("-a", "-G1", "-s", "-n", path).splitlines():
        if re.match(r"\[(XMP[^\]]*|System|ExifTool)\]", line) or "TileOffsets" in line:
            continue
        kept.append(line)
    return "\n".join(kept)


def tiles_digest(path):
    offsets = exiftool("-n", "-s3", "-TileOffsets", path).split()
    counts = exiftool("-n", "-s3", "-TileByteCounts", path).split()
    if not offsets or len(offsets) != len(counts):
        return "no tiles"
    digest = hashlib.sha256()
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        for offset, count in zip(map(int, offsets), map(int, counts)):
            if offset + count > size:
                return f"a tile runs past the end ({offset} + {count} > {size})"
            f.seek(offset)
            digest.update(f.read(count))
    return digest.hexdigest()


def raw_samples_digest(path, scratch):
    if not shutil.which("unprocessed_raw"):
        return "no LibRaw"
    copy = os.path.join(scratch, "check.dng")
    shutil.copy(path, copy)
    subprocess.run(["unprocessed_raw", copy], capture_output=True)
    try:
        with open(copy + ".pgm", "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return "LibRaw could not read it"
    finally:
        for p in (copy, copy + ".pgm"):
            if os.path.exists(p):
                os.remove(p)


def facts(path, scratch):
    return {"tags": tags_but_xmp(path), "tiles": tiles_digest(path),
            "samples": raw_samples_digest(path, scratch)}


class Server:
    def __init__(self, binary, env):
        self.child = subprocess.Popen([binary, "--serve"], env=dict(env, PELQUORA_SERVE_TOKEN=TOKEN),
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.child.stdout.readline()
        m = re.search(r"serving at (http://127\.0\.0\.1:\d+)/", line)
        if not m:
            self.child.kill()
            raise RuntimeError(f"no address printed: {line!r}")
        self.origin = m.group(1)
        self.headers = {"Authorization": f"Bearer {TOKEN}", "Origin": self.origin,
                        "Content-Type": "application/json"}

    def ipc(self, command, body):
        """The reply's status and its body (JSON for 200, the error text otherwise)."""
        req = urllib.request.Request(f"{self.origin}/ipc/{command}", data=json.dumps(body).encode(),
                                     headers=self.headers)
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def stop(self):
        self.child.terminate()
        try:
            self.child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.child.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    if not shutil.which("exiftool") or not os.path.exists(SAMPLE):
        print("skipped: exiftool or the Blackmagic DNG is missing")
        return 77

    base = tempfile.mkdtemp(prefix="pelquora-dng-writers-")
    server = None
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"),
                   XDG_CACHE_HOME=os.path.join(base, "cache"), HOME=base)
        scratch = os.path.join(base, "scratch")
        shoot = os.path.join(base, "shoot")
        os.makedirs(scratch)
        os.makedirs(shoot)
        dng = os.path.join(shoot, "Pocket4K.dng")
        shutil.copy(SAMPLE, dng)
        os.chmod(dng, 0o644)
        camera = facts(dng, scratch)

        server = Server(args.binary, env)
        status, opened = server.ipc("open_folder", {"path": shoot})
        if status != 200:
            print(f"open_folder: {status} {opened}")
            return 1
        photo = opened["photos"][0]["id"]

        lock = threading.Lock()
        stop = threading.Event()
        damage = []
        runs = collections.Counter()

        # One exiftool process takes the writes one after another (-stay_open), so that they
        # come as fast as a script's loop of them would.
        writing = subprocess.Popen(["exiftool", "-stay_open", "True", "-@", "-"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)

        def write(*args):
            writing.stdin.write("\n".join([*args, dng, "-execute"]) + "\n")
            writing.stdin.flush()
            while not writing.stdout.readline().startswith("{ready"):
                pass

        def other_program():
            n = 0
            while not stop.is_set():
                with lock:
                    if n % 2 == 0:
                        write("-overwrite_original_in_place",
                              f"-XMP-xmp:Label={'Red' if n % 4 == 0 else 'Blue'}")
                        runs["in place"] += 1
                    else:
                        write("-overwrite_original", f"-XMP-xmp:Rating={n % 5 + 1}")
                        runs["by rename"] += 1
                    # Now and then, with neither exiftool nor the rename of a save half done
                    # (a save's rename is one step), the DNG must be whole.
                    if n % 32 == 31:
                        now = facts(dng, scratch)
                        if now != camera:
                            damage.append((n, {k: v for k, v in now.items() if v != camera[k]}))
                n += 1
                time.sleep(0.005)
            writing.stdin.write("-stay_open\nFalse\n")
            writing.stdin.flush()
            writing.wait(timeout=30)

        writer = threading.Thread(target=other_program)
        writer.start()
        replies = collections.Counter()
        reasons = collections.Counter()
        deadline = time.monotonic() + args.seconds
        i = 0
        while time.monotonic() < deadline:
            if i % 2 == 0:
                status, body = server.ipc("set_photo_flag", {"ids": [photo], "flag": [1, 0, -1][i % 3]})
            else:
                status, body = server.ipc("set_photo_rating", {"ids": [photo], "rating": i % 6})
            replies[status] += 1
            if status == 200:
                error = body[0].get("saveError")
                reasons["saved" if error is None else re.sub(r"^\S+ ", "DNG ", error)[:120]] += 1
            else:
                reasons[f"HTTP {status}: {str(body)[:120]}"] += 1
            i += 1
        stop.set()
        writer.join()
        # A last pick once exiftool has stopped is saved.
        status, body = server.ipc("set_photo_flag", {"ids": [photo], "flag": 1})
        last_saved = status == 200 and body[0].get("saveError") is None
        final = facts(dng, scratch)
        if final != camera:
            damage.append(("end", {k: v for k, v in final.items() if v != camera[k]}))
        validate = exiftool("-validate", "-warning", "-error", "-a", "-s3", dng).strip()

        print(f"{i} saves in {args.seconds:g} s; exiftool ran {dict(runs)}")
        print(f"replies: {dict(replies)}")
        for reason, count in reasons.most_common():
            print(f"  {count:4d}  {reason}")
        print(f"last pick after exiftool stopped saved: {last_saved}")
        print(f"exiftool -validate: {validate}")
        if damage:
            for when, what in damage[:5]:
                print(f"DAMAGED at {when}: {what}")
            return 1
        if not last_saved:
            return 1
        print("the DNG's image data and every tag but XMP stayed as the camera wrote them")
        return 0
    finally:
        if server:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
