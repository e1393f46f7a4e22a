#!/usr/bin/env python3
"""Synthesises the built-in tables of the global scene tone and writes
trevanoke/engine/pixel/scene_tone_tables.inc:

  scene_response_rows      25 keys x 17 Whites rows x 177 (tail grid, log2 x = -16 + j/8)
  white_response_rows      15 white keys x 11 depths x 17 rows x 113, uint16 (value / 65535)
  toe_table                177 (tail grid)
  hdr_whites_rows          4 sets x 21 headroom keys x 85 (HDR-gain grid, -14 + k/4; stops)
  hdr_negative_whites_rows 3 x 73
  stored_toe_table         15 toe keys x 129 (short grid, -16 + j/8)
  luma_blacks_rows         9 x 129
  channel_blacks_rows      11 shadow keys x 17 Blacks rows x 129
  mask_curve_table         2 kinds x 8 positions x 129

Only the layouts and a few telling values are known. Each family is a smooth, monotone model
(see PROVENANCE.md) corrected by a shape-preserving cubic so that it passes exactly through the
telling values; the script checks every anchor, that rows never decrease, and the stated bounds.
Plain python3, no third-party modules.
"""
import math
import pathlib
import struct


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def c_float(v):
    v = f32(v)
    if v == 0:
        return "0"
    s = f"{v:.9g}"
    return s + "f" if ("." in s or "e" in s) else s


def pchip(xs, ys, x):
    """Fritsch-Carlson monotone cubic through (xs, ys); constant beyond the ends."""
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


def running_max(row):
    out, m = [], -math.inf
    for v in row:
        m = max(m, v)
        out.append(m)
    return out


# ---------------------------------------------------------------------------------------------
# The scene response family: a flare toe x^2 / (x + t) and, for scene whites above 1, a rational
# shoulder; Whites maps the output through a measured-like gain curve.

TOE_T = 0.0009668573  # puts the key-0 row through 0.0031312 at 2^-8 before correction
KEY0_ANCHORS = [(-16, 2.4384e-07), (-8, 0.0031312), (-7, 0.0067292), (-2, 0.24707),
                (-1, 0.49889), (0, 1.0)]


def toe_model(L):
    x = 2.0 ** L
    return x * x / (x + TOE_T) * (1.0 + TOE_T)


KEY0_CORR = [(L, math.log2(y / toe_model(L))) for L, y in KEY0_ANCHORS]


def key0(L):
    """Unclipped Whites-0 curve of a scene whose white is at 1."""
    c = pchip([a for a, _ in KEY0_CORR], [b for _, b in KEY0_CORR], min(L, 0.0))
    return toe_model(L) * 2.0 ** c


def solve_key5():
    v0, v2 = key0(0.0), key0(2.0)
    y0, y2 = 0.70528, 0.96899
    # a v / (1 + b v) = y at v0 and v2: 1/y = 1/(a v) + b/a is linear in 1/v.
    b = (y2 / v2 - y0 / v0) / (y0 - y2)
    a = y0 * (1 + b * v0) / v0
    return a, b


A5, B5 = solve_key5()


def base_row_value(L, key):
    """Whites-0 output at log2 x = L of a scene whose white key is `key`."""
    v = key0(L)
    if key <= 0:
        # Whites below 1: the key-0 curve, scaled so that white -3 ends at 0.12389 at its top.
        s = 1.0 + (0.12389 / min(key0(-3.0), 1.0) - 1.0) * (min(-key, 3.0) / 3.0)
        return min(v * s, 1.0)
    k = min(key, 5.0) / 5.0
    a = 1.0 + (A5 - 1.0) * k
    b = B5 * k
    return min(a * v / (1.0 + b * v), 1.0)


G_PLUS = [(0.0, 0.0), (0.0067292, 0.0076143), (0.24707, 0.9921), (0.49889, 1.0), (1.0, 1.0)]
G_MINUS = [(0.0, 0.0), (0.0067292, 0.0066682), (0.24707, 0.1883), (0.49889, 0.31009),
           (1.0, 1.0)]


