#!/usr/bin/python3
"""Trains the built-in local tone rule networks (Shadows and Highlights) and Clarity rule networks.

The networks map normalised photo statistics around one luminance level to response curves in
stops. No measured weights exist on this machine, so each member is trained on synthetic input
vectors against an analytic teacher written from what the rules must do:

- Shadows +100 lifts levels below the median by up to 1.6 stops with a soft knee, less near the
  darkest level and never past the headroom below the maximum; Shadows -100 darkens the same
  levels by up to 1 stop.
- Highlights -100 pulls levels above the upper quartile down by up to 1.4 stops; Highlights +100
  raises them by up to 0.8 stop, limited by the headroom below the maximum.
- Both fade out as the photo's range (maximum over floor) shrinks below 4 stops, so a photo of
  one level is left as it is.
- 85 % of each response is carried by the base curve and 15 % by the pixel curve.
- Clarity's pixel curve rises 0.3 stop per stop about the mean level (so local detail gains 30 %
  at +100), flattening away from it; its target change is a small S about the median that
  darkens the brightest tenth a little.

Inputs are drawn as independent normalised values (normal, spread 1.5, held to -6..6; the teacher
depends only on a few of them, so the networks learn to ignore the rest); a tenth of each local
tone batch is the exact inputs of points of a photo of one level, where the teacher gives 0. The
local tone and Clarity families have generators of their own (seeds SEED and SEED + 1), and
TRAIN_ONLY=local_tone or TRAIN_ONLY=clarity trains one family. The anchor values of the layout (output biases,
the first first-layer biases and weights of member 0) are set exactly and kept fixed. Outputs:
trevanoke/engine/local/local_tone_rule_networks.inc and trevanoke/engine/local/clarity_rule_networks.inc.
"""

import os
import sys

import numpy as np

SEED = 20261227
HIDDEN = 64
STEPS = int(os.environ.get("TRAIN_STEPS", "2500"))
BATCH = 1024
# The share of each local tone batch drawn from photos of one level (Clarity's rule handles
# those itself and needs none).
FLAT_SHARE = 0.1

