#!/usr/bin/env python3
"""rawinfo's visible area of Canon CRW files against LibRaw's frame (raw-identify -u -f), on the
real EOS D30 file and on copies of it that carry the names and sensor size of each CRW body (the
frame depends on the body and raw size only, so the copies need no picture of their own).

Usage: crw_frames_match_libraw.py RAWINFO D30_FILE. Exits 77 (skipped) without raw-identify or
the file.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# Where the pinned D30 file keeps its names record (32 bytes) and its sensor record.
NAMES_AT, SENSOR_AT = 0x36BC5A, 0x36CA48
BODIES = [
    ("EOS D30", 2224, 1456), ("PowerShot G1", 2144, 1560), ("PowerShot S30", 2144, 1560),
    ("PowerShot G2", 2376, 1728), ("PowerShot G3", 2376, 1728), ("PowerShot S40", 2376, 1728),
    ("PowerShot S45", 2376, 1728), ("PowerShot G5", 2672, 1968), ("PowerShot S50", 2672, 1968),
    ("PowerShot S60", 2672, 1968), ("PowerShot G6", 3160, 2344), ("PowerShot S70", 3160, 2344),
    ("PowerShot Pro1", 3344, 2484), ("EOS 10D", 3152, 2068), ("EOS 300D DIGITAL", 3152, 2068),
]


def main():
    rawinfo, d30 = sys.argv[1], sys.argv[2]
    if shutil.which("raw-identify") is None:
        print("libraw-bin is not installed")
        return 77
    if not os.path.exists(d30):
        print(d30, "is not there")
        return 77
    original = open(d30, "rb").read()
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for model, width, height in BODIES:
            data = bytearray(original)
            names = b"Canon\0Canon " + model.encode() + b"\0"
            data[NAMES_AT:NAMES_AT + 32] = names.ljust(32, b"\0")
            struct.pack_into("<HH", data, SENSOR_AT + 2, width, height)
            path = os.path.join(tmp, "copy.crw")
            with open(path, "wb") as f:
                f.write(data)
            frame = subprocess.run(["raw-identify", "-u", "-f", path], capture_output=True,
                                   text=True).stdout
            m = re.search(r"F=(\d+)x(\d+)x(\d+)x(\d+) RS=(\d+)x(\d+)", frame)
            ours = json.loads(subprocess.run([rawinfo, path], capture_output=True,
                                             text=True).stdout)
            v = ours["visible"]
            got = (v["left"], v["top"], width - v["left"] - v["width"],
                   height - v["top"] - v["height"])
            want = tuple(int(g) for g in m.groups()[:4]) if m else None
            if got == want:
                print(f"ok   {model}: frame {got}")
            else:
                print(f"FAIL {model}: rawinfo {got}, LibRaw {want}")
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
