/*
 * Turns the text of an XMP packet into a CrsSettings. After a size check and a line repair, the
 * parsed tree is searched for the first rdf:Description with Camera Raw content, and its siblings
 * with the same rdf:about are read along with it. Attributes fill the settings map first; child
 * elements are then sorted by name into plain settings, look, curves, colour lists, filters,
 * structured values or notes. That order matters, because the filter reader looks up and removes
 * Table_ settings gathered before it. Tolerated trouble ends up in `unsupported` or `warnings`,
 * while hard failures come back as an error.
 */
#include "trevanoke/interop/xmp_sidecar.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/table_text.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::interop {
namespace {

using base::ErrorKind;

// Looks at the attributes and direct children only, so Camera Raw data nested deeper under a
// foreign element does not qualify a Description.
bool has_crs_content(const XmlElement& d) {
  for (const XmlAttribute& a : d.attributes) {
    if (a.ns == kNsCrs) return true;
  }
  for (const XmlElement& e : d.elements) {
    if (e.ns == kNsCrs) return true;
  }
  return false;
}

// A missing rdf:about reads as an empty one, so Descriptions with either form compare equal and
// are read together.
std::string about_of(const XmlElement& d) {
  const XmlAttribute* a = d.attribute(kNsRdf, "about");
  return a ? a->value : std::string();
}

// These names never take the plain-text path in read_xmp_sidecar, even when the element holds
// nothing but text; each has its own branch there or is resolved as the preset's name or group.
bool is_named_element(std::string_view n) {
  return n == "Name" || n == "Look" || n == "Group" || n == "SortName" || n == "ShortName" ||
         n == "Description" || n == "PointColors" || n == "ColorVariance";
}

// Accepts both bases alone or with a channel suffix. "ToneCurvePV2012Red" leaves "PV2012Red" after
// the first base, which fails, then "Red" after the second, which matches; "ToneCurveName" matches
// neither.
bool is_curve_name(std::string_view n) {
  for (std::string_view base : {"ToneCurve", "ToneCurvePV2012"}) {
    if (n == base) return true;
    if (n.starts_with(base)) {
      const std::string_view rest = n.substr(base.size());
      if (rest == "Red" || rest == "Green" || rest == "Blue") return true;
    }
  }
  return false;
}

// Elements whose nested content is kept as a CrsValue tree; a name outside this list that no other
// branch takes becomes an "Unsupported structured setting" note.
bool is_structured_name(std::string_view n) {
  return n == "RetouchInfo" || n == "RetouchAreas" || n == "RedEyeInfo" ||
         n == "PaintBasedCorrections" || n == "GradientBasedCorrections" ||
         n == "CircularGradientBasedCorrections" || n == "MaskGroupBasedCorrections";
}

// An element's own text: its first child when that is text, else empty.
std::string_view own_text(const XmlElement& e) {
  if (!e.children.empty() && e.children.front().kind == XmlNode::Kind::kText) {
    return e.children.front().text;
  }
  return {};
}

// Tells a missing text from an empty one, which own_text cannot do since it returns an empty view
// for both.
bool has_own_text(const XmlElement& e) {
  return !e.children.empty() && e.children.front().kind == XmlNode::Kind::kText;
}

// Visits in document order, parent before children, and leaves out `e` itself; a caller that needs
// the starting element must handle it separately. The visitor cannot stop the walk.
void each_descendant(const XmlElement& e, const auto& visit) {
  for (const XmlElement& c : e.elements) {
    visit(c);
    each_descendant(c, visit);
  }
}

// Depth first in document order, so a match nested inside an earlier sibling wins over a later
// direct child. The pointer refers into the tree of `e`.
const XmlElement* first_descendant(const XmlElement& e, std::string_view ns,
                                   std::string_view local) {
  for (const XmlElement& c : e.elements) {
    if (c.is(ns, local)) return &c;
    if (const XmlElement* d = first_descendant(c, ns, local)) return d;
  }
  return nullptr;
}

// The text of the first Camera Raw child named `local`: its x-default item, else its first
// item, else its own text; trimmed. None when there is no such child.
std::optional<std::string> read_crs_child_text(const XmlElement& node, std::string_view local) {
  for (const XmlElement& c : node.elements) {
    // The first child of that name settles the result, even when its text is empty; callers that
    // need content must test for an empty string as well as for none.
    if (!c.is(kNsCrs, local)) continue;
    const XmlElement* chosen = nullptr;
    const XmlElement* first = nullptr;
    each_descendant(c, [&](const XmlElement& d) {
      if (!d.is(kNsRdf, "li")) return;
      if (!first) first = &d;
      // The first x-default item is kept and later ones are ignored. With items "Himmel" (de) and
      // "Sky" (x-default), `first` is "Himmel" but "Sky" is returned.
      if (!chosen) {
        for (const XmlAttribute& a : d.attributes) {
          if (a.local == "lang" && a.ns == "http://www.w3.org/XML/1998/namespace" &&
              a.value == "x-default") {
            chosen = &d;
          }
        }
      }
    });
    if (!chosen) chosen = first;
    if (chosen && has_own_text(*chosen)) return std::string(base::trim(own_text(*chosen)));
    return std::string(base::trim(own_text(c)));
  }
  return std::nullopt;
}

// A value of the look or its parameters: the Camera Raw attribute (untrimmed), else the child.
std::optional<std::string> look_value(const XmlElement& node, std::string_view local) {
  if (const XmlAttribute* a = node.attribute(kNsCrs, local)) return a->value;
  return read_crs_child_text(node, local);
}

// The shortest decimal text that reads back as the same 32-bit float, without an exponent
// ("1", "0.5", "35").
std::string shortest_decimal(float v) {
  char buffer[64];
  // Fixed notation without a precision gives the shortest digits that round-trip. The largest
  // float needs 39 digits this way, so 64 bytes leave ample room.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : base::json::format_f32(v);
}

// The texts of a list's items joined by "; " (the element's own text when it has no items).
std::string item_texts(const XmlElement& e) {
  std::string out;
  each_descendant(e, [&](const XmlElement& li) {
    if (!li.is(kNsRdf, "li")) return;
    // The separator is added only once something has been written, so leading empty items leave no
    // stray "; " in the warning text.
    if (!out.empty()) out += "; ";
    out += own_text(li);
  });
  return out.empty() ? std::string(base::trim(own_text(e))) : out;
}

// Reads each rdf:li as an "x, y" pair in 0..255 and returns the points in 0..1. One bad item fails
// the whole curve; the caller decides whether that refuses the text or only drops the curve.
base::Result<std::vector<std::array<float, 2>>> read_tone_curve(const XmlElement& e) {
  model::Curve curve;
  curve.points.clear();
  curve.smooth = true;
  curve.natural = true;
  // Starts as success. Because the walk cannot be cut short, the visitor returns at once after the
  // first failure, which keeps the first error rather than the last.
  base::Status failure;
  each_descendant(e, [&](const XmlElement& li) {
    if (!failure || !li.is(kNsRdf, "li")) return;
    if (!has_own_text(li)) {
      failure = base::fail(ErrorKind::kCorrupt, "Empty curve point");
      return;
    }
    std::vector<float> values;
    for (std::string_view piece : split_crs_list(own_text(li))) {
      auto v = base::parse_f32(piece);
      if (!v) {
        failure = std::unexpected(v.error());
        return;
      }
      values.push_back(*v);
    }
    // Exactly two numbers make a point; a third one is an error and is not ignored.
    if (values.size() != 2) {
      failure = base::fail(ErrorKind::kCorrupt, "Invalid curve point");
      return;
    }
    // Mirrors the packet writer's scale: "51, 255" becomes {0.2, 1.0}.
    curve.points.push_back({values[0] / 255.0f, values[1] / 255.0f});
  });
  if (!failure) return std::unexpected(failure.error());
  // A sequence without items is no curve: the packet writer writes every curve, an empty one as
  // an empty sequence, and a packet must read back.
  if (curve.points.empty()) return std::vector<std::array<float, 2>>{};
  // Validation sees the scaled points together with the smooth and natural flags set above; only
  // the points leave this function.
  TREVANOKE_TRY(model::validate_curve(curve));
  std::vector<std::array<float, 2>> points;
  for (const model::CurvePoint& p : curve.points) points.push_back({p.x, p.y});
  return points;
}

// Stores the look's name in `out.look_name` and its other values as TrevanokeLook... settings.
// With several looks the later one overwrites the keys it sets, and a key it does not set keeps
// the earlier value.
base::Status read_look(const XmlElement& look, CrsSettings& out) {
  const XmlElement* node = first_descendant(look, kNsRdf, "Description");
  // A look without an rdf:Description at any depth carries its properties directly on its own
  // element.
  if (!node) node = &look;
  const std::string name = look_value(*node, "Name").value_or("");
  out.look_name = name;
  if (auto amount = look_value(*node, "Amount")) {
    // An amount that does not parse fails the whole read, in sidecar mode too, unlike an
    // unreadable tone curve.
    TREVANOKE_ASSIGN_OR_RETURN(const float v, parse_profile_amount(*amount));
    out.settings.insert_or_assign("TrevanokeLookAmount", shortest_decimal(v));
  }
  if (auto uuid = look_value(*node, "UUID"); uuid && !name.empty()) {
    out.settings.insert_or_assign("TrevanokeLookUUID", *uuid);
  }
  // Without a name neither the UUID nor the greyscale flag is stored, though an amount has been
  // stored by now.
  if (name.empty()) return {};
  for (const XmlElement& c : node->elements) {
    if (!c.is(kNsCrs, "Parameters")) continue;
    const XmlElement* params = first_descendant(c, kNsRdf, "Description");
    if (!params) params = &c;
    // The flag is written for every named look that has Parameters; when the property is absent,
    // crs_bool_text is given none and supplies the text. Only the first Parameters element is
    // read.
    const auto grey = look_value(*params, "ConvertToGrayscale");
    out.settings.insert_or_assign(
        "TrevanokeLookGrayscale",
        std::string(crs_bool_text(grey ? std::optional<std::string_view>(*grey) : std::nullopt)));
    break;
  }
  return {};
}

// True when the items together hold exactly 19 numbers and each is -1. The count runs across
// items, so one item of 19 values and several items adding up to 19 both match, while 18 values,
// or a single 0 among them, do not.
bool is_point_color_placeholder(const std::vector<std::string>& items) {
  std::size_t pieces = 0;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    for (std::string_view piece : split_crs_list(item)) {
      auto v = base::parse_f32(piece);
      if (!v || *v != -1.0f) return false;
      ++pieces;
    }
  }
  return pieces == 19;
}

