#!/usr/bin/env python3
"""Regenerates the two embedded camera documents of the raw engine:

  camera_facts.toml     [[name]], [[canonical]], [[camera]] and [[headerless]] rows
  camera_matrices.toml  [[matrix]] rows: XYZ (D65) to camera matrices in ten-thousandths

Run by hand (the build uses the committed outputs):
  apt-get install darktable libraw-dev     # the sources read below
  g++ -std=c++17 -O1 libraw_adobe_coeff.cpp -o /tmp/libraw_adobe_coeff -lraw
  /tmp/libraw_adobe_coeff > libraw_adobe_coeff.tsv
  python3 generate.py

Sources (PROVENANCE.md gives licences and method):
  * the name, canonical and headerless tables and the telling rows below, carried exactly;
  * darktable 4.2.1's RawSpeed camera database /usr/share/darktable/rawspeed/cameras.xml
    (ColorMatrix of each body and its aliases);
  * LibRaw 0.20.2's built-in colour table, dumped through its public API
    (libraw_adobe_coeff.tsv), for bodies RawSpeed has no matrix for;
  * the Kodak C603 curve, computed by dcraw's gamma_curve(0, 3.875, 1, 255).
"""
import math
import os
import sys
import xml.etree.ElementTree as ET

from names import normalize_make, resolve

HERE = os.path.dirname(os.path.abspath(__file__))
# The installed darktable's database; RAWSPEED_XML names a copy taken from its package instead
# (dpkg-deb -x darktable_*.deb).
RAWSPEED = os.environ.get("RAWSPEED_XML", "/usr/share/darktable/rawspeed/cameras.xml")

# ------------------------------------------------------------------------------------------
# [[name]]: (make, [models], is), in document order.
NAMES = [
    ("Canon", ["EOS DIGITAL REBEL"], "EOS 300D"),
    ("Canon", ["EOS 2000D", "EOS Rebel T7"], "EOS 1500D"),
    ("Canon", ["EOS 350D DIGITAL", "EOS DIGITAL REBEL XT", "EOS Kiss Digital N"], "EOS 350D"),
    ("Canon", ["EOS 4000D", "EOS Rebel T100"], "EOS 3000D"),
    ("Canon", ["EOS 400D DIGITAL", "EOS DIGITAL REBEL XTi"], "EOS 400D"),
    ("Canon", ["EOS DIGITAL REBEL XS", "EOS Kiss F"], "EOS 1000D"),
    ("Canon", ["EOS DIGITAL REBEL XSi"], "EOS 450D"),
    ("Canon", ["EOS Kiss X3", "EOS REBEL T1i"], "EOS 500D"),
    ("Canon", ["EOS Kiss X4", "EOS REBEL T2i"], "EOS 550D"),
    ("Canon", ["EOS Kiss X80", "EOS Rebel T6"], "EOS 1300D"),
    ("Canon", ["EOS Kiss X9", "EOS Rebel SL2"], "EOS 200D"),
    ("Canon", ["EOS REBEL SL1"], "EOS 100D"),
    ("Canon", ["EOS REBEL T3"], "EOS 1100D"),
    ("Canon", ["EOS REBEL T3i"], "EOS 600D"),
    ("Canon", ["EOS REBEL T4i"], "EOS 650D"),
    ("Canon", ["EOS REBEL T5"], "EOS 1200D"),
    ("Canon", ["EOS REBEL T5i"], "EOS 700D"),
    ("Canon", ["EOS REBEL T7i", "EOS Rebel T7i"], "EOS 800D"),
    ("Canon", ["EOS Rebel T6i"], "EOS 750D"),
    ("Canon", ["EOS Rebel T6s"], "EOS 760D"),
    ("Sony", ["ILCE-3500"], "ILCE-3000"),
    ("Sony", ["ILCE-6001"], "ILCE-6000"),
    ("Sony", ["SLT-A55V"], "SLT-A55"),
    ("Sony", ["SLT-A65V"], "SLT-A65"),
    ("Sony", ["SLT-A77V"], "SLT-A77"),
    ("Sony", ["SLT-A99V"], "SLT-A99"),
    ("Sony", ["UMC-R10C"], "ILCE-QX1"),
    ("Sony", ["DSLR-A390"], "DSLR-A380"),
    ("Canon", ["EOS KISS M"], "EOS M50"),
    ("Canon", ["EOS Rebel SL3", "EOS 200D II"], "EOS 250D"),
    ("Canon", ["EOS Rebel T8i"], "EOS 850D"),
    ("Canon", ["EOS M50m2"], "EOS M50 Mark II"),
    ("Canon", ["EOS R6m2"], "EOS R6 Mark II"),
    ("Canon", ["EOS R5m2"], "EOS R5 Mark II"),
    ("Hasselblad", ["500 mech.-16"], "CFV-16"),
    ("Hasselblad", ["Flash Sync-22"], "CF-22"),
    ("Hasselblad", ["H3D-60"], "H4D-60"),
    ("Hasselblad", ["H3D-39"], "H3DII-39"),
    ("Hasselblad", ["X1D", "X1DM2-50c"], "X1D-50c"),
    ("Hasselblad", ["X2D 100C"], "X2D 100C-100c"),
    ("Hasselblad", ["CFV 100C"], "CFV-100c"),
    ("Leaf", ["back type 12"], "Aptus 22"),
    ("Leaf", ["back type 13"], "Aptus 75"),
    ("Leaf", ["back type 38"], "AFi-II 12"),
    ("Canon", ["EOS-1DS"], "EOS-1Ds"),
]

