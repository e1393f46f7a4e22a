// toml++ is built with exceptions everywhere in the program (one definition of its inline code).
#define TOML_EXCEPTIONS 1
#include "trevanoke/model/camera_names.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "trevanoke/base/text.h"

namespace trevanoke::model {
namespace {

constexpr std::string_view kBuiltinText =
#include "adobe_camera_names.inc"
    ;

base::Error invalid(std::string message) {
  return base::make_error(base::ErrorKind::kInvalid, std::move(message));
}

// Two passes in a fixed order: unknown keys are refused first, then each wanted field must be
// present and a string. A row with a stray key and a missing one therefore reports the stray key.
// Fields are written as they are read, so after a failure some outputs may already be filled and
// the caller must drop the record.
base::Status read_strings(const toml::table& t,
                          std::initializer_list<std::pair<const char*, std::string*>> fields,
                          std::string_view what) {
  for (const auto& [key, node] : t) {
    bool known = false;
    for (const auto& f : fields) known = known || key.str() == f.first;
    if (!known)
      return std::unexpected(invalid(fmt::format("unknown field `{}` in {}", key.str(), what)));
  }
  for (const auto& [name, out] : fields) {
    const toml::node* n = t.get(name);
    if (!n) return std::unexpected(invalid(fmt::format("missing field `{}` in {}", name, what)));
    const auto* s = n->as_string();
    if (!s)
      return std::unexpected(
          invalid(fmt::format("invalid type: expected a string for `{}`", name)));
    *out = s->get();
  }
  return {};
}

// Folds only A to Z; bytes of multi-byte UTF-8 letters must be identical. The length test comes
// first because the loop indexes `b` by the length of `a`.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps spaces and byte positions, unlike camera_name_key, so profile_camera_matches can still
// split the result at its spaces.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_non_space(std::string_view s) {
  return !base::trim(s).empty();
}

// The lower-case mapping of the letters camera names are written in: Latin (Basic, Latin-1 and
// Extended-A), Greek and Cyrillic; U+0130 maps to two characters, as Unicode's full mapping has.
void append_lower(std::string& out, char32_t c) {
  if (c == 0x130) {
    base::append_utf8(out, U'i');
    base::append_utf8(out, 0x307);
    return;
  }
  char32_t l = c;
  // U+00D7, the multiplication sign, lies inside the run of Latin-1 capitals but is no letter, so
  // it passes through unchanged.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
    l = c + 0x20;
  } else if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
             c != 0x17F) {
    // Capitals and small letters alternate in this block. The capital is mostly the even code
    // point (U+0100 to U+0101), but in these two runs it is the odd one (U+0139 to U+013A).
    const bool odd_block = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_block ? (c % 2 == 1) : (c % 2 == 0)) l = c + 1;
    // Must follow the pair rule, which has just turned U+0178 into U+0179; its real small letter
    // is U+00FF, outside the block.
    if (c == 0x178) l = 0xFF;
  } else if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    l = c + 0x20;
  } else if (c >= 0x400 && c <= 0x40F) {
    l = c + 0x50;
  }
  base::append_utf8(out, l);
}

}  // namespace

// Turns the exceptions of toml++ into error results, so callers see only a Result. Rows keep the
// order of the text within each array.
base::Result<CameraNameMap> parse_camera_names(std::string_view text) {
  toml::table top;
  try {
    top = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // This handler has to precede the std::exception one, which would also catch a parse error but
    // lose its line and column.
    return std::unexpected(invalid(fmt::format("{} at line {} column {}", e.description(),
                                               e.source().begin.line, e.source().begin.column)));
  } catch (const std::exception& e) {
    return std::unexpected(invalid(e.what()));
  }
  CameraNameMap map;
  for (const auto& [key, node] : top) {
    const bool is_make = key.str() == "make";
    if (!is_make && key.str() != "camera")
      return std::unexpected(invalid(fmt::format("unknown field `{}`", key.str())));
    const toml::array* rows = node.as_array();
    if (!rows)
      return std::unexpected(
          invalid(fmt::format("invalid type: expected an array of tables for `{}`", key.str())));
    for (const toml::node& row : *rows) {
      const toml::table* t = row.as_table();
      if (!t)
        return std::unexpected(
            invalid(fmt::format("invalid type: expected a table in `{}`", key.str())));
      if (is_make) {
        MakeName m;
        TREVANOKE_TRY(read_strings(*t, {{"libraw", &m.libraw}, {"adobe", &m.adobe}}, "make"));
        map.make.push_back(std::move(m));
      } else {
        CameraName c;
        TREVANOKE_TRY(read_strings(
            *t, {{"make", &c.make}, {"model", &c.model}, {"adobe", &c.adobe}, {"why", &c.why}},
            "camera"));
        map.camera.push_back(std::move(c));
      }
    }
  }
  // Tested on the key, not on the row count: an empty array is accepted, an absent one is not.
  if (!top.contains("make")) return std::unexpected(invalid("missing field `make`"));
  if (!top.contains("camera")) return std::unexpected(invalid("missing field `camera`"));
  return map;
}