LOCAL_TONE_NORM = [
    (3.749833, 2.143732),
    (3.639127, 1.931191),
    (-0.03724432, 1.471588),
    (-0.0706377, 1.544904),
    (1.099046, 1.645654),
    (2.002465, 1.773463),
    (-1.169106, 1.613643),
    (-2.013026, 1.716586),
    (0.5026409, 0.2263377),
    (7.38896, 2.150406),
    (0.247909, 0.1380795),
    (0.1055493, 0.101491),
    (0.06174146, 0.08418892),
    (0.06122614, 0.1056521),
    (0.2403213, 0.1367838),
    (0.1114465, 0.09267411),
    (0.06507314, 0.08181211),
    (0.06314864, 0.1138431),
    (0.2913029, 0.1267918),
    (0.9946553, 0.05097397),
    (0.08891694, 0.102263),
    (0.2418274, 0.2036767),
    (0.1238613, 0.1612199),
    (0.2575216, 0.2440808),
    (0.9030933, 1.599359),
    (3.123606, 1.998592),
    (3.109266, 1.869566),
    (0.9403376, 0.6913112),
    (3.916025, 2.088391),
    (3.677639, 1.900857),
    (-0.03197752, 1.413069),
    (-0.05669767, 1.469927),
    (1.124857, 1.571624),
    (2.036392, 1.723493),
    (-1.191307, 1.576086),
    (-2.057841, 1.699139),
    (0.5028281, 0.221926),
    (7.593664, 2.146963),
    (0.2429068, 0.1333743),
    (0.1090869, 0.09940867),
    (0.06370863, 0.08376189),
    (0.06198036, 0.1053707),
    (0.2398286, 0.1330175),
    (0.1133296, 0.09137065),
    (0.06540883, 0.0802687),
    (0.06229429, 0.1084509),
    (0.2719507, 0.1151673),
    (0.9937937, 0.05505191),
    (0.07978275, 0.08914685),
    (0.2293, 0.1920612),
    (0.1118629, 0.1562192),
    (0.2356418, 0.2389781),
    (0.9339469, 1.539162),
    (3.211547, 1.947384),
    (3.177613, 1.867548),
    (0.9659244, 0.6895767),
    (-0.5478766, 1.527684),
    (-4.5206, 1.877441),
    (-4.49588, 1.734659),
    (-4.463902, 2.099173),
]
CLARITY_NORM = [
    (3.58144, 2.121519),
    (3.603602, 1.988042),
    (-0.1006486, 1.437638),
    (-0.07410066, 1.494179),
    (0.9672732, 1.535582),
    (1.759471, 1.646081),
    (-1.165907, 1.605897),
    (-1.990908, 1.727413),
    (0.5138311, 0.24815),
    (7.20435, 2.46562),
    (0.2437318, 0.1503785),
    (0.109315, 0.1067664),
    (0.06152375, 0.08824027),
    (0.05641634, 0.1063051),
    (0.2454606, 0.1500098),
    (0.1163637, 0.09908472),
    (0.06638549, 0.08249386),
    (0.06272066, 0.1124508),
    (0.254923, 0.1193303),
    (0.9852403, 0.09751899),
    (0.09193865, 0.1141916),
    (0.2568417, 0.2388776),
    (0.1284345, 0.1869409),
    (0.2816404, 0.2780387),
    (0.7255847, 1.47305),
    (2.831059, 1.881359),
    (3.099782, 1.915846),
    (0.8240497, 0.6114364),
    (2.694079, 2.116367),
    (2.82488, 2.042873),
    (-0.09481517, 1.435893),
    (0.4500287, 1.44484),
    (-2.306122, 1.941743),
    (-1.435137, 1.744991),
    (-0.836398, 1.619645),
    (-0.07524747, 1.497693),
    (0.6372728, 1.53358),
    (1.21461, 1.638723),
    (2.142761, 1.904999),
    (0.5195717, 0.3338761),
    (5.510714, 2.516028),
    (3.292478, 1.893923),
    (0.2731244, 0.2389994),
    (0.09852299, 0.1447988),
    (0.05267714, 0.1045192),
    (0.04501383, 0.1114866),
    (0.2908403, 0.2433593),
    (0.1038445, 0.138599),
    (0.05610985, 0.1019638),
    (0.05083868, 0.1180477),
    (1.084123, 0.6270518),
    (1.554459, 0.6067154),
    (0.5283071, 0.08280556),
    (0.6333347, 0.1850974),
    (0.03290363, 1.342615),
    (0.250684, 0.3110781),
    (0.4347167, 0.3561904),
    (0.5415845, 0.5524827),
    (0.985166, 0.6091686),
    (0.8699033, 0.5709985),
    (0.6680928, 0.4786334),
    (0.3167641, 0.180968),
    (0.4877813, 0.2728812),
    (0.6903737, 0.384519),
    (0.4551575, 0.07186283),
    (0.9043525, 0.14491),
    (0.3798455, 0.09718519),
    (0.4412555, 0.2395888),
    (0.01721905, 0.4692894),
    (0.1854887, 0.3412869),
    (0.01246551, 0.373812),
    (0.03156974, 0.6264502),
]

