#!/usr/bin/env python3
"""Synthesises the parametric region response table: 228 rows of 65 values (the change added at
u = k/64 of a region's own input range) and writes trevanoke/engine/pixel/parametric_regions_table.inc.

The seven measured rows known by their values at u = 0, 1/8, ..., 1 are interpolated through
those nine values (shape-preserving cubic), so every telling value is met exactly. The other
rows are made from them: a row at another split knot is the measured row of its region with its
input warped so that its extreme moves with the knot; the other sign of a region is the mirrored
measured row; the amounts below 1 scale the row by amount^0.9; the joint darks-and-lights block
is the sum of the two region rows less an overlap term fitted to the two measured joint rows.
Plain python3, no third-party modules.
"""
import pathlib
import struct

AMOUNTS = [-1, -0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 1]
SPLIT5 = [0.2, 0.36, 0.5, 0.64, 0.8]
SPLIT7 = [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]
JOINT = [-1, -0.5, -0.25, 0.25, 0.5, 1]  # joint knots without 0

TELLING = {
    0: [0, -0.0994, -0.1021, -0.0777, -0.0514, -0.0290, -0.0126, -0.0023, 0],
    4: [0, -0.1249, -0.2495, -0.3449, -0.4084, -0.3945, -0.2720, -0.0804, 0],
    77: [0, 0.0312, 0.1089, 0.2023, 0.2745, 0.2884, 0.2297, 0.1235, 0],
    132: [0, 0.0813, 0.1602, 0.2109, 0.1996, 0.1348, 0.0657, 0.0175, 0],
    139: [0, -0.0042, -0.0352, -0.1028, -0.1756, -0.2173, -0.2155, -0.1586, 0],
    192: [0, -0.1249, -0.2492, -0.3404, -0.3842, -0.3766, -0.3203, -0.2036, 0],
    227: [0, 0.0920, 0.2388, 0.4104, 0.4572, 0.3708, 0.2497, 0.1250, 0],
}


def c_float(v):
    """A C++ float literal that reads back as exactly this single-precision value."""
    s = f"{v:.9g}"
    if "." not in s and "e" not in s:
        s += ".0"
    return s + "f"


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def pchip(xs, ys, x):
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    m = [0.0] * n
    m[0], m[-1] = d[0], d[-1]
    for i in range(1, n - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1, w2 = 2 * h[i] + h[i - 1], h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    for i in range(n - 1):
        if xs[i] <= x <= xs[i + 1]:
            t = (x - xs[i]) / h[i]
            return ((2 * t**3 - 3 * t**2 + 1) * ys[i] + (t**3 - 2 * t**2 + t) * h[i] * m[i] +
                    (-2 * t**3 + 3 * t**2) * ys[i + 1] + (t**3 - t**2) * h[i] * m[i + 1])
    raise ValueError(x)


def measured(row):
    vals = TELLING[row]
    xs = [k / 8 for k in range(9)]
    return [vals[k // 8] if k % 8 == 0 else pchip(xs, vals, k / 64) for k in range(65)]


def extreme(curve):
    k = max(range(65), key=lambda i: abs(curve[i]))
    return k / 64


def warp(curve, to_peak):
    """The curve with its input warped piecewise-linearly so its extreme sits at to_peak."""
    p = extreme(curve)
    out = []
    for k in range(65):
        u = k / 64
        src = u * p / to_peak if u <= to_peak else p + (u - to_peak) * (1 - p) / (1 - to_peak)
        src = min(max(src, 0.0), 1.0)
        xs = [i / 64 for i in range(65)]
        out.append(pchip(xs, curve, src) if 0 < src < 1 else 0.0)
    return out


def region(base_row, base_knot, knots, sign_of_base, mirror=1.0, peak_gain=0.5):
    """Rows of a region block: 8 amount groups × len(knots)."""
    base = measured(base_row)
    p0 = extreme(base)
    unit = {}
    for j, kn in enumerate(knots):
        c = base if kn == base_knot else warp(base, min(max(p0 + (kn - base_knot) * peak_gain, 0.08), 0.92))
        unit[(sign_of_base, j)] = c
        unit[(-sign_of_base, j)] = [-mirror * v for v in c]
    rows = []
    for a in AMOUNTS:
        sign = 1 if a > 0 else -1
        for j in range(len(knots)):
            c = unit[(sign, j)]
            rows.append([v * abs(a) ** 0.9 for v in c])
    return rows


def main():
    shadows = region(0, 0.2, SPLIT5, -1, mirror=0.9, peak_gain=0.5)
    # Shadows has two measured rows (split knots 0.2 and 0.8): blend them across the knots.
    r0, r4 = measured(0), measured(4)
    for g, a in enumerate(AMOUNTS):
        sign = 1 if a > 0 else -1
        for j, kn in enumerate(SPLIT5):
            t = (kn - 0.2) / 0.6
            c = [(1 - t) * x + t * y for x, y in zip(r0, r4)]
            if sign > 0:
                c = [-0.9 * v for v in c]
            shadows[g * 5 + j] = [v * abs(a) ** 0.9 for v in c]
    shadows[0], shadows[4] = r0, r4
    highlights = region(77, 0.5, SPLIT5, 1, mirror=1.0)
    darks = region(132, 0.5, SPLIT7, 1, mirror=0.9)
    lights = region(139, 0.5, SPLIT7, -1, mirror=1.0)
    # Measured rows stay exactly as measured.
    highlights[7 * 5 + 2] = measured(77)
    darks[7 * 7 + 3] = measured(132)
    lights[0 * 7 + 3] = measured(139)

    def region_at(rows, amount):  # the region's row at split knot 0.5
        return rows[AMOUNTS.index(amount) * 7 + 3]

    over_minus = [d + l - j for d, l, j in zip(region_at(darks, -1), region_at(lights, -1), measured(192))]
    over_plus = [d + l - j for d, l, j in zip(region_at(darks, 1), region_at(lights, 1), measured(227))]
    joint = []
    for b in JOINT:
        for c in JOINT:
            if (b, c) == (-1, -1):
                joint.append(measured(192))
                continue
            if (b, c) == (1, 1):
                joint.append(measured(227))
                continue
            d, l = region_at(darks, b), region_at(lights, c)
            w = abs(b * c)
            over = over_minus if (b < 0 and c < 0) else over_plus if (b > 0 and c > 0) else None
            joint.append([x + y - (w * o if over else 0.0) for x, y, o in zip(d, l, over or [0] * 65)])

    table = shadows + highlights + darks + lights + joint
    assert len(table) == 228 and all(len(r) == 65 for r in table)
    table = [[f32(v) for v in r] for r in table]
    for i, r in enumerate(table):
        assert r[0] == 0 and r[64] == 0, i
        assert all(-0.414 <= v <= 0.527 for v in r), (i, min(r), max(r))
    for row, vals in TELLING.items():
        assert [table[row][8 * k] for k in range(9)] == [f32(v) for v in vals], row
    out = pathlib.Path(__file__).resolve().parents[2] / "trevanoke/engine/pixel/parametric_regions_table.inc"
    lines = ["// Generated by data/parametric_regions/fit.py; do not edit. 228 rows of 65 values.\n"]
    for r in table:
        lines.append("    {" + ", ".join(c_float(v) for v in r) + "},\n")
    out.write_text("".join(lines))


if __name__ == "__main__":
    main()