// The local static is built on the first call, and concurrent first callers wait for it. There is
// no way to report failure here, so text that does not parse ends the program.
const CameraNameMap& adobe_names() {
  static const CameraNameMap map = [] {
    auto m = parse_camera_names(kBuiltinText);
    if (!m) {
      std::fprintf(stderr, "data/adobe-camera-names.toml: %s\n", m.error().message.c_str());
      std::abort();
    }
    return std::move(*m);
  }();
  return map;
}

// Collects spellings in order of preference, then trims them and removes repeats regardless of
// ASCII case, keeping the first. With make "google", model "P1", blank canonical names and no map
// row for it, "google P1" is dropped as the photo's own name and "P1-Google-google" remains.
std::vector<std::string> camera_name_candidates(std::string_view m, std::string_view n,
                                                std::string_view cm, std::string_view cn) {
  // Make and model fall back separately, so a blank canonical make can be combined with a given
  // canonical model.
  const std::string_view mp = has_non_space(cm) ? cm : m;
  const std::string_view np = has_non_space(cn) ? cn : n;
  std::vector<std::string> raw;
  raw.push_back(std::string(mp) + " " + std::string(np));
  const CameraNameMap& map = adobe_names();
  for (const MakeName& row : map.make) {
    if (!ascii_iequal(row.libraw, m)) continue;
    // Both the plain and the canonical model are tried; when the canonical one is blank the two
    // strings are equal and the later filter drops the second.
    raw.push_back(row.adobe + " " + std::string(n));
    raw.push_back(row.adobe + " " + std::string(np));
  }
  for (const CameraName& row : map.camera) {
    if (ascii_iequal(row.make, m) && ascii_iequal(row.model, n)) raw.push_back(row.adobe);
  }
  if (ascii_iequal(m, "google")) raw.push_back(std::string(n) + "-Google-google");
  const std::string joined = std::string(m) + " " + std::string(n);
  std::vector<std::string> out;
  for (const std::string& candidate : raw) {
    const std::string_view t = base::trim(candidate);
    // The plain "make model" name is left out because profile_camera_matches adds it as a key
    // itself.
    if (t.empty() || ascii_iequal(t, joined)) continue;
    bool seen = false;
    for (const std::string& kept : out) seen = seen || ascii_iequal(kept, t);
    if (!seen) out.emplace_back(t);
  }
  return out;
}

// Expects lower-case text and compares it exactly. "rear telephoto camera" loses " camera", then
// "rear ", and leaves "telephoto". "rear camera" leaves "rear", which names no module and gives
// nullopt.
std::optional<CameraModule> camera_module_from_name(std::string_view s) {
  constexpr std::string_view kSuffix = " camera";
  if (!s.ends_with(kSuffix)) return std::nullopt;
  std::string_view w = s.substr(0, s.size() - kSuffix.size());
  if (w.starts_with("rear ")) w.remove_prefix(5);
  if (w == "front") return CameraModule::kFront;
  if (w == "ultrawide") return CameraModule::kUltrawide;
  if (w == "wide" || w == "main") return CameraModule::kWide;
  if (w == "telephoto") return CameraModule::kTelephoto;
  if (w == "super telephoto") return CameraModule::kSuperTelephoto;
  return std::nullopt;
}

