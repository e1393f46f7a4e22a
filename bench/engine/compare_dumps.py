#!/usr/bin/env python3
"""Compares two folders written by `preview_render RAW RUNS DUMP`: the largest change of the
first preview's and the re-renders' float pixels (absolute and relative to the larger magnitude)
and of the full-size render's 8-bit codes, with the count of changed values. A float dump that
only one folder holds (an older build wrote fewer) is named and skipped.
    compare_dumps.py BEFORE AFTER"""
import array
import pathlib
import sys


def floats(path):
    a = array.array("f")
    a.frombytes(path.read_bytes())
    return a


def main():
    before, after = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    for name in ("first.f32", "exposure.f32", "saturation.f32", "contrast.f32", "mask.f32"):
        if not (before / name).exists() or not (after / name).exists():
            print(f"{name}: not in both folders")
            continue
        a, b = floats(before / name), floats(after / name)
        if len(a) != len(b):
            print(f"{name}: sizes differ ({len(a)} and {len(b)})")
            continue
        worst_abs = worst_rel = 0.0
        changed = 0
        for x, y in zip(a, b):
            if x == y or (x != x and y != y):
                continue
            changed += 1
            d = abs(x - y)
            worst_abs = max(worst_abs, d)
            worst_rel = max(worst_rel, d / max(abs(x), abs(y)))
        print(f"{name}: {changed} of {len(a)} values changed, largest change {worst_abs:.3g}, "
              f"relative {worst_rel:.3g}")
    a, b = (before / "full.u8").read_bytes(), (after / "full.u8").read_bytes()
    if len(a) != len(b):
        print(f"full.u8: sizes differ ({len(a)} and {len(b)})")
        return 1
    diffs = [abs(x - y) for x, y in zip(a, b) if x != y]
    print(f"full.u8: {len(diffs)} of {len(a)} codes changed, largest change "
          f"{max(diffs) if diffs else 0}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
