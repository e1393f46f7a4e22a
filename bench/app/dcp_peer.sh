#!/usr/bin/env bash
# The colour of a render through a DCP camera profile beside rawtherapee-cli applying the same
# DCP (its default processing otherwise): both renders of the raw are scaled to one size and
# compared pixel by pixel in CIELAB (D65, sRGB); prints the mean and the 95th percentile of
# CIEDE2000. The two pipelines differ (demosaicing, tone operator, crop), so the figure is a
# report, not a pass mark. The default DCP is RawTherapee's for the EOS 20D, which has the
# 30D's sensor (no 30D profile ships); ours applies it under the photo's camera name. With
# "standard" for the DCP, ours renders through its default profile "Trevanoke Standard" (the
# camera's colour matrix with the default tone curve) and rawtherapee-cli through its own
# camera matrix with its default tone curve.
#   bench/app/dcp_peer.sh build/release/bench/app/dcp_render [RAW] [DCP|standard]
set -euo pipefail
ours=${1:?our dcp_render program}
raw=${2:-/usr/share/doc/rawtran/IMG_5952.CR2}
dcp=${3:-/usr/share/rawtherapee/dcpprofiles/Canon EOS 20D.dcp}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v rawtherapee-cli >/dev/null || { echo "rawtherapee-cli: not installed (scripts/install-bench-peers)"; exit 0; }

"$ours" "$raw" "$dcp" 1200 "$work/ours.ppm"
input="file:$dcp"
[ "$dcp" = standard ] && input="(camera)"
cat >"$work/dcp.pp3" <<PP3
[Color Management]
InputProfile=$input
ToneCurve=true
ApplyLookTable=true
ApplyBaselineExposureOffset=true
ApplyHueSatMap=true
DCPIlluminant=0
WorkingProfile=ProPhoto
OutputProfile=RTv4_sRGB
PP3
rawtherapee-cli -o "$work/peer.tif" -t -b8 -d -p "$work/dcp.pp3" -Y -c "$raw" >/dev/null 2>&1
tifftopnm "$work/peer.tif" 2>/dev/null >"$work/peer.ppm"
python3 - "$work/ours.ppm" "$work/peer.ppm" "$raw" "$dcp" <<'PY'
import math, subprocess, sys

def read_ppm(path):
    data = open(path, "rb").read()
    parts, pos = [], 0
    while len(parts) < 4:
        while data[pos:pos+1].isspace(): pos += 1
        if data[pos:pos+1] == b"#":
            while data[pos:pos+1] != b"\n": pos += 1
            continue
        start = pos
        while not data[pos:pos+1].isspace(): pos += 1
        parts.append(data[start:pos])
    w, h = int(parts[1]), int(parts[2])
    return w, h, data[pos + 1:pos + 1 + 3 * w * h]

def scaled(path, w, h):
    out = subprocess.run(["pamscale", "-width", str(w), "-height", str(h), path],
                         capture_output=True, check=True).stdout
    open(path + ".s", "wb").write(out)
    return read_ppm(path + ".s")[2]

def lab(r, g, b):
    def lin(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = lin(r), lin(g), lin(b)
    x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047
    y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b
    z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883
    f = lambda t: t ** (1 / 3) if t > 216 / 24389 else (24389 / 27 * t + 16) / 116
    fx, fy, fz = f(x), f(y), f(z)
    return 116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)

def de2000(l1, a1, b1, l2, a2, b2):
    c1, c2 = math.hypot(a1, b1), math.hypot(a2, b2)
    cm = (c1 + c2) / 2
    g = 0.5 * (1 - math.sqrt(cm ** 7 / (cm ** 7 + 25 ** 7)))
    a1p, a2p = a1 * (1 + g), a2 * (1 + g)
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1p = math.degrees(math.atan2(b1, a1p)) % 360
    h2p = math.degrees(math.atan2(b2, a2p)) % 360
    dl, dc = l2 - l1, c2p - c1p
    dh = 0.0 if c1p * c2p == 0 else (h2p - h1p + 180) % 360 - 180
    dhh = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dh / 2))
    lm, cmp_ = (l1 + l2) / 2, (c1p + c2p) / 2
    if c1p * c2p == 0:
        hm = h1p + h2p
    elif abs(h1p - h2p) <= 180:
        hm = (h1p + h2p) / 2
    else:
        hm = (h1p + h2p + 360) / 2 if h1p + h2p < 360 else (h1p + h2p - 360) / 2
    t = (1 - 0.17 * math.cos(math.radians(hm - 30)) + 0.24 * math.cos(math.radians(2 * hm))
         + 0.32 * math.cos(math.radians(3 * hm + 6)) - 0.20 * math.cos(math.radians(4 * hm - 63)))
    sl = 1 + 0.015 * (lm - 50) ** 2 / math.sqrt(20 + (lm - 50) ** 2)
    sc, sh = 1 + 0.045 * cmp_, 1 + 0.015 * cmp_ * t
    rt = -2 * math.sqrt(cmp_ ** 7 / (cmp_ ** 7 + 25 ** 7)) * math.sin(
        math.radians(60 * math.exp(-(((hm - 275) / 25) ** 2))))
    return math.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dhh / sh) ** 2 + rt * (dc / sc) * (dhh / sh))

ours, peer, raw, dcp = sys.argv[1:5]
w, h, _ = read_ppm(ours)
pw, ph, _ = read_ppm(peer)
size = (300, round(300 * h / w)) if w >= h else (round(300 * w / h), 300)
a, b = scaled(ours, *size), scaled(peer, *size)
d = sorted(de2000(*lab(*a[i:i + 3]), *lab(*b[i:i + 3])) for i in range(0, len(a), 3))
print(f"{raw} through {dcp}: ours {w}x{h}, rawtherapee-cli {pw}x{ph}, compared at {size[0]}x{size[1]}")
print(f"CIEDE2000 mean {sum(d) / len(d):.2f}, median {d[len(d) // 2]:.2f}, 95th percentile {d[int(len(d) * 0.95)]:.2f}")
PY