# Anchors: member -> {parameter: {index: value}}.
A_BASE_ANCHORS = {
    0: {"b3": {0: 0.07598228, 1: -0.08458095}, "b1": {0: 0.2274115, 1: 0.3926287, 2: -0.3706411,
                                                      3: -0.2782398},
        "W1": {(0, 0): 0.1312405, (0, 1): -0.2752068, (0, 2): -0.1326296, (0, 3): -0.2435116}},
    1: {"b3": {0: 0.1813707, 1: 0.01140043}},
    2: {"b3": {0: -0.02900766, 1: -0.06981948}},
    3: {"b3": {0: -0.01327045, 1: 0.05026946}},
}
B_BASE_ANCHORS = {0: {"b3": {0: -0.1512159, 1: 0.05496544}}}
CLARITY_TARGET_ANCHORS = {
    0: {"b3": {0: -0.04146592}, "b1": {0: -0.5602155, 1: -0.3306648, 2: 0.3349847, 3: -0.3185636},
        "W1": {(0, 0): 0.06378001, (0, 1): 0.4120657, (0, 2): -0.1510597, (0, 3): -0.488703}},
    1: {"b3": {0: 0.009386003}},
    2: {"b3": {0: -0.01618213}},
    3: {"b3": {0: -0.005697696}},
    4: {"b3": {0: 0.0330872}},
    5: {"b3": {0: 0.001913787}},
}
CLARITY_PIXEL_ANCHORS = {m: {"b3": {0: v}} for m, v in enumerate(
    [0.628013, 0.6644477, 0.6730744, 0.6586511, 0.645181, 0.7247289])}


def sig(v):
    return 1.0 / (1.0 + np.exp(-v))


def raw_features(z, norm):
    mean = np.array([m for m, _ in norm])
    scale = np.array([s for _, s in norm])
    return z * scale + mean


# Teachers on the raw features of one point. Feature numbers: 0 max - x, 1 x - floor,
# 3 median - x, 4 upper quartile - x, 9 max - floor.
def shadows_shape(f):
    knee = sig((f[:, 3] - 0.75) / 0.7)
    near_floor = np.clip(0.35 + f[:, 1] / 2.0, 0.0, 1.0)
    return knee * near_floor


def highlights_shape(f):
    return sig((0.25 - f[:, 4]) / 0.6)


def spread(f):  # 9: max - floor; a photo of one level has no shadows or highlights to move
    return np.clip((f[:, 9] - 1.0) / 3.0, 0.0, 1.0)


def teacher_a(f):  # Shadows +100, Highlights -100 (features at the point)
    lift = np.minimum(1.6 * shadows_shape(f), np.maximum(f[:, 0] - 1.0, 0.0) * 0.5)
    return np.stack([lift * spread(f), -1.4 * highlights_shape(f) * spread(f)], axis=1)


def teacher_b(f):  # Shadows -100, Highlights +100 (features at the floored level)
    room = np.clip(f[:, 0] / 2.0, 0.0, 1.0)
    return np.stack([-1.0 * shadows_shape(f) * spread(f),
                     0.8 * highlights_shape(f) * room * spread(f)], axis=1)


# Clarity features: 2 mean - c, 3 median - c, 5 ninetieth percentile - c.
def teacher_clarity_target(f):
    return (0.1 * np.tanh(-f[:, 3] / 1.5) - 0.15 * sig((0.2 - f[:, 5]) / 0.5))[:, None]


def teacher_clarity_pixel(f):
    return (0.65 + 0.9 * np.tanh(-f[:, 2] / 3.0))[:, None]


def silu(a):
    return a * sig(a)


def flat_photo_inputs(rng, count, span):
    """Normalised inputs of points of a photo of one level v (every statistic v), at levels x
    within a stop of it, as the engine computes them; the teacher gives 0 there."""
    v = rng.uniform(-14.0, 5.0, count)
    x = v + rng.uniform(-1.0, 1.0, count)
    d = v - x
    f = np.zeros((count, 28))
    f[:, 0] = d
    f[:, 1] = -d
    f[:, 2:8] = d[:, None]
    f[:, 8] = (x >= v).astype(float)
    for col, (a, b) in zip(range(10, 18), [(0, 1), (1, 2), (2, 3), (3, 5), (-1, 0), (-2, -1),
                                          (-3, -2), (-5, -3)]):
        f[:, col] = ((a < d) & (d <= b)).astype(float)
    f[:, 22] = 1.0
    f[:, 23] = 1.0
    f[:, 24] = d
    f[:, 25] = d
    f[:, 26] = -d
    raw = np.concatenate([f, f, np.stack([v, v, v, x], axis=1)], axis=1)[:, span[0]:span[1]]
    mean = np.array([m for m, _ in LOCAL_TONE_NORM])[span[0]:span[1]]
    scale = np.array([s for _, s in LOCAL_TONE_NORM])[span[0]:span[1]]
    return (raw - mean) / scale


