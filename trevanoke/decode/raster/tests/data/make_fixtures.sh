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
# A JPEG XL whose colour encoding is Rec. 2100 PQ (the pixels are the photo's, relabelled).
jpegtran -crop 64x48+0+0 "$here/photo.jpg" | djpeg > "$tmp/pq_src.ppm"
cjxl --quiet -d 1 -x color_space=RGB_D65_202_Rel_PeQ "$tmp/pq_src.ppm" "$here/pq_rgb.jxl" 2> /dev/null
ppm2tiff -c zip "$here/photo.tif" < "$tmp/tiff_src.ppm"
# 16-bit TIFF of the camera render: lossless through JPEG XL's tools to a 16-bit PPM.
cjxl --quiet -d 0 "$camera16" "$tmp/camera.jxl" 2> /dev/null
djxl "$tmp/camera.jxl" "$tmp/camera16.ppm" --bits_per_sample=16 > /dev/null 2>&1
ppm2tiff -c zip "$here/camera16.tif" < "$tmp/camera16.ppm"

# 16-bit camera render with its Rec. 709 profile: 10-bit HEIF and AVIF (4:2:0, our own upsampler).
heif-enc -q 90 -b 10 -o "$here/camera_10bit.heic" "$camera16" > /dev/null
avifenc -j 1 -s 8 --min 8 --max 16 -d 10 -y 420 "$camera16" "$here/camera_10bit.avif" > /dev/null

# Grey HDR: libjxl's grey PQ gradient decoded by djxl to a 16-bit grey PNG, its ICC profile
# chunk replaced by a cICP chunk of BT.2020 primaries and the PQ transfer (python3 writes the
# chunks), and that PNG as monochrome 10-bit AVIFs with the PQ and the HLG transfer.
djxl /usr/share/libjxl-testdata/jxl/pq_gradient.jxl "$tmp/pq_gradient.png" > /dev/null 2>&1
python3 -c "
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
out, i = d[:8], 8
def chunk(t, data):
    return struct.pack('>I', len(data)) + t + data + struct.pack('>I', zlib.crc32(t + data))
while i < len(d):
    n, t = struct.unpack('>I', d[i:i + 4])[0], d[i + 4:i + 8]
    out += chunk(b'cICP', bytes([9, 16, 0, 1])) if t == b'iCCP' else d[i:i + 12 + n]
    i += 12 + n
open(sys.argv[2], 'wb').write(out)" "$tmp/pq_gradient.png" "$here/grey_pq.png"
avifenc -j 1 -s 8 -y 400 -d 10 --min 0 --max 0 --cicp 9/16/9 "$here/grey_pq.png" "$here/grey_pq.avif" > /dev/null
avifenc -j 1 -s 8 -y 400 -d 10 --min 0 --max 0 --cicp 9/18/9 "$here/grey_pq.png" "$here/grey_hlg.avif" > /dev/null
# The gradient's 16-bit samples as a lossless grey JPEG XL with the HLG transfer.
djxl /usr/share/libjxl-testdata/jxl/pq_gradient.jxl "$tmp/pq_gradient.pgm" > /dev/null 2>&1
cjxl --quiet -d 0 -x color_space=Gra_D65_Rel_HLG "$tmp/pq_gradient.pgm" "$here/grey_hlg.jxl" 2> /dev/null

# Film-scanner TIFFs: the 16-bit render as the colour page, "SilverFast" as the software, the
# scanner's linear-HDR XMP, and a 16-bit grey infrared page (NewSubfileType 4) after it. The
# infrared samples are a plain ramp (python3 writes the PGM); tiffcp, tiffset and exiftool write
# the TIFF structure.
python3 -c "
import struct, sys
data = b''.join(struct.pack('>H', (x * 1000 + y * 7) & 0xFFFF) for y in range(64) for x in range(64))
sys.stdout.buffer.write(b'P5\n64 64\n65535\n' + data)" > "$tmp/ir.pgm"
ppm2tiff -c zip "$tmp/ir.tif" < "$tmp/ir.pgm"
scanner_xmp() {
  printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:LSI="LSI/" LSI:HDRScan="Yes" LSI:Gamma=" 1.0 "%s/></rdf:RDF></x:xmpmeta>' "$1" > "$tmp/scan.xmp"
}
make_scan() {  # name, software, extra XMP attributes, infrared page count
  local out="$here/$1"
  case $4 in
    0) cp "$here/camera16.tif" "$out" ;;
    1) tiffcp "$here/camera16.tif" "$tmp/ir.tif" "$out"; tiffset -d 1 -s 254 4 "$out" ;;
    2) tiffcp "$here/camera16.tif" "$tmp/ir.tif" "$tmp/ir.tif" "$out"
       tiffset -d 1 -s 254 4 "$out"; tiffset -d 2 -s 254 4 "$out" ;;
  esac
  tiffset -s 305 "$2" "$out"
  scanner_xmp "$3"
  exiftool -q -overwrite_original "-xmp<=$tmp/scan.xmp" "$out"
}
make_scan scan_ir.tif "SilverFast 9.2.1" "" 1
make_scan scan_two_ir.tif "SilverFast 9.2.1" "" 2
make_scan scan_makernotes.tif "SilverFast 9.2.1" ' LSI:GammaMakernotes="2.2"' 0
make_scan scan_other_software.tif "SilverFas 9.2.1" "" 1

# EXIF orientations 1 to 8 on a 64 × 48 crop (jpegtran makes the upright references at test time).
jpegtran -crop 64x48+0+0 "$here/photo.jpg" > "$tmp/small.jpg"
for o in 1 2 3 4 5 6 7 8; do
  rm -f "$here/orientation_$o.jpg"
  exiftool -q -n -Orientation=$o -o "$here/orientation_$o.jpg" "$tmp/small.jpg"
done
# An animated WebP of two frames.
jpegtran -crop 64x48+64+64 "$here/photo.jpg" > "$tmp/small2.jpg"
img2webp -q 50 -lossy -o "$here/animated.webp" "$tmp/small.jpg" "$tmp/small2.jpg" > /dev/null 2>&1
ls -la "$here"
