/*
 * Turns the text of one Lensfun XML file into mount, camera and lens entries appended to a
 * database that the caller may have filled from other files. The text becomes an element tree, and
 * the root's children are then handed one by one to the reader for their kind. Small helpers fetch
 * texts, attributes and numbers from the tree, and the readers add the range rules. The first
 * malformed value ends the parse with an error, while a calibration model that isn't supported
 * only leaves a note on its lens.
 */
#include "trevanoke/lens/lensfun_xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/lens/lens_text.h"

namespace trevanoke::lens {
namespace {

using base::ErrorKind;
using interop::XmlElement;
using interop::XmlNode;
using model::DistortionModelKind;
using model::TcaModelKind;

base::Error corrupt(std::string message) {
  return base::Error(ErrorKind::kCorrupt, std::move(message));
}

std::string decimal(float v) {
  return base::json::format_f32(v);
}

// The trimmed text of an element's first child node, when that is non-empty text.
std::optional<std::string> first_text(const XmlElement& e) {
  // Only the first child node is looked at, so text that follows a nested element is not found.
  if (e.children.empty() || e.children.front().kind != XmlNode::Kind::kText) return std::nullopt;
  const std::string_view t = base::trim(e.children.front().text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first child element with that local name decides.
std::optional<std::string> child_text(const XmlElement& parent, std::string_view name) {
  for (const XmlElement& c : parent.elements) {
    // Returns at the first match even if it is blank, so a later sibling with text is not used.
    // child_texts differs: it passes over blank ones and goes on.
    if (c.local == name) return first_text(c);
  }
  return std::nullopt;
}

// Keeps document order and repeated values. Blank elements are dropped, so the result can be empty
// even when such elements exist.
std::vector<std::string> child_texts(const XmlElement& parent, std::string_view name) {
  std::vector<std::string> out;
  for (const XmlElement& c : parent.elements) {
    if (c.local != name) continue;
    if (auto t = first_text(c)) out.push_back(std::move(*t));
  }
  return out;
}

// The pointer leads into the element tree and is valid only while that tree lives. Null means the
// attribute is absent, which is different from an empty value.
const interop::XmlAttribute* attribute(const XmlElement& e, std::string_view name) {
  for (const interop::XmlAttribute& a : e.attributes) {
    if (a.local == name) return &a;
  }
  return nullptr;
}

const XmlElement* first_child(const XmlElement& parent, std::string_view name) {
  for (const XmlElement& c : parent.elements) {
    if (c.local == name) return &c;
  }
  return nullptr;
}

base::Result<float> read_number(std::string_view written) {
  const base::Result<float> v = base::parse_f32(base::trim(written));
  if (!v) {
    return std::unexpected(base::with_context(fmt::format("not a number: {}", written), v.error()));
  }
  // Refusing infinities and NaN here leaves callers with only their own range to check.
  if (!std::isfinite(*v))
    return std::unexpected(corrupt(fmt::format("not a finite number: {}", written)));
  return *v;
}

// The fallback stands for an absent attribute only. One that is present but unreadable is an
// error, so a typing mistake in a coefficient never turns into the default.
base::Result<float> optional_attribute(const XmlElement& e, std::string_view name, float fallback) {
  const interop::XmlAttribute* a = attribute(e, name);
  if (!a) return fallback;
  return read_number(a->value);
}

base::Result<float> required_positive(const XmlElement& e, std::string_view name) {
  const interop::XmlAttribute* a = attribute(e, name);
  if (!a) return std::unexpected(corrupt(fmt::format("no {}", name)));
  TREVANOKE_ASSIGN_OR_RETURN(const float v, read_number(a->value));
  if (!(v > 0.0f)) return std::unexpected(corrupt(fmt::format("not positive: {}", decimal(v))));
  return v;
}

// Takes the first text without a language attribute as the name and the first one marked "en" as
// the English name; other languages are passed over. With plain "Foo" and English "Bar" the result
// is Foo and Bar; with "Foo" alone both are Foo. An English text alone gives nothing, since the
// plain name is required.
std::optional<model::LocalizedName> localized_name(const XmlElement& parent, std::string_view key) {
  std::optional<std::string> plain, english;
  for (const XmlElement& c : parent.elements) {
    if (c.local != key) continue;
    std::optional<std::string> text = first_text(c);
    if (!text) continue;
    const interop::XmlAttribute* lang = attribute(c, "lang");
    if (!lang) {
      if (!plain) plain = std::move(text);
    } else if (lang->value == "en") {
      if (!english) english = std::move(text);
    }
  }
  if (!plain) return std::nullopt;
  model::LocalizedName out;
  out.name = *plain;
  out.english = english ? *english : *plain;
  return out;
}

base::Result<float> crop_factor(const XmlElement& e) {
  const std::optional<std::string> text = child_text(e, "cropfactor");
  if (!text) return std::unexpected(corrupt("no crop factor"));
  TREVANOKE_ASSIGN_OR_RETURN(const float v, read_number(*text));
  // Both ends are excluded: 1.5 passes, 0 and 100 do not.
  if (!(v > 0.0f && v < 100.0f)) {
    return std::unexpected(corrupt(fmt::format("bad crop factor {}", decimal(v))));
  }
  return v;
}

// The aspect-ratio child: none when absent; an error when it does not read as a ratio.
base::Result<std::optional<float>> aspect_ratio(const XmlElement& e) {
  const std::optional<std::string> text = child_text(e, "aspect-ratio");
  if (!text) return std::optional<float>();
  float value = 0;
  const std::size_t colon = text->find(':');
  if (colon != std::string::npos) {
    TREVANOKE_ASSIGN_OR_RETURN(const float left, read_number(text->substr(0, colon)));
    TREVANOKE_ASSIGN_OR_RETURN(const float right, read_number(text->substr(colon + 1)));
    value = left / right;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(value, read_number(*text));
  }
  // The division can leave the finite range even though both sides were finite: "3:0" gives
  // infinity and "0:0" gives NaN. Both are refused here.
  if (!(std::isfinite(value) && value > 0.0f)) {
    return std::unexpected(corrupt(fmt::format("bad aspect ratio {}", *text)));
  }
  // The larger of the ratio and its inverse makes orientation irrelevant: "2:3" reads as 0.667 and
  // is returned as 1.5, the same as "3:2".
  return std::optional<float>(std::max(value, 1.0f / value));
}

// A variant text such as "4:3" read as an aspect; none for any other text.
std::optional<float> variant_aspect(std::string_view variant) {
  const std::string_view t = base::trim(variant);
  const std::size_t colon = t.find(':');
  // A variant is free text, so one that is not a ratio is no error here, unlike in aspect_ratio.
  // "3:4" gives 4 / 3, about 1.333.
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<float> a = parse_f32(base::trim(t.substr(0, colon)));
  const std::optional<float> b = parse_f32(base::trim(t.substr(colon + 1)));
  if (!a || !b || !(*a > 0.0f) || !(*b > 0.0f)) return std::nullopt;
  return std::max(*a, *b) / std::min(*a, *b);
}

// The entry is appended only once it is complete, as in the camera and lens readers, so a failure
// adds no half-filled entry.
base::Status read_mount(const XmlElement& e, model::LensfunDatabase& db) {
  model::LensfunMountEntry m;
  std::optional<std::string> name = child_text(e, "name");
  if (!name) return std::unexpected(corrupt("a mount without a name"));
  m.name = std::move(*name);
  m.compat = child_texts(e, "compat");
  db.mounts.push_back(std::move(m));
  return {};
}

base::Status read_camera(const XmlElement& e, model::LensfunDatabase& db) {
  model::LensfunCameraEntry c;
  c.variant = child_text(e, "variant").value_or(std::string());
  std::optional<model::LocalizedName> maker = localized_name(e, "maker");
  if (!maker) return std::unexpected(corrupt("a camera without a maker"));
  c.maker = std::move(*maker);
  std::optional<model::LocalizedName> model_name = localized_name(e, "model");
  if (!model_name) return std::unexpected(corrupt("a camera without a model"));
  c.model = std::move(*model_name);
  std::optional<std::string> mount = child_text(e, "mount");
  if (!mount) return std::unexpected(corrupt("a camera without a mount"));
  c.mount = std::move(*mount);
  TREVANOKE_ASSIGN_OR_RETURN(c.crop, crop_factor(e));
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<float> aspect, aspect_ratio(e));
  // An explicit aspect ratio wins over one read from the variant. With neither, the aspect stays
  // unset, whereas a lens gets a default of 1.5.
  c.aspect = aspect ? aspect : variant_aspect(c.variant);
  db.cameras.push_back(std::move(c));
  return {};
}

// A lens without a type counts as rectilinear; any other word is left to lens_type_from_word.
model::LensType lens_type_of(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "rectilinear") return model::LensProjection::kRectilinear;
  return model::lens_type_from_word(*text);
}

// The calibration rows of every `calibration` child; unsupported models are noted.
base::Status read_rows(const XmlElement& lens, model::LensfunCalibration& cal,
                       std::vector<std::string>& unsupported) {
  // A lens may have several calibration elements; their rows all go into the same three lists, in
  // document order.
  for (const XmlElement& calibration : lens.elements) {
    if (calibration.local != "calibration") continue;
    for (const XmlElement& row : calibration.elements) {
      const bool is_distortion = row.local == "distortion";
      const bool is_tca = row.local == "tca";
      const bool is_vignetting = row.local == "vignetting";
      // Rows of other kinds are skipped without a note.
      if (!is_distortion && !is_tca && !is_vignetting) continue;
      const interop::XmlAttribute* model_attr = attribute(row, "model");
      const std::string model = model_attr ? model_attr->value : std::string();
      // "none" states that there is no correction, so it adds neither a row nor a note. A missing
      // model attribute is an empty string instead and ends up among the unsupported ones.
      if (model == "none") continue;
      // The model word has a meaning only together with the row kind: "poly3" exists for both
      // distortion and tca, while "poly5" on a tca row is unsupported.
      if (is_distortion && (model == "poly3" || model == "poly5" || model == "ptlens")) {
        model::DistortionRow r;
        if (model == "poly3") {
          r.model.kind = DistortionModelKind::kPoly3;
          TREVANOKE_ASSIGN_OR_RETURN(r.model.c1, optional_attribute(row, "k1", 0.0f));
        } else if (model == "poly5") {
          r.model.kind = DistortionModelKind::kPoly5;
          TREVANOKE_ASSIGN_OR_RETURN(r.model.c1, optional_attribute(row, "k1", 0.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.c2, optional_attribute(row, "k2", 0.0f));
        } else {
          r.model.kind = DistortionModelKind::kPtlens;
          TREVANOKE_ASSIGN_OR_RETURN(r.model.c1, optional_attribute(row, "a", 0.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.c2, optional_attribute(row, "b", 0.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.c3, optional_attribute(row, "c", 0.0f));
        }
        // The focal length has no default. A supported row without a positive one makes the whole
        // file fail.
        TREVANOKE_ASSIGN_OR_RETURN(r.focal, required_positive(row, "focal"));
        cal.distortion.push_back(r);
      } else if (is_tca && (model == "linear" || model == "poly3")) {
        model::TcaRow r;
        if (model == "linear") {
          r.model.kind = TcaModelKind::kLinear;
          TREVANOKE_ASSIGN_OR_RETURN(r.model.vr, optional_attribute(row, "kr", 1.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.vb, optional_attribute(row, "kb", 1.0f));
        } else {
          // A row with none of these six attributes is still kept, with 1.0 in vr and vb and 0.0
          // in the others.
          r.model.kind = TcaModelKind::kPoly3;
          TREVANOKE_ASSIGN_OR_RETURN(r.model.vr, optional_attribute(row, "vr", 1.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.vb, optional_attribute(row, "vb", 1.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.cr, optional_attribute(row, "cr", 0.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.cb, optional_attribute(row, "cb", 0.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.br, optional_attribute(row, "br", 0.0f));
          TREVANOKE_ASSIGN_OR_RETURN(r.model.bb, optional_attribute(row, "bb", 0.0f));
        }
        TREVANOKE_ASSIGN_OR_RETURN(r.focal, required_positive(row, "focal"));
        cal.tca.push_back(r);
      } else if (is_vignetting && model == "pa") {
        model::VignettingRow r;
        // All three of these must be present and positive, because a vignetting row is placed by
        // focal length, aperture and distance together.
        TREVANOKE_ASSIGN_OR_RETURN(r.focal, required_positive(row, "focal"));
        TREVANOKE_ASSIGN_OR_RETURN(r.aperture, required_positive(row, "aperture"));
        TREVANOKE_ASSIGN_OR_RETURN(r.distance, required_positive(row, "distance"));
        TREVANOKE_ASSIGN_OR_RETURN(r.k1, optional_attribute(row, "k1", 0.0f));
        TREVANOKE_ASSIGN_OR_RETURN(r.k2, optional_attribute(row, "k2", 0.0f));
        TREVANOKE_ASSIGN_OR_RETURN(r.k3, optional_attribute(row, "k3", 0.0f));
        cal.vignetting.push_back(r);
      } else {
        const std::string_view kind = is_distortion ? "distortion model "
                                      : is_tca      ? "lateral CA model "
                                                    : "vignetting model ";
        // Noted and passed over; the lens keeps its other rows. The same text can be added many
        // times and is reduced to one by read_lens.
        unsupported.push_back(fmt::format("{}{}", kind, model));
      }
    }
  }
  return {};
}

// Finds the focal range from three sources: the lens's focal element, else a range in the model
// name that agrees with the rows, else the span of the rows themselves. The result {0, 0} means
// that no usable range was found.
base::Result<std::array<float, 2>> focal_range(const XmlElement& lens,
                                               const model::LensfunCalibration& cal,
                                               std::string_view model_name) {
  // These start values mark "no rows": minimum +infinity and maximum -infinity. If nothing
  // replaces them, the finite check at the end turns them into {0, 0}.
  float rows_min = std::numeric_limits<float>::infinity();
  float rows_max = -std::numeric_limits<float>::infinity();
  auto take = [&](float f) {
    rows_min = std::min(rows_min, f);
    rows_max = std::max(rows_max, f);
  };
  for (const auto& r : cal.distortion) take(r.focal);
  for (const auto& r : cal.tca) take(r.focal);
  for (const auto& r : cal.vignetting) take(r.focal);
  float lo = rows_min, hi = rows_max;
  if (const XmlElement* focal = first_child(lens, "focal")) {
    if (attribute(*focal, "value")) {
      TREVANOKE_ASSIGN_OR_RETURN(const float v, required_positive(*focal, "value"));
      // A single value is a fixed focal length, so both ends are the same.
      lo = hi = v;
    } else {
      // Without a minimum, lo remains the smallest row focal length.
      if (const interop::XmlAttribute* a = attribute(*focal, "min")) {
        TREVANOKE_ASSIGN_OR_RETURN(lo, read_number(a->value));
      }
      if (const interop::XmlAttribute* a = attribute(*focal, "max")) {
        TREVANOKE_ASSIGN_OR_RETURN(hi, read_number(a->value));
      } else {
        // With min 24 and rows up to 70 the range is 24 to 70. With rows only up to 20, or none,
        // hi becomes 24, so a missing maximum never puts the end below the start.
        hi = std::max(lo, rows_max);
      }
    }
  } else if (auto named = lens_name_focal_range(model_name)) {
    const auto [n_min, n_max] = *named;
    if (n_min > 0.0f && n_min <= n_max) {
      // The name is believed only if the rows lie within it, give or take 3 percent. For a name
      // saying 24 to 70 they must lie between 23.28 and 72.1; a row at 80 makes the rows' own span
      // stand. Without rows the name is taken as it is.
      if (!std::isfinite(rows_min) || (rows_min >= n_min * 0.97f && rows_max <= n_max * 1.03f)) {
        lo = n_min;
        hi = n_max;
      }
    }
  }
  // Also catches a reversed element, such as min 70 with max 24.
  if (std::isfinite(lo) && lo > 0.0f && hi >= lo) return std::array<float, 2>{lo, hi};
  return std::array<float, 2>{0.0f, 0.0f};
}

base::Status read_lens(const XmlElement& e, model::LensfunDatabase& db) {
  model::LensfunLensEntry lens;
  std::optional<model::LocalizedName> maker = localized_name(e, "maker");
  if (!maker) return std::unexpected(corrupt("a lens without a maker"));
  lens.maker = std::move(*maker);
  std::optional<model::LocalizedName> model_name = localized_name(e, "model");
  if (!model_name) return std::unexpected(corrupt("a lens without a model"));
  lens.model = std::move(*model_name);
  lens.mounts = child_texts(e, "mount");
  // Blank mount elements were already dropped, so a lens with only those is refused too.
  if (lens.mounts.empty()) return std::unexpected(corrupt("a lens without a mount"));
  model::LensfunCalibration& cal = lens.calibration;
  TREVANOKE_ASSIGN_OR_RETURN(cal.crop, crop_factor(e));
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<float> aspect, aspect_ratio(e));
  cal.aspect = aspect.value_or(1.5f);
  cal.type = lens_type_of(child_text(e, "type"));
  if (const XmlElement* centre = first_child(e, "center")) {
    TREVANOKE_ASSIGN_OR_RETURN(const float x, optional_attribute(*centre, "x", 0.0f));
    TREVANOKE_ASSIGN_OR_RETURN(const float y, optional_attribute(*centre, "y", 0.0f));
    // The limits themselves are allowed. Without a center element the calibration keeps its
    // default centre.
    if (!(x >= -1.0f && x <= 1.0f && y >= -1.0f && y <= 1.0f)) {
      return std::unexpected(corrupt("bad centre"));
    }
    cal.centre = {x, y};
  }
  std::vector<std::string> unsupported;
  // Must come before focal_range, which takes its span from the rows collected here.
  TREVANOKE_TRY(read_rows(e, cal, unsupported));
  TREVANOKE_ASSIGN_OR_RETURN(cal.focal, focal_range(e, cal, lens.model.name));
  if (!unsupported.empty()) {
    // std::unique removes only neighbouring duplicates, hence the sort. Two rows with distortion
    // model "acm" and one with lateral CA model "acm" give "distortion model acm, lateral CA model
    // acm" in the note.
    std::sort(unsupported.begin(), unsupported.end());
    unsupported.erase(std::unique(unsupported.begin(), unsupported.end()), unsupported.end());
    lens.note =
        fmt::format("uses Lensfun's {}, which isn't supported", fmt::join(unsupported, ", "));
  }
  db.lenses.push_back(std::move(lens));
  return {};
}

// An absent version reads as 0, which the caller accepts.
base::Result<std::uint32_t> read_version(const XmlElement& root) {
  const interop::XmlAttribute* a = attribute(root, "version");
  if (!a) return 0u;
  std::string_view t = base::trim(a->value);
  // std::from_chars does not take a leading plus, so one is removed: "+2" reads as 2, while "++2"
  // still fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "2x" stops before the "x" and is an invalid digit, and
  // 4294967296 is one too large for 32 bits.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
    const std::string_view cause = t.empty()                              ? "empty text"
                                   : ec == std::errc::result_out_of_range ? "number too large"
                                                                          : "invalid digit";
    return std::unexpected(base::with_context("bad version", corrupt(std::string(cause))));
  }
  return v;
}

}  // namespace

// On an error the database may already hold entries from earlier elements of this text, so the
// caller has to discard it.
base::Status parse_lensfun_xml(std::string_view text, model::LensfunDatabase& database) {
  if (text.size() > LensfunXmlLimits::kMaxBytes) return std::unexpected(corrupt("too large"));
  interop::XmlLimits limits;
  limits.max_bytes = LensfunXmlLimits::kMaxBytes;
  limits.max_nodes = LensfunXmlLimits::kMaxNodes;
  // Lensfun's files open with a DOCTYPE line, so refusing it would refuse the real database.
  limits.allow_doctype = true;
  auto doc = interop::parse_xml(text, limits);
  if (!doc) return std::unexpected(base::with_context("not XML", doc.error()));
  const XmlElement& root = doc->root;
  if (root.local != "lensdatabase") return std::unexpected(corrupt("not a Lensfun database"));
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint32_t version, read_version(root));
  // Formats 0, 1 and 2 are read. A newer one gets its own error kind, so it can be told apart from
  // a damaged file.
  if (version > 2) {
    return std::unexpected(base::Error(ErrorKind::kUnsupported,
                                       fmt::format("database format {} isn't supported", version)));
  }
  // Children with other names are skipped, so they do not make a file fail.
  for (const XmlElement& child : root.elements) {
    if (child.local == "mount") {
      TREVANOKE_TRY(read_mount(child, database));
    } else if (child.local == "camera") {
      TREVANOKE_TRY(read_camera(child, database));
    } else if (child.local == "lens") {
      TREVANOKE_TRY(read_lens(child, database));
    }
  }
  // Covers the whole database, including lenses from files parsed before, and counts the three row
  // kinds together. Those earlier lenses passed the same test in their own call, so a failure
  // points to this file.
  for (const model::LensfunLensEntry& lens : database.lenses) {
    const model::LensfunCalibration& c = lens.calibration;
    if (c.distortion.size() + c.tca.size() + c.vignetting.size() >
        LensfunXmlLimits::kMaxRowsPerLens) {
      return std::unexpected(corrupt("a lens with too many calibration rows"));
    }
  }
  return {};
}

}  // namespace trevanoke::lens