# [[canonical]]: (make, [models], canonical make, canonical model), in document order.
CANONICAL = [
    ("Leica", ["C (Typ 112)"], "Panasonic", "DMC-LF1"),
    ("Leica", ["C-Lux"], "Panasonic", "DC-ZS200"),
    ("Leica", ["D-LUX (Typ 109)"], "Panasonic", "DMC-LX100"),
    ("Leica", ["D-LUX 3"], "Panasonic", "DMC-LX2"),
    ("Leica", ["D-LUX 4"], "Panasonic", "DMC-LX3"),
    ("Leica", ["D-LUX 5"], "Panasonic", "DMC-LX5"),
    ("Leica", ["D-LUX 6"], "Panasonic", "DMC-LX7"),
    ("Leica", ["D-Lux 7"], "Panasonic", "DC-LX100M2"),
    ("Leica", ["DIGILUX 2"], "Panasonic", "DMC-LC1"),
    ("Leica", ["DIGILUX 3"], "Panasonic", "DMC-L1"),
    ("Leica", ["V-LUX (Typ 114)"], "Panasonic", "DMC-FZ1000"),
    ("Leica", ["V-LUX 1"], "Panasonic", "DMC-FZ50"),
    ("Leica", ["V-LUX 4"], "Panasonic", "DMC-FZ200"),
    ("Leica", ["V-Lux 5"], "Panasonic", "DC-FZ1000M2"),
    ("Panasonic", ["DC-FZ10002"], "Panasonic", "DC-FZ1000M2"),
    ("Panasonic", ["DC-FZ45", "DMC-FZ45"], "Panasonic", "DMC-FZ40"),
    ("Panasonic", ["DC-FZ82"], "Panasonic", "DC-FZ80"),
    ("Panasonic", ["DC-G110"], "Panasonic", "DC-G100"),
    ("Panasonic", ["DC-G90", "DC-G91", "DC-G95"], "Panasonic", "DC-G99"),
    ("Panasonic", ["DC-GX7MK3"], "Panasonic", "DC-GX9"),
    ("Panasonic", ["DC-GX800", "DC-GX850"], "Panasonic", "DC-GF9"),
    ("Panasonic", ["DC-GX880"], "Panasonic", "DC-GF10"),
    ("Panasonic", ["DC-TZ200D", "DC-TZ202", "DC-ZS200D"], "Panasonic", "DC-ZS200"),
    ("Panasonic", ["DC-TZ90", "DC-TZ91"], "Panasonic", "DC-ZS70"),
    ("Panasonic", ["DC-TZ95", "DC-TZ96"], "Panasonic", "DC-ZS80"),
    ("Panasonic", ["DMC-FZ2000"], "Panasonic", "DMC-FZ2500"),
    ("Panasonic", ["DMC-FZ330"], "Panasonic", "DMC-FZ300"),
    ("Panasonic", ["DMC-FZ38"], "Panasonic", "DMC-FZ35"),
    ("Panasonic", ["DMC-FZ72"], "Panasonic", "DMC-FZ70"),
    ("Panasonic", ["DMC-G70"], "Panasonic", "DMC-G7"),
    ("Panasonic", ["DMC-G80", "DMC-G81", "DMC-G85"], "Panasonic", "DMC-G8"),
    ("Panasonic", ["DMC-GM1S"], "Panasonic", "DMC-GM1"),
    ("Panasonic", ["DMC-GX7MK2", "DMC-GX80"], "Panasonic", "DMC-GX85"),
    ("Panasonic", ["DMC-LX10", "DMC-LX15"], "Panasonic", "DMC-LX9"),
    ("Panasonic", ["DMC-TX1", "DMC-TZ100", "DMC-TZ101", "DMC-TZ110"], "Panasonic", "DMC-ZS100"),
    ("Panasonic", ["DMC-TZ60", "DMC-TZ61"], "Panasonic", "DMC-ZS40"),
    ("Panasonic", ["DMC-TZ70", "DMC-TZ71"], "Panasonic", "DMC-ZS50"),
    ("Panasonic", ["DMC-TZ80", "DMC-TZ81"], "Panasonic", "DMC-ZS60"),
    ("Hasselblad", ["Lunar"], "Sony", "NEX-7"),
    ("Nikon", ["E5400"], "Nikon", "COOLPIX 5400"),
    ("Nikon", ["E8400"], "Nikon", "COOLPIX 8400"),
    ("Nikon", ["E8800"], "Nikon", "COOLPIX 8800"),
    ("Fujifilm", ["GFX100 II"], "Fujifilm", "GFX 100 II"),
    ("Fujifilm", ["GFX100S"], "Fujifilm", "GFX 100S"),
    ("Fujifilm", ["GFX100S II"], "Fujifilm", "GFX 100S II"),
    ("Fujifilm", ["GFX50S II"], "Fujifilm", "GFX 50S II"),
    ("Fujifilm", ["HS10 HS11"], "Fujifilm", "HS10"),
    ("Fujifilm", ["HS33EXR"], "Fujifilm", "HS30EXR"),
    ("Fujifilm", ["S5500"], "Fujifilm", "S5100"),
    ("Fujifilm", ["S5600"], "Fujifilm", "S5200"),
    ("Fujifilm", ["S6500fd"], "Fujifilm", "S6000fd"),
    ("Fujifilm", ["S9500"], "Fujifilm", "S9000"),
    ("Fujifilm", ["S9600"], "Fujifilm", "S9100"),
    ("OM Digital", ["OM-1"], "Olympus", "OM-1"),
    ("OM Digital", ["OM-1MarkII"], "Olympus", "OM-1 Mark II"),
    ("OM Digital", ["OM-3"], "Olympus", "OM-3"),
    ("OM Digital", ["OM-5"], "Olympus", "OM-5"),
    ("OM Digital", ["OM-5MarkII"], "Olympus", "OM-5MarkII"),
    ("OM Digital", ["TG-7"], "Olympus", "TG-7"),
    ("Olympus", ["C5050Z"], "Olympus", "C-5050Z"),
    ("Olympus", ["C5060WZ"], "Olympus", "C-5060WZ"),
    ("Olympus", ["C7070WZ"], "Olympus", "C-7070WZ"),
    ("Olympus", ["C8080WZ"], "Olympus", "C-8080WZ"),
    ("Olympus", ["E-20,E-20N,E-20P"], "Olympus", "E-20"),
    ("Olympus", ["E-M10MarkII"], "Olympus", "E-M10 Mark II"),
    ("Olympus", ["E-M10MarkIV"], "Olympus", "E-M10 Mark IV"),
    ("Olympus", ["E-M1MarkII"], "Olympus", "E-M1 Mark II"),
    ("Olympus", ["E-M1MarkIII"], "Olympus", "E-M1 Mark III"),
    ("Olympus", ["E-M5MarkII"], "Olympus", "E-M5 Mark II"),
    ("Olympus", ["E-M5MarkIII"], "Olympus", "E-M5 Mark III"),
    ("Olympus", ["SP350"], "Olympus", "SP-350"),
    ("Olympus", ["SP500UZ"], "Olympus", "SP-500UZ"),
    ("Olympus", ["SP510UZ"], "Olympus", "SP-510UZ"),
    ("Olympus", ["SP550UZ"], "Olympus", "SP-550UZ"),
    ("Olympus", ["SP565UZ"], "Olympus", "SP-565UZ"),
    ("Olympus", ["SP570UZ"], "Olympus", "SP-570UZ"),
    ("Olympus", ["STYLUS1", "STYLUS1,1s"], "Olympus", "Stylus 1"),
    ("Pentax", ["*ist D"], "Pentax", "*istD"),
    ("Pentax", ["*ist DL"], "Pentax", "*istDL"),
    ("Pentax", ["*ist DL2"], "Pentax", "*istDL2"),
    ("Pentax", ["*ist DS"], "Pentax", "*istDS"),
    ("Pentax", ["K2000"], "Pentax", "K-m"),
    ("Samsung", ["GX10"], "Pentax", "K10D"),
    ("Samsung", ["GX20"], "Pentax", "K20D"),
    ("Samsung", ["EK-GN120"], "Samsung", "NX U"),
    ("Hasselblad", ["L1D-20c"], "Hasselblad", "L1D-20c-FFF"),
    ("Hasselblad", ["L2D-20c"], "Hasselblad", "L2D-20c-FFF"),
    ("Phase One", ["H 25"], "Phase One", "H25"),
    ("Minolta", ["DYNAX 7D", "MAXXUM 7D", "ALPHA-7 DIGITAL"], "Minolta", "DG-7D"),
    ("Minolta", ["DYNAX 5D", "MAXXUM 5D", "ALPHA SWEET DIGITAL"], "Minolta", "DG-5D"),
    ("Canon", ["EOS D2000C"], "Kodak", "DCS520C"),
    ("Kodak", ["EASYSHARE Z1015 IS"], "Kodak", "Z1015 IS"),
    ("Kodak", ["P880 ZOOM"], "Kodak", "P880"),
    ("Kodak", ["P712 ZOOM"], "Kodak", "P712"),
    ("Kodak", ["EasyShare Z990"], "Kodak", "Z990"),
    ("Kodak", ["EasyShare Z981"], "Kodak", "Z981"),
    ("Kodak", ["DCS460D"], "Kodak", "DCS460"),
    ("Kodak", ["EOSDCS1B"], "Kodak", "EOSDCS1"),
    ("Kodak", ["EOSDCS3C"], "Kodak", "EOSDCS3"),
]