// Stores a list as one setting, its items trimmed and joined by "; ". Empty items keep their
// place: "a", "" and "b" give "a; ; b".
void join_list(const XmlElement& e, CrsSettings& out) {
  std::vector<std::string> items;
  each_descendant(e, [&](const XmlElement& li) {
    if (li.is(kNsRdf, "li")) items.emplace_back(base::trim(own_text(li)));
  });
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) joined += "; ";
    joined += items[i];
  }
  // A placeholder is stored as an empty text, so the key still exists in the settings.
  // ColorVariance is not tested for one.
  if (e.local == "PointColors" && is_point_color_placeholder(items)) joined.clear();
  out.settings.insert_or_assign(e.local, std::move(joined));
}

// Compares without regard to ASCII case and without trimming. Callers treat whatever is not
// "false", an empty value included, as switched on.
bool equals_false(std::string_view v) {
  if (v.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] + 32) : v[i];
    if (c != "false"[i]) return false;
  }
  return true;
}

// The name-value pairs of a decoded Lightroom filter table: the Camera Raw attributes and child
// texts of every rdf:Description in it, in document order.
base::Result<std::vector<std::pair<std::string, std::string>>> read_filter_table(
    std::string_view text) {
  TREVANOKE_ASSIGN_OR_RETURN(const auto bytes, decode_table_text(text));
  // The decoded table has a 16-byte header whose last four bytes, at offset 12, give the payload
  // length in little-endian order.
  const auto read_length =
      base::ByteView(bytes.data(), bytes.size()).read_at<uint32_t>(12, base::ByteOrder::kLittle);
  if (!read_length) return base::fail(ErrorKind::kTruncated, "truncated header");
  const uint32_t length = *read_length;
  // The successful read at offset 12 proves there are at least 16 bytes, so the subtraction cannot
  // wrap. A table of 116 bytes must state a length of 100.
  if (length != bytes.size() - 16) return base::fail(ErrorKind::kCorrupt, "invalid length");
  std::string_view xml(reinterpret_cast<const char*>(bytes.data()) + 16, bytes.size() - 16);
  if (!base::is_valid_utf8(xml)) return base::fail(ErrorKind::kCorrupt, "invalid UTF-8");
  while (!xml.empty() && xml.back() == '\0') xml.remove_suffix(1);
  // Trailing zero bytes count towards the stated length but are not XML, so they are cut after the
  // length check and before parsing.
  TREVANOKE_ASSIGN_OR_RETURN(const auto doc, parse_xmp_packet(xml));
  std::vector<std::pair<std::string, std::string>> pairs;
  auto take = [&](const XmlElement& d) {
    for (const XmlAttribute& a : d.attributes) {
      if (a.ns == kNsCrs) pairs.emplace_back(a.local, std::string(trim_xmp_space(a.value)));
    }
    for (const XmlElement& c : d.elements) {
      if (c.ns == kNsCrs) pairs.emplace_back(c.local, std::string(trim_xmp_space(own_text(c))));
    }
  };
  // each_descendant leaves out its starting element, so a root that is itself a Description is
  // taken here first.
  if (doc.root.is(kNsRdf, "Description")) take(doc.root);
  each_descendant(doc.root, [&](const XmlElement& d) {
    if (d.is(kNsRdf, "Description")) take(d);
  });
  const bool enhance = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) {
    return p.first == "SuperResolution" || p.first == "Details" || p.first == "Denoise";
  });
  // A table without any of the three Enhance switches is refused, and read_filter_list turns the
  // error into a note.
  if (!enhance) return base::fail(ErrorKind::kUnsupported, "no Enhance settings");
  return pairs;
}