def draw_inputs(rng, count, inputs, flat_share):
    z = np.clip(rng.normal(0, 1.5, (count, inputs[1] - inputs[0])), -6, 6)
    if flat_share > 0:
        k = int(count * flat_share)
        z[:k] = flat_photo_inputs(rng, k, inputs)
    return z


def train_member(rng, n_in, n_out, inputs, teacher, anchors, flat_share=0.0):
    """One member: n_in -> 64 -> 64 -> n_out with SiLU, trained with Adam on the teacher."""
    p = {
        "W1": rng.normal(0, np.sqrt(1.0 / n_in), (HIDDEN, n_in)),
        "b1": np.zeros(HIDDEN),
        "W2": rng.normal(0, np.sqrt(1.0 / HIDDEN), (HIDDEN, HIDDEN)),
        "b2": np.zeros(HIDDEN),
        "W3": rng.normal(0, np.sqrt(0.1 / HIDDEN), (n_out, HIDDEN)),
        "b3": np.zeros(n_out),
    }
    fixed = {k: np.zeros(v.shape, dtype=bool) for k, v in p.items()}
    for name, entries in anchors.items():
        for idx, value in entries.items():
            p[name][idx] = float(np.float32(value))
            fixed[name][idx] = True
    m = {k: np.zeros_like(v) for k, v in p.items()}
    v2 = {k: np.zeros_like(v) for k, v in p.items()}
    b1_, b2_ = 0.9, 0.999
    for step in range(1, STEPS + 1):
        z = draw_inputs(rng, BATCH, inputs, flat_share)
        y = teacher(z)
        a1 = z @ p["W1"].T + p["b1"]
        h1 = silu(a1)
        a2 = h1 @ p["W2"].T + p["b2"]
        h2 = silu(a2)
        out = h2 @ p["W3"].T + p["b3"]
        d = 2.0 * (out - y) / BATCH
        g = {"W3": d.T @ h2, "b3": d.sum(0)}
        dh2 = d @ p["W3"]
        s2 = sig(a2)
        da2 = dh2 * (s2 + a2 * s2 * (1 - s2))
        g["W2"] = da2.T @ h1
        g["b2"] = da2.sum(0)
        dh1 = da2 @ p["W2"]
        s1 = sig(a1)
        da1 = dh1 * (s1 + a1 * s1 * (1 - s1))
        g["W1"] = da1.T @ z
        g["b1"] = da1.sum(0)
        lr = 3e-3 * (0.5 * (1 + np.cos(np.pi * step / STEPS))) + 1e-5
        for k in p:
            m[k] = b1_ * m[k] + (1 - b1_) * g[k]
            v2[k] = b2_ * v2[k] + (1 - b2_) * g[k] ** 2
            upd = lr * (m[k] / (1 - b1_ ** step)) / (np.sqrt(v2[k] / (1 - b2_ ** step)) + 1e-8)
            upd[fixed[k]] = 0.0
            p[k] -= upd
    z = draw_inputs(rng, 4096, inputs, flat_share)
    out = silu(silu(z @ p["W1"].T + p["b1"]) @ p["W2"].T + p["b2"]) @ p["W3"].T + p["b3"]
    rms = float(np.sqrt(np.mean((out - teacher(z)) ** 2)))
    return {k: v.astype(np.float32) for k, v in p.items()}, rms


def train_set(rng, name, members, n_out, norm, span, teacher, anchors, flat_share=0.0):
    lo, hi = span
    sub = norm[lo:hi]

    def on_z(z):
        return teacher(raw_features(z, sub))

    nets = []
    for i in range(members):
        net, rms = train_member(rng, hi - lo, n_out, (lo, hi), on_z, anchors.get(i, {}), flat_share)
        print(f"{name} member {i}: rms {rms:.4f} stops", file=sys.stderr)
        nets.append(net)
    return nets