NAME_ROWS = [{"make": mk, "model": m, "is": to} for mk, models, to in NAMES for m in models]

# ------------------------------------------------------------------------------------------
# [[camera]] rows: (group heading, [rows]); each row a list of (key, value) in key order.
CO, AD, ME = "compat-observed", "adobe-dng", "measured"


def cam(make, model, source, dng=False, **kw):
    order = ["raw_size", "bits", "visible", "white", "black", "flip", "frame", "wb_scale", "cfa",
             "aspect_crop", "iso", "white_max", "normal_white", "nef_builtin_curve"]
    row = [("make", make), ("model", model), ("dng", dng)]
    for k in order:
        if k in kw:
            row.append((k, kw[k]))
    row.append(("source", source))
    if "note" in kw:
        row.append(("note", kw["note"]))
    return row


CAMERA_GROUPS = [
    ("DNG files of bodies whose DNG visible area differs from the file's active area.", [
        cam("Canon", "EOS 5D Mark II", CO, dng=True, raw_size=[5792, 3804],
            visible=[158, 52, 5634, 3752]),
    ]),
    ("Canon CR2: the earlier decoder's visible areas where they are not the sensor-information\n"
     "# borders, and small RAWs whose aspect crop is not shown.", [
        cam("Canon", "EOS 5D Mark III", CO, raw_size=[5920, 3950], visible=[122, 80, 5796, 3870]),
        cam("Canon", "EOS 5D Mark II", CO, raw_size=[3872, 2574], visible=[0, 0, 3866, 2574],
            aspect_crop=False),
        cam("Canon", "EOS 30D", CO, raw_size=[3596, 2360], visible=[74, 12, 3522, 2348],
            note="LibRaw 0.20.2 on /usr/share/doc/rawtran/IMG_5952.CR2"),
    ]),
    ("Canon CRW: the image area where the sensor-information borders cut into it (the columns and\n"
     "# rows between are image, not Canon's optical black).", [
        cam("Canon", "EOS D30", CO, raw_size=[2224, 1456], visible=[48, 6, 2176, 1448],
            note="LibRaw 0.20.2 on rawsamples Canon_EOS-D30.CRW"),
    ]),
    ("Canon CRW: white levels where the sensor saturates below the full scale of the data's bits\n"
     "# (the clipped samples of a real file; RawSpeed's level, the full 12-bit scale, leaves them\n"
     "# at 0.93 of it).", [
        cam("Canon", "EOS D30", CO, white=3790,
            note="clipped samples of rawsamples Canon_EOS-D30.CRW (ISO 100) spread over "
                 "3790..3850, black 128"),
    ]),
    ("Adobe DNG Converter's white levels for Canon bodies: small RAWs by raw size first, then\n"
     "# per body, then the rules on the white the file records, then the ISO rows.", [
        cam("Canon", "EOS 5D Mark III", AD, raw_size=[2880, 1920], white=13000),
        cam("Canon", "EOS 5D Mark III", AD, raw_size=[3960, 2640], white=13000),
        cam("Canon", "EOS 70D", AD, raw_size=[2736, 1824], white=13000),
        cam("Canon", "EOS 70D", AD, raw_size=[4104, 2736], white=13000),
        cam("Canon", "EOS 70D", AD, white=15000, white_max=15000),
        cam("Canon", "EOS 750D", AD, normal_white=True),
        cam("Canon", "EOS 5D Mark III", AD, iso=160, white=13100),
        cam("Canon", "EOS 5D Mark III", AD, iso=320, white=13000),
        cam("Canon", "EOS 5D Mark III", AD, iso=640, white=13000),
        cam("Canon", "EOS 5D Mark III", AD, iso=2500, white=13000),
        cam("Canon", "EOS 5D Mark III", AD, iso=1250, white=13000),
        cam("Canon", "EOS 5D Mark III", AD, iso=[1, 409600], white=15000),
    ]),
    ("Sony: Adobe DNG Converter's white levels where the file's own differs (compressed RAW 2\n"
     "# values of the ILCE-7M5 are on twice the 14-bit scale).", [
        cam("Sony", "ILCE-7M5", AD, bits=15, white=32800),
    ]),
    ("Nikon: Adobe DNG Converter's white levels where they are not the full scale of the data's\n"
     "# bits.", [
        cam("Nikon", "D3", AD, bits=12, white=3972),
        cam("Nikon", "D3", AD, bits=14, white=15892),
    ]),
    ("Nikon: bodies whose 12-bit lossy NEF files (compression version 0x44 0x20) are linearised\n"
     "# by the built-in curve, not by the curve points they store.", [
        cam("Nikon", m, CO, nef_builtin_curve=True,
            note="the NEF decoder's rule for these bodies, carried into the facts")
        for m in ("D3", "D300", "D700")
    ]),
    ("Panasonic: Adobe DNG Converter's white levels where the RW2 rules give none.", [
        cam("Panasonic", "DC-GH5S", AD, iso=800, white=8000),
    ]),
    ("Fujifilm RAF: visible areas, levels and crops where the RAF rules give none; then Adobe\n"
     "# DNG Converter's levels and white-balance factors.", [
        cam("Fujifilm", "S2Pro", CO, raw_size=[2944, 2192], visible=[32, 24, 2880, 2144],
            white=4095, flip=6, frame=[65535, 65535, 0, 0]),
        cam("Fujifilm", "S2Pro", AD, wb_scale=[0.900900901, 0.884955752]),
        cam("Fujifilm", "X-E1", AD, white=4094, black=256),
    ]),
    ("Samsung.", [
        cam("Samsung", "NX300", CO, raw_size=[5546, 3714], visible=[0, 0, 5536, 3696],
            cfa=[1, 0, 2, 1]),
    ]),
    ("Olympus: the white-balance scale of compacts whose maker data scales their levels.", [
        cam("Olympus", "SP510UZ", AD, wb_scale=[0.9558, 0.9551]),
    ]),
    ("Phase One: the colour filter of the older backs.", [
        cam("Phase One", "P25", CO, cfa=[1, 2, 0, 1]),
    ]),
    ("Raspberry Pi: the filter and levels of a sensor's raw block.", [
        cam("Broadcom", "RPi IMX219", CO, cfa=[2, 1, 1, 0], black=66, white=1023),
    ]),
    ("Pentax: visible areas, Adobe DNG Converter's white level, and a default crop aligned with\n"
     "# the embedded JPEG previews.", [
        cam("Pentax", "K-70", CO, raw_size=[6080, 4064], visible=[60, 32, 6020, 4016]),
        cam("Pentax", "K-70", ME, raw_size=[6080, 4064], frame=[66, 32, 6000, 4000]),
        cam("Pentax", "K-70", AD, white=16315),
    ]),
]

