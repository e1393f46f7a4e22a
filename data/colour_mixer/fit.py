#!/usr/bin/env python3
"""Synthesises the colour mixer's four change sets and writes
trevanoke/engine/pixel/colour_mixer_tables.inc:

  BAND_CHANGES                52 blocks x 3 planes x 1296 cells, int16, scale 1.25e-4
  SATURATION_VIBRANCE_CHANGES 15 blocks x 3 planes x 1296 cells, int16, scale 1.25e-4
  HDR_VIBRANCE_CHANGES         8 blocks x 3 planes x 1296 cells, int16, scale 1.25e-4
  GRAY_MIX_CHANGES            33 blocks x 1 plane  x 1296 cells, int16, scale 2.5e-4

The grid has 36 hues x 6 saturations x 6 values; cell (h, s, v) sits at hue (h + 0.5)/36 (turns
of the HSV hue of linear ProPhoto RGB), saturation ((s + 0.5)/6)^2 and value ((v + 0.5)/6)^(1/0.45),
the inverse of the lookup's axes. No measured values are known, so every block comes from the
model described in PROVENANCE.md. Plain python3, no third-party modules.
"""
import math
import pathlib

HUES, SATS, VALS = 36, 6, 6
CELLS = HUES * SATS * VALS
SCALE = 1.25e-4
GRAY_SCALE = 2.5e-4

RGB_TO_PRO = [(0.529345, 0.330072, 0.140583), (0.098374, 0.873462, 0.028164),
              (0.016883, 0.117673, 0.865444)]


def hsv_hue(q):
    v = max(q)
    d = v - min(q)
    if d < 1e-9:
        return 0.0
    r, g, b = q
    if v == r:
        return math.fmod((g - b) / d, 6.0) % 6.0 / 6.0
    if v == g:
        return ((b - r) / d + 2.0) / 6.0
    return ((r - g) / d + 4.0) / 6.0


def srgb_hue_to_pro(deg):
    """The ProPhoto HSV hue (turns) of the fully saturated sRGB colour of hue `deg`."""
    h6 = deg / 60.0
    x = 1.0 - abs(h6 % 2.0 - 1.0)
    sector = int(h6) % 6
    rgb = [(1, x, 0), (x, 1, 0), (0, 1, x), (0, x, 1), (x, 0, 1), (1, 0, x)][sector]
    q = [sum(m * c for m, c in zip(row, rgb)) for row in RGB_TO_PRO]
    return hsv_hue(q)


# Band centres: red, orange, yellow, green, aqua, blue, purple, magenta (sRGB hue angles).
BAND_DEGREES = [0, 30, 60, 120, 180, 240, 270, 300]
CENTRES = [srgb_hue_to_pro(d) for d in BAND_DEGREES]


def hue_distance(a, b):
    """Signed distance from a to b in turns, in -0.5..0.5."""
    return (b - a + 0.5) % 1.0 - 0.5


def band_window(b, h):
    """Raised-cosine window of band b over hue: 1 at its centre, 0 at both neighbours' centres.
    The eight windows sum to 1 at every hue."""
    c = CENTRES[b]
    d = hue_distance(c, h)
    nxt = CENTRES[(b + 1) % 8]
    prv = CENTRES[(b - 1) % 8]
    span = hue_distance(c, nxt) if d >= 0 else -hue_distance(c, prv)
    span = span % 1.0 if span <= 0 else span
    u = abs(d) / span
    if u >= 1.0:
        return 0.0
    return 0.5 * (1.0 + math.cos(math.pi * u))


def smoothstep(e0, e1, x):
    t = min(max((x - e0) / (e1 - e0), 0.0), 1.0)
    return t * t * (3.0 - 2.0 * t)


def cell_axes(i):
    h_i, rest = divmod(i, SATS * VALS)
    s_i, v_i = divmod(rest, VALS)
    h = (h_i + 0.5) / HUES
    s = ((s_i + 0.5) / SATS) ** 2
    v = ((v_i + 0.5) / VALS) ** (1.0 / 0.45)
    return h, s, v


AXES = [cell_axes(i) for i in range(CELLS)]


def chroma_taper(s):
    # No change on neutrals, where the hue means nothing; full from saturation 0.12 up.
    return smoothstep(0.0, 0.12, s)


def dark_taper(v):
    # Nearly black colours are left alone (noise there has no meaningful hue).
    return smoothstep(0.0, 0.02, v)


def skin(h):
    # Skin hues (orange-red in ProPhoto) that Vibrance protects.
    d = abs(hue_distance(0.075, h))
    return 0.5 * (1.0 + math.cos(math.pi * d / 0.07)) if d < 0.07 else 0.0


def quantise(values, scale):
    out = []
    for x in values:
        q = int(math.floor(x / scale + 0.5))
        out.append(max(-32768, min(32767, q)))
    return out


