#!/usr/bin/env bash
# Regenerates the raster test fixtures from real photographs in Debian packages, encoded by the
# formats' own tools (none of them written by our code). Run by hand; the outputs are committed.
#   source: libjxl-testdata's flower photograph (/usr/share/libjxl-testdata/jxl/flower) and its
#   raw.pixls camera renders (16-bit PNGs with Rec. 709 profiles).
#   tools: libjpeg-turbo-progs, webp, libheif-examples, libavif-bin, libjxl-tools,
#   libtiff-tools, libimage-exiftool-perl (scripts/deps/raster.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flower=/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_444.jpg
camera16=/usr/share/libjxl-testdata/external/raw.pixls/DJI-FC6310-16bit_709_v4_krita.png

# 256 × 176 crop of the flower at 1/8 scale (MCU-aligned, so jpegtran transforms are exact).
djpeg -scale 1/8 "$flower" > "$tmp/src.ppm"
cjpeg -quality 92 "$tmp/src.ppm" > "$tmp/full.jpg"
jpegtran -crop 256x176+0+0 "$tmp/full.jpg" > "$here/photo.jpg"
djpeg "$here/photo.jpg" > "$tmp/photo.ppm"
cjpeg -quality 90 -grayscale "$tmp/photo.ppm" > "$here/grey.jpg"
cjpeg -quality 90 -progressive -sample 2x1 "$tmp/photo.ppm" > "$here/progressive_422.jpg"

# The same photo in the other formats.
cwebp -quiet -q 90 "$tmp/photo.ppm" -o "$here/photo.webp"
heif-enc -q 90 -o "$here/photo.heic" "$here/photo.jpg" > /dev/null
avifenc -j 1 -s 8 --min 8 --max 16 -y 420 "$here/photo.jpg" "$here/photo.avif" > /dev/null
avifenc -j 1 -s 8 --min 8 --max 16 -y 444 -r limited "$here/photo.jpg" "$here/photo_444_limited.avif" > /dev/null
cjxl --quiet -d 1 --lossless_jpeg=0 "$here/photo.jpg" "$here/photo.jxl" 2> /dev/null
jpegtran -crop 128x96+0+0 "$here/photo.jpg" | djpeg > "$tmp/tiff_src.ppm"
ppm2tiff -c zip "$here/photo.tif" < "$tmp/tiff_src.ppm"
# 16-bit TIFF of the camera render: lossless through JPEG XL's tools to a 16-bit PPM.
cjxl --quiet -d 0 "$camera16" "$tmp/camera.jxl" 2> /dev/null
djxl "$tmp/camera.jxl" "$tmp/camera16.ppm" --bits_per_sample=16 > /dev/null 2>&1
ppm2tiff -c zip "$here/camera16.tif" < "$tmp/camera16.ppm"

# 16-bit camera render with its Rec. 709 profile: 10-bit HEIF and AVIF (4:2:0, our own upsampler).
heif-enc -q 90 -b 10 -o "$here/camera_10bit.heic" "$camera16" > /dev/null
avifenc -j 1 -s 8 --min 8 --max 16 -d 10 -y 420 "$camera16" "$here/camera_10bit.avif" > /dev/null

# EXIF orientations 1 to 8 on a 64 × 48 crop (jpegtran makes the upright references at test time).
jpegtran -crop 64x48+0+0 "$here/photo.jpg" > "$tmp/small.jpg"
for o in 1 2 3 4 5 6 7 8; do
  rm -f "$here/orientation_$o.jpg"
  exiftool -q -n -Orientation=$o -o "$here/orientation_$o.jpg" "$tmp/small.jpg"
done
ls -la "$here"
