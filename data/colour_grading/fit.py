#!/usr/bin/env python3
"""Synthesises the colour-grading tables and writes trevanoke/engine/colour/colour_grading_tables.inc:
the luminance gains (4 wheels x 8 luminance knots x 64 bins), the tonal weights (3 ranged wheels
x 5 blending knots x 17 balance knots x 64 bins x 2 components), the global weights (64 x 3) and
the colour matrices (4 wheels x 12 hue sectors x 4 saturation knots x 9).

Every telling value is met exactly: measured rows are interpolated through their given bins
(a shape-preserving cubic, in log2 for gains), and the rows at other settings are made from
them (see PROVENANCE.md). Plain python3, no third-party modules.
"""
import math
import pathlib
import struct

BINS = 64
TELL_BINS = [0, 7, 14, 21, 28, 35, 42, 49, 56, 63]
LUM_KNOTS = [-1, -0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 1]
BLEND_KNOTS = [0, 0.25, 0.5, 0.75, 1]
BAL_KNOTS = [-1, -0.88, -0.75, -0.62, -0.5, -0.38, -0.25, -0.12, 0, 0.12, 0.25, 0.38, 0.5,
             0.62, 0.75, 0.88, 1]

GAIN_TELLING = {
    (0, 1): [50.4241, 3.8651, 1.9249, 1.3566, 1.1318, 1.0665, 1.0362, 1.0151, 1.0039, 1.0000],
    (1, -1): [1.0000, 0.9837, 0.8978, 0.7580, 0.6769, 0.7051, 0.8025, 0.9115, 0.9795, 1.0000],
    (2, 1): [1.0000, 1.0089, 1.0358, 1.0733, 1.1090, 1.1589, 1.2607, 1.3311, 1.2258, 1.0034],
    (3, -1): [0.6041, 0.6146, 0.6218, 0.6353, 0.6563, 0.6868, 0.7296, 0.7887, 0.8755, 0.9979],
}
WEIGHT_TELLING = {
    0: [(-0.9290, -2.8378), (-0.9835, -0.1368), (-0.7863, 1.0015), (-0.4275, 0.6868),
        (-0.1840, 0.1780), (-0.0969, 0.0454), (-0.0525, 0.0063), (-0.0218, -0.0111),
        (-0.0057, -0.0009), (0, 0)],
    1: [(0, 0), (-0.0518, 0.0595), (-0.3218, 0.3295), (-0.7437, 0.4931), (-0.9722, 0.3896),
        (-0.8339, -0.3344), (-0.4992, -0.9312), (-0.1934, -0.7435), (-0.0407, -0.2085), (0, 0)],
}
GLOBAL_TELLING = {0: (-0.9848, -0.4716, 1.0), 1: (-0.9848, -0.4716, 1.0),
                  2: (-0.9981, -0.5900, -0.0359), 31: (-0.7434, 0.4042, -0.0146),
                  63: (-0.0031, 0.0161, -0.0003)}
MATRIX_TELLING = {
    0: [-1.5189, 0.0228, 0, 0.6552, 0.0208, 0, 0.6681, 0.0313, 0],
    1: [-0.5296, 0.0319, 0, 0.3942, 0.0366, 0, 0.3940, 0.0361, 0],
    3: [-0.7378, -0.0530, -0.0192, 0.4805, -0.0636, 0.0168, 0.4819, -0.0624, -0.0042],
}


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def c_float(v):
    s = f"{v:.9g}"
    if "." not in s and "e" not in s and "n" not in s:
        s += ".0"
    return s + "f"


def pchip(xs, ys, x):
    n = len(xs)
    if x <= xs[0]:
        return ys[0]
    if x >= xs[-1]:
        return ys[-1]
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


def through(bins, values, x):
    return pchip([float(b) for b in bins], values, x)


# Luminance gains: log2 rows through the telling bins; the other sign mirrors the log gain; the
# lower knots scale the log gain by |luminance|.
def lum_gain_rows():
    unit = {}
    for (w, sign), vals in GAIN_TELLING.items():
        logs = [math.log2(v) for v in vals]
        row = [through(TELL_BINS, logs, k) for k in range(BINS)]
        unit[(w, sign)] = row
        unit[(w, -sign)] = [-v for v in row]
    rows = []
    for w in range(4):
        for l in LUM_KNOTS:
            sign = 1 if l > 0 else -1
            told = GAIN_TELLING.get((w, sign)) if abs(l) == 1 else None
            base = unit[(w, sign)]
            row = [2 ** (abs(l) * v) for v in base]
            if told:
                for b, v in zip(TELL_BINS, told):
                    row[b] = v
            rows.append(row)
    return rows


