#!/usr/bin/python3
"""A raw's starting look beside the camera's own JPEG, ours and the peers'.

For each raw: the JPEG the camera embedded (exiftool), our starting look (the
starting_look_render program: the starting recipe the served app gives the photo
once its camera-look fit is done), rawtherapee-cli's and darktable-cli's default
developments. Each development is lined up with the camera JPEG (a scale and a
shift found by correlating the two images' fine detail), both are cut to their
common area at a long edge of 1200 pixels, and the mean CIEDE2000 between them is
printed, with the machine's load beside it.

  bench/core/starting_look_peers.py [--bands] build/release/bench/core/starting_look_render [RAW...]

With --bands, each side's difference is also broken down by the camera JPEG's L* band (share of
pixels, CIEDE2000, L* offset, chroma of both, hue offset of the chromatic pixels).

The peers come from scripts/install-bench-peers; a missing one is reported and
skipped. Needs python3-numpy and djpeg (libjpeg-turbo-progs).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

EDGE = 1200
# The sample folders beside the source tree (../shared).
SAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                       "shared", "rawsamples"))
RAWS = ["/usr/share/doc/rawtran/IMG_5952.CR2",
        os.path.join(SAMPLES, "Canon_EOS-D30.CRW")]


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    dtype = np.uint8 if maxval < 256 else ">u2"
    img = np.frombuffer(data, dtype=dtype, count=w * h * 3, offset=pos).reshape(h, w, 3)
    return img.astype(np.float64) / maxval


def jpeg_to_array(jpeg, work):
    ppm = os.path.join(work, "decoded.ppm")
    subprocess.run(["djpeg", "-pnm", "-outfile", ppm, jpeg], check=True)
    return read_pnm(ppm)


def box_reduce(img, edge):
    """Area-average reduction to a long edge of about `edge` pixels."""
    h, w = img.shape[:2]
    k = max(1, int(round(max(h, w) / edge)))
    h2, w2 = h // k, w // k
    return img[:h2 * k, :w2 * k].reshape(h2, k, w2, k, -1).mean(axis=(1, 3))


def resize_to(img, h, w):
    """Bilinear resampling of the whole image onto h × w pixels."""
    ih, iw = img.shape[:2]
    ys = (np.arange(h) + 0.5) * ih / h - 0.5
    xs = (np.arange(w) + 0.5) * iw / w - 0.5
    return sample(img, *np.meshgrid(xs, ys))[0]


def sample(img, x, y):
    """Bilinear samples at (x, y); the mask of those inside the image."""
    h, w = img.shape[:2]
    inside = (x >= 0) & (y >= 0) & (x <= w - 1) & (y <= h - 1)
    x = np.clip(x, 0, w - 1.001)
    y = np.clip(y, 0, h - 1.001)
    x0, y0 = np.floor(x).astype(int), np.floor(y).astype(int)
    fx, fy = (x - x0)[..., None], (y - y0)[..., None]
    a = img[y0, x0] * (1 - fx) + img[y0, x0 + 1] * fx
    b = img[y0 + 1, x0] * (1 - fx) + img[y0 + 1, x0 + 1] * fx
    return a * (1 - fy) + b * fy, inside


def warp(img, h, w, scale, dx, dy):
    """The image seen through the reference grid of h × w pixels: a reference pixel (x, y)
    takes the image's pixel at the centre-relative position scaled by `scale` and shifted."""
    ih, iw = img.shape[:2]
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    sx = (xs + 0.5 - w / 2) / scale * (iw / w) + iw / 2 - 0.5 + dx
    sy = (ys + 0.5 - h / 2) / scale * (iw / w) + ih / 2 - 0.5 + dy
    return sample(img, sx, sy)


def detail(img):
    y = np.log(0.2126 * img[..., 0] + 0.7152 * img[..., 1] + 0.0722 * img[..., 2] + 0.01)
    k = 5
    pad = np.pad(y, k // 2, mode="edge")
    c = np.cumsum(np.cumsum(pad, 0), 1)
    c = np.pad(c, ((1, 0), (1, 0)))
    mean = (c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]) / (k * k)
    return y - mean


def correlation(a, b, mask):
    a, b = a[mask], b[mask]
    a = a - a.mean()
    b = b - b.mean()
    return float((a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum() + 1e-30))


