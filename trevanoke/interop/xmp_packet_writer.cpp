/*
 * Builds the text of a whole XMP packet as one rdf:Description: simple properties become
 * attributes, while lists, face regions, the look and the curves become child elements.
 * write_xmp_packet first collects the attributes, because they decide which namespaces are
 * declared, then lets the helpers append the elements to the same string, and finally passes the
 * body to wrap_xmp_packet. The helpers write fixed prefixes and indentation, so their output only
 * makes sense inside an element where those prefixes are bound.
 */
#include "trevanoke/interop/xmp_packet_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "trevanoke/interop/crs_writer.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

constexpr std::string_view kTrevanokePrefix = "trevanoke:";

struct Namespace {
  std::string_view prefix;
  std::string_view uri;
};
// Declared on every packet, used or not, so the helpers can write these prefixes without checking.
// The rdf prefix is not among them, so the body depends on the wrapper to bind it.
constexpr std::array<Namespace, 7> kFixedNamespaces = {{
    {"xmp", kNsXmp},
    {"aux", "http://ns.adobe.com/exif/1.0/aux/"},
    {"photoshop", kNsPhotoshop},
    {"xmpMM", "http://ns.adobe.com/xap/1.0/mm/"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"lr", "http://ns.adobe.com/lightroom/1.0/"},
    {"crs", kNsCrs},
}};
constexpr std::array<Namespace, 3> kRegionNamespaces = {{
    {"mwg-rs", "http://www.metadataworkinggroup.com/schemas/regions/"},
    {"stArea", "http://ns.adobe.com/xmp/sType/Area#"},
    {"stDim", "http://ns.adobe.com/xap/1.0/sType/Dimensions#"},
}};

// The creation date: `date_created` as it is, else the EXIF form "YYYY:MM:DD hh:mm:ss" turned
// into "YYYY-MM-DDThh:mm:ss".
std::optional<std::string> creation_date(const XmpPacketFields& f) {
  if (f.date_created) return *f.date_created;
  if (!f.exif_date) return std::nullopt;
  const std::string_view t = trim_xmp_space(*f.exif_date);
  const std::size_t space = t.find(' ');
  // The first space must follow exactly ten characters, else there is no date. "2024:05:06
  // 07:08:09" becomes "2024-05-06T07:08:09"; only the first ten characters have their colons
  // replaced, so the time keeps its own. Digits are not checked.
  if (space == std::string_view::npos || space != 10) return std::nullopt;
  std::string date(t.substr(0, 10));
  std::replace(date.begin(), date.end(), ':', '-');
  return date + "T" + std::string(t.substr(space + 1));
}