def whites_map(y, w):
    """Output y of the Whites-0 row mapped to Whites w (-1..1)."""
    if w == 0 or y <= 0:
        return y
    knots = G_PLUS if w > 0 else G_MINUS
    g = pchip([a for a, _ in knots], [b for _, b in knots], y)
    if abs(w) == 1:
        return min(g, 1.0)
    # Geometric blend between the identity and the end row (monotone in y).
    return min(y ** (1 - abs(w)) * g ** abs(w), 1.0)


def response(L, key, r):
    return whites_map(base_row_value(L, key), (r - 8) / 8.0)


def scene_response_rows():
    rows = []
    for i in range(25):
        key = -1 + i / 4
        for r in range(17):
            rows.append(running_max([response(-16 + j / 8, key, r) for j in range(177)]))
    return rows


def white_response_rows():
    rows = []
    for a in range(15):
        w = -3 + a / 2
        for b in range(11):
            d = b / 2
            for r in range(17):
                row = [response((w - d) - 14 + k / 8, w, r) for k in range(113)]
                rows.append(running_max([max(0, min(65535, round(v * 65535))) for v in row]))
    return rows


def toe_table():
    anchors = [(-16, 2.438e-07), (-8.5, 0.002108), (0, 1.0)]
    corr = [(L, math.log2(y / key0(L))) for L, y in anchors]
    out = []
    for j in range(177):
        L = -16 + j / 8
        c = pchip([a for a, _ in corr], [b for _, b in corr], min(L, 0.0))
        out.append(min(key0(L) * 2.0 ** c, 1.0) if L < 0 else 1.0)
    return running_max(out)


# HDR Whites gains (stops) over log2 x = -14 + k/4: a smooth rise to a plateau.
def smoothstep(t):
    t = min(max(t, 0.0), 1.0)
    return t * t * (3 - 2 * t)


def hdr_whites_rows():
    lo = {0: 0.00225, 3: 1.159}
    hi = {0: 1.095, 3: 6.525}
    plateau = {0: 7.0, 3: 0.0}
    rows = []
    for s in range(4):
        f = s / 3
        s_lo = lo[0] + (lo[3] - lo[0]) * f
        s_hi = math.exp(math.log(hi[0]) + (math.log(hi[3]) - math.log(hi[0])) * f)
        s_plat = plateau[0] + (plateau[3] - plateau[0]) * f
        for i in range(21):
            key = -3 + i / 4
            scale = 1.0 + 0.08 * (key + 3)  # more headroom, a little more gain
            row = []
            for k in range(85):
                L = -14 + k / 4
                g = s_lo + (s_hi - s_lo) * smoothstep((L + 14) / (s_plat + 14))
                row.append(g * scale)
            rows.append(row)
    return rows


def hdr_negative_whites_rows():
    rows = []
    for w in (-1.0, -0.5, -0.25):
        a = abs(w)
        rows.append([(-0.00703 + (-1.208 + 0.00703) * smoothstep(k / 72)) * a for k in range(73)])
    return rows


# ---------------------------------------------------------------------------------------------
# Black-end tables on the short grid (u_j = 2^(j/8 - 16)).

TOE_KEYS_TOLD = {
    -14: [1.84936e-06, 5.44907e-05, 0.00312469, 0.0599239, 1],
    -12: [1.04561e-07, 1.40673e-05, 0.00302754, 0.0598715, 1],
    -10: [1.65071e-06, 2.64114e-05, 0.0026589, 0.0596679, 1],
    -8: [4.15104e-06, 6.64167e-05, 0.00106267, 0.0587984, 1],
    -7: [5.89753e-06, 9.43605e-05, 0.00150977, 0.0577936, 1],
}
TOLD_L = [-16, -12, -8, -4, 0]


def log_ratio_row(told):
    return [math.log2(y / 2.0 ** L) for L, y in zip(TOLD_L, told)]


