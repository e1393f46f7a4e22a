/*
 * Reads look presets from XMP text into a ParsedLook, and reads and writes the binary table that
 * such a look can carry. parse_enhanced_profile_xmp drives the rest: it parses the XML, finds the
 * profile description, refuses crs attributes outside the accepted list, then fills the Enhanced
 * part from flags, tables, curves and tone values. A LookTable goes from a hex name to a Table_
 * attribute, through decode_table_text to bytes, and through read_look_table_bytes to entries. The
 * helpers share no state, and the first error ends the parse. The whole look is validated before
 * its source record is built.
 */
#include "trevanoke/interop/enhanced_profile.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_look_settings.h"
#include "trevanoke/interop/table_text.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/model/camera_profile_json.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::interop {

namespace {

constexpr std::string_view kNsXml = "http://www.w3.org/XML/1998/namespace";

base::Error invalid(std::string message) {
  return base::make_error(base::ErrorKind::kInvalid, std::move(message));
}

// The crs attributes a look may carry besides the "Table_" ones.
constexpr std::string_view kAccepted[] = {
    // Read by this reader.
    "PresetType", "CameraProfile", "ConvertToGrayscale", "RequiresRGBTables", "LookTable",
    "RGBTable", "RGBTableAmount", "SupportsAmount", "UUID", "Highlights2012", "Shadows2012",
    "Clarity2012", "Contrast2012", "Blacks2012", "CameraModelRestriction", "Copyright",
    // Read by the look-settings reader.
    "Exposure2012", "Saturation", "Whites2012", "Vibrance", "Texture", "ShadowTint", "RedHue",
    "RedSaturation", "GreenHue", "GreenSaturation", "BlueHue", "BlueSaturation", "HueAdjustmentRed",
    "SaturationAdjustmentRed", "LuminanceAdjustmentRed", "HueAdjustmentOrange",
    "SaturationAdjustmentOrange", "LuminanceAdjustmentOrange", "HueAdjustmentYellow",
    "SaturationAdjustmentYellow", "LuminanceAdjustmentYellow", "HueAdjustmentGreen",
    "SaturationAdjustmentGreen", "LuminanceAdjustmentGreen", "HueAdjustmentAqua",
    "SaturationAdjustmentAqua", "LuminanceAdjustmentAqua", "HueAdjustmentBlue",
    "SaturationAdjustmentBlue", "LuminanceAdjustmentBlue", "HueAdjustmentPurple",
    "SaturationAdjustmentPurple", "LuminanceAdjustmentPurple", "HueAdjustmentMagenta",
    "SaturationAdjustmentMagenta", "LuminanceAdjustmentMagenta", "ParametricShadows",
    "ParametricDarks", "ParametricLights", "ParametricHighlights", "ParametricShadowSplit",
    "ParametricMidtoneSplit", "ParametricHighlightSplit", "SplitToningShadowHue",
    "SplitToningShadowSaturation", "SplitToningHighlightHue", "SplitToningHighlightSaturation",
    "SplitToningBalance", "PostCropVignetteAmount", "PostCropVignetteMidpoint",
    "PostCropVignetteFeather", "PostCropVignetteRoundness", "PostCropVignetteHighlightContrast",
    "PostCropVignetteStyle",
    // Accepted and not read into the look.
    "Cluster", "SupportsColor", "SupportsMonochrome", "SupportsHighDynamicRange",
    "SupportsNormalDynamicRange", "SupportsSceneReferred", "SupportsOutputReferred", "ContactInfo",
    "Version", "ProcessVersion", "ShowInPresets", "ShowInQuickActions", "HasSettings",
    "ToneCurveName2012", "OverrideLookVignette", "Sharpness", "SharpenRadius", "SharpenDetail",
    "SharpenEdgeMasking", "GrainAmount", "GrainSize", "GrainFrequency"};

// Any name that begins with Table_ passes, whatever follows, because the rest of such a name
// differs from table to table; crs_attr_text later picks out the one it needs. Other names must
// match the list letter for letter.
bool accepted(std::string_view name) {
  if (name.starts_with("Table_")) return true;
  for (std::string_view a : kAccepted)
    if (a == name) return true;
  return false;
}

std::string crs_attr(const XmlElement& d, std::string_view name) {
  const XmlAttribute* a = d.attribute(kNsCrs, name);
  return a ? a->value : std::string();
}

// A flag: "true"/"false" in any ASCII case; missing or empty is false; otherwise none.
std::optional<bool> read_flag(const XmlElement& d, std::string_view name) {
  const std::string v = base::ascii_lowercase(crs_attr(d, name));
  if (v.empty() || v == "false") return false;
  if (v == "true") return true;
  return std::nullopt;
}

// The text "50" becomes 0.5, and a missing or empty attribute becomes 0. No range is checked here;
// the finished look goes through validate_enhanced_look instead.
base::Result<float> crs_attr_number(const XmlElement& d, std::string_view name) {
  const std::string v = crs_attr(d, name);
  if (v.empty()) return 0.0f;
  TREVANOKE_ASSIGN_OR_RETURN(const float f, base::parse_f32(v));
  return f / 100.0f;
}

bool is_hex32(std::string_view v) {
  if (v.size() != 32) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The table text a LookTable or RGBTable attribute names, or none when it names nothing.
base::Result<std::optional<std::string>> crs_attr_text(const XmlElement& d, std::string_view name) {
  const std::string v = crs_attr(d, name);
  if (v.empty()) return std::optional<std::string>();
  if (!is_hex32(v)) return std::unexpected(invalid(fmt::format("Invalid {}", name)));
  // The lookup takes two steps: the attribute holds 32 hex digits, and a second attribute named
  // Table_ plus those digits holds the text. The digits are used as written, with no change of
  // case.
  const XmlAttribute* table = d.attribute(kNsCrs, "Table_" + v);
  if (!table)
    return std::unexpected(invalid(fmt::format("The look's {} is not in the file", name)));
  return std::optional<std::string>(table->value);
}

// Only the first child element with this name is searched. The result is none when the element is
// missing, has no x-default item, or has one with empty text, so the caller sees one kind of
// absence.
std::optional<std::string> read_lang_alt(const XmlElement& d, std::string_view name) {
  for (const XmlElement& child : d.elements) {
    if (!child.is(kNsCrs, name)) continue;
    // The items sit inside the rdf:Alt; look below the element in document order.
    std::optional<std::string> found;
    // The lambda takes itself as an argument because it has no name to call itself by inside its
    // body. A true result means the x-default item was met, and it unwinds every level of the
    // recursion at once.
    auto walk = [&](auto&& self, const XmlElement& e) -> bool {
      for (const XmlElement& c : e.elements) {
        if (c.is(kNsRdf, "li")) {
          const XmlAttribute* lang = c.attribute(kNsXml, "lang");
          if (lang && lang->value == "x-default") {
            const std::string text = c.text();
            if (!text.empty()) found = text;
            return true;
          }
        } else if (self(self, c)) {
          return true;
        }
      }
      return false;
    };
    walk(walk, child);
    return found;
  }
  return std::nullopt;
}

// Each item holds an "x,y" pair on a 0 to 255 scale, which is brought to 0 to 1: "128, 64" becomes
// about 0.502 and 0.251. A curve without items comes back with no points and no error, so the
// caller passes the result through validate_curve.
base::Result<model::Curve> read_curve_points(const XmlElement& curve) {
  const std::vector<const XmlElement*> items = rdf_items_below(curve);
  model::Curve out;
  out.smooth = true;
  out.natural = true;
  for (const XmlElement* li : items) {
    if (li->children.empty() || li->children.front().kind != XmlNode::Kind::kText) {
      return std::unexpected(invalid("Empty curve point"));
    }
    const std::string& text = li->children.front().text;
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return std::unexpected(invalid("Invalid curve point"));
    TREVANOKE_ASSIGN_OR_RETURN(
        const float x, base::parse_f32(base::trim(std::string_view(text).substr(0, comma))));
    TREVANOKE_ASSIGN_OR_RETURN(
        const float y, base::parse_f32(base::trim(std::string_view(text).substr(comma + 1))));
    out.points.push_back({x / 255.0f, y / 255.0f});
  }
  return out;
}

// A channel that is missing or has no points counts as identity, so a look whose three channels
// change nothing keeps its channels unset.
bool any_curve_not_identity(const std::array<std::optional<model::Curve>, 3>& curves) {
  for (const auto& c : curves)
    if (c && !c->points.empty() && !model::is_identity_curve(*c)) return true;
  return false;
}

// The first rdf:Description whose parent is an rdf:RDF, in document order.
const XmlElement* find_profile_description(const XmlElement& e) {
  for (const XmlElement& c : e.elements) {
    // Each child is tested before its own children are searched, which gives document order. The
    // pointer refers into the tree, so the document must outlive it.
    if (e.is(kNsRdf, "RDF") && c.is(kNsRdf, "Description")) return &c;
    if (const XmlElement* found = find_profile_description(c)) return found;
  }
  return nullptr;
}

// Little-endian values at `at`, 0 past the end (the table's sizes are checked before).
uint32_t load_u32(std::span<const uint8_t> b, std::size_t at) {
  return base::ByteView(b).read_at<uint32_t>(at, base::ByteOrder::kLittle).value_or(0);
}
float load_f32(std::span<const uint8_t> b, std::size_t at) {
  return std::bit_cast<float>(load_u32(b, at));
}
double load_f64(std::span<const uint8_t> b, std::size_t at) {
  return std::bit_cast<double>(
      base::ByteView(b).read_at<uint64_t>(at, base::ByteOrder::kLittle).value_or(0));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_f32(std::vector<uint8_t>& out, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(out, u);
}
void put_f64(std::vector<uint8_t>& out, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  // The low half goes first, which makes the eight bytes one little-endian value that load_f64 can
  // read back.
  put_u32(out, static_cast<uint32_t>(u));
  put_u32(out, static_cast<uint32_t>(u >> 32));
}

}  // namespace

base::Result<LookTableBytes> read_look_table_bytes(std::span<const std::uint8_t> b) {
  if (b.size() < 24) return std::unexpected(invalid("Invalid expanded table size"));
  const uint32_t type = load_u32(b, 0), version = load_u32(b, 4);
  if (type != 0 || (version != 1 && version != 2)) {
    return base::fail(base::ErrorKind::kUnsupported,
                      "Unsupported big table type/version (requires HSV look table)");
  }
  const uint32_t h = load_u32(b, 8), s = load_u32(b, 12), v = load_u32(b, 16);
  for (uint32_t d : {h, s, v}) {
    if (d < 1 || d > 256) return std::unexpected(invalid("Invalid table dimensions"));
  }
  // The dimensions allow up to 256 x 256 x 256 = 16,777,216 entries, so the product has its own
  // limit: 90 x 30 x 30 = 81,000 passes, while 256 x 256 x 16 = 1,048,576 is refused.
  const uint64_t n = uint64_t{h} * s * v;
  if (n > 1'000'000) return base::fail(base::ErrorKind::kTooLarge, "Look table too large");
  // Version 1 has 20 header bytes, 12 per entry and a 4-byte encoding; version 2 adds two 8-byte
  // bounds. With four entries that makes 72 or 88 bytes, and one more 4-byte flags word may
  // follow. The exact match keeps the later loads in range and refuses other trailing bytes.
  const uint64_t l = (version == 1 ? 24 : 40) + 12 * n;
  if (b.size() != l && b.size() != l + 4)
    return std::unexpected(invalid("Invalid table payload size"));
  const std::size_t tail = 20 + 12 * static_cast<std::size_t>(n);
  const uint32_t encoding = load_u32(b, tail);
  if (encoding > 1) return base::fail(base::ErrorKind::kUnsupported, "Unsupported table encoding");
  LookTableBytes out;
  if (version == 2) {
    const double lo = load_f64(b, tail + 4), hi = load_f64(b, tail + 12);
    // The bounds must enclose 1, with the lower one from 0 to 1 and the upper one at least 1, so
    // the amount 1 lies inside the range of each accepted table.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo >= 0.0 && lo <= 1.0) || !(hi >= 1.0)) {
      return std::unexpected(invalid("Invalid table amount bounds"));
    }
    // An upper bound above 2 is lowered to 2, not refused: a stored 3.0 comes out as 2.0.
    out.bounds = {static_cast<float>(lo), static_cast<float>(std::min(hi, 2.0))};
  }
  if (b.size() == l + 4 && load_u32(b, static_cast<std::size_t>(l)) != 0) {
    return base::fail(base::ErrorKind::kUnsupported, "Unsupported look table flags");
  }
  out.table.dims = {h, s, v};
  out.table.srgb = encoding == 1;
  out.table.data.resize(static_cast<std::size_t>(n));
  // Entry i starts at 20 + 12 * i, so entry 2 is at byte 44, with hue shift, saturation scale and
  // value scale in that order. The values are taken as they are, and parse_enhanced_profile_xmp
  // then sends the table to validate_profile_table.
  for (std::size_t i = 0; i < out.table.data.size(); ++i) {
    out.table.data[i] = {load_f32(b, 20 + 12 * i), load_f32(b, 24 + 12 * i),
                         load_f32(b, 28 + 12 * i)};
  }
  return out;
}

std::vector<std::uint8_t> write_look_table_bytes(const model::Table& table,
                                                 const std::optional<model::AmountRange>& bounds) {
  std::vector<uint8_t> out;
  out.reserve(40 + 12 * table.data.size());
  put_u32(out, 0);
  put_u32(out, bounds ? 2 : 1);
  // The caller must pass as many entries as the product of the dimensions; otherwise
  // read_look_table_bytes refuses the result, because its size does not fit the header.
  for (uint32_t d : table.dims) put_u32(out, d);
  for (const model::HsvEntry& e : table.data) {
    put_f32(out, e.hue_shift);
    put_f32(out, e.saturation_scale);
    put_f32(out, e.value_scale);
  }
  put_u32(out, table.srgb ? 1 : 0);
  if (bounds) {
    put_f64(out, bounds->table_min);
    put_f64(out, bounds->table_max);
  }
  return out;
}

base::Result<std::optional<float>> read_profile_setting(const XmlElement& d, std::string_view name,
                                                        float divisor, float lo, float hi) {
  return read_crs_look_number(d, name, divisor, lo, hi);
}

bool is_adobe_copyright(std::string_view copyright) {
  return copyright.find("Adobe Systems") != std::string_view::npos ||
         copyright.find("Adobe Inc") != std::string_view::npos;
}

std::vector<std::string> rdf_list_texts(const XmlElement& list) {
  std::vector<std::string> out;
  for (const XmlNode& node : list.children) {
    if (node.kind != XmlNode::Kind::kElement) continue;
    const XmlElement& li = list.elements[node.element];
    if (!li.is(kNsRdf, "li")) continue;
    if (!li.children.empty() && li.children.front().kind == XmlNode::Kind::kText) {
      out.push_back(li.children.front().text);
    } else {
      // An item without leading text still adds an empty string, so the position in the result
      // matches the position among the items.
      out.emplace_back();
    }
  }
  return out;
}

base::Result<ParsedLook> parse_enhanced_profile_xmp(std::string_view text) {
  TREVANOKE_ASSIGN_OR_RETURN(const XmlDocument doc, parse_xml(text));
  const XmlElement* found = find_profile_description(doc.root);
  if (!found) return std::unexpected(invalid("Missing profile description"));
  const XmlElement& d = *found;
  // This test comes before the attribute check so that other kinds of preset are reported as not
  // this format, and not as a look with unsupported settings.
  if (crs_attr(d, "PresetType") != "Look") {
    return base::fail(base::ErrorKind::kNotThisFormat, "XMP is not a look profile");
  }
  ParsedLook out;
  if (std::string base = crs_attr(d, "CameraProfile"); !base.empty()) out.base_profile = base;
  // A crs attribute outside the list fails the whole look and is named in the error, not dropped
  // in silence. Attributes of other namespaces are passed over.
  for (const XmlAttribute& a : d.attributes) {
    if (a.ns == kNsCrs && !accepted(a.local)) {
      return base::fail(base::ErrorKind::kUnsupported,
                        fmt::format("Unsupported profile setting {}", a.local));
    }
  }
  model::Enhanced& e = out.enhanced;
  const auto monochrome = read_flag(d, "ConvertToGrayscale");
  if (!monochrome) return std::unexpected(invalid("Invalid profile monochrome flag"));
  e.monochrome = *monochrome;
  auto name = read_lang_alt(d, "Name");
  if (!name) return std::unexpected(invalid("Missing profile name"));
  out.name = std::move(*name);
  const auto requires_rgb = read_flag(d, "RequiresRGBTables");
  if (!requires_rgb) {
    return std::unexpected(
        invalid(fmt::format("Invalid profile flag {}", crs_attr(d, "RequiresRGBTables"))));
  }
  if (*requires_rgb) {
    return base::fail(base::ErrorKind::kUnsupported, "Look requires the photo's own RGB tables");
  }
  // The bounds arrive with the table, but whether they matter is known only after SupportsAmount
  // is read, so they are held here until then.
  std::optional<model::AmountRange> table_bounds;
  TREVANOKE_ASSIGN_OR_RETURN(const auto look_text, crs_attr_text(d, "LookTable"));
  if (look_text) {
    TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, decode_table_text(*look_text));
    TREVANOKE_ASSIGN_OR_RETURN(LookTableBytes t, read_look_table_bytes(bytes));
    TREVANOKE_TRY(model::validate_profile_table(t.table));
    e.table = std::move(t.table);
    table_bounds = t.bounds;
  }
  TREVANOKE_ASSIGN_OR_RETURN(const auto rgb_text, crs_attr_text(d, "RGBTable"));
  if (rgb_text) {
    float amount = 1.0f;
    if (const std::string a = crs_attr(d, "RGBTableAmount"); !a.empty()) {
      auto parsed = base::parse_f32(a);
      if (!parsed) {
        return std::unexpected(
            invalid(fmt::format("Invalid RGB table amount: {}", parsed.error().message)));
      }
      amount = *parsed;
    }
    if (!std::isfinite(amount) || !(amount >= 0.0f && amount <= 2.0f)) {
      return std::unexpected(invalid("Invalid RGB table amount"));
    }
    TREVANOKE_ASSIGN_OR_RETURN(auto table, model::decode_rgb_table_text(*rgb_text));
    e.rgb = model::make_rgb_look(std::move(table), amount);
  }
  if (!look_text && !rgb_text) return std::unexpected(invalid("Missing look table"));
  const auto supports_amount = read_flag(d, "SupportsAmount");
  if (!supports_amount) return std::unexpected(invalid("Invalid profile amount flag"));
  // A look with only an RGB table has no stored bounds and gets the default range. Without amount
  // support the range is not set here, even if the table carried bounds.
  if (*supports_amount) e.amount = table_bounds.value_or(model::AmountRange{});

