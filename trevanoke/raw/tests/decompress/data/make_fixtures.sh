#!/usr/bin/env bash
# Regenerates the DCT JPEG fixtures with libjpeg-turbo's cjpeg and their reference decodes with
# djpeg (Debian package libjpeg-turbo-progs). Run from this folder.
set -euo pipefail
python3 - <<'PY'
import math, random
random.seed(7)
def ppm(name, w, h, grey=False):
    px = []
    for y in range(h):
        for x in range(w):
            r = int(128 + 100 * math.sin(x / 5.0) * math.cos(y / 7.0)) + random.randint(-6, 6)
            g = int(x * 255 / max(w - 1, 1)) ^ (y & 8) * 4
            b = int(255 - y * 255 / max(h - 1, 1)) if (x // 8 + y // 8) % 3 else 30
            px.append([max(0, min(255, v)) for v in (r, g, b)])
    with open(name, 'wb') as f:
        if grey:
            f.write(b'P5\n%d %d\n255\n' % (w, h))
            f.write(bytes((p[0] * 3 + p[1] * 5 + p[2]) // 9 for p in px))
        else:
            f.write(b'P6\n%d %d\n255\n' % (w, h))
            f.write(bytes(v for p in px for v in p))
ppm('src.ppm', 61, 43)
ppm('src.pgm', 61, 43, grey=True)
ppm('tiny.ppm', 5, 3)
PY
enc() { cjpeg "${@:3}" "$1" > "$2"; }
enc src.ppm s420.jpg -quality 90 -sample 2x2,1x1,1x1
enc src.ppm s422.jpg -quality 85 -sample 2x1,1x1,1x1
enc src.ppm s444.jpg -quality 95 -sample 1x1,1x1,1x1
enc src.pgm grey.jpg -quality 80
enc src.ppm prog420.jpg -quality 90 -progressive
enc src.pgm proggrey.jpg -quality 75 -progressive
enc src.ppm restart.jpg -quality 90 -restart 3B
enc src.ppm restart_row.jpg -quality 90 -restart 1
enc src.pgm restart_grey.jpg -quality 85 -restart 2B
enc src.ppm optimize.jpg -quality 70 -optimize -sample 2x1,1x1,1x1
enc src.ppm rgb.jpg -quality 90 -rgb
enc tiny.ppm tiny422.jpg -quality 90 -sample 2x1,1x1,1x1
for f in s420 s422 s444 prog420 restart restart_row optimize rgb tiny422; do
  djpeg -ppm "$f.jpg" > "$f.ref.ppm"
  djpeg -ppm -scale 1/8 "$f.jpg" > "$f.ref8.ppm"
done
for f in grey proggrey restart_grey; do
  djpeg -pnm "$f.jpg" > "$f.ref.pgm"
  djpeg -pnm -scale 1/8 "$f.jpg" > "$f.ref8.pgm"
done
rm -f src.ppm src.pgm tiny.ppm