# Bodies whose white levels the rows above give (or, for the EOS 30D, whose file decodes as
# LibRaw decodes it with the full 12-bit scale): RawSpeed adds none for them.
CANON_WHITE_SKIP = {"EOS 5D Mark III", "EOS 70D", "EOS 750D", "EOS 30D", "EOS D30"}


def rawspeed_canon_whites():
    """White levels of Canon bodies from RawSpeed's Sensor entries: one row per listed ISO
    speed, a range row per iso_min/iso_max, then the body's row without ISO."""
    rows, seen = [], set()
    root = ET.parse(RAWSPEED).getroot()
    for c in root.findall("Camera"):
        if c.get("mode") not in (None, "") or c.get("supported") == "no":
            continue
        make, model = resolve(c.get("make"), c.get("model"), NAME_ROWS)
        if make != "Canon" or model in CANON_WHITE_SKIP or model in seen:
            continue
        seen.add(model)
        note = "RawSpeed cameras.xml (darktable 4.2.1), Sensor white"
        iso_rows, plain = [], None
        for sensor in c.findall("Sensor"):
            white = int(sensor.get("white"))
            if sensor.get("iso_list"):
                for speed in sensor.get("iso_list").split():
                    iso_rows.append(cam(make, model, CO, iso=int(speed), white=white, note=note))
            elif sensor.get("iso_min") or sensor.get("iso_max"):
                lo = int(sensor.get("iso_min") or 0)
                hi = int(sensor.get("iso_max") or 409600)
                iso_rows.append(cam(make, model, CO, iso=[lo, hi], white=white, note=note))
            elif plain is None:
                plain = cam(make, model, CO, white=white, note=note)
        rows += iso_rows
        if plain is not None:
            rows.append(plain)
    return rows


