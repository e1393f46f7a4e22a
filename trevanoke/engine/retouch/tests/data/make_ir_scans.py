#!/usr/bin/python3
"""Regenerates the infrared scan fixtures of the retouch tests. Run by hand; outputs are committed.

Source: mate-backgrounds' LadyBird.jpg (GPL-2+), decoded at 1/8 scale by djpeg
(libjpeg-turbo-progs). Each fixture is a film scanner's TIFF as python3-tifffile writes it: a
16-bit RGB page ("SilverFast" as the software, so the reader takes the next page as the scan's
infrared) and a 16-bit grey infrared page (NewSubfileType 4) after it; the scanner's XMP marks the scan as linear.
  scan_dust.tif:  dust specks, a hair and a scratch darken both pages at the same places;
  scan_clean.tif: the same scan without them.
The infrared field is bright (about 50000) with a little noise; the marks fall to 30000, below
the background by far more than any sensitivity needs, yet above half the bright level, so the
page is judged usable.
"""
import os
import subprocess

import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = "/usr/share/backgrounds/mate/nature/LadyBird.jpg"


def read_ppm(data):
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6"
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: w * h * 3], dtype=np.uint8).reshape(h, w, 3)


def dust_mask(h, w):
    yy, xx = np.mgrid[0:h, 0:w]
    mask = np.zeros((h, w), dtype=bool)
    for cx, cy, r in [(90, 60, 2.5), (200, 140, 3.5), (150, 90, 1.6), (250, 50, 4.0)]:
        mask |= (xx - cx) ** 2 + (yy - cy) ** 2 <= r * r
    # A hair: a curved line three pixels wide (all the marks together stay under the 2 % of the
    # frame that the repair accepts once they are widened).
    for x in range(60, 110):
        y = int(round(150 + 12 * np.sin(x / 15.0)))
        mask[y - 1 : y + 2, x] = True
    return mask


# The scanner's XMP marking a linear HDR scan, as SilverFast writes it.
SCANNER_XMP = (
    b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
    b'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:LSI="LSI/" '
    b'LSI:HDRScan="Yes" LSI:Gamma=" 1.0 "/></rdf:RDF></x:xmpmeta>'
)


def write(name, rgb, ir):
    path = os.path.join(HERE, name)
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            rgb,
            photometric="rgb",
            compression="zlib",
            software="SilverFast 9.2.1",
            metadata=None,
            extratags=[(700, "B", len(SCANNER_XMP), SCANNER_XMP, True)],
        )
        # tifffile writes NewSubfileType itself only for the types it knows; 4 goes in as a tag.
        tif.write(
            ir,
            photometric="minisblack",
            compression="zlib",
            metadata=None,
            extratags=[(254, "I", 1, 4, True)],
        )


def main():
    ppm = subprocess.run(["djpeg", "-scale", "1/8", SOURCE], check=True, capture_output=True).stdout
    # Linear light, as a linear HDR scan holds it.
    srgb = (read_ppm(ppm).astype(np.float64) / 255.0) ** 2.2
    h, w, _ = srgb.shape
    rng = np.random.default_rng(41)
    ir = 50000 + rng.integers(-300, 300, size=(h, w))
    clean = np.round(srgb * 65535).astype(np.uint16)
    write("scan_clean.tif", clean, ir.astype(np.uint16))
    mask = dust_mask(h, w)
    dusty = srgb.copy()
    dusty[mask] *= 0.15
    ir_dust = ir.copy()
    ir_dust[mask] = 30000
    write("scan_dust.tif", np.round(dusty * 65535).astype(np.uint16), ir_dust.astype(np.uint16))


if __name__ == "__main__":
    main()