def align(ref, img):
    """The scale and shift (in pixels of `img`) that line `img` up with `ref`."""
    small = 300
    f = small / max(ref.shape[:2])
    rh, rw = int(ref.shape[0] * f), int(ref.shape[1] * f)
    ref_s = resize_to(ref, rh, rw)
    img_f = small / max(img.shape[:2]) * 1.0
    img_s = resize_to(img, int(img.shape[0] * img_f), int(img.shape[1] * img_f))
    dref = detail(ref_s)
    best = (-2.0, 1.0, 0.0, 0.0)
    for scale in np.arange(0.90, 1.101, 0.01):
        for dy in np.arange(-6, 6.1, 1.0):
            for dx in np.arange(-6, 6.1, 1.0):
                w, m = warp(img_s, rh, rw, scale, dx, dy)
                r = correlation(dref, detail(w), m)
                if r > best[0]:
                    best = (r, scale, dx, dy)
    _, s0, x0, y0 = best
    for scale in np.arange(s0 - 0.01, s0 + 0.0101, 0.0025):
        for dy in np.arange(y0 - 1, y0 + 1.01, 0.25):
            for dx in np.arange(x0 - 1, x0 + 1.01, 0.25):
                w, m = warp(img_s, rh, rw, scale, dx, dy)
                r = correlation(dref, detail(w), m)
                if r > best[0]:
                    best = (r, scale, dx, dy)
    r, scale, dx, dy = best
    return r, scale, dx / img_f, dy / img_f


def srgb_to_lab(rgb):
    c = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    m = np.array([[0.4124564, 0.3575761, 0.1804375],
                  [0.2126729, 0.7151522, 0.0721750],
                  [0.0193339, 0.1191920, 0.9503041]])
    xyz = c @ m.T / np.array([0.95047, 1.0, 1.08883])
    e = 216 / 24389
    f = np.where(xyz > e, np.cbrt(xyz), (24389 / 27 * xyz + 16) / 116)
    return np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]),
                     200 * (f[..., 1] - f[..., 2])], -1)


def ciede2000(lab1, lab2):
    L1, a1, b1 = lab1[..., 0], lab1[..., 1], lab1[..., 2]
    L2, a2, b2 = lab2[..., 0], lab2[..., 1], lab2[..., 2]
    C1, C2 = np.hypot(a1, b1), np.hypot(a2, b2)
    Cm = (C1 + C2) / 2
    G = 0.5 * (1 - np.sqrt(Cm ** 7 / (Cm ** 7 + 25.0 ** 7)))
    a1p, a2p = (1 + G) * a1, (1 + G) * a2
    C1p, C2p = np.hypot(a1p, b1), np.hypot(a2p, b2)
    h1p = np.degrees(np.arctan2(b1, a1p)) % 360
    h2p = np.degrees(np.arctan2(b2, a2p)) % 360
    dLp = L2 - L1
    dCp = C2p - C1p
    dh = h2p - h1p
    dh = np.where(C1p * C2p == 0, 0, np.where(dh > 180, dh - 360, np.where(dh < -180, dh + 360, dh)))
    dHp = 2 * np.sqrt(C1p * C2p) * np.sin(np.radians(dh / 2))
    Lpm = (L1 + L2) / 2
    Cpm = (C1p + C2p) / 2
    hs = h1p + h2p
    hpm = np.where(C1p * C2p == 0, hs,
                   np.where(np.abs(h1p - h2p) <= 180, hs / 2,
                            np.where(hs < 360, (hs + 360) / 2, (hs - 360) / 2)))
    T = (1 - 0.17 * np.cos(np.radians(hpm - 30)) + 0.24 * np.cos(np.radians(2 * hpm))
         + 0.32 * np.cos(np.radians(3 * hpm + 6)) - 0.20 * np.cos(np.radians(4 * hpm - 63)))
    dtheta = 30 * np.exp(-(((hpm - 275) / 25) ** 2))
    Rc = 2 * np.sqrt(Cpm ** 7 / (Cpm ** 7 + 25.0 ** 7))
    Sl = 1 + 0.015 * (Lpm - 50) ** 2 / np.sqrt(20 + (Lpm - 50) ** 2)
    Sc = 1 + 0.045 * Cpm
    Sh = 1 + 0.015 * Cpm * T
    Rt = -np.sin(np.radians(2 * dtheta)) * Rc
    return np.sqrt((dLp / Sl) ** 2 + (dCp / Sc) ** 2 + (dHp / Sh) ** 2
                   + Rt * (dCp / Sc) * (dHp / Sh))


def measure(ref, img):
    """Mean CIEDE2000 of `img` against `ref` over their common area, both at EDGE pixels; the
    mean L* offset, the alignment's correlation, the pixel count and the by-band breakdown."""
    r, scale, dx, dy = align(ref, img)
    f = EDGE / max(ref.shape[:2])
    h, w = int(round(ref.shape[0] * f)), int(round(ref.shape[1] * f))
    ref_e = resize_to(box_reduce(ref, 2 * EDGE) if max(ref.shape[:2]) > 2 * EDGE else ref, h, w)
    reduced = box_reduce(img, EDGE) if max(img.shape[:2]) > 2 * EDGE else img
    k = img.shape[1] / reduced.shape[1]
    warped, inside = warp(reduced, h, w, scale, dx / k, dy / k)
    # Cut a border of 2 % so that resampling at the edges does not count.
    m = 0.02
    inside[: int(h * m)] = False
    inside[h - int(h * m):] = False
    inside[:, : int(w * m)] = False
    inside[:, w - int(w * m):] = False
    lab_ref = srgb_to_lab(np.clip(ref_e, 0, 1))
    lab_img = srgb_to_lab(np.clip(warped, 0, 1))
    d = ciede2000(lab_ref, lab_img)
    dl = float((lab_img[..., 0] - lab_ref[..., 0])[inside].mean())
    return float(d[inside].mean()), dl, r, int(inside.sum()), bands(lab_ref, lab_img, d, inside)