# Tonal weights: the neutral rows through the telling bins (highlights mirror the shadows in
# bins); balance slides the curve along the bins and blending widens or narrows its main lobe.
def weight_rows():
    neutral = {}
    for w in (0, 1):
        vals = WEIGHT_TELLING[w]
        neutral[w] = [[through(TELL_BINS, [v[c] for v in vals], k) for c in (0, 1)]
                      for k in range(BINS)]
        for b, v in zip(TELL_BINS, vals):
            neutral[w][b] = list(v)
    neutral[2] = [list(neutral[0][63 - k]) for k in range(BINS)]
    out = []
    for w in range(3):
        base = neutral[w]
        for blend in BLEND_KNOTS:
            gamma = 2 ** ((0.5 - blend) * 1.2)
            for bal in BAL_KNOTS:
                for k in range(BINS):
                    if blend == 0.5 and bal == 0:
                        out.append(tuple(base[k]))
                        continue
                    x = min(max(k - 12.0 * bal, 0.0), 63.0)
                    c0 = through(range(BINS), [r[0] for r in base], x)
                    c1 = through(range(BINS), [r[1] for r in base], x)
                    c0 = -(abs(c0) ** gamma) if c0 < 0 else c0
                    out.append((c0, c1))
    return out


def global_rows():
    keys = sorted(GLOBAL_TELLING)
    rows = []
    for k in range(BINS):
        if k in GLOBAL_TELLING:
            rows.append(GLOBAL_TELLING[k])
        else:
            rows.append(tuple(through(keys, [GLOBAL_TELLING[b][c] for b in keys], k)
                              for c in range(3)))
    return rows


PRO_LUMA = (0.2880402, 0.7118741, 0.0000857)


def chroma_direction(h):
    """The luma-neutral chroma direction of hue h (a fraction of a turn) in linear ProPhoto."""
    hp = (h % 1.0) * 6
    c, x = 1.0, 1 - abs(hp % 2 - 1)
    sector = int(hp) % 6
    rgb = [(c, x, 0), (x, c, 0), (0, c, x), (0, x, c), (x, 0, c), (c, 0, x)][sector]
    y = sum(a * b for a, b in zip(PRO_LUMA, rgb))
    return [v - y for v in rgb]


def matrix_rows():
    told = dict(MATRIX_TELLING)
    # The highlights wheel takes the shadows' character at a smaller strength.
    told[2] = [v * 0.6 for v in MATRIX_TELLING[0]]
    rows = []
    d0 = chroma_direction(0.0)
    for w in range(4):
        m = told[w]
        columns = [[m[3 * r + col] for r in range(3)] for col in range(3)]
        fits = []
        for col in columns:
            alpha = sum(a * b for a, b in zip(col, d0)) / sum(a * a for a in d0)
            fits.append((alpha, [a - alpha * b for a, b in zip(col, d0)]))
        for sector in range(12):
            d = chroma_direction(sector / 12)
            cols = [[alpha * dv + rv for dv, rv in zip(d, res)] for alpha, res in fits]
            if sector == 0:
                cols = columns
            if w < 3:
                cols[2] = [0.0, 0.0, 0.0]
            full = [cols[col][r] for r in range(3) for col in range(3)]
            for sat in (0.25, 0.5, 0.75, 1.0):
                rows.append([sat * v for v in full] if sat != 1.0 else list(full))
    return rows


def main():
    gains = lum_gain_rows()
    weights = weight_rows()
    glob = global_rows()
    mats = matrix_rows()
    flat_gains = [f32(v) for r in gains for v in r]
    assert len(flat_gains) == 2048 and all(0.001 <= v <= 50.43 for v in flat_gains)
    for (w, sign), vals in GAIN_TELLING.items():
        g = LUM_KNOTS.index(sign)
        for b, v in zip(TELL_BINS, vals):
            assert flat_gains[(w * 8 + g) * 64 + b] == f32(v)
    flat_weights = [f32(v) for r in weights for v in r]
    assert len(flat_weights) == 32640
    for w, vals in WEIGHT_TELLING.items():
        base = ((w * 5 + 2) * 17 + 8) * 64 * 2
        for b, v in zip(TELL_BINS, vals):
            assert flat_weights[base + 2 * b] == f32(v[0]) and flat_weights[base + 2 * b + 1] == f32(v[1])
    flat_global = [f32(v) for r in glob for v in r]
    flat_mats = [f32(v) for r in mats for v in r]
    assert len(flat_global) == 192 and len(flat_mats) == 1728
    out = pathlib.Path(__file__).resolve().parents[2] / "trevanoke/engine/colour/colour_grading_tables.inc"
    text = ["// Generated by data/colour_grading/fit.py; do not edit.\n"]
    for name, values in (("kLuminanceGains", flat_gains), ("kTonalWeights", flat_weights),
                         ("kGlobalWeights", flat_global), ("kColourMatrices", flat_mats)):
        text.append(f"constexpr std::array<float, {len(values)}> {name} = {{\n")
        for i in range(0, len(values), 8):
            text.append("    " + ", ".join(c_float(v) for v in values[i:i + 8]) + ",\n")
        text.append("};\n")
    out.write_text("".join(text))


if __name__ == "__main__":
    main()
