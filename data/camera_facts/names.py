"""The name rules of raw identification, written once for the data scripts: the canonical make,
the cleaned model and the [[name]] and [[canonical]] rows. The engine applies the same rules
(trevanoke/raw/names.cpp); the scripts use them to key the rows they derive from other
databases by the names a file of that camera resolves to."""

MAKE_PREFIXES = [
    ("NIKON", "Nikon"), ("SONY", "Sony"), ("FUJIFILM", "Fujifilm"), ("OLYMPUS", "Olympus"),
    ("OM DIGITAL", "OM Digital"), ("LEICA", "Leica"), ("PENTAX", "Pentax"),
    ("SAMSUNG", "Samsung"), ("EASTMAN KODAK", "Kodak"), ("KODAK", "Kodak"),
    ("KONICA MINOLTA", "Minolta"), ("MINOLTA", "Minolta"), ("HUAWEI", "Huawei"),
    ("LG MOBILE", "LG"), ("LGE", "LG"), ("PHASE ONE", "Phase One"), ("SEIKO EPSON", "Epson"),
    ("SIGMA", "Sigma"), ("MAMIYA", "Mamiya"), ("SINAR", "Sinar"), ("XIAOYI", "YI"),
    ("YI TECHNOLOGY", "YI"), ("MOTOROLA", "Motorola"), ("GOOGLE", "Google"),
    ("HMD GLOBAL", "Nokia"), ("HASSELBLAD", "Hasselblad"), ("PARROT", "Parrot"),
    ("CANON", "Canon"), ("PANASONIC", "Panasonic"), ("RICOH", "Ricoh"),
]


def normalize_make(make):
    t = make.strip()
    up = t.upper()
    for prefix, name in MAKE_PREFIXES:
        if up.startswith(prefix):
            return name
    return t


def _strip_suffix_ci(text, suffix):
    if len(text) >= len(suffix) and text[-len(suffix):].upper() == suffix.upper():
        return text[:-len(suffix)].rstrip()
    return text


def normalize_model_name(make, make_as_written, model):
    m = model.strip()
    m = _strip_suffix_ci(m, " DIGITAL CAMERA")
    if make == "Canon":
        m = _strip_suffix_ci(m, " DIGITAL")
    if make == "Fujifilm" and m.startswith("FinePix"):
        rest = m[len("FinePix"):].strip()
        if rest:
            m = rest
    words = [make]
    first = make_as_written.strip().split()
    if first:
        words.append(first[0])
    for w in words:
        p = w + " "
        if len(m) >= len(p) and m[:len(p)].upper() == p.upper():
            m = m[len(p):].strip()
            break
    return m


def resolve(make_as_written, model_as_written, name_rows):
    """The normalised make and model (after the [[name]] rows) of a file."""
    make = normalize_make(make_as_written)
    if make == "Ricoh" and model_as_written.strip().upper().startswith("PENTAX "):
        make = "Pentax"
    model = normalize_model_name(make, make_as_written, model_as_written)
    for row in name_rows:
        if row["make"] == make and row["model"] == model:
            model = row["is"]
            break
    return make, model