// Works on code points rather than bytes, so accented, Greek and Cyrillic capitals are folded too.
// "Ab_C 1" becomes "abc1"; a name of only spaces and underscores becomes an empty key.
std::string camera_name_key(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const base::Utf8Step step = base::decode_utf8(name, pos);
    pos += step.length;
    if (step.code_point == U'_' || base::is_white_space(step.code_point)) continue;
    append_lower(out, step.code_point);
  }
  return out;
}

ProfileCameraPhoto profile_camera_photo(const PhotoDetails& photo) {
  ProfileCameraPhoto p;
  p.make = photo.make;
  p.model = photo.model;
  p.dcp_camera_names = camera_name_candidates(photo.make, photo.model, "", "");
  // Appended without a check for repeats, which would only add an equal key to the comparison.
  if (!photo.dcp_camera_name.empty()) p.dcp_camera_names.push_back(photo.dcp_camera_name);
  p.lens_model = std::string(base::trim(photo.lens_name));
  return p;
}

// Tries the whole profile name first, then reads it as a camera name followed by a phone module.
// In the second case both the name and the module must fit the photo.
bool profile_camera_matches(std::string_view profile_camera, const ProfileCameraPhoto& photo) {
  std::vector<std::string> keys = {camera_name_key(photo.make + " " + photo.model),
                                   camera_name_key(photo.model)};
  for (const std::string& n : photo.dcp_camera_names) keys.push_back(camera_name_key(n));
  const auto known = [&](std::string_view text) {
    const std::string k = camera_name_key(text);
    for (const std::string& key : keys)
      if (key == k) return true;
    return false;
  };
  const std::string l = ascii_lower(profile_camera);
  if (known(l)) return true;
  std::optional<CameraModule> photo_module;
  // "front" in the lens text outranks the focal length. If neither tells the module, it stays
  // empty and only a whole-name match can succeed.
  if (ascii_lower(photo.lens_model).find("front") != std::string::npos) {
    photo_module = CameraModule::kFront;
  } else if (const float f = photo.focal_length_35mm; std::isfinite(f) && f > 0.0f) {
    // Each limit belongs to the longer class: 13 mm is ultrawide, 20 and 24 mm are wide, 35 mm is
    // telephoto and 150 mm is super telephoto.
    photo_module = f < 20.0f    ? CameraModule::kUltrawide
                   : f < 35.0f  ? CameraModule::kWide
                   : f < 150.0f ? CameraModule::kTelephoto
                                : CameraModule::kSuperTelephoto;
  }
  // Every space is tried as the border between camera and module. For a photo of model "one", the
  // profile "one pro wide camera" has a known prefix "one", but the rest "pro wide camera" names
  // no module, so the longer model's profile is not accepted.
  for (std::size_t space = l.find(' '); space != std::string::npos;
       space = l.find(' ', space + 1)) {
    if (!known(std::string_view(l).substr(0, space))) continue;
    std::string_view rest = std::string_view(l).substr(space + 1);
    auto module = camera_module_from_name(rest);
    if (!module) continue;
    // In names starting with "huawei", "wide camera" stands for the ultrawide module, while "main
    // camera" stays wide. "rear wide camera" then fits a photo at 17 mm but not one at 27 mm.
    if (*module == CameraModule::kWide && l.starts_with("huawei")) {
      while (rest.starts_with("rear ")) rest.remove_prefix(5);
      if (rest == "wide camera") module = CameraModule::kUltrawide;
    }
    if (photo_module && *photo_module == *module) return true;
  }
  return false;
}

// A profile for another module of the same phone is refused as well, as is one that names a module
// when the photo's module is unknown.
base::Status check_profile_camera(const CameraProfile& profile, const ProfileCameraPhoto& photo) {
  if (profile_camera_matches(profile.camera, photo)) return {};
  return base::fail(
      base::ErrorKind::kInvalid,
      fmt::format("Profile belongs to {}, not {} {}", profile.camera, photo.make, photo.model));
}

}  // namespace trevanoke::model
