/*
 * Reads LCP files, which are XML, into entries and boils those down to the identities that
 * matching uses. parse_lcp walks the tree and hands each element that carries a focal length to
 * read_entry, which collects its properties and correction models through the small lookup
 * helpers. Missing optional values become defaults or stay empty, while a missing focal length or
 * an unusable entry fails the whole file. lcp_identities then reduces the entries, which differ
 * mostly by shooting settings, to their distinct identities.
 */
#include "trevanoke/lens/lcp_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/lens/lens_text.h"

namespace trevanoke::lens {
namespace {

using base::ErrorKind;
using interop::XmlElement;
using interop::XmlNode;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_space(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

std::vector<std::string_view> split_space(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && is_space(t[i])) ++i;
    const std::size_t start = i;
    while (i < t.size() && !is_space(t[i])) ++i;
    if (i > start) out.push_back(t.substr(start, i - start));
  }
  return out;
}

// The element's first text child, when it has one.
const std::string* first_text(const XmlElement& e) {
  for (const XmlNode& n : e.children) {
    if (n.kind == XmlNode::Kind::kText) return &n.text;
  }
  return nullptr;
}

// Compares the namespace as well as the local name, so the prefix chosen in the file doesn't
// matter.
const XmlElement* first_child(const XmlElement& e, std::string_view ns, std::string_view local) {
  for (const XmlElement& c : e.elements) {
    if (c.ns == ns && c.local == local) return &c;
  }
  return nullptr;
}

// A camera-profile property of an element: an attribute as written, else the first child
// element's trimmed text.
std::optional<std::string> property(const XmlElement* e, std::string_view name) {
  if (!e) return std::nullopt;
  // The attribute wins over a child element of the same name, and its value is returned untrimmed.
  if (const interop::XmlAttribute* a = e->attribute(kCameraProfileNamespace, name)) return a->value;
  const XmlElement* child = first_child(*e, kCameraProfileNamespace, name);
  if (!child) return std::nullopt;
  const std::string* text = first_text(*child);
  if (!text) return std::nullopt;
  return std::string(trim_space(*text));
}

// A model's properties may sit directly on its element or in an rdf Description inside it; callers
// get whichever node holds them.
const XmlElement* model_node(const XmlElement* e, std::string_view name) {
  if (!e) return nullptr;
  const XmlElement* m = first_child(*e, kCameraProfileNamespace, name);
  if (!m) return nullptr;
  if (const XmlElement* d = first_child(*m, kRdfNamespace, "Description")) return d;
  return m;
}

// Text that isn't a number, an infinity and a NaN all count as missing. Later range tests and the
// ordering in lcp_identities rely on finite values.
std::optional<float> finite_property(const XmlElement* e, std::string_view name) {
  const std::optional<std::string> t = property(e, name);
  if (!t) return std::nullopt;
  const std::optional<float> v = parse_f32(*t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Reads the numbered parameters, such as "RadialDistortParam1" to "RadialDistortParam3". Without
// the first there is no model; the second and third default to 0, which drops their terms.
std::optional<LcpRadialModel> radial_model(const XmlElement* node, std::string_view base_name) {
  if (!node) return std::nullopt;
  const std::string base(base_name);
  const std::optional<float> p1 = finite_property(node, base + "1");
  if (!p1) return std::nullopt;
  LcpRadialModel m;
  // A focal length of zero or less is ignored, not treated as an error, and the model is kept
  // without it.
  if (const std::optional<float> fx = finite_property(node, "FocalLengthX"); fx && *fx > 0.0f) {
    m.focal_length_x = fx;
  }
  m.params = {*p1, finite_property(node, base + "2").value_or(0.0f),
              finite_property(node, base + "3").value_or(0.0f)};
  return m;
}

std::optional<LcpChromaticModel> chromatic_model(const XmlElement* node) {
  if (!node) return std::nullopt;
  std::optional<LcpRadialModel> radial = radial_model(node, "RadialDistortParam");
  if (!radial) return std::nullopt;
  // A scale of 1 leaves the size unchanged, so a model without the factor still works by its
  // radial terms.
  return LcpChromaticModel{finite_property(node, "ScaleFactor").value_or(1.0f), *radial};
}

std::optional<std::uint32_t> parse_unsigned(std::string_view t, std::uint32_t max) {
  // from_chars takes no leading plus sign, so one is removed here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "12a" is refused, as are a negative number, an overflow and a
  // value above the maximum.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || v > max) return std::nullopt;
  return v;
}

// Accepts one number or a pair of bytes with the high one first: "61 182" gives 61 * 256 + 182 =
// 15798. With the pair limited to 255 each, different pairs can't give the same number.
std::optional<std::uint32_t> lens_id_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::vector<std::string_view> tokens = split_space(*text);
  if (tokens.size() == 1) return parse_unsigned(tokens[0], UINT32_MAX);
  if (tokens.size() == 2) {
    const auto a = parse_unsigned(tokens[0], 255), b = parse_unsigned(tokens[1], 255);
    if (a && b) return *a * 256 + *b;
  }
  return std::nullopt;
}

std::optional<std::array<float, 4>> lens_info_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::vector<std::string_view> tokens = split_space(*text);
  if (tokens.size() != 4) return std::nullopt;
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t slash = tokens[i].find('/');
    const std::optional<float> n = parse_f32(tokens[i].substr(0, slash));
    const std::optional<float> d =
        slash == std::string_view::npos ? 1.0f : parse_f32(tokens[i].substr(slash + 1));
    if (!n || !d) return std::nullopt;
    out[i] = *n / *d;
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

bool is_true(const std::optional<std::string>& t) {
  return t && base::ascii_lowercase(*t) == "true";
}

// Every element below `e` (at any depth) named li contributes its trimmed text.
void alternate_names(const XmlElement& e, std::vector<std::string>& out) {
  for (const XmlElement& c : e.elements) {
    if (c.local == "li") {
      if (const std::string* t = first_text(c)) out.emplace_back(trim_space(*t));
    }
    alternate_names(c, out);
  }
}

// Builds one entry from an element's properties. Apart from the focal length, a property that is
// missing or can't be read doesn't fail the entry.
base::Result<LcpEntry> read_entry(const XmlElement& e) {
  LcpEntry entry;
  // The main name goes in first and the alternates follow; lens_name_from_profiles shows the front
  // one to the user.
  if (std::optional<std::string> lens = property(&e, "Lens")) entry.lens.push_back(*lens);
  for (const XmlElement& c : e.elements) {
    if (c.local == "AlternateLensNames") {
      alternate_names(c, entry.lens);
      break;
    }
  }
  const XmlElement* perspective = model_node(&e, "PerspectiveModel");
  entry.make = property(&e, "Make").value_or(std::string());
  entry.profile_name = property(&e, "ProfileName").value_or(std::string());
  if (std::optional<std::string> pretty = property(&e, "LensPrettyName")) {
    entry.name = *pretty;
  } else {
    entry.name = entry.profile_name;
  }
  entry.lens_id = lens_id_of(property(&e, "LensID"));
  entry.lens_info = lens_info_of(property(&e, "LensInfo"));
  entry.raw = is_true(property(&e, "CameraRawProfile"));
  entry.prefer_metadata_distortion = is_true(property(&e, "PreferMetadataDistort"));
  const std::optional<float> focal = finite_property(&e, "FocalLength");
  // The caller has only checked that the property exists, so text that isn't a finite number ends
  // here and fails the file.
  if (!focal) return base::fail(ErrorKind::kCorrupt, "Lens profile without FocalLength");
  entry.focal_length = *focal;
  entry.aperture = finite_property(&e, "ApertureValue");
  entry.focus_distance = finite_property(&e, "FocusDistance");
  entry.sensor_factor = finite_property(&e, "SensorFormatFactor").value_or(1.0f);
  if (perspective) {
    entry.distortion = radial_model(perspective, "RadialDistortParam");
    entry.vignette = radial_model(model_node(perspective, "VignetteModel"), "VignetteModelParam");
    entry.chromatic_red_green = chromatic_model(model_node(perspective, "ChromaticRedGreenModel"));
    entry.chromatic_blue_green =
        chromatic_model(model_node(perspective, "ChromaticBlueGreenModel"));
    const std::optional<float> x = finite_property(perspective, "ImageXCenter");
    const std::optional<float> y = finite_property(perspective, "ImageYCenter");
    auto inside = [](float v) { return v >= 0.25f && v <= 0.75f; };
    // The centre is taken only as a pair and only from the middle half of the image. With 0.5 and
    // 0.8 both are dropped and the field stays unset.
    if (x && y && inside(*x) && inside(*y)) entry.image_center = std::array<float, 2>{*x, *y};
  }
  return entry;
}

}  // namespace

base::Result<std::string> read_lcp_file(const std::filesystem::path& path) {
  return base::read_regular_file(path, kMaxLcpBytes);
}

base::Result<std::vector<LcpEntry>> parse_lcp(std::string_view text) {
  // Checked here as well as in read_lcp_file, because the text may come from a caller that didn't
  // read it there.
  if (text.size() > kMaxLcpBytes) return base::fail(ErrorKind::kTooLarge, "Lens profile too large");
  auto doc = interop::parse_xml(text);
  if (!doc) return std::unexpected(base::with_context("Invalid lens profile XML", doc.error()));
  std::vector<LcpEntry> entries;
  // Pre-order over the whole tree, without recursion.
  std::vector<const XmlElement*> stack{&doc->root};
  while (!stack.empty()) {
    const XmlElement* e = stack.back();
    stack.pop_back();
    // Both element kinds can hold an entry, but they also serve as plain containers; a focal
    // length is what marks an entry.
    if (e->ns == kRdfNamespace && (e->local == "li" || e->local == "Description") &&
        property(e, "FocalLength")) {
      // Tested before the entry is read, so a file with exactly the maximum number still passes.
      if (entries.size() == kMaxLcpEntries) {
        return base::fail(ErrorKind::kTooLarge,
                          fmt::format("Lens profile with more than {} entries", kMaxLcpEntries));
      }
      TREVANOKE_ASSIGN_OR_RETURN(LcpEntry entry, read_entry(*e));
      entries.push_back(std::move(entry));
    }
    // Children are pushed last to first so that the first is popped next, which keeps entries in
    // document order. This also runs for an element that was itself an entry, so nested entries
    // are found.
    for (auto it = e->elements.rbegin(); it != e->elements.rend(); ++it) stack.push_back(&*it);
  }
  bool usable = !entries.empty();
  for (const LcpEntry& entry : entries) {
    // One entry with a focal length or sensor factor of zero or less rejects the whole file, so
    // callers may rely on both being positive.
    if (!(entry.focal_length > 0.0f) || !(entry.sensor_factor > 0.0f)) usable = false;
  }
  if (!usable) return base::fail(ErrorKind::kInvalid, "No usable lens profile entries");
  return entries;
}

// Leaves out focal length, aperture and focus distance, so entries for one lens at different
// settings come out equal.
LcpIdentity lcp_identity(const LcpEntry& e) {
  LcpIdentity i;
  i.make = e.make;
  i.lens = e.lens;
  i.lens_id = e.lens_id;
  i.lens_info = e.lens_info;
  i.name = e.name;
  i.profile_name = e.profile_name;
  i.raw = e.raw;
  i.prefer_metadata_distortion = e.prefer_metadata_distortion;
  i.sensor_factor = e.sensor_factor;
  i.distortion = e.distortion.has_value();
  i.vignette = e.vignette.has_value();
  // Chromatic correction needs both colour pairs, so one model alone doesn't count.
  i.chromatic = e.chromatic_red_green.has_value() && e.chromatic_blue_green.has_value();
  return i;
}

std::vector<LcpIdentity> lcp_identities(const std::vector<LcpEntry>& entries) {
  // Repeats are found in an ordered set of those kept rather than by a scan of them: a
  // profile's entries mostly share a few identities, but a file may give every entry one of its
  // own. The order is field by field; the values are finite, so it agrees with ==.
  const auto fields = [](const LcpIdentity& i) {
    return std::tie(i.make, i.lens, i.lens_id, i.lens_info, i.name, i.profile_name, i.raw,
                    i.prefer_metadata_distortion, i.sensor_factor, i.distortion, i.vignette,
                    i.chromatic);
  };
  std::vector<LcpIdentity> out;
  // The set holds positions in the output and compares through it, so growth of the vector doesn't
  // upset it, as pointers would be.
  const auto before = [&](std::size_t a, std::size_t b) { return fields(out[a]) < fields(out[b]); };
  std::set<std::size_t, decltype(before)> kept(before);
  for (const LcpEntry& e : entries) {
    out.push_back(lcp_identity(e));
    // The identity must be in the vector before its index can be compared. For A, A, B the second
    // A is refused at index 1 and removed, then B takes index 1. The set never keeps a removed
    // index, and first occurrences stay in order.
    if (!kept.insert(out.size() - 1).second) out.pop_back();
  }
  return out;
}

}  // namespace trevanoke::lens
