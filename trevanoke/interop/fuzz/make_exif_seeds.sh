#!/usr/bin/env bash
# Regenerates the seeds of the EXIF and embedded-XMP fuzz target (run by hand; the outputs are
# committed): a small picture encoded by Debian's encoders, EXIF and XMP written by exiftool, and
# two hand-made containers (a RAF header around the JPEG, a CR3-style box list with its XMP box).
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/exif
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - <<'PY'
import sys
w, h = 8, 8
pixels = bytes((x * 32 + y * 16 + c * 60) % 256 for y in range(h) for x in range(w) for c in range(3))
open("base.ppm", "wb").write(b"P6 %d %d 255\n" % (w, h) + pixels)
PY
cjpeg -quality 50 -outfile base.jpg base.ppm
pnmtopng base.ppm > base.png
tags=(-Make="Acme Optical" -Model="Acme X100" "-DateTimeOriginal=2023:07:14 18:03:09"
  -SubSecTimeOriginal=5 -Orientation#=6 -FNumber=2.8 -ExposureTime=0.004 -ISO=400
  -GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.29 -GPSLongitudeRef=E -GPSAltitude=35
  -XMP-xmp:Rating=4)
cp base.jpg seed.jpg
cp base.png seed.png
pnmtotiff -truecolor base.ppm > seed.tif 2>/dev/null
cwebp -quiet base.png -o seed.webp
heif-enc -q 10 base.jpg -o seed.heic
avifenc -s 10 --min 50 --max 60 base.png seed.avif >/dev/null
for f in seed.jpg seed.png seed.tif seed.webp seed.heic seed.avif; do
  exiftool -m -q -overwrite_original "${tags[@]}" "$f"
done
# cjxl keeps the JPEG's EXIF and XMP in Brotli-compressed boxes.
cjxl seed.jpg seed.jxl >/dev/null 2>&1
python3 - <<'PY'
import struct
jpeg = open("seed.jpg", "rb").read()
raf = bytearray(b"FUJIFILMCCD-RAW 0201FF383501" + bytes(100 - 28))
struct.pack_into(">II", raf, 84, 100, len(jpeg))
open("seed.raf", "wb").write(bytes(raf) + jpeg)
def box(t, p): return struct.pack(">I", 8 + len(p)) + t + p
xmp = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
       b"<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='5'/></rdf:RDF></x:xmpmeta>")
uuid = bytes.fromhex("be7acfcb97a942e89c71999491e3afac")
open("seed.cr3", "wb").write(box(b"ftyp", b"crx \0\0\0\1crx isom") + box(b"moov", b"") +
                             box(b"uuid", uuid + xmp) + box(b"mdat", b"\0" * 8))
PY
cp seed.* "$out/"
