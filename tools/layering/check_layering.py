#!/usr/bin/env python3
"""Fails when a component includes a header of a component above it (see layers.txt)."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
layers = {}
for line in (root / "tools/layering/layers.txt").read_text().splitlines():
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    name, _, deps = line.partition(":")
    layers[name.strip()] = set(deps.split())

# Longest folder first, so app/shell is matched before app.
components = sorted(layers, key=len, reverse=True)
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def owner(rel):
    for c in components:
        if rel == c or rel.startswith(c + "/"):
            return c
    return None


faults = []
for comp in components:
    folder = root / comp
    if not folder.is_dir():
        continue
    for path in folder.rglob("*"):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".inc"):
            continue
        rel = path.relative_to(root).as_posix()
        if owner(rel) != comp:
            continue  # belongs to a nested component
        parts = path.relative_to(folder).parts
        if parts and parts[0] in ("tests", "fuzz"):
            continue
        for n, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(text)
            if not m:
                continue
            target = owner(m.group(1))
            if target is None or target == comp:
                continue
            if target not in layers[comp]:
                faults.append(f"{rel}:{n}: {comp} may not include {m.group(1)} ({target})")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