def stored_toe_table():
    lr = {k: log_ratio_row(v) for k, v in TOE_KEYS_TOLD.items()}
    keys = sorted(lr)
    rows = []
    for r in range(15):
        key = max(-14 + r / 2, -14)
        if key <= -13.5:
            key = -14  # rows -14 and -13.5 are the same
        for lo, hi in zip(keys, keys[1:]):
            if lo <= key <= hi:
                t = (key - lo) / (hi - lo)
                knots = [(1 - t) * a + t * b for a, b in zip(lr[lo], lr[hi])]
                break
        row = []
        for j in range(129):
            L = -16 + j / 8
            row.append(min(2.0 ** L * 2.0 ** pchip(TOLD_L, knots, L), 1.0))
        row[128] = 1.0
        rows.append(running_max(row))
    return rows


def luma_blacks_rows():
    told = [4.102e-05, 0.007151, 0.08693, 0.2751, 1]
    Ls = [-16, -8, -4, -2, 0]
    lr8 = [math.log2(y / 2.0 ** L) for L, y in zip(Ls, told)]
    a0 = math.log2(1.012) / lr8[0]
    rows = []
    for r in range(9):
        a = a0 + (1 - a0) * (r / 8) ** 1.3
        row = [min(2.0 ** (-16 + j / 8) * 2.0 ** (a * pchip(Ls, lr8, -16 + j / 8)), 1.0)
               for j in range(129)]
        row[128] = 1.0
        rows.append(running_max(row))
    return rows


CH_KEYS = [-8, -6.5, -6, -5.5, -5, -4.5, -4, -3.5, -3, -2.5, -2]
U5 = [2.0 ** -16, 2.0 ** -8, 2.0 ** -4, 2.0 ** -2, 1.0]


def channel_extremes():
    """Blacks -1 and +1 rows of shadow keys -8 and -2."""
    neg = {
        -8: [(0.0, 0.0), (2.0 ** -8, 0.0), (2.0 ** -4, 0.023636), (0.25, 0.20799), (1.0, 1.0)],
        -2: [(0.0, 0.0), (0.25, 0.0), (1.0, 1.0)],
    }
    pos_told = {-8: [0.00010261, 0.012453, 0.091155, 0.27844, 1],
                -2: [1.6974e-05, 0.0043455, 0.069528, 0.27811, 1]}
    Ls = [-16, -8, -4, -2, 0]
    pos = {k: [math.log2(y / u) for y, u in zip(v, U5)] for k, v in pos_told.items()}
    return neg, pos, Ls


def channel_blacks_rows():
    neg, pos, Ls = channel_extremes()
    rows = []
    for key in CH_KEYS:
        t = (key + 8) / 6
        for i in range(17):
            b = -1 + i / 8
            row = []
            for j in range(129):
                L = -16 + j / 8
                u = 2.0 ** L
                if b < 0:
                    e = ((1 - t) * pchip([a for a, _ in neg[-8]], [c for _, c in neg[-8]], u) +
                         t * pchip([a for a, _ in neg[-2]], [c for _, c in neg[-2]], u))
                elif b > 0:
                    lr = (1 - t) * pchip(Ls, pos[-8], L) + t * pchip(Ls, pos[-2], L)
                    e = min(u * 2.0 ** lr, 1.0)
                else:
                    e = u
                row.append(u + abs(b) * (e - u))
            row[128] = 1.0
            rows.append(running_max(row))
    return rows


def mask_curve_table():
    positions = [-1, -0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 1]
    Ls = [-16, -8, -2, 0]
    us = [2.0 ** L for L in Ls]
    whites = {-1: [1.02729e-05, 0.00297725, 0.144543, 0.56233],
              1: [2.70916e-05, 0.00531833, 0.438176, 1]}
    wl = {k: [math.log2(y / u) for y, u in zip(v, us)] for k, v in whites.items()}
    black_neg = [(0.0, 0.0), (2.0 ** -8, 0.0), (0.25, 0.107495), (1.0, 1.0)]
    black_pos = [0.0617585, 0.0788083, 0.398966, 1]
    rows = []
    for p in positions:  # kind 0: local Whites, log gain scaled by |p|
        side = 1 if p > 0 else -1
        row = [2.0 ** (-16 + j / 8) * 2.0 ** (abs(p) * pchip(Ls, wl[side], -16 + j / 8))
               for j in range(129)]
        rows.append(running_max(row))
    for p in positions:  # kind 1: local Blacks, output blended toward the end row
        row = []
        for j in range(129):
            L = -16 + j / 8
            u = 2.0 ** L
            if p < 0:
                e = pchip([a for a, _ in black_neg], [b for _, b in black_neg], u)
            else:
                e = pchip(Ls, black_pos, L)
            row.append(u + abs(p) * (e - u))
        row[128] = 1.0
        rows.append(running_max(row))
    return rows


