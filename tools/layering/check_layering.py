#!/usr/bin/env python3
"""Fails when a source file includes a header of a component above it (see layers.txt).

Every include form is checked: "trevanoke/x.h" and <trevanoke/x.h> rooted at the repository, and
relative ones ("../x.h", "x.h" beside the file), which are resolved against the including file's
folder and refused besides, since includes are rooted at the repository. layers.txt itself is
checked too: every name it lists must be a component of its own, and the dependencies must run
one way (no component may reach, directly or through others, a component that reaches it).

A line starting with "group" makes its component a group of sub-components (the folders below it
with lines of their own): naming the group as a dependency allows every one of them, and each of
them may reach the group's own dependencies besides those on its line.
"""
import pathlib
import posixpath
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# Folders inside a component that may reach any component.
EXEMPT_FOLDERS = ("tests", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


class Layers(dict):
    """{component: set of listed components}, with the names of the groups in `groups`."""

    def __init__(self):
        super().__init__()
        self.groups = set()


def parse_layers(text):
    """The layers of a layers.txt text."""
    layers = Layers()
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, _, deps = line.partition(":")
        name = name.strip()
        if name.startswith("group "):
            name = name[len("group "):].strip()
            layers.groups.add(name)
        layers[name] = set(deps.split())
    return layers


def group_of(layers, name):
    """The group a component belongs to, or None."""
    for g in getattr(layers, "groups", ()):
        if name.startswith(g + "/"):
            return g
    return None


def allowed(layers, name):
    """The components a component may include: those it lists and, for a sub-component, those its
    group lists; a group stands for itself and all its sub-components."""
    deps = set(layers.get(name, ()))
    group = group_of(layers, name)
    if group is not None:
        deps |= layers[group]
    out = set()
    for dep in deps:
        out.add(dep)
        if dep in getattr(layers, "groups", ()):
            out.update(c for c in layers if c.startswith(dep + "/"))
    return out


def layer_faults(layers):
    """Faults of the table itself: unknown names and dependencies that run both ways."""
    faults = []
    for name in sorted(layers):
        for dep in sorted(layers[name]):
            if dep not in layers:
                faults.append(f"layers.txt: {name} lists {dep}, which has no line of its own")
            elif dep == name:
                faults.append(f"layers.txt: {name} lists itself")
            elif dep == group_of(layers, name):
                faults.append(f"layers.txt: {name} lists its own group {dep}")
    # A cycle: some component reaches itself through the components it may include.
    reach = {name: {d for d in allowed(layers, name) if d in layers} for name in layers}
    for name in sorted(layers):
        seen, todo = set(), [d for d in reach[name] if d != name]
        while todo:
            dep = todo.pop()
            if dep == name:
                faults.append(f"layers.txt: {name} reaches itself through its dependencies")
                break
            if dep in seen:
                continue
            seen.add(dep)
            todo.extend(reach[dep])
    return faults


def owner(components, rel):
    """The component (folder or single file) that owns a repository path, or None."""
    for c in components:
        if rel == c or rel.startswith(c + "/"):
            return c
    return None


def sorted_components(layers):
    # Longest name first, so app/shell is matched before app.
    return sorted(layers, key=len, reverse=True)


def resolve(including_rel, target, angle, exists):
    """The repository path an include names and whether it is written relative to the file.

    `exists(rel)` tells whether a repository path is a file. A quoted include that starts with
    "./" or "../", or that names a file beside the including file but none at the root, is
    relative; the result is None when it leaves the repository.
    """
    folder = posixpath.dirname(including_rel)
    relative = not angle and (
        target.startswith("./")
        or target.startswith("../")
        or (not exists(target) and exists(posixpath.join(folder, target))))
    if not relative:
        return posixpath.normpath(target), False
    joined = posixpath.normpath(posixpath.join(folder, target))
    if joined == ".." or joined.startswith("../"):
        return None, True
    return joined, True


def check_include(layers, including_rel, line, exists, components=None):
    """The fault of one include line of a file, or None when it is allowed (or not an include)."""
    m = INCLUDE.match(line)
    if not m:
        return None
    components = components or sorted_components(layers)
    comp = owner(components, including_rel)
    if comp is None:
        return None
    target = m.group(1) if m.group(1) is not None else m.group(2)
    angle = m.group(1) is None
    rel, relative = resolve(including_rel, target, angle, exists)
    if relative:
        where = rel if rel is not None else "outside the repository"
        return (f"{comp} includes {target} ({where}) relative to the file: includes are rooted at "
                "the repository")
    part = including_rel[len(comp):].lstrip("/").split("/")
    if part and part[0] in EXEMPT_FOLDERS and len(part) > 1:
        return None
    target_comp = owner(components, rel)
    if target_comp is None or target_comp == comp or target_comp in allowed(layers, comp):
        return None
    return f"{comp} may not include {target} ({target_comp})"


def check_tree(root, layers):
    faults = layer_faults(layers)
    components = sorted_components(layers)

    def exists(rel):
        return (root / rel).is_file()

    files = set()
    for comp in components:
        path = root / comp
        if path.is_file():
            files.add(path)
        elif path.is_dir():
            files.update(p for p in path.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())
    for path in sorted(files):
        rel = path.relative_to(root).as_posix()
        for n, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
            fault = check_include(layers, rel, text, exists, components)
            if fault:
                faults.append(f"{rel}:{n}: {fault}")
    return faults


def main(argv):
    root = pathlib.Path(argv[1]).resolve()
    layers = parse_layers((root / "tools/layering/layers.txt").read_text())
    faults = check_tree(root, layers)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