// What one Lightroom Enhance filter asks for: a note when it cannot be carried over, else the
// AI Denoise amount (or nothing when no enhancement is on).
void read_filter_entry(const std::vector<std::pair<std::string, std::string>>& pairs,
                       CrsSettings& out, std::vector<std::string>& notes) {
  std::vector<std::string> enabled;
  std::vector<std::string> others;
  bool flattened = false;
  // Three states: no amount given, an amount that failed to parse, and a number. If the property
  // occurs twice, the later one counts.
  std::optional<base::Result<float>> amount;
  for (const auto& [name, value] : pairs) {
    if (name == "Details") {
      if (!equals_false(value)) enabled.emplace_back("Raw Details");
    } else if (name == "Denoise") {
      if (!equals_false(value)) enabled.emplace_back("Denoise");
    } else if (name == "SuperResolution") {
      // Here "1/1" is the value for off; any other text counts as enabled.
      if (value != "1/1") enabled.emplace_back("Super Resolution");
    } else if (name == "UpstreamWasBaked") {
      flattened = !equals_false(value);
    } else if (name == "DenoiseLumaAmount") {
      amount = base::parse_f32(value);
    } else {
      others.push_back(name);
    }
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
    return s;
  };
  // The first matching case decides, so a filter yields at most one note. A single unknown
  // property is enough to keep the amount from being carried over, whatever the switches say.
  if (!others.empty()) {
    notes.push_back(fmt::format("Unsupported Lightroom filter settings: {}", joined(others)));
  } else if (flattened) {
    notes.emplace_back("Enhance with flattened AI settings is not supported");
  } else if (enabled.empty()) {
  } else if (enabled.size() == 1 && enabled.front() == "Denoise") {
    // Both ends of 0..100 are accepted, and a NaN fails the comparisons and gets the note. Denoise
    // "True", Details "False" and an amount of "50" store TrevanokeAiDenoise as "50".
    if (amount && *amount && **amount >= 0.0f && **amount <= 100.0f) {
      out.settings.insert_or_assign("TrevanokeAiDenoise", shortest_decimal(**amount));
    } else {
      notes.emplace_back("Enhance (Denoise) without a valid amount");
    }
  } else {
    notes.push_back(fmt::format("Enhance ({}) is not supported", joined(enabled)));
  }
}

