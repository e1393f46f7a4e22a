#!/usr/bin/env bash
# Makes the DCT benchmark's real photographs: a photo of mate-backgrounds cropped to 3:2,
# upscaled to 6000 x 4000 (24 megapixels) by netpbm and encoded by cjpeg as baseline JPEGs of
# quality 90: 4:2:0, 4:4:4, 4:2:0 with a restart marker every MCU row (as camera previews often
# have) and progressive 4:2:0. Usage: make_dct_photos.sh OUT_DIR
set -euo pipefail
out=${1:?usage: make_dct_photos.sh OUT_DIR}
src=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
[[ -f $src ]] || { echo "make_dct_photos: $src missing (package mate-backgrounds)" >&2; exit 1; }
mkdir -p "$out"
tmp=$(mktemp "$out/photo.XXXXXX.ppm")
trap 'rm -f "$tmp"' EXIT
# 5640 x 3172 -> the centred 4758 x 3172 (3:2) -> 6000 x 4000.
djpeg -pnm "$src" | pamcut -left 441 -width 4758 | pamscale -width 6000 -height 4000 >"$tmp"
cjpeg -quality 90 -sample 2x2 -outfile "$out/photo_420.jpg" "$tmp"
cjpeg -quality 90 -sample 1x1 -outfile "$out/photo_444.jpg" "$tmp"
cjpeg -quality 90 -sample 2x2 -restart 1 -outfile "$out/photo_420_restart.jpg" "$tmp"
cjpeg -quality 90 -sample 2x2 -progressive -outfile "$out/photo_420_progressive.jpg" "$tmp"