// Scales 0 to 1 onto 0 to 255, halves rounding away from zero: 0.5 gives 127.5 and so 128. Values
// outside that range are not clamped to it; 2.0 gives 510.
int32_t curve_code(float v) {
  const double r = std::round(static_cast<double>(v) * 255.0);
  // NaN is tested first because it fails both comparisons below, and converting it, or a value
  // beyond int32_t, to an integer is undefined behaviour.
  if (std::isnan(r)) return 0;
  if (r >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (r <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

void write_look(std::string& out, const XmpLook& look) {
  out += "   <crs:Look>\n    <rdf:Description";
  out += "\n     crs:Name=\"" + escape_xml_content(look.name) + "\"";
  out += "\n     crs:Amount=\"" + look.amount + "\"";
  out += "\n     crs:UUID=\"" + escape_xml_content(look.uuid) + "\"";
  // Without a source the look is a single self-closed Description. With one, the source's
  // attributes, parameters and curves follow, and SupportsAmount is not added here.
  if (!look.source) {
    out += "\n     crs:SupportsAmount=\"";
    out += look.supports_amount ? "true" : "false";
    out += "\"/>\n   </crs:Look>\n";
    return;
  }
  for (const auto& [key, value] : look.source->attributes) {
    std::string lower = value;
    for (char& c : lower) {
      // Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8
      // characters stay intact. "True" becomes "true"; the parameters further down keep their
      // case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    out += "\n     crs:" + key + "=\"" + escape_xml_content(lower) + "\"";
  }
  out += ">\n    <crs:Parameters>\n     <rdf:Description";
  for (const auto& [key, value] : look.source->parameters) {
    // The source's own value is left out because the attribute is written below from
    // `look.monochrome`, and XML forbids the same attribute twice on an element.
    if (key == "ConvertToGrayscale") continue;
    out += "\n      crs:" + key + "=\"" + escape_xml_content(value) + "\"";
  }
  out += "\n      crs:ConvertToGrayscale=\"";
  out += look.monochrome ? "True" : "False";
  out += "\">\n";
  for (const auto& [curve, points] : look.source->curves) {
    out += "     <crs:" + curve + ">\n      <rdf:Seq>\n";
    for (const std::string& p : points)
      out += "       <rdf:li>" + escape_xml_content(p) + "</rdf:li>\n";
    out += "      </rdf:Seq>\n     </crs:" + curve + ">\n";
  }
  out += "     </rdf:Description>\n    </crs:Parameters>\n    </rdf:Description>\n   </crs:Look>\n";
}

void write_text_seq(std::string& out, std::string_view name, std::span<const std::string> texts) {
  out += fmt::format("   <crs:{}>\n    <rdf:Seq>\n", name);
  // The texts go in without escaping, so callers must pass strings that are already valid XML
  // content.
  for (const std::string& t : texts) out += "     <rdf:li>" + t + "</rdf:li>\n";
  out += fmt::format("    </rdf:Seq>\n   </crs:{}>\n", name);
}

}  // namespace

// Turns keyword paths into flat subjects and joined paths. Places, France, Paris, all included,
// give three subjects plus "Places|France|Paris" and "Places/France/Paris". With Places excluded,
// the subjects are France and Paris, and both path lists get just "Paris".
KeywordLists build_keyword_lists(std::span<const KeywordPath> keywords) {
  KeywordLists out;
  auto add = [](std::vector<std::string>& list, std::string text) {
    // Keeps the first occurrence and its position; the comparison is exact, so "Paris" and "paris"
    // both stay.
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  };
  for (const KeywordPath& k : keywords) {
    std::vector<std::pair<std::string, bool>> parts;
    for (std::size_t i = 0; i < k.components.size(); ++i) {
      const std::string_view c = trim_xmp_space(k.components[i]);
      if (c.empty()) continue;
      // The flag is read at the component's original index, so skipping blank components does not
      // shift the flags. A component without a flag counts as included.
      parts.emplace_back(std::string(c), i < k.include.size() ? k.include[i] : true);
    }
    // An excluded last component drops the whole keyword, its included ancestors as well.
    if (parts.empty() || !parts.back().second) continue;
    bool all = true;
    for (const auto& [text, included] : parts) {
      if (included) {
        add(out.subjects, text);
      } else {
        all = false;
      }
    }
    std::vector<std::string> path;
    if (all) {
      for (const auto& p : parts) path.push_back(p.first);
    } else {
      path.push_back(parts.back().first);
    }
    // A component holding the separator would read as two levels, so such a path is left out of
    // this list alone: "a|b" is missing here but still reaches `tags` and `subjects`.
    if (std::none_of(path.begin(), path.end(),
                     [](const std::string& c) { return c.find('|') != std::string::npos; })) {
      add(out.hierarchical, fmt::format("{}", fmt::join(path, "|")));
    }
    if (std::none_of(path.begin(), path.end(),
                     [](const std::string& c) { return c.find('/') != std::string::npos; })) {
      add(out.tags, fmt::format("{}", fmt::join(path, "/")));
    }
  }
  return out;
}

void write_rdf_list(std::string& out, std::string_view property, std::string_view kind,
                    std::span<const std::string> items) {
  // An empty list writes nothing, not an empty container, so the property is absent from the
  // packet.
  if (items.empty()) return;
  out += fmt::format("   <{}>\n    <rdf:{}>\n", property, kind);
  for (const std::string& item : items) {
    out += "     <rdf:li>" + escape_xml_content(item) + "</rdf:li>\n";
  }
  out += fmt::format("    </rdf:{}>\n   </{}>\n", kind, property);
}

void write_lang_alt(std::string& out, std::string_view property,
                    std::span<const LangAltItem> items) {
  if (items.empty()) return;
  out += fmt::format("   <{}>\n    <rdf:Alt>\n", property);
  for (const LangAltItem& item : items) {
    out += "     <rdf:li xml:lang=\"" + escape_xml_content(item.lang) + "\">" +
           escape_xml_content(item.value) + "</rdf:li>\n";
  }
  out += fmt::format("    </rdf:Alt>\n   </{}>\n", property);
}

void write_crs_point_seq(std::string& out, std::string_view curve, const CurvePoints& points) {
  out += fmt::format("   <crs:{}>\n    <rdf:Seq>\n", curve);
  // A point (0.5, 1.0) is written as "128, 255". No points still give the element with an empty
  // rdf:Seq, unlike write_rdf_list.
  for (const auto& [x, y] : points) {
    out += fmt::format("     <rdf:li>{}, {}</rdf:li>\n", curve_code(x), curve_code(y));
  }
  out += fmt::format("    </rdf:Seq>\n   </crs:{}>\n", curve);
}

std::string write_face_regions(std::span<const FaceRegion> regions, uint32_t width,
                               uint32_t height) {
  if (regions.empty()) return {};
  // parseType="Resource" lets the region's properties stand directly as child elements, without an
  // rdf:Description between them.
  std::string out = "   <mwg-rs:Regions rdf:parseType=\"Resource\">\n";
  out += fmt::format(
      "    <mwg-rs:AppliedToDimensions stDim:w=\"{}\" stDim:h=\"{}\" stDim:unit=\"pixel\"/>\n",
      width, height);
  out += "    <mwg-rs:RegionList>\n     <rdf:Bag>\n";
  for (const FaceRegion& r : regions) {
    out += "      <rdf:li rdf:parseType=\"Resource\">\n";
    // fmt ignores the locale here, so the decimal separator is a point everywhere: 0.5 is written
    // as 0.500000.
    out += fmt::format(
        "       <mwg-rs:Area stArea:x=\"{:.6f}\" stArea:y=\"{:.6f}\" stArea:w=\"{:.6f}\" "
        "stArea:h=\"{:.6f}\" stArea:unit=\"normalized\"/>\n",
        r.x, r.y, r.w, r.h);
    if (!r.name.empty()) {
      out += "       <mwg-rs:Name>" + escape_xml_content(r.name) + "</mwg-rs:Name>\n";
    }
    out += "       <mwg-rs:Type>Face</mwg-rs:Type>\n      </rdf:li>\n";
  }
  out += "     </rdf:Bag>\n    </mwg-rs:RegionList>\n   </mwg-rs:Regions>\n";
  return out;
}

// Stops the build if the field's value type ever differs from the CropRect named here, since the
// field is handed straight to write_crs_settings below.
static_assert(std::is_same_v<decltype(XmpPacketFields::crop_override)::value_type, CropRect>);

std::vector<CrsPair> packet_develop_settings(const model::Recipe& recipe,
                                             const CrsWritePhoto& photo,
                                             const XmpPacketFields& fields) {
  return write_crs_settings(recipe, photo, fields.crop_override);
}

std::string write_xmp_packet(const XmpPacketFields& f, std::string_view lens,
                             const XmpDevelopParts& develop) {
  // Attributes come out in the order they are added. Keys must be unique, as a repeated attribute
  // makes the packet malformed; nothing here removes duplicates, so the two develop lists must not
  // share a key.
  std::vector<std::pair<std::string, std::string>> props;
  if (!f.creator_tool.empty()) props.emplace_back("xmp:CreatorTool", f.creator_tool);
  props.emplace_back("xmp:ModifyDate", f.modify_date);
  props.emplace_back("xmp:MetadataDate", f.modify_date);
  if (auto date = creation_date(f)) {
    props.emplace_back("xmp:CreateDate", *date);
    props.emplace_back("photoshop:DateCreated", *date);
  }
  // Zero counts as no rating and leaves the property out; a negative rating is still written.
  if (f.rating != 0) props.emplace_back("xmp:Rating", std::to_string(f.rating));
  if (!f.label.empty()) props.emplace_back("xmp:Label", f.label);
  if (f.write_lens && !lens.empty()) props.emplace_back("aux:Lens", std::string(lens));
  if (!f.file_name.empty()) props.emplace_back("xmpMM:PreservedFileName", f.file_name);
  props.emplace_back("dc:format", f.format);
  bool engine_keys = false;
  if (f.write_develop) {
    if (!f.file_name.empty()) props.emplace_back("crs:RawFileName", f.file_name);
    for (const auto* list : {&develop.settings, &develop.look_settings}) {
      for (const CrsPair& p : *list) {
        // These keys already carry their prefix and go in unchanged; the others get "crs:". Seeing
        // one also causes its namespace to be declared below, without which the prefix would be
        // unbound.
        if (p.key.starts_with(kTrevanokePrefix)) {
          engine_keys = true;
          props.emplace_back(p.key, p.value);
        } else {
          props.emplace_back("crs:" + p.key, p.value);
        }
      }
    }
    props.emplace_back("crs:AlreadyApplied", "True");
  }

  std::string body = "  <rdf:Description rdf:about=\"\"";
  auto declare = [&](const Namespace& n) {
    body += fmt::format("\n    xmlns:{}=\"{}\"", n.prefix, n.uri);
  };
  for (const Namespace& n : kFixedNamespaces) declare(n);
  if (engine_keys) declare({"trevanoke", kNsTrevanoke});
  if (!f.face_regions.empty()) {
    for (const Namespace& n : kRegionNamespaces) declare(n);
  }
  for (const auto& [key, value] : props) {
    body += "\n   " + key + "=\"" + escape_xml_content(value) + "\"";
  }
  // Closes the start tag: attributes and declarations must be appended before this, child elements
  // after it.
  body += ">\n";
  write_lang_alt(body, "dc:title", f.title);
  write_lang_alt(body, "dc:description", f.description);
  write_lang_alt(body, "dc:rights", f.rights);
  write_rdf_list(body, "dc:creator", "Seq", f.creator);
  const KeywordLists keywords = build_keyword_lists(f.keywords);
  write_rdf_list(body, "dc:subject", "Bag", keywords.subjects);
  write_rdf_list(body, "lr:hierarchicalSubject", "Bag", keywords.hierarchical);
  body += write_face_regions(f.face_regions, f.region_width, f.region_height);
  if (f.write_develop) {
    if (develop.look) write_look(body, *develop.look);
    constexpr std::array<std::string_view, 4> kCurves = {
        "ToneCurvePV2012", "ToneCurvePV2012Red", "ToneCurvePV2012Green", "ToneCurvePV2012Blue"};
    // Names and curves are paired by index, so `tone_curves` must hold the combined curve first,
    // then red, green and blue. All four are written even when they have no points.
    for (std::size_t i = 0; i < kCurves.size(); ++i) {
      write_crs_point_seq(body, kCurves[i], develop.tone_curves[i]);
    }
    // `point_colors` alone decides for both lists; a variance without point colours is not
    // written, and an empty variance beside them gives an empty rdf:Seq.
    if (!develop.point_colors.empty()) {
      write_text_seq(body, "PointColors", develop.point_colors);
      write_text_seq(body, "ColorVariance", develop.color_variance);
    }
  }
  body += "  </rdf:Description>\n";
  return wrap_xmp_packet(body);
}

}  // namespace trevanoke::interop