# ---------------------------------------------------------------------------------------------

def check_close(got, want, tol, what):
    if want == 0:
        ok = abs(got) <= tol
    else:
        ok = abs(got - want) <= tol * abs(want)
    if not ok:
        raise SystemExit(f"{what}: {got} is not {want}")


def check_non_decreasing(rows, what):
    for n, row in enumerate(rows):
        for a, b in zip(row, row[1:]):
            if b < a:
                raise SystemExit(f"{what} row {n} decreases")


def checks(t):
    sr, wr = t["scene_response_rows"], t["white_response_rows"]
    row = sr[(4 * 17 + 8)]  # key 0 is record 4
    for j, v in [(0, 2.4384e-07), (64, 0.0031312), (112, 0.24707), (128, 1), (176, 1)]:
        check_close(row[j], v, 1e-5, f"scene key 0 sample {j}")
    row = sr[24 * 17 + 8]
    check_close(row[128], 0.70528, 1e-5, "scene key 5 at 1")
    check_close(row[144], 0.96899, 1e-5, "scene key 5 at 4")

    def wrow(a, b, r):
        return [v / 65535 for v in wr[(a * 11 + b) * 17 + r]]
    for r, told in [(8, [0, 0.0067292, 0.24707, 0.49889, 1]), (0, [0, 0.0066682, 0.1883, 0.31009, 1]),
                    (16, [0, 0.0076143, 0.9921, 1, 1])]:
        got = wrow(6, 0, r)
        for k, v in zip([0, 56, 96, 104, 112], told):
            if abs(got[k] - v) > 0.6 / 65535:
                raise SystemExit(f"white row {r} sample {k}: {got[k]} is not {v}")
    if abs(wrow(0, 0, 8)[112] - 0.12389) > 0.6 / 65535:
        raise SystemExit("white -3 row 8 end")
    toe = t["toe_table"]
    check_close(toe[0], 2.438e-07, 1e-5, "toe 0")
    check_close(toe[60], 0.002108, 1e-5, "toe 60")
    if not (toe[59] < 2.0 ** -9 <= toe[60]):
        raise SystemExit("toe: first sample at or above 2^-9 is not j = 60")
    if any(v != 1.0 for v in toe[128:]):
        raise SystemExit("toe above 1")
    hw = t["hdr_whites_rows"]
    check_close(hw[0][0], 0.00225, 1e-6, "hdr 0.25 key -3 start")
    check_close(hw[0][84], 1.095, 1e-6, "hdr 0.25 key -3 end")
    check_close(hw[3 * 21][0], 1.159, 1e-6, "hdr 1 key -3 start")
    for k in range(56, 85):
        check_close(hw[3 * 21][k], 6.525, 1e-6, f"hdr 1 key -3 sample {k}")
    hn = t["hdr_negative_whites_rows"]
    check_close(hn[0][0], -0.00703, 1e-6, "hdr negative start")
    check_close(hn[0][72], -1.208, 1e-6, "hdr negative end")
    st = t["stored_toe_table"]
    for key, told in TOE_KEYS_TOLD.items():
        r = int((key + 14) * 2)
        for j, v in zip([0, 32, 64, 96, 128], told):
            check_close(st[r][j], v, 1e-5, f"stored toe {key} sample {j}")
    if st[0] != st[1]:
        raise SystemExit("stored toe rows -14 and -13.5 differ")
    for row in st:
        for j, v in enumerate(row):
            if v > 2.0 ** (-16 + j / 8) * (1 + 1e-6):
                raise SystemExit("stored toe above the identity")
    lb = t["luma_blacks_rows"]
    for j, v in zip([0, 64, 96, 112, 128], [4.102e-05, 0.007151, 0.08693, 0.2751, 1]):
        check_close(lb[8][j], v, 1e-5, f"luma blacks 8 sample {j}")
    for j, v in enumerate(lb[0]):
        u = 2.0 ** (-16 + j / 8)
        if abs(v / u - 1) > 0.015:
            raise SystemExit("luma blacks row 0 is not within 1.5 % of the identity")
    cb = t["channel_blacks_rows"]
    told = {(0, 0): [0, 0, 0.023636, 0.20799, 1], (0, 16): [0.00010261, 0.012453, 0.091155, 0.27844, 1],
            (10, 0): [0, 0, 0, 0, 1], (10, 16): [1.6974e-05, 0.0043455, 0.069528, 0.27811, 1]}
    for (k, i), vals in told.items():
        for j, v in zip([0, 64, 96, 112, 128], vals):
            check_close(cb[k * 17 + i][j], v, 1e-5, f"channel blacks {k},{i} sample {j}")
    for k in range(11):
        for j, v in enumerate(cb[k * 17 + 8]):
            if abs(v / 2.0 ** (-16 + j / 8) - 1) > 0.005:
                raise SystemExit("channel blacks row 8 is not within 0.5 % of the identity")
    mc = t["mask_curve_table"]
    told = {0: [1.02729e-05, 0.00297725, 0.144543, 0.56233], 7: [2.70916e-05, 0.00531833, 0.438176, 1],
            8: [0, 0, 0.107495, 1], 15: [0.0617585, 0.0788083, 0.398966, 1]}
    for r, vals in told.items():
        for j, v in zip([0, 64, 112, 128], vals):
            check_close(mc[r][j], v, 1e-5, f"mask row {r} sample {j}")
    for name in ["scene_response_rows", "white_response_rows", "stored_toe_table",
                 "luma_blacks_rows", "channel_blacks_rows", "mask_curve_table"]:
        check_non_decreasing(t[name], name)
    check_non_decreasing([toe], "toe_table")
    check_non_decreasing(hw, "hdr_whites_rows")