// A crs:FilterList: the Lightroom Enhance filters whose settings sit in Table_ properties. Only
// an AI Denoise amount is carried over; everything else becomes a note. It never fails.
void read_filter_list(const XmlElement& list, CrsSettings& out) {
  std::vector<std::string> notes;
  // Keys of tables already used. Several filter entries may name the same table, which is then
  // read and noted once.
  std::vector<std::string> handled;
  for (const XmlElement& child : list.elements) {
    if (!child.is(kNsCrs, "Filters")) {
      notes.push_back(fmt::format("Unsupported Lightroom filter list entry: {}", child.local));
      continue;
    }
    for (const XmlElement& entry : child.elements) {
      // The table's name may sit on the entry itself or on a Description directly inside it; the
      // entry's own attribute wins.
      const XmlAttribute* settings_name = entry.attribute(kNsCrs, "CompressedSettings");
      for (const XmlElement& d : entry.elements) {
        if (settings_name) break;
        if (d.is(kNsRdf, "Description")) settings_name = d.attribute(kNsCrs, "CompressedSettings");
      }
      if (!settings_name) {
        notes.emplace_back("Lightroom filter without settings is not supported");
        continue;
      }
      // The attribute holds just the suffix: a value of "AB12" points to the setting "Table_AB12".
      const std::string key = "Table_" + settings_name->value;
      if (std::find(handled.begin(), handled.end(), key) != handled.end()) continue;
      const auto table = out.settings.find(key);
      if (table == out.settings.end()) {
        notes.push_back(fmt::format("Lightroom filter settings {} are missing", key));
        continue;
      }
      // Marked before decoding, so an unreadable table is also removed from the settings at the
      // end.
      handled.push_back(key);
      auto pairs = read_filter_table(table->second);
      if (!pairs) {
        notes.push_back(
            fmt::format("Unreadable Lightroom filter settings: {}", pairs.error().message));
        continue;
      }
      read_filter_entry(*pairs, out, notes);
    }
  }
  // Removal waits until the entries have been walked; after it the raw table text no longer shows
  // up among the develop settings.
  for (const std::string& key : handled) out.settings.erase(key);
  out.unsupported.insert(out.unsupported.end(), notes.begin(), notes.end());
  // A preset gives up the amount just stored and gets a note in its place. This relies on
  // `out.sidecar` having been settled before the elements are read.
  if (!out.sidecar && out.settings.erase("TrevanokeAiDenoise")) {
    out.unsupported.emplace_back("Enhance (Denoise) is not carried by presets");
  }
}