def block(planes):
    return [v for plane in planes for v in plane]


def band_block(b, kind, direction):
    sign = 1.0 if direction == 1 else -1.0
    dh, ds, dv = [0.0] * CELLS, [0.0] * CELLS, [0.0] * CELLS
    c = CENTRES[b]
    neighbour = CENTRES[(b + 1) % 8] if direction == 1 else CENTRES[(b - 1) % 8]
    reach = 0.5 * abs(hue_distance(c, neighbour))
    for i, (h, s, v) in enumerate(AXES):
        w = band_window(b, h) * dark_taper(v)
        if kind == 0:
            dh[i] = sign * reach * w * chroma_taper(s)
        elif kind == 1:
            w *= chroma_taper(s)
            # +1 doubles the saturation; -1 takes it (almost) to gray.
            ds[i] = w if direction == 1 else max(math.log2(max(1.0 - 0.97 * w, 1e-9)), -4.0)
        else:
            dv[i] = sign * w * smoothstep(0.0, 0.3, s)
    return quantise(block([dh, ds, dv]), SCALE)


def saturation_block(x):
    """Global Saturation at slider x: a uniform log2(1 + x) saturation factor."""
    ds = [math.log2(1.0 + x) * dark_taper(v) for (_, _, v) in AXES]
    return quantise(block([[0.0] * CELLS, ds, [0.0] * CELLS]), SCALE)


def vibrance_block(x, value_lift=0.0):
    """Vibrance at slider x: saturation raised mostly where it is low, skin hues protected."""
    ds, dv = [], []
    for (h, s, v) in AXES:
        k = (1.0 - s) ** 2 * (1.0 - 0.6 * skin(h)) * dark_taper(v)
        ds.append(math.log2(max(1.0 + 0.9 * x * k, 0.02)))
        dv.append(value_lift * x * k * chroma_taper(s))
    return quantise(block([[0.0] * CELLS, ds, dv]), SCALE)


def gray_block(c, x):
    """Black-and-white mix of colour c at slider x: a log2 value factor through the band window."""
    out = []
    for (h, s, v) in AXES:
        w = band_window(c, h) * smoothstep(0.0, 0.3, s) * dark_taper(v)
        out.append(1.2 * x * w)
    return quantise(out, GRAY_SCALE)


def build():
    bands = []
    for b in range(8):
        for kind in range(3):
            for d in range(2):
                bands.append(band_block(b, kind, d))
    # 48/49 Saturation -/+ and 50/51 Vibrance -/+ of HDR renders, weight 1 standing for 0.5.
    bands.append(saturation_block(-0.5))
    bands.append(saturation_block(0.5))
    bands.append(vibrance_block(-0.5, value_lift=0.1))
    bands.append(vibrance_block(0.5, value_lift=0.1))
    sat_vib = [saturation_block(x) for x in (-0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 1.0)]
    sat_vib += [vibrance_block(x) for x in (-1, -0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 1.0)]
    hdr_vib = [vibrance_block(x, value_lift=0.1)
               for x in (-1, -0.75, -0.5, -0.25, 0.25, 0.5, 0.75, 1.0)]
    gray = [[0] * CELLS]
    for c in range(8):
        for x in (-1.0, -0.5, 0.5, 1.0):
            gray.append(gray_block(c, x))
    return bands, sat_vib, hdr_vib, gray


def emit(name, blocks, per_block):
    flat = [v for b in blocks for v in b]
    assert len(flat) == len(blocks) * per_block
    lines = [f"inline constexpr std::int16_t {name}[{len(flat)}] = {{"]
    for k in range(0, len(flat), 32):
        lines.append(",".join(str(v) for v in flat[k:k + 32]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    bands, sat_vib, hdr_vib, gray = build()
    assert len(bands) == 52 and len(sat_vib) == 15 and len(hdr_vib) == 8 and len(gray) == 33
    for h in [k / 360.0 for k in range(360)]:
        total = sum(band_window(b, h) for b in range(8))
        assert abs(total - 1.0) < 1e-9, (h, total)
    root = pathlib.Path(__file__).resolve().parents[2]
    out = root / "trevanoke/engine/pixel/colour_mixer_tables.inc"
    text = ["// Generated by data/colour_mixer/fit.py; do not edit."]
    text.append(emit("kBandChanges", bands, 3 * CELLS))
    text.append(emit("kSaturationVibranceChanges", sat_vib, 3 * CELLS))
    text.append(emit("kHdrVibranceChanges", hdr_vib, 3 * CELLS))
    text.append(emit("kGrayMixChanges", gray, CELLS))
    out.write_text("\n".join(text) + "\n")
    print("band centres (turns):", " ".join(f"{c:.4f}" for c in CENTRES))
    print("wrote", out)


if __name__ == "__main__":
    main()