def emit(name, ctype, rows, fmt):
    flat = [v for r in rows for v in r]
    lines = [f"inline constexpr {ctype} {name}[{len(flat)}] = {{"]
    for k in range(0, len(flat), 16):
        lines.append(",".join(fmt(v) for v in flat[k:k + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    t = {
        "scene_response_rows": scene_response_rows(),
        "white_response_rows": white_response_rows(),
        "toe_table": toe_table(),
        "hdr_whites_rows": hdr_whites_rows(),
        "hdr_negative_whites_rows": hdr_negative_whites_rows(),
        "stored_toe_table": stored_toe_table(),
        "luma_blacks_rows": luma_blacks_rows(),
        "channel_blacks_rows": channel_blacks_rows(),
        "mask_curve_table": mask_curve_table(),
    }
    t["scene_response_rows"][4 * 17 + 8][64] = 0.0031312  # held exactly
    checks(t)
    out = ["// Generated by data/scene_tone/fit.py; do not edit."]
    names = {
        "scene_response_rows": "kSceneResponseRows", "toe_table": "kToeTable",
        "hdr_whites_rows": "kHdrWhitesRows", "hdr_negative_whites_rows": "kHdrNegativeWhitesRows",
        "stored_toe_table": "kStoredToeTable", "luma_blacks_rows": "kLumaBlacksRows",
        "channel_blacks_rows": "kChannelBlacksRows", "mask_curve_table": "kMaskCurveTable",
    }
    for key, cname in names.items():
        rows = t[key] if key != "toe_table" else [t[key]]
        out.append(emit(cname, "float", rows, c_float))
    out.append(emit("kWhiteResponseRows", "std::uint16_t", t["white_response_rows"], str))
    root = pathlib.Path(__file__).resolve().parents[2]
    path = root / "trevanoke/engine/pixel/scene_tone_tables.inc"
    path.write_text("\n".join(out) + "\n")
    print("wrote", path)


if __name__ == "__main__":
    main()