// The rdf:RDF holding the first Description with Camera Raw content, and that Description; the
// search is in document order and a Description under any other parent is passed over.
struct TopDescription {
  // Both pointers are set or both are null, so testing `rdf` is enough. They point into the parsed
  // document and are valid only as long as it lives.
  const XmlElement* rdf = nullptr;
  const XmlElement* description = nullptr;
};

TopDescription find_top_description(const XmlElement& e) {
  const bool rdf = e.is(kNsRdf, "RDF");
  for (const XmlElement& child : e.elements) {
    // Only a direct child of an rdf:RDF can qualify. An rdf:RDF whose Descriptions hold no Camera
    // Raw content is passed over and the search goes on behind it.
    if (rdf && child.is(kNsRdf, "Description") && has_crs_content(child)) return {&e, &child};
    if (TopDescription found = find_top_description(child); found.rdf) return found;
  }
  return {};
}

}  // namespace

std::string repair_group_lines(std::string_view text, bool* repaired) {
  std::string out;
  out.reserve(text.size() + 1);
  std::string_view previous;
  bool have_previous = false;
  // The second condition makes the loop run once for an empty text, which therefore becomes a
  // single line feed. A text that ends in a line feed gains no extra line: "a\nb" and "a\nb\n"
  // both give "a\nb\n".
  while (!text.empty() || !have_previous) {
    std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_xmp_space(line);
    // A dropped line equals `previous` once trimmed, so a run of three closing tags shrinks to
    // one. The flag is only ever set here, never cleared; the caller must start it as false.
    if (have_previous && trimmed == "</crs:Group>" && trim_xmp_space(previous) == trimmed) {
      *repaired = true;
    } else {
      out.append(line);
      out += '\n';
      previous = line;
    }
    have_previous = true;
    if (cut == std::string_view::npos) break;
  }
  return out;
}

// The pointer refers into `fields`, so a later set_field on the same value may invalidate it.
const CrsValue* CrsValue::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

void CrsValue::set_field(std::string name, CrsValue value) {
  // The binary search needs `fields` sorted by name, and inserting at the found place keeps it so.
  // It also makes equality independent of the order in which a document lists the fields.
  auto it = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const auto& f, const std::string& n) { return f.first < n; });
  if (it != fields.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    fields.emplace(it, std::move(name), std::move(value));
  }
}

