/*
 * Turns the make and model texts found in a raw file into uniform names and looks up their
 * canonical forms. Makes are matched by prefix without regard to ASCII case, models lose the make
 * and marketing words, and rows from the camera facts then rename or canonicalise the result by
 * exact comparison. The make has to be settled first, since the model's clean-up and both row
 * lookups depend on it. The helpers pass views into the caller's text, and strings are built only
 * for results.
 */
#include "trevanoke/raw/names.h"

#include <array>
#include <utility>

namespace trevanoke::raw {

namespace {

// The characters are listed out so that the answer does not depend on the locale, and bytes above
// 127, which std::isspace may not be given as negative chars, are harmless.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the caller's text and must not outlive it. Text of spaces alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The size test comes first because the subtraction would wrap around for a suffix longer than the
// text.
bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The first matching row wins. No prefix here begins another, so the order is free now, but a
// longer variant of an existing prefix must go above it. The array size must equal the number of
// rows: a spare row would have an empty prefix, which matches every make.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kMakePrefixes = {{
    {"NIKON", "Nikon"},
    {"SONY", "Sony"},
    {"FUJIFILM", "Fujifilm"},
    {"OLYMPUS", "Olympus"},
    {"OM DIGITAL", "OM Digital"},
    {"LEICA", "Leica"},
    {"PENTAX", "Pentax"},
    {"SAMSUNG", "Samsung"},
    {"EASTMAN KODAK", "Kodak"},
    {"KODAK", "Kodak"},
    {"KONICA MINOLTA", "Minolta"},
    {"MINOLTA", "Minolta"},
    {"HUAWEI", "Huawei"},
    {"LG MOBILE", "LG"},
    {"LGE", "LG"},
    {"PHASE ONE", "Phase One"},
    {"SEIKO EPSON", "Epson"},
    {"SIGMA", "Sigma"},
    {"MAMIYA", "Mamiya"},
    {"SINAR", "Sinar"},
    {"XIAOYI", "YI"},
    {"YI TECHNOLOGY", "YI"},
    {"MOTOROLA", "Motorola"},
    {"GOOGLE", "Google"},
    {"HMD GLOBAL", "Nokia"},
    {"HASSELBLAD", "Hasselblad"},
    {"PARROT", "Parrot"},
    {"CANON", "Canon"},
    {"PANASONIC", "Panasonic"},
    {"RICOH", "Ricoh"},
}};

// Compared exactly, case included. Each name the prefix table produces must also be listed, or
// normalize_raw_names_with clears it as canonical make.
constexpr std::array<std::string_view, 37> kKnownMakes = {
    "Apple",       "Broadcom", "Canon",   "DJI",        "Epson",    "Fujifilm", "GITUP",
    "GoPro",       "Google",   "HTC",     "Hasselblad", "Huawei",   "Kodak",    "LG",
    "Leaf",        "Leica",    "Mamiya",  "Minolta",    "Motorola", "Nikon",    "Nokia",
    "OM Digital",  "Olympus",  "OnePlus", "Panasonic",  "Parrot",   "Pentax",   "Phase One",
    "RaspberryPi", "Ricoh",    "Samsung", "Sigma",      "Sinar",    "Sony",     "Xiaomi",
    "YI",          "Yuneec",
};

}  // namespace

// "NIKON CORPORATION" becomes "Nikon"; a make without a row keeps its own spelling, trimmed.
std::string normalize_make(std::string_view make_as_written) {
  const std::string_view t = trim(make_as_written);
  for (const auto& [prefix, name] : kMakePrefixes) {
    if (istarts_with(t, prefix)) return std::string(name);
  }
  return std::string(t);
}