def local_tone_block(nets):
    parts = [n["b1"] for n in nets] + [n["b2"] for n in nets] + [n["b3"] for n in nets]
    parts += [n["W1"].ravel() for n in nets] + [n["W2"].ravel() for n in nets]
    parts += [n["W3"].ravel() for n in nets]
    return np.concatenate(parts)


def clarity_block(nets):
    parts = [n["b1"] for n in nets] + [n["b2"] for n in nets] + [n["b3"] for n in nets]
    parts += [n["W1"].ravel() for n in nets] + [n["W2"].ravel() for n in nets]
    parts += [n["W3"].ravel() for n in nets]
    return np.concatenate(parts)


def write_inc(path, header, values):
    with open(path, "w") as f:
        f.write(f"// Generated by data/local_tone_networks/train.py; do not edit. {header}\n")
        vals = [f"{float(v):.9g}f" for v in np.asarray(values, dtype=np.float32)]
        for i in range(0, len(vals), 8):
            f.write("    " + ", ".join(vals[i:i + 8]) + ",\n")


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    only = os.environ.get("TRAIN_ONLY", "")
    if only in ("", "local_tone"):
        train_local_tone(root, np.random.default_rng(SEED))
    if only in ("", "clarity"):
        train_clarity(root, np.random.default_rng(SEED + 1))


def train_local_tone(root, rng):
    a_base = train_set(rng, "A_base", 4, 2, LOCAL_TONE_NORM, (0, 28),
                       lambda f: 0.85 * teacher_a(f), A_BASE_ANCHORS, FLAT_SHARE)
    a_pixel = train_set(rng, "A_pixel", 4, 2, LOCAL_TONE_NORM, (0, 28),
                        lambda f: 0.15 * teacher_a(f), {}, FLAT_SHARE)
    b_base = train_set(rng, "B_base", 4, 2, LOCAL_TONE_NORM, (28, 60),
                       lambda f: 0.85 * teacher_b(f), B_BASE_ANCHORS, FLAT_SHARE)
    b_pixel = train_set(rng, "B_pixel", 4, 2, LOCAL_TONE_NORM, (28, 60),
                        lambda f: 0.15 * teacher_b(f), {}, FLAT_SHARE)
    rule = np.concatenate([local_tone_block(a_base), local_tone_block(a_pixel),
                           local_tone_block(b_base), local_tone_block(b_pixel)])
    assert rule.size == 100384, rule.size
    norm = np.array(LOCAL_TONE_NORM, dtype=np.float32).ravel()
    write_inc(os.path.join(root, "trevanoke/engine/local/local_tone_rule_networks.inc"),
              "60 (mean, scale) pairs, then the four network sets A_base, A_pixel, B_base, B_pixel.",
              np.concatenate([norm, rule]))


def train_clarity(root, rng):
    target = train_set(rng, "clarity target", 6, 1, CLARITY_NORM, (0, 72),
                       teacher_clarity_target, CLARITY_TARGET_ANCHORS)
    pixel = train_set(rng, "clarity pixel", 6, 1, CLARITY_NORM, (0, 72),
                      teacher_clarity_pixel, CLARITY_PIXEL_ANCHORS)
    mean = np.array([m for m, _ in CLARITY_NORM], dtype=np.float32)
    scale = np.array([s for _, s in CLARITY_NORM], dtype=np.float32)
    clarity = np.concatenate([mean, scale, clarity_block(target), clarity_block(pixel)])
    assert clarity.size == 106908, clarity.size
    write_inc(os.path.join(root, "trevanoke/engine/local/clarity_rule_networks.inc"),
              "72 means, 72 scales, then the target and pixel ensembles.", clarity)


if __name__ == "__main__":
    main()