// Only the member that belongs to `kind` is looked at. A list holding one empty text is not empty.
bool CrsValue::empty() const {
  switch (kind) {
    case Kind::kText:
      return text.empty();
    case Kind::kList:
      return list.empty();
    case Kind::kStruct:
      return fields.empty();
  }
  return true;
}

// Tries the shapes in a fixed order: an rdf list, a wrapping rdf:Description, a structure, then
// plain text. An element with none of the first three ends up as a text, possibly empty.
CrsValue collect_crs_elements(const XmlElement& e) {
  CrsValue out;
  for (const XmlElement& c : e.elements) {
    if (c.ns == kNsRdf && (c.local == "Seq" || c.local == "Bag" || c.local == "Alt")) {
      out.kind = CrsValue::Kind::kList;
      for (const XmlElement& li : c.elements) {
        if (li.is(kNsRdf, "li")) out.list.push_back(collect_crs_elements(li));
      }
      // The first list container decides; anything beside it in the same element is ignored.
      return out;
    }
  }
  for (const XmlElement& c : e.elements) {
    // The wrapper is looked through and adds no level, so a list item that wraps its fields in a
    // Description gives the same structure as one that carries them directly.
    if (c.is(kNsRdf, "Description")) return collect_crs_elements(c);
  }
  const bool crs_attribute = std::any_of(e.attributes.begin(), e.attributes.end(),
                                         [](const XmlAttribute& a) { return a.ns == kNsCrs; });
  const bool crs_child = std::any_of(e.elements.begin(), e.elements.end(),
                                     [](const XmlElement& c) { return c.ns == kNsCrs; });
  if (crs_attribute || crs_child) {
    out.kind = CrsValue::Kind::kStruct;
    for (const XmlAttribute& a : e.attributes) {
      if (a.ns == kNsCrs) out.set_field(a.local, CrsValue{CrsValue::Kind::kText, a.value, {}, {}});
    }
    // Children come after the attributes, so a child element replaces an attribute of the same
    // name.
    for (const XmlElement& c : e.elements) {
      if (c.ns == kNsCrs) out.set_field(c.local, collect_crs_elements(c));
    }
    return out;
  }
  out.text = std::string(base::trim(own_text(e)));
  return out;
}

std::string unreadable_note(std::string_view key, std::string_view text) {
  return fmt::format("{} \"{}\" can't be read; that setting is left out", key, text);
}