def bands(lab_ref, lab_img, d, inside):
    """Rows of the difference by the camera JPEG's L* band: the share of pixels, mean CIEDE2000,
    mean L* offset, mean chroma of both, and the mean hue offset (degrees) where both are
    chromatic (C* > 8)."""
    c_ref = np.hypot(lab_ref[..., 1], lab_ref[..., 2])
    c_img = np.hypot(lab_img[..., 1], lab_img[..., 2])
    h_ref = np.degrees(np.arctan2(lab_ref[..., 2], lab_ref[..., 1]))
    h_img = np.degrees(np.arctan2(lab_img[..., 2], lab_img[..., 1]))
    dh = (h_img - h_ref + 180) % 360 - 180
    rows = []
    for lo, hi in [(0, 10), (10, 25), (25, 40), (40, 55), (55, 70), (70, 85), (85, 101)]:
        s = inside & (lab_ref[..., 0] >= lo) & (lab_ref[..., 0] < hi)
        if s.sum() < 50:
            continue
        chromatic = s & (c_ref > 8) & (c_img > 8)
        hue = float(dh[chromatic].mean()) if chromatic.sum() else 0.0
        rows.append(f"L* {lo:3d}-{hi:3d}: {100 * s.sum() / inside.sum():5.1f} %  "
                    f"dE00 {d[s].mean():5.2f}  dL* {(lab_img[..., 0] - lab_ref[..., 0])[s].mean():+6.2f}  "
                    f"C* {c_ref[s].mean():5.1f} -> {c_img[s].mean():5.1f}  dh {hue:+6.1f}")
    return rows


def main():
    args = sys.argv[1:]
    show_bands = "--bands" in args
    args = [a for a in args if a != "--bands"]
    ours = args[0] if args else "build/release/bench/core/starting_look_render"
    raws = args[1:] or RAWS
    work = tempfile.mkdtemp(prefix="starting-look-")
    try:
        load = open("/proc/loadavg").read().split()[0]
        print(f"starting look against the camera's JPEG, CIEDE2000 at {EDGE} px; load {load}")
        for raw in raws:
            if not os.path.exists(raw):
                print(f"{raw}: missing")
                continue
            ref_jpeg = os.path.join(work, "camera.jpg")
            for tag in ("-PreviewImage", "-JpgFromRaw"):
                out = subprocess.run(["exiftool", "-b", tag, raw], capture_output=True).stdout
                if len(out) > 1000:
                    break
            with open(ref_jpeg, "wb") as f:
                f.write(out)
            ref = jpeg_to_array(ref_jpeg, work)
            sides = []
            ppm = os.path.join(work, "ours.ppm")
            run = subprocess.run([ours, raw, ppm], capture_output=True, text=True)
            if run.returncode == 0:
                sides.append(("pelquora", read_pnm(ppm), run.stderr.strip().split(": ", 2)[-1]))
                fitted = os.path.join(work, "ours-fitted.ppm")
                if os.path.exists(fitted):
                    sides.append(("pelquora (look)", read_pnm(fitted),
                                  "Camera Look (fitted) chosen in its library"))
                    os.remove(fitted)
            else:
                print(f"  pelquora: failed: {run.stderr.strip()}")
            if shutil.which("rawtherapee-cli"):
                out_jpg = os.path.join(work, "rt.jpg")
                env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE")
                subprocess.run(["rawtherapee-cli", "-o", out_jpg, "-j95", "-Y", "-d", "-c", raw],
                               capture_output=True, env=env)
                if os.path.exists(out_jpg):
                    sides.append(("rawtherapee-cli", jpeg_to_array(out_jpg, work),
                                  "its default processing profile"))
                    os.remove(out_jpg)
            else:
                print("  rawtherapee-cli: not installed (scripts/install-bench-peers)")
            if shutil.which("darktable-cli"):
                out_jpg = os.path.join(work, "dt.jpg")
                subprocess.run(["darktable-cli", raw, out_jpg, "--core", "--configdir",
                                os.path.join(work, "dt")], capture_output=True)
                if os.path.exists(out_jpg):
                    sides.append(("darktable-cli", jpeg_to_array(out_jpg, work), "defaults"))
                    os.remove(out_jpg)
            else:
                print("  darktable-cli: not installed (scripts/install-bench-peers)")
            print(os.path.basename(raw))
            for name, img, what in sides:
                de, dl, r, n, rows = measure(ref, img)
                print(f"  {name:16s} mean dE00 {de:5.2f}  mean dL* {dl:+6.2f}  "
                      f"(aligned at r={r:.3f}, {n} px; {what})")
                if show_bands:
                    for row in rows:
                        print(f"      {row}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