  // A look without a master curve gets the straight line from (0, 0) to (1, 1), so there is a
  // curve to sample in every case.
  model::Curve master{{{0.0f, 0.0f}, {1.0f, 1.0f}}, true, true};
  std::array<std::optional<model::Curve>, 3> channels;
  for (const XmlElement& c : d.elements) {
    if (c.ns != kNsCrs) continue;
    const std::string& n = c.local;
    if (n == "Name" || n == "Group" || n == "SortName" || n == "ShortName" || n == "Description")
      continue;
    if (n.size() >= 15 && n.starts_with("ToneCurvePV2012")) {
      TREVANOKE_ASSIGN_OR_RETURN(model::Curve curve, read_curve_points(c));
      // The points are checked before the name, so a bad curve under an unknown name reports its
      // points first. If a name occurs twice, the later curve replaces the earlier one.
      TREVANOKE_TRY(model::validate_curve(curve));
      if (n == "ToneCurvePV2012") {
        master = std::move(curve);
      } else if (n == "ToneCurvePV2012Red") {
        channels[0] = std::move(curve);
      } else if (n == "ToneCurvePV2012Green") {
        channels[1] = std::move(curve);
      } else if (n == "ToneCurvePV2012Blue") {
        channels[2] = std::move(curve);
      } else {
        return base::fail(base::ErrorKind::kUnsupported,
                          fmt::format("Unsupported profile curve {}", n));
      }
      continue;
    }
    return base::fail(base::ErrorKind::kUnsupported,
                      fmt::format("Unsupported profile element {}", n));
  }
  e.curve = model::sample_curve_lut(master);
  // All three channels are stored or none: once a single curve differs from identity, the missing
  // ones are sampled as straight lines, because the sampled form has no empty slot.
  if (any_curve_not_identity(channels)) {
    const model::Curve identity{{{0.0f, 0.0f}, {1.0f, 1.0f}}, true, true};
    std::array<model::SampledCurve, 3> sampled;
    for (std::size_t i = 0; i < 3; ++i)
      sampled[i] = model::sample_curve_lut(channels[i].value_or(identity));
    e.channels = std::move(sampled);
  }
  e.uuid = crs_attr(d, "UUID");
  struct Tone {
    const char* key;
    float* slot;
  };
  for (const Tone t : {Tone{"Highlights2012", &e.highlights}, Tone{"Shadows2012", &e.shadows},
                       Tone{"Clarity2012", &e.clarity}, Tone{"Contrast2012", &e.contrast},
                       Tone{"Blacks2012", &e.blacks}}) {
    TREVANOKE_ASSIGN_OR_RETURN(*t.slot, crs_attr_number(d, t.key));
  }
  TREVANOKE_ASSIGN_OR_RETURN(e.settings, read_crs_look_settings(d));
  TREVANOKE_TRY(model::validate_enhanced_look(e));
  out.copyright = crs_attr(d, "Copyright");
  out.source = std::make_shared<const LookSource>(
      build_look_source(d, e, is_adobe_copyright(out.copyright)));
  // The group is optional and trimmed, and a missing one becomes empty, whereas a missing name has
  // already ended the parse.
  out.group = std::string(base::trim(read_lang_alt(d, "Group").value_or(std::string())));
  out.camera_model_restriction = crs_attr(d, "CameraModelRestriction");
  return out;
}

}  // namespace trevanoke::interop