std::string normalize_model_name(std::string_view canonical_make, std::string_view make_as_written,
                                 std::string_view model_as_written) {
  std::string_view m = trim(model_as_written);
  // The counts 15 and 8 here and below are the suffix lengths including the leading space, which
  // keeps a model that is only the suffix word intact.
  if (iends_with(m, " DIGITAL CAMERA")) m = trim(m.substr(0, m.size() - 15));
  if (canonical_make == "Canon" && iends_with(m, " DIGITAL")) m = trim(m.substr(0, m.size() - 8));
  if (canonical_make == "Fujifilm" && m.starts_with("FinePix")) {
    const std::string_view rest = trim(m.substr(7));
    if (!rest.empty()) m = rest;
  }
  // Drops one leading word, only when a space follows it, so a longer word that merely starts with
  // the make stays. As `m` is trimmed, something is always left after that space.
  auto strip_word = [&m](std::string_view word) {
    if (word.empty()) return false;
    if (m.size() > word.size() && istarts_with(m, word) && m[word.size()] == ' ') {
      m = trim(m.substr(word.size() + 1));
      return true;
    }
    return false;
  };
  // The written make's first word is tried only if the canonical make was not there. For make
  // "LGE" and model "LGE Nexus 5", "LG" fails on the 'E', then "LGE" is removed and "Nexus 5"
  // remains.
  if (!strip_word(canonical_make)) {
    std::string_view written = trim(make_as_written);
    std::size_t end = 0;
    while (end < written.size() && !is_space(written[end])) ++end;
    strip_word(written.substr(0, end));
  }
  return std::string(m);
}

bool is_known_canonical_make(std::string_view make) {
  for (std::string_view k : kKnownMakes) {
    if (k == make) return true;
  }
  return false;
}

void normalize_raw_names_with(RawInfo& info, std::span<const ModelAlias> names,
                              std::span<const Canonical> canonicals) {
  // 1. With nothing written as written yet, the parser's texts are the written names.
  if (info.make_as_written.empty() && info.model_as_written.empty()) {
    info.make_as_written = std::string(trim(info.make));
    info.model_as_written = std::string(trim(info.model));
  }
  // 2-3. The make.
  std::string make = normalize_make(info.make);
  // This must precede the model step: with make Pentax, "PENTAX K-3" loses its first word and
  // becomes "K-3".
  if (make == "Ricoh" && istarts_with(trim(info.model), "pentax ")) make = "Pentax";
  // 4. The model.
  std::string model = normalize_model_name(make, info.make, info.model);
  // 5. [[name]] rows.
  for (const ModelAlias& row : names) {
    if (row.make == make && row.model == model) {
      // Stopping here means renames do not chain; the canonical rows below are matched against the
      // new name.
      model = row.is;
      break;
    }
  }
  // 6. [[canonical]] rows, else what the parser stored, else the names themselves.
  bool found = false;
  for (const Canonical& row : canonicals) {
    if (row.make == make && row.model == model) {
      info.canonical_make = row.canonical_make;
      info.canonical_model = row.canonical_model;
      found = true;
      break;
    }
  }
  // A single canonical field set by the parser is enough to keep both as they are.
  if (!found && info.canonical_make.empty() && info.canonical_model.empty()) {
    info.canonical_make = make;
    info.canonical_model = model;
  }
  // 7. Only a known make stays canonical.
  if (!is_known_canonical_make(info.canonical_make)) info.canonical_make.clear();
  // The fields are overwritten last because the steps above still read the parser's texts from
  // them.
  info.make = std::move(make);
  info.model = std::move(model);
}

void normalize_raw_names(RawInfo& info) {
  const FactsDocument& facts = camera_facts();
  normalize_raw_names_with(info, facts.name, facts.canonical);
}

std::optional<std::string> hasselblad_model_alias(std::string_view make_as_written,
                                                  std::string_view model, uint32_t number) {
  // Model "M" with number 5 looks for a row named "M-5". The make is compared as written, without
  // normalising.
  const std::string joined = std::string(model) + "-" + std::to_string(number);
  for (const ModelAlias& row : camera_facts().name) {
    if (row.make == make_as_written && row.model == joined) return row.is;
  }
  return std::nullopt;
}

std::string leaf_back_type_model(std::optional<uint32_t> back_type) {
  // Zero counts as a type and gives "back type 0"; only an absent value gives an empty string.
  return back_type ? "back type " + std::to_string(*back_type) : std::string();
}

}  // namespace trevanoke::raw