base::Result<CrsSettings> read_xmp_sidecar(const std::filesystem::path& source,
                                           std::string_view text, bool sidecar) {
  // Checked before the rebuild, which copies the text.
  if (text.size() > kMaxXmpPacketBytes) {
    return base::fail(ErrorKind::kTooLarge, "XMP file too large");
  }
  bool repaired = false;
  const std::string rebuilt = repair_group_lines(text, &repaired);
  // The size was checked on the text as given; the line feed the rebuild may add to the last
  // line must not turn an accepted text into a refused one.
  XmlLimits limits;
  limits.max_bytes = kMaxXmpPacketBytes + 1;
  // The pointers gathered below refer into this document, so it has to stay alive until the
  // function returns.
  auto doc = parse_xml(rebuilt, limits);
  if (!doc) return std::unexpected(doc.error());
  const TopDescription top = find_top_description(doc->root);
  if (!top.rdf) return base::fail(ErrorKind::kNotThisFormat, "No top-level XMP description");
  // Only the Descriptions beside the Camera Raw one, under the same rdf:RDF, are read: a second
  // rdf:RDF (another tool's block, an embedded thumbnail's packet) adds nothing.
  const std::string about = about_of(*top.description);
  std::vector<const XmlElement*> descriptions;
  for (const XmlElement& d : top.rdf->elements) {
    if (d.is(kNsRdf, "Description") && about_of(d) == about) descriptions.push_back(&d);
  }

  CrsSettings out;
  out.id = base::utf8_lossy(source.string());
  out.source_path = source;
  out.sidecar = sidecar;
  // The extension attribute on any of the Descriptions switches to sidecar mode even when the
  // caller asked for a preset. It is settled before the elements are read, since curve errors,
  // Preset and the denoise amount depend on it.
  for (const XmlElement* d : descriptions) {
    if (d->attribute(kNsPhotoshop, "SidecarForExtension")) out.sidecar = true;
  }
  // A full pass over the attributes comes before any Camera Raw element, so Table_ attributes are
  // in place when a FilterList is met, whichever Description holds them. For a repeated name the
  // last value wins.
  for (const XmlElement* d : descriptions) {
    for (const XmlAttribute& a : d->attributes) {
      if (a.ns == kNsCrs) out.settings.insert_or_assign(a.local, a.value);
    }
    for (const XmlAttribute& a : d->attributes) {
      // The prefix keeps an engine property apart from a Camera Raw one of the same local name.
      if (a.ns == kNsTrevanoke) out.settings.insert_or_assign("trevanoke:" + a.local, a.value);
    }
    for (const XmlElement& e : d->elements) {
      // Engine elements with children of their own are passed over without a note.
      if (e.ns == kNsTrevanoke && e.elements.empty()) {
        out.settings.insert_or_assign("trevanoke:" + e.local,
                                      std::string(trim_xmp_space(e.text())));
      }
    }
  }
  for (const XmlElement* d : descriptions) {
    for (const XmlElement& e : d->elements) {
      if (e.ns != kNsCrs) continue;
      const std::string& n = e.local;
      // Plain settings are elements with text and no children; the names with their own handling
      // are kept out so that they reach their branches below.
      const bool simple = e.elements.empty() && !is_named_element(n) && has_own_text(e);
      if (simple) {
        out.settings.insert_or_assign(n, std::string(trim_xmp_space(own_text(e))));
      } else if (n == "Look") {
        TREVANOKE_TRY(read_look(e, out));
      } else if (n == "Name" || n == "Group" || n == "SortName" || n == "ShortName" ||
                 n == "Description" || (n == "Preset" && out.sidecar)) {
        // Name and Group are resolved below; the rest is not a setting.
      } else if (is_curve_name(n)) {
        auto curve = read_tone_curve(e);
        if (!curve && out.sidecar) {
          // A photo's own edit loses the curve it cannot read, never its other settings (another
          // tool may write a maker's curve name there, "Standard").
          out.warnings.push_back(unreadable_note(n, item_texts(e)));
          continue;
        }
        // A preset with an unreadable curve is refused as a whole.
        if (!curve) return std::unexpected(curve.error());
        if (!curve->empty()) out.curves.insert_or_assign(n, std::move(*curve));
      } else if (n == "PointColors" || n == "ColorVariance") {
        join_list(e, out);
      } else if (n == "FilterList") {
        read_filter_list(e, out);
      } else if (is_structured_name(n)) {
        CrsValue v = collect_crs_elements(e);
        // Empty corrections are left out, so a non-empty `structured` map means there is real
        // content, which the final check relies on.
        if (!v.empty()) out.structured.insert_or_assign(n, std::move(v));
      } else {
        out.unsupported.push_back(fmt::format("Unsupported structured setting: {}", n));
      }
    }
  }

  for (const XmlElement* d : descriptions) {
    // The first non-empty Name element wins, then the crs:Name attribute gathered in the settings,
    // then the file's stem.
    if (auto n = read_crs_child_text(*d, "Name"); n && !n->empty()) {
      out.name = *n;
      break;
    }
  }
  if (out.name.empty()) {
    if (auto it = out.settings.find("Name"); it != out.settings.end()) {
      out.name = it->second;
    } else {
      out.name = base::utf8_lossy(source.stem().string());
    }
  }
  for (const XmlElement* d : descriptions) {
    if (auto g = read_crs_child_text(*d, "Group"); g && !g->empty()) {
      out.group = *g;
      break;
    }
  }
  // Without a Group the containing folder names it: "Film/Soft.xmp" falls back to the group
  // "Film", and to the name "Soft" when that is missing too.
  if (out.group.empty()) out.group = base::utf8_lossy(source.parent_path().filename().string());
  if (repaired) {
    out.warnings.push_back("Recovered duplicated XML Group closing tag; original file unchanged");
  }

  if (!out.settings.empty() || !out.curves.empty()) return out;
  // With `sidecar` passed as true, structured lists, a look's name or mere notes are enough to
  // accept the text, so a photo's edit made only of local corrections is still returned.
  if (sidecar && (!out.structured.empty() || !out.look_name.empty() || !out.unsupported.empty())) {
    return out;
  }
  return base::fail(ErrorKind::kNotThisFormat, "No camera settings");
}

}  // namespace trevanoke::interop