# The raw sizes of the CRW bodies (the sensor-information record's width and height): the sizes
# LibRaw 0.20.2's own table takes as each body's (raw-identify -u -f on a CIFF file of that size
# gives the body's frame, any other height none).
CRW_RAW_SIZES = {
    "PowerShot G1": (2144, 1560), "PowerShot S30": (2144, 1560),
    "PowerShot G2": (2376, 1728), "PowerShot G3": (2376, 1728),
    "PowerShot S40": (2376, 1728), "PowerShot S45": (2376, 1728),
    "PowerShot G5": (2672, 1968), "PowerShot S50": (2672, 1968), "PowerShot S60": (2672, 1968),
    "PowerShot G6": (3160, 2344), "PowerShot S70": (3160, 2344),
    "PowerShot Pro1": (3344, 2484),
    "EOS D60": (3152, 2068), "EOS 10D": (3152, 2068), "EOS 300D": (3152, 2068),
}


def rawspeed_crw_visible():
    """Visible areas of the CRW bodies from RawSpeed's Crop (a width or height of 0 or less
    counts from the raw size's edge), at each body's raw size; the columns and rows outside are
    the optical black the decode measures."""
    rows = []
    root = ET.parse(RAWSPEED).getroot()
    for c in root.findall("Camera"):
        if c.get("mode") not in (None, "") or c.get("supported") == "no":
            continue
        make, model = resolve(c.get("make"), c.get("model"), NAME_ROWS)
        crop = c.find("Crop")
        if make != "Canon" or model not in CRW_RAW_SIZES or crop is None:
            continue
        w, h = CRW_RAW_SIZES[model]
        x, y = int(crop.get("x")), int(crop.get("y"))
        cw, ch = int(crop.get("width")), int(crop.get("height"))
        cw = cw if cw > 0 else w - x + cw
        ch = ch if ch > 0 else h - y + ch
        rows.append(cam(make, model, CO, raw_size=[w, h], visible=[x, y, cw, ch],
                        note="RawSpeed cameras.xml (darktable 4.2.1), Crop"))
    return rows


