#!/usr/bin/env python3
"""Writes the seed sample banks of the sample-bank fuzz target from the format's own rules
(little-endian, "PQBANK01", a u32 count, then per sample: key, features, vision embedding,
encoder digest, Stage 3 flag and base, model digest, 13 targets, 24 HSL values, raw-WB flag,
trained time), independently of the writer under test."""
import struct
import sys
from pathlib import Path


def text(s: bytes) -> bytes:
    return struct.pack("<I", len(s)) + s


def floats(values) -> bytes:
    return b"".join(struct.pack("<f", v) for v in values)


def listed(values) -> bytes:
    return struct.pack("<I", len(values)) + floats(values)


def sample(key, features, embedding, stage3, raw_wb, trained):
    out = text(key) + listed(features) + listed(embedding) + text(b"ab" * 32 if embedding else b"")
    if stage3 is None:
        out += b"\x00"
    else:
        out += b"\x01" + floats(stage3)
    out += text(b"cd" * 32 if stage3 is not None else b"")
    out += floats([0.1 * i for i in range(13)]) + floats([-0.5 * i for i in range(24)])
    out += b"\x01" if raw_wb else b"\x00"
    out += struct.pack("<Q", trained)
    return out


def bank(samples) -> bytes:
    return b"PQBANK01" + struct.pack("<I", len(samples)) + b"".join(samples)


folder = Path(sys.argv[1])
folder.mkdir(parents=True, exist_ok=True)
(folder / "empty.pqbank").write_bytes(bank([]))
(folder / "one.pqbank").write_bytes(
    bank([sample(b"0123456789abcdef0123456789abcdef", [0.5, -1.0, 2.0], [], None, False, 1700000000)]))
(folder / "two.pqbank").write_bytes(bank([
    sample(b"00000000000000000000000000000001", [1.0] * 30, [0.25] * 16, [0.0] * 13, True, 1),
    sample(b"00000000000000000000000000000002", [], [], None, False, 2**63),
]))
(folder / "truncated.pqbank").write_bytes(bank([sample(b"k" * 32, [1.0], [], None, False, 5)])[:-3])
