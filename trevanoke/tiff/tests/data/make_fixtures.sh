#!/usr/bin/env bash
# Regenerates the small TIFF fixtures of the TIFF reader tests with libtiff's tools and exiftool
# (libtiff-tools, libimage-exiftool-perl), so the tests read files our own writer did not make.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(32)))" > "$tmp/grey.raw"
raw2tiff -w 8 -l 4 -b 1 -d byte -p minisblack -c none "$tmp/grey.raw" "$tmp/plain.tif"
tiffset -s 271 "  nikon corporation  " "$tmp/plain.tif"
tiffset -s 272 "NIKON D3" "$tmp/plain.tif"
tiffset -s 274 6 "$tmp/plain.tif"
exiftool -q -overwrite_original -ExposureTime=1/250 -FNumber=5.6 -ISO=200 -FocalLength=35 \
  -FocalLengthIn35mmFormat=52 "-LensModel= Lens 50mm " -ExifImageWidth=8 -ExifImageHeight=4 \
  "$tmp/plain.tif"
cp "$tmp/plain.tif" exif_le.tif
tiffcp -B exif_le.tif "$tmp/be.tif"
exiftool -q -overwrite_original -ExposureTime=1/250 -FNumber=5.6 -ISO=200 "$tmp/be.tif"
cp "$tmp/be.tif" exif_be.tif
# Two pages: tiffcp chains the second IFD after the first.
tiffcp "$tmp/plain.tif" "$tmp/plain.tif" two_pages.tif