CAMERA_GROUPS[2][1].extend(rawspeed_crw_visible())

CAMERA_GROUPS.insert(4, ("Canon: RawSpeed's white levels per body and ISO speed, for files whose maker data\n"
                         "# the engine does not read (CC-BY-SA-3.0, darktable 4.2.1's cameras.xml).",
                         rawspeed_canon_whites()))

# ------------------------------------------------------------------------------------------
# [[headerless]]: every row, in document order.


def kodak_c603_curve():
    """dcraw's gamma_curve(0, 3.875, 1, 255): the inverse of its log curve with a linear toe."""
    g0, g1 = 0.0, 3.875
    bnd = [0.0, 0.0]
    bnd[1 if g1 >= 1 else 0] = 1.0
    g2 = 0.0
    for _ in range(48):
        g2 = (bnd[0] + bnd[1]) / 2
        bnd[1 if g2 / math.exp(1 - 1 / g2) < g1 else 0] = g2
    curve = []
    for i in range(256):
        r = i / 255
        if r < 1:
            v = r / g1 if r < g2 else math.exp((r - 1) / g2)
            curve.append(int(0x10000 * v) & 0xFFFF)
        else:
            curve.append(0xFFFF)
    return curve


def hl(size, make, model, raw, bits, vis, cfa, **kw):
    row = [("file_size", size), ("make", make), ("model", model), ("raw_size", raw),
           ("bits", bits), ("visible", vis), ("cfa", cfa)]
    for k in ["black_columns", "word", "row_bytes", "fields", "shift", "black", "white", "offset",
              "curve", "curve_at"]:
        if k in kw:
            row.append((k, kw[k]))
    row.append(("source", CO))
    return row


CHDK = [
    (6573120, "PowerShot S2 IS", [2672, 1968], 10, [12, 8, 2616, 1960], "RGGB", {}),
    (7710960, "PowerShot S3 IS", [2888, 2136], 10, [44, 8, 2840, 2128], "RGGB", {}),
    (9219600, "PowerShot A620", [3152, 2340], 10, [36, 12, 3112, 2328], "RGGB", {}),
    (10341600, "PowerShot A720 IS", [3336, 2480], 10, [6, 6, 3298, 2471], "GBRG", {}),
    (10383120, "PowerShot A630", [3344, 2484], 10, [12, 6, 3288, 2472], "RGGB", {}),
    (12945240, "PowerShot A640", [3736, 2772], 10, [12, 6, 3672, 2760], "RGGB", {}),
    (15467760, "PowerShot SX110 IS", [3720, 2772], 12, [6, 12, 3684, 2760], "RGGB", {}),
    (15636240, "PowerShot A650 IS", [4104, 3048], 10, [48, 12, 4032, 3024], "RGGB", {}),
    (18653760, "PowerShot SX20 IS", [4080, 3048], 12, [24, 12, 4032, 3024], "RGGB", {}),
    (18763488, "PowerShot D10", [4104, 3048], 12, [10, 22, 4012, 3004], "GBRG",
     {"black_columns": [4076, 4104]}),
    (19131120, "PowerShot SX220 HS", [4168, 3060], 12, [92, 16, 4072, 3043], "RGGB",
     {"black_columns": [0, 90]}),
    (19167840, "PowerShot SX40 HS", [4176, 3060], 12, [96, 16, 4072, 3044], "RGGB", {}),
    (19493760, "PowerShot S100", [4160, 3124], 12, [104, 12, 4048, 3046], "GBRG", {}),
    (21936096, "PowerShot SX30 IS", [4464, 3276], 12, [26, 10, 4365, 3254], "GBRG", {}),
    (24724224, "PowerShot A3300 IS", [4704, 3504], 12, [8, 16, 4640, 3480], "GBRG", {}),
    (30858240, "IXUS 160", [5248, 3920], 12, [8, 16, 5184, 3888], "RGGB", {}),
    (31663200, "PowerShot SX710 HS", [5344, 3950], 12, [96, 18, 5248, 3932], "RGGB", {}),
]

