#!/usr/bin/env python3
"""Builds the three small ICC profiles that SDR exports embed (sRGB, Adobe RGB (1998)
compatible, ProPhoto RGB) from their published primaries, white points and tone curves, and
writes them as byte arrays to trevanoke/export/icc_profiles.inc.

Every number below is the colour space's own definition (IEC 61966-2-1 for sRGB, the Adobe RGB
(1998) colour image encoding, ROMM RGB of ISO 22028-2), quantised to the ICC s15Fixed16 form.
Header dates are fixed so the output is reproducible. Plain python3, no third-party modules.
"""
import hashlib
import pathlib
import struct


def s15(v):
    return struct.pack(">i", round(v * 65536))


def xyz_tag(x, y, z):
    return b"XYZ " + b"\0" * 4 + s15(x) + s15(y) + s15(z)


def sf32_tag(m):
    return b"sf32" + b"\0" * 4 + b"".join(s15(v) for row in m for v in row)


def para3(g, a, b, c, d):
    return b"para" + b"\0" * 4 + struct.pack(">HH", 3, 0) + b"".join(s15(v) for v in (g, a, b, c, d))


def curv_gamma(u8f8):
    return b"curv" + b"\0" * 4 + struct.pack(">IH", 1, u8f8) + b"\0\0"


def mluc(text):
    data = text.encode("utf-16-be")
    return b"mluc" + b"\0" * 4 + struct.pack(">II", 1, 12) + b"enUS" + struct.pack(">II", len(data), 28) + data


def desc_v2(text):
    ascii_ = text.encode("ascii") + b"\0"
    return (b"desc" + b"\0" * 4 + struct.pack(">I", len(ascii_)) + ascii_ +
            struct.pack(">II", 0, 0) + struct.pack(">HB", 0, 0) + b"\0" * 67)


def text_v2(text):
    return b"text" + b"\0" * 4 + text.encode("ascii") + b"\0"


def chrm_709():
    pts = [(0.64, 0.33), (0.30, 0.60), (0.15, 0.06)]
    body = b"".join(struct.pack(">II", round(x * 65536), round(y * 65536)) for x, y in pts)
    return b"chrm" + b"\0" * 4 + struct.pack(">HH", 3, 1) + body


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def profile(version, tags, with_id):
    """tags: list of (signature, bytes); identical byte blocks are shared."""
    count = len(tags)
    offset = 128 + 4 + 12 * count
    table = b""
    data = b""
    placed = {}
    for sig, body in tags:
        if body in placed:
            off, size = placed[body]
        else:
            off, size = offset + len(data), len(body)
            placed[body] = (off, size)
            data += pad4(body)
        table += sig.encode("ascii") + struct.pack(">II", off, size)
    # The last element need not be padded: the profile ends where its last tag ends.
    last_body = max(placed.items(), key=lambda kv: kv[1][0])
    total = 128 + 4 + 12 * count + len(data) - (len(pad4(last_body[0])) - len(last_body[0]))
    data = data[: total - (128 + 4 + 12 * count)]
    header = bytearray(128)
    struct.pack_into(">I", header, 0, total)
    header[4:8] = b"\0\0\0\0"  # preferred CMM: none
    struct.pack_into(">I", header, 8, version)
    header[12:16] = b"mntr"
    header[16:20] = b"RGB "
    header[20:24] = b"XYZ "
    struct.pack_into(">6H", header, 24, 2024, 1, 1, 0, 0, 0)
    header[36:40] = b"acsp"
    header[40:44] = b"\0\0\0\0"
    struct.pack_into(">I", header, 64, 0)  # perceptual intent
    header[68:80] = s15(0.9642) + s15(1.0) + s15(0.8249)
    header[80:84] = b"\0\0\0\0"  # creator
    body = bytes(header) + struct.pack(">I", count) + table + data
    if with_id:
        h = bytearray(body)
        h[44:48] = b"\0" * 4
        h[64:68] = b"\0" * 4
        h[84:100] = b"\0" * 16
        digest = hashlib.md5(bytes(h)).digest()
        body = body[:84] + digest + body[100:]
    assert len(body) == total
    return body


BRADFORD_D65_D50 = [
    [1.0478112, 0.0228866, -0.0501270],
    [0.0295424, 0.9904844, -0.0170491],
    [-0.0092345, 0.0150436, 0.7521316],
]
D50 = (0.9642, 1.0, 0.8249)


def srgb():
    trc = para3(2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)
    return profile(0x04400000, [
        ("desc", mluc("sRGB built-in")),
        ("wtpt", xyz_tag(*D50)),
        ("chad", sf32_tag(BRADFORD_D65_D50)),
        ("rXYZ", xyz_tag(0.4360747, 0.2225045, 0.0139322)),
        ("gXYZ", xyz_tag(0.3850649, 0.7168786, 0.0971045)),
        ("bXYZ", xyz_tag(0.1430804, 0.0606169, 0.7141733)),
        ("rTRC", trc), ("gTRC", trc), ("bTRC", trc),
        ("chrm", chrm_709()),
    ], with_id=False)


def adobe_rgb():
    trc = curv_gamma(563)  # 563/256 = 2.19921875
    return profile(0x02100000, [
        ("desc", desc_v2("A98C")),
        ("cprt", text_v2("CC0")),
        ("wtpt", xyz_tag(0.9505, 1.0, 1.0891)),
        ("rXYZ", xyz_tag(0.6097, 0.3111, 0.0195)),
        ("gXYZ", xyz_tag(0.2053, 0.6257, 0.0609)),
        ("bXYZ", xyz_tag(0.1492, 0.0632, 0.7446)),
        ("rTRC", trc), ("gTRC", trc), ("bTRC", trc),
    ], with_id=True)


def prophoto():
    trc = para3(1.8, 1.0, 0.0, 1 / 16, 1 / 32)
    near_identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    return profile(0x04200000, [
        ("desc", mluc("ROMM")),
        ("cprt", mluc("CC0")),
        ("wtpt", xyz_tag(*D50)),
        ("chad", sf32_tag(near_identity)),
        ("rXYZ", xyz_tag(0.7977, 0.2881, 0.0)),
        ("gXYZ", xyz_tag(0.1352, 0.7119, 0.0)),
        ("bXYZ", xyz_tag(0.0313, 0.0001, 0.8249)),
        ("rTRC", trc), ("gTRC", trc), ("bTRC", trc),
    ], with_id=True)


def array(name, data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    return f"inline constexpr std::array<std::uint8_t, {len(data)}> {name} = {{\n" + "\n".join(lines) + "\n};\n"


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    out = root / "trevanoke/export/icc_profiles.inc"
    text = ("// Generated by data/export_icc/make_profiles.py; do not edit.\n"
            "// The ICC profiles of the three SDR output spaces (sRGB, Adobe RGB (1998) compatible,\n"
            "// ProPhoto RGB).\n\n")
    text += array("kSrgbIcc", srgb()) + "\n" + array("kAdobeRgbIcc", adobe_rgb()) + "\n" + array("kProPhotoIcc", prophoto())
    out.write_text(text)
    for name, data in (("srgb", srgb()), ("adobe_rgb", adobe_rgb()), ("prophoto", prophoto())):
        print(name, len(data))


if __name__ == "__main__":
    main()