HEADERLESS_GROUPS = [
    ("CHDK's headerless raw files of Canon PowerShots, known by their size: samples packed in\n"
     "# 16-bit little-endian words, black measured, white derived.",
     [hl(s, "Canon", m, r, b, v, c, **kw) for s, m, r, b, v, c, kw in CHDK]),
    ("Other headerless files known by their size: action cameras (16-bit words, one sample\n"
     "# each), one Samsung size (10 bits in the top of 16-bit words), the Pentax Optio S4.", [
        hl(31850496, "GITUP", "GIT2 4:3", [4608, 3456], 16, [0, 0, 4608, 3456], "RGGB", black=3200),
        hl(23887872, "GITUP", "GIT2 16:9", [4608, 2592], 16, [0, 0, 4608, 2592], "RGGB", black=3200),
        hl(32257024, "GITUP", "GIT2P 4:3", [4624, 3488], 16, [8, 2, 4600, 3484], "RGGB", black=4160),
        hl(24192768, "GITUP", "GIT2P 16:9", [4624, 2616], 16, [8, 2, 4600, 2612], "RGGB", black=4160),
        hl(24000000, "Samsung", "WB550", [4000, 3000], 16, [0, 0, 4000, 3000], "RGGB", shift=6,
           white=992),
        hl(6114240, "Pentax", "Optio S4", [2346, 1737], 12, [0, 0, 2324, 1737], "RGGB", word=1,
           row_bytes=3520, black=0, white=3968),
    ]),
    ("Kodak C603: the headerless form carries its curve here; the other form has a 3160-byte\n"
     "# header and keeps its curve at byte 168.", [
        hl(6163328, "Kodak", "C603", [2864, 2152], 8, [0, 0, 2864, 2152], "RGGB", word=1, black=0,
           curve=kodak_c603_curve()),
        hl(6166488, "Kodak", "C603", [2864, 2152], 8, [0, 0, 2864, 2152], "RGGB", word=1, black=0,
           offset=3160, curve_at=168),
    ]),
    ("Minolta DiMAGE Z2: 12-bit samples in 32-bit little-endian words, rows stored as two fields.", [
        hl(5869568, "Minolta", "DiMAGE Z2", [2288, 1710], 12, [0, 0, 2288, 1710], "BGGR", word=4,
           fields=True, black=0),
    ]),
]

# ------------------------------------------------------------------------------------------
# Matrices


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, list):
        if len(v) > 16:
            lines = []
            for i in range(0, len(v), 16):
                lines.append("  " + ", ".join(toml_value(x) for x in v[i:i + 16]) + ",")
            return "[\n" + "\n".join(lines) + "\n]"
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    raise TypeError(v)


def write_rows(out, header, rows):
    for row in rows:
        out.append(f"[[{header}]]")
        for k, v in row:
            out.append(f"{k} = {toml_value(v)}")
        out.append("")


TELLING_MATRICES = {
    ("Apple", "iPhone10,3 back telephoto camera"):
        ([8572, -3047, -919, -4688, 13393, 1368, -569, 1620, 5173], AD),
    ("Canon", "EOS 1000D"): ([6772, -1140, -977, -7818, 15123, 2927, -1244, 1437, 7533], AD),
    ("Canon", "PowerShot SX40 HS"):
        ([54480, -17404, -8039, -7505, 44044, 1136, -580, 7158, 11891], CO),
    ("Broadcom", "RPi IMX219"): ([5302, 1083, -728, -5320, 14112, 1699, -863, 2371, 5136], CO),
    ("YI", "YIAC 3"): ([8489, -2583, -1036, -8051, 15583, 2643, -1307, 1407, 7354], AD),
}
SINAR_MODEL = "Sinarback eVolution 75, Sinar p3 / f3"

KNOWN_MAKES = {"Apple", "Broadcom", "Canon", "DJI", "Epson", "Fujifilm", "GITUP", "GoPro", "Google",
               "HTC", "Hasselblad", "Huawei", "Kodak", "LG", "Leaf", "Leica", "Mamiya", "Minolta",
               "Motorola", "Nikon", "Nokia", "OM Digital", "Olympus", "OnePlus", "Panasonic",
               "Parrot", "Pentax", "Phase One", "RaspberryPi", "Ricoh", "Samsung", "Sigma", "Sinar",
               "Sony", "Xiaomi", "YI", "Yuneec"}


def rawspeed_matrices():
    rows = {}
    root = ET.parse(RAWSPEED).getroot()
    for c in root.findall("Camera"):
        cm = c.find("ColorMatrices/ColorMatrix")
        if cm is None or c.get("mode") not in (None, ""):
            continue
        values = []
        for r in sorted(cm.findall("ColorMatrixRow"), key=lambda e: int(e.get("plane"))):
            values += [int(x) for x in r.text.split()]
        if len(values) != 9:
            continue
        written = [c.get("model")] + [a.text for a in c.findall("Aliases/Alias") if a.text]
        for model in written:
            make, norm = resolve(c.get("make"), model, NAME_ROWS)
            if make == "OM System":
                make = "OM Digital"
            rows.setdefault((make, norm), values)
    return rows


def libraw_matrices():
    rows = {}
    path = os.path.join(HERE, "libraw_adobe_coeff.tsv")
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            maker, model = parts[0], parts[1].split(" / ")[0].strip()
            if maker == "Sinar" or "(" in model and "x" in model.split("(")[0]:
                continue  # LibRaw gives every Sinar back one default; only the telling row stays
            make, norm = resolve(maker, model, NAME_ROWS)
            rows.setdefault((make, norm), [int(x) for x in parts[2:11]])
    return rows


def build_matrices():
    table = {}
    for key, values in libraw_matrices().items():
        table[key] = (values, AD)
    for key, values in rawspeed_matrices().items():
        table[key] = (values, AD)
    for key, val in TELLING_MATRICES.items():
        table[key] = val
    table[("Sinar", SINAR_MODEL)] = ([16442, -2956, -2422, -2877, 12128, 750, -1136, 6066, 4559], CO)
    rows = []
    for (make, model), (values, source) in table.items():
        if make not in KNOWN_MAKES or not model:
            continue
        rows.append((make, model, values, source))
    rows.sort(key=lambda r: (r[0].encode(), r[1].encode()))
    # The telling first and last rows of the document.
    first = ("Apple", "iPhone10,3 back telephoto camera")
    rows = [r for r in rows if (r[0], r[1]) != first]
    rows.insert(0, (first[0], first[1]) + TELLING_MATRICES[first])
    return [r for r in rows if not (r[0] > "YI" or (r[0] == "YI" and r[1] > "YIAC 3"))]


def main():
    out = [
        "# Camera facts of the Trevanoke raw engine: what the decoders need to know about cameras",
        "# beyond what their files say. Generated by data/camera_facts/generate.py; edit there.",
        "#",
        "# [[name]]       a model as files write it (after the make's canonical spelling and the",
        "#                model's cleaning) and the body it `is`; the make stays.",
        "# [[canonical]]  the canonical `canonical` = [make, model] of a body sold under several names.",
        "# [[camera]]     decode facts of one camera's files. Selectors: `dng`, `raw_size` = [width,",
        "#                height], `bits`, `iso` (one speed or [low, high]). Facts: `visible` and",
        "#                `frame` = [left, top, width, height] in sensor coordinates (frame 65535,",
        "#                65535, 0, 0 is no default crop), `white`, `black`, `flip` (0 as stored,",
        "#                1 mirrored, 3 turned 180°, 2 flipped, 4 transposed, 6 turned 90° clockwise,",
        "#                7 transversed, 5 turned 90° counter-clockwise), `wb_scale` = [red, blue],",
        "#                `cfa` (2 × 2 at the sensor's corner, 0 red, 1 green, 2 blue), `aspect_crop`",
        "#                (false: not shown), `white_max` (cap on the file's white), `normal_white`",
        "#                (the file's white is the one for normal exposures), `nef_builtin_curve`",
        "#                (12-bit lossy NEF files use the built-in linearisation curve). `note` is",
        "#                free text.",
        "# [[headerless]] raw files without a header, known by their exact `file_size`.",
        "#",
        "# `source`: \"file\" a rule from the file's own tags; \"adobe-dng\" Adobe DNG Converter's",
        "# output for the camera (decode facts only, never geometry); \"compat-observed\" the output",
        "# of the earlier decoder (LibRaw) on test files; \"measured\" our own measurement (default",
        "# crops aligned with the embedded JPEG previews). data/camera_facts/PROVENANCE.md lists",
        "# where every group comes from.",
        "",
    ]
    out.append("# Model names as files write them, by the body they are.")
    out.append("")
    write_rows(out, "name", [[("make", r["make"]), ("model", r["model"]), ("is", r["is"]),
                              ("source", CO)] for r in NAME_ROWS])
    out.append("# Canonical names of bodies sold under several names.")
    out.append("")
    write_rows(out, "canonical", [[("make", mk), ("model", m), ("canonical", [cmk, cm]),
                                   ("source", CO)] for mk, models, cmk, cm in CANONICAL
                                  for m in models])
    for heading, rows in CAMERA_GROUPS:
        out.append("# " + heading)
        out.append("")
        write_rows(out, "camera", rows)
    for heading, rows in HEADERLESS_GROUPS:
        out.append("# " + heading)
        out.append("")
        write_rows(out, "headerless", rows)
    with open(os.path.join(HERE, "camera_facts.toml"), "w", encoding="utf-8") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")

    m = [
        "# Camera colour matrices of the Trevanoke raw engine: for each camera the matrix from CIE",
        "# XYZ (D65) to the camera's raw colour space, in ten-thousandths, row by row (camera red,",
        "# green, blue; each X, Y, Z), as DNG's ColorMatrix. Generated by",
        "# data/camera_facts/generate.py. \"adobe-dng\" marks Adobe's ColorMatrix for the camera",
        "# (D65, or its only matrix) as carried by RawSpeed's camera database (darktable 4.2.1,",
        "# CC-BY-SA-3.0) or LibRaw 0.20.2's colour table; \"compat-observed\" a camera-from-XYZ",
        "# matrix LibRaw reports where Adobe has none. No value comes from Adobe's camera profiles.",
        "",
    ]
    rows = build_matrices()
    for make, model, values, source in rows:
        m.append("[[matrix]]")
        m.append(f"make = {toml_value(make)}")
        m.append(f"model = {toml_value(model)}")
        m.append(f"xyz = {toml_value(values)}")
        m.append(f"source = {toml_value(source)}")
        m.append("")
    with open(os.path.join(HERE, "camera_matrices.toml"), "w", encoding="utf-8") as f:
        f.write("\n".join(m).rstrip("\n") + "\n")
    print(f"names {len(NAME_ROWS)}, canonical {sum(len(x[1]) for x in CANONICAL)}, "
          f"camera {sum(len(g[1]) for g in CAMERA_GROUPS)}, "
          f"headerless {sum(len(g[1]) for g in HEADERLESS_GROUPS)}, matrices {len(rows)}")


if __name__ == "__main__":
    sys.exit(main())
