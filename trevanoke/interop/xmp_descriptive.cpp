/*
 * Reads descriptive metadata from an XMP packet and writes changes back into it. Reading parses
 * the packet, collects its top-level rdf:Description elements and lets read_from look up each
 * property across them. Updating reads the same way, compares the wanted values with the existing
 * ones and queues the differences as names to drop, simple values and list elements, which a merge
 * then applies while writing the document anew. The new packet is parsed and read again before it
 * is returned. Descriptions lists point into a parsed document, so that document has to outlive
 * them.
 */
#include "trevanoke/interop/xmp_descriptive.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_merge.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::interop {
namespace {

// Properties are looked up by exact comparison with these URIs, so a closing slash or # is part of
// the name. The prefix a packet happens to use plays no role in a lookup.
constexpr std::string_view kNsXml = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kNsDc = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kNsLr = "http://ns.adobe.com/lightroom/1.0/";
constexpr std::string_view kNsExif = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view kNsIptcCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
constexpr std::string_view kNsAcdsee = "http://ns.acdsee.com/iptc/1.0/";
constexpr std::string_view kNsMediaPro = "http://ns.iview-multimedia.com/mediapro/1.0/";
constexpr std::string_view kNsMwgRegions = "http://www.metadataworkinggroup.com/schemas/regions/";
constexpr std::string_view kNsStArea = "http://ns.adobe.com/xmp/sType/Area#";

// Hierarchical keywords deeper than this are dropped, as other catalogue tools do.
constexpr std::size_t kMaxKeywordParts = 255;

// The position is the ColorLabel number less one: "3" reads as entry 2, Yellow. The order has to
// agree with the numbers in colour_number, or a label would change colour between writing and
// reading.
constexpr std::array<std::string_view, 9> kColourNames = {
    "Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray", "Black", "White"};

using Descriptions = std::vector<const XmlElement*>;

// The whole string must be a number: an empty string or trailing characters give none. strtod also
// accepts "inf" and "nan", so callers that need a finite value test for it or use comparisons that
// NaN fails.
std::optional<double> parse_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> value_of(const Descriptions& d, std::string_view ns,
                                    std::string_view local) {
  auto hit = find_property(d, ns, local);
  if (!hit) return std::nullopt;
  return simple_value(*hit);
}

bool present(const Descriptions& d, std::string_view ns, std::string_view local) {
  return find_property(d, ns, local).has_value();
}

// Looks at the first child alone, so an element that starts with another element reads as empty.
// The view points into the tree and lives as long as the document.
std::string_view first_text(const XmlElement& e) {
  if (!e.children.empty() && e.children.front().kind == XmlNode::Kind::kText) {
    return e.children.front().text;
  }
  return {};
}

// The items of a list property (languages kept, empty texts skipped); none when absent.
std::optional<std::vector<LangAltItem>> list_of(const Descriptions& d, std::string_view ns,
                                                std::string_view local) {
  // Later code tells three results apart: none for an absent property, an empty list for one that
  // is there without any text, and the items otherwise.
  auto hit = find_property(d, ns, local);
  if (!hit) return std::nullopt;
  std::vector<LangAltItem> items;
  auto add = [&](std::string lang, std::string_view text) {
    const std::string_view t = trim_xmp_space(text);
    if (!t.empty()) items.push_back({std::move(lang), std::string(t)});
  };
  if (hit->attribute) {
    add("", hit->attribute->value);
    return items;
  }
  for (const XmlElement& c : hit->element->elements) {
    // The first Alt, Bag or Seq decides, and the return after its items means a later container is
    // not read. A property without a container falls through to its plain text, so a list written
    // as a simple value still yields one item.
    if (c.ns != kNsRdf || (c.local != "Alt" && c.local != "Bag" && c.local != "Seq")) continue;
    for (const XmlElement& li : c.elements) {
      if (!li.is(kNsRdf, "li")) continue;
      const XmlAttribute* lang = li.attribute(kNsXml, "lang");
      add(lang ? lang->value : std::string(), first_text(li));
    }
    return items;
  }
  add("", hit->element->text());
  return items;
}

std::optional<std::vector<std::string>> texts_of(const Descriptions& d, std::string_view ns,
                                                 std::string_view local) {
  auto items = list_of(d, ns, local);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (LangAltItem& i : *items) out.push_back(std::move(i.value));
  return out;
}

// Turns the three results of list_of into a state: an empty list becomes kEmpty, a filled one
// kValue, and a missing one leaves the default-constructed state.
template <class T>
PropertyState<std::vector<T>> state_of(std::optional<std::vector<T>> items) {
  PropertyState<std::vector<T>> s;
  if (!items) return s;
  s.state = items->empty() ? PropertyPresence::kEmpty : PropertyPresence::kValue;
  s.value = std::move(*items);
  return s;
}

// An item without a language is given x-default, so that it compares equal to a wanted item marked
// x-default in update_descriptive_xmp.
PropertyState<std::vector<LangAltItem>> lang_alt_of(const Descriptions& d, std::string_view local) {
  auto items = list_of(d, kNsDc, local);
  if (items) {
    for (LangAltItem& i : *items) {
      if (i.lang.empty()) i.lang = "x-default";
    }
  }
  return state_of(std::move(items));
}

// Empty parts are dropped: "Places||Rome" split at '|' gives Places and Rome. Without a further
// separator cut is npos, and substr then takes the rest, so the last part goes through the same
// lines. A text of nothing but separators gives an empty vector, which keywords_of skips.
std::vector<std::string> split_path(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t cut = text.find(separator);
    const std::string_view part = trim_xmp_space(text.substr(0, cut));
    if (!part.empty()) parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return parts;
}

// A keyword as compared with others: trimmed and in canonical decomposition (NFD). A text that is
// not valid UTF-8 is compared by its trimmed bytes, so two different damaged texts stay apart.
std::string keyword_compare_form(std::string_view text) {
  text = trim_xmp_space(text);
  // ICU takes a 32-bit length, and its conversion puts a substitute character in place of
  // malformed bytes, which could make different texts equal. Such input skips normalisation.
  if (!base::is_valid_utf8(text) || text.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !nfd) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  decomposed.toUTF8String(out);
  return out;
}

std::optional<std::vector<std::vector<std::string>>> keywords_of(const Descriptions& d) {
  // hierarchicalSubject wins whenever it is present, even if it is empty. TagsList, whose levels
  // are separated by '/', is consulted when hierarchicalSubject is absent.
  std::optional<std::vector<std::string>> hierarchical = texts_of(d, kNsLr, "hierarchicalSubject");
  char separator = '|';
  if (!hierarchical) {
    hierarchical = texts_of(d, kNsDigiKam, "TagsList");
    separator = '/';
  }
  const auto subjects = texts_of(d, kNsDc, "subject");
  if (!hierarchical && !subjects) return std::nullopt;
  std::vector<std::vector<std::string>> paths;
  for (const std::string& item : hierarchical.value_or(std::vector<std::string>{})) {
    auto parts = split_path(item, separator);
    // A path that is too long is dropped before its parts are collected below, so a flat subject
    // that names one of those parts still comes through as a keyword of its own.
    if (!parts.empty() && parts.size() <= kMaxKeywordParts) paths.push_back(std::move(parts));
  }
  // Each part once, trimmed and canonically decomposed, so a subject written precomposed and
  // the same keyword decomposed in a path are one keyword.
  std::unordered_set<std::string> known_parts;
  if (hierarchical) {
    for (const auto& path : paths) {
      for (const std::string& part : path) known_parts.insert(keyword_compare_form(part));
    }
  }
  for (const std::string& subject : subjects.value_or(std::vector<std::string>{})) {
    // Without a hierarchical list the subjects are taken over as they stand, repeats included.
    // With the path "Places|Rome" and the subjects Rome and Sea, Rome is already known as a part,
    // so the result is the path Places, Rome and the single keyword Sea.
    if (!hierarchical) {
      paths.push_back({subject});
      continue;
    }
    if (known_parts.insert(keyword_compare_form(subject)).second) paths.push_back({subject});
  }
  return paths;
}

// Takes a plain number or a fraction: "12345/100" gives 123.45. A zero denominator gives infinity
// or NaN, which gps_of turns away with its isfinite test.
std::optional<double> parse_altitude(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return parse_double(trim_xmp_space(text));
  auto a = parse_double(trim_xmp_space(text.substr(0, slash)));
  auto b = parse_double(trim_xmp_space(text.substr(slash + 1)));
  if (!a || !b) return std::nullopt;
  return *a / *b;
}

PropertyState<GpsPosition> gps_of(const Descriptions& d) {
  PropertyState<GpsPosition> out;
  const auto lat = value_of(d, kNsExif, "GPSLatitude");
  const auto lon = value_of(d, kNsExif, "GPSLongitude");
  if (!lat || !lon) return out;
  // Two empty coordinates are how update_descriptive_xmp writes an empty position, and this reads
  // them back as kEmpty. If one alone is empty, it fails to parse below and the state stays at its
  // default.
  if (lat->empty() && lon->empty()) {
    out.state = PropertyPresence::kEmpty;
    return out;
  }
  const auto la = parse_xmp_gps_coordinate(*lat, 'N', 'S');
  const auto lo = parse_xmp_gps_coordinate(*lon, 'E', 'W');
  if (!la || !lo || std::abs(*la) > 90 || std::abs(*lo) > 180) return out;
  out.state = PropertyPresence::kValue;
  out.value.latitude = *la;
  out.value.longitude = *lo;
  if (auto alt_text = value_of(d, kNsExif, "GPSAltitude")) {
    const auto ref = value_of(d, kNsExif, "GPSAltitudeRef");
    auto alt = parse_altitude(*alt_text);
    // A bad altitude or reference costs the altitude but not the position. Reference "1" makes the
    // value negative: "1250/100" with "1" reads as -12.5, and without a reference it reads as
    // 12.5.
    if (alt && std::isfinite(*alt) && *alt >= 0 && (!ref || *ref == "0" || *ref == "1")) {
      out.value.altitude = ref && *ref == "1" ? -*alt : *alt;
    }
  }
  return out;
}

const XmlElement* first_child(const XmlElement& e, std::string_view ns, std::string_view local) {
  for (const XmlElement& c : e.elements) {
    if (c.is(ns, local)) return &c;
  }
  return nullptr;
}

// `e` and every element below it, in document order.
void each_element(const XmlElement& e, const auto& visit) {
  visit(e);
  for (const XmlElement& c : e.elements) each_element(c, visit);
}

// Unlike each_element this leaves out the element itself. The walk cannot be cut short by visit,
// so a caller that wants the first match has to guard against later ones, as the search for
// RegionList does.
void each_descendant(const XmlElement& e, const auto& visit) {
  for (const XmlElement& c : e.elements) {
    visit(c);
    each_descendant(c, visit);
  }
}

// A field of a structure: its attribute, else the trimmed text of its child element.
std::optional<std::string> field_of(const XmlElement& node, std::string_view ns,
                                    std::string_view local) {
  // The attribute value comes back untrimmed, unlike the child's text, so callers that compare or
  // parse the result trim it themselves.
  if (const XmlAttribute* a = node.attribute(ns, local)) return a->value;
  if (const XmlElement* c = first_child(node, ns, local)) {
    return std::string(trim_xmp_space(first_text(*c)));
  }
  return std::nullopt;
}

// The Metadata Working Group face regions of the first description that has any.
std::optional<std::vector<FaceRegion>> face_regions_of(const Descriptions& d) {
  const XmlElement* regions = nullptr;
  for (const XmlElement* desc : d) {
    if ((regions = first_child(*desc, kNsMwgRegions, "Regions"))) break;
  }
  if (!regions) return std::nullopt;
  const XmlElement* list = nullptr;
  each_descendant(*regions, [&](const XmlElement& e) {
    if (!list && e.is(kNsMwgRegions, "RegionList")) list = &e;
  });
  if (!list) return std::nullopt;
  std::vector<FaceRegion> faces;
  each_descendant(*list, [&](const XmlElement& li) {
    if (!li.is(kNsRdf, "li")) return;
    // A region holds its fields either directly on the rdf:li or in a rdf:Description inside it;
    // node is whichever carries them. The Area below is unwrapped in the same way.
    const XmlElement* node = first_child(li, kNsRdf, "Description");
    if (!node) node = &li;
    const auto type = field_of(*node, kNsMwgRegions, "Type");
    if (!type || trim_xmp_space(*type) != "Face") return;
    const XmlElement* area = first_child(*node, kNsMwgRegions, "Area");
    if (!area) return;
    if (const XmlElement* inner = first_child(*area, kNsRdf, "Description")) area = inner;
    // A missing unit is taken to mean normalized. Another unit drops the region, since its numbers
    // would be on a different scale.
    if (auto unit = field_of(*area, kNsStArea, "unit");
        unit && trim_xmp_space(*unit) != "normalized") {
      return;
    }
    std::array<float, 4> v{};
    const std::array<std::string_view, 4> names = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto text = field_of(*area, kNsStArea, names[i]);
      if (!text) return;
      auto parsed = base::parse_f32(trim_xmp_space(*text));
      if (!parsed || !std::isfinite(*parsed)) return;
      v[i] = *parsed;
    }
    // Each return in this lambda skips one region and the walk goes on with the next. A list
    // without a usable face therefore gives an empty vector, while a packet without a region list
    // gives none.
    if (!(v[2] > 0) || !(v[3] > 0)) return;
    const auto name = field_of(*node, kNsMwgRegions, "Name");
    faces.push_back(
        {name ? std::string(trim_xmp_space(*name)) : std::string(), v[0], v[1], v[2], v[3]});
  });
  return faces;
}

DescriptiveMetadata read_from(const Descriptions& d) {
  DescriptiveMetadata m;
  m.title = lang_alt_of(d, "title");
  m.description = lang_alt_of(d, "description");
  m.rights = lang_alt_of(d, "rights");
  m.creator = state_of(texts_of(d, kNsDc, "creator"));
  m.keywords = keywords_of(d);
  const auto rating = value_of(d, kNsXmp, "Rating");
  if (rating) {
    if (rating->empty()) {
      m.rating = 0;
    } else if (auto v = parse_double(*rating); v && std::isfinite(*v)) {
      // The clamp is done on the double, before the cast, because converting an out-of-range
      // double to int32_t is undefined. "4.5" rounds to 5, "7" is held at 5 and "-1" becomes 0;
      // its meaning as a rejection is handled with the pick below.
      const double r = std::round(*v);
      m.rating = r < 1 ? 0 : r > 5 ? 5 : static_cast<int32_t>(r);
    }
  }
  // xmp:Label wins even when it is empty. ColorLabel is used in its absence, and a value other
  // than empty or a single digit leaves the label unset.
  if (auto label = value_of(d, kNsXmp, "Label")) {
    m.label = *label;
  } else if (auto colour = value_of(d, kNsDigiKam, "ColorLabel")) {
    if (colour->empty() || *colour == "0") {
      m.label = std::string();
    } else if (colour->size() == 1 && (*colour)[0] >= '1' && (*colour)[0] <= '9') {
      m.label = std::string(kColourNames[static_cast<std::size_t>((*colour)[0] - '1')]);
    }
  }
  // PickLabel "1" becomes -1, "3" becomes 1, and "0", "2" or an empty text become 0. When it is
  // absent or holds something else, a Rating of exactly -1 counts as a rejection.
  const auto pick = value_of(d, kNsDigiKam, "PickLabel");
  if (pick && (pick->empty() || *pick == "0" || *pick == "2")) {
    m.pick = 0;
  } else if (pick && *pick == "1") {
    m.pick = -1;
  } else if (pick && *pick == "3") {
    m.pick = 1;
  } else if (rating) {
    if (auto v = parse_double(*rating); v && *v == -1.0) m.pick = -1;
  }
  // The order is the order of preference. A date that is present but does not parse does not end
  // the search, so a damaged DateTimeOriginal gives way to a readable DateCreated.
  for (std::string_view local : {"DateTimeOriginal", "DateCreated", "CreateDate"}) {
    const std::string_view ns = local == "DateTimeOriginal" ? kNsExif
                                : local == "DateCreated"    ? kNsPhotoshop
                                                            : kNsXmp;
    if (auto v = value_of(d, ns, local)) {
      if (auto date = parse_xmp_datetime(*v)) {
        m.capture_date = std::move(date);
        break;
      }
    }
  }
  m.gps = gps_of(d);
  m.headline = value_of(d, kNsPhotoshop, "Headline");
  m.city = value_of(d, kNsPhotoshop, "City");
  m.state = value_of(d, kNsPhotoshop, "State");
  m.country = value_of(d, kNsPhotoshop, "Country");
  m.location = value_of(d, kNsIptcCore, "Location");
  m.face_regions = face_regions_of(d);
  return m;
}

// The reverse of kColourNames, with two more spellings and without regard to the case of ASCII
// letters. "Magenta" shares 6 with purple, so the number alone reads back as Purple. An unknown
// label gives 0, which read_from treats as no colour.
int colour_number(std::string_view label) {
  std::string lower;
  for (char c : label) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  static constexpr std::array<std::pair<std::string_view, int>, 11> kNumbers = {{{"red", 1},
                                                                                 {"orange", 2},
                                                                                 {"yellow", 3},
                                                                                 {"green", 4},
                                                                                 {"blue", 5},
                                                                                 {"purple", 6},
                                                                                 {"magenta", 6},
                                                                                 {"gray", 7},
                                                                                 {"grey", 7},
                                                                                 {"black", 8},
                                                                                 {"white", 9}}};
  for (auto [name, n] : kNumbers) {
    if (lower == name) return n;
  }
  return 0;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Conversion errors are not reported, so the input must already be known to be digits. Callers
// check that first and pass at most four of them, which cannot overflow an int.
int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The month indexes the table and has to be 1 to 12; parse_xmp_datetime tests it earlier in the
// same condition. February has 28 days in 1900 and 29 in 2000.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

struct Name {
  std::string ns;
  std::string local;
};

// Where a packet without a top-level description takes one: its first rdf:RDF, else its root
// x:xmpmeta when that holds no element, in a new rdf:RDF. None for a packet that holds elements
// but no rdf:RDF: what it holds is in no description this reader knows.
struct DescriptionPlace {
  const XmlElement* parent = nullptr;
  bool make_rdf = false;
};
DescriptionPlace description_place(const XmlElement& root) {
  if (const XmlElement* rdf = find_first_element(root, kNsRdf, "RDF")) return {rdf, false};
  if ((root.is(kNsMeta, "xmpmeta") || root.is(kNsMeta, "xapmeta")) && root.elements.empty()) {
    return {&root, true};
  }
  return {};
}

// The packet with an empty rdf:Description (rdf:about "") made first in the place for one,
// everything else kept byte for byte; none without a place.
std::optional<std::string> with_description_made(std::string_view packet, const XmlElement& root) {
  const DescriptionPlace place = description_place(root);
  if (!place.parent) return std::nullopt;
  const XmlElement& parent = *place.parent;
  std::string content;
  if (place.make_rdf) {
    content = "<rdf:RDF xmlns:rdf=\"" + std::string(kNsRdf) +
              "\"><rdf:Description rdf:about=\"\"/></rdf:RDF>";
  } else if (auto prefix = prefix_in_scope(root, parent, kNsRdf)) {
    // The prefix already bound to the RDF namespace at the parent is reused. Failing that, the
    // branch below makes the new element declare the namespace itself, so the result stays
    // well-formed in either case.
    content = "<" + *prefix + ":Description " + *prefix + ":about=\"\"/>";
  } else {
    content = "<rdf:Description xmlns:rdf=\"" + std::string(kNsRdf) + "\" rdf:about=\"\"/>";
  }
  // The edit needs real offsets. The XML reader leaves them at zero when it had no position for
  // the tag, and this test then gives up instead of editing at byte 0.
  if (parent.start_tag_end <= parent.begin || parent.start_tag_end > packet.size()) {
    return std::nullopt;
  }
  if (parent.start_tag_end != parent.end) {
    return apply_text_edits(packet, {{parent.start_tag_end, parent.start_tag_end, content}});
  }
  // An empty-element tag is given its content and an end tag of its own name.
  const std::string_view tag = packet.substr(parent.begin + 1);
  // The name is cut from the raw text with its prefix, so the end tag matches the start tag. The
  // edit runs to the end of the old tag and so replaces its closing characters: an empty x:xmpmeta
  // tag becomes a start tag, the content and an end tag.
  const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/>"));
  const std::size_t at = start_tag_insert_point(packet, parent);
  return apply_text_edits(packet,
                          {{at, parent.end, ">" + content + "</" + std::string(name) + ">"}});
}

}  // namespace

// Takes a ten-character date, a T, hh:mm or hh:mm:ss, and an optional fraction and zone; a date
// without a time gives none. The result is normalised so that two spellings of one time compare
// equal: 10:20Z is stored as 10:20:00 with offset +00:00.
std::optional<XmpDateTime> parse_xmp_datetime(std::string_view text) {
  text = trim_xmp_space(text);
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  const std::string_view rest = text.substr(t + 1);
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !all_digits(date.substr(0, 4)) ||
      !all_digits(date.substr(5, 2)) || !all_digits(date.substr(8, 2))) {
    return std::nullopt;
  }
  // The zone is looked for after the T, so the hyphens of the date cannot be taken for the sign of
  // an offset.
  const std::size_t z = rest.find_first_of("+-Z");
  const std::string_view time = rest.substr(0, z);
  const std::string_view zone = z == std::string_view::npos ? std::string_view() : rest.substr(z);
  const std::size_t dot = time.find('.');
  const std::string_view clock = time.substr(0, dot);
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  for (std::size_t i = 0; i < clock.size(); ++i) {
    const bool colon = i == 2 || i == 5;
    if (colon ? clock[i] != ':' : (clock[i] < '0' || clock[i] > '9')) return std::nullopt;
  }
  std::optional<std::string> offset;
  if (!zone.empty()) {
    if (zone == "Z") {
      offset = "+00:00";
    } else if (zone.size() == 6 && zone[3] == ':' && all_digits(zone.substr(1, 2)) &&
               all_digits(zone.substr(4, 2))) {
      const int h = number(zone.substr(1, 2));
      const int m = number(zone.substr(4, 2));
      // The limit is 14 hours: +14:00 is 840 minutes and passes, +14:01 does not.
      if (m >= 60 || h * 60 + m > 840) return std::nullopt;
      offset = std::string(zone);
    } else {
      return std::nullopt;
    }
  }
  const int year = number(date.substr(0, 4));
  const int month = number(date.substr(5, 2));
  const int day = number(date.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const std::string seconds = clock.size() == 8 ? std::string(clock) : std::string(clock) + ":00";
  if (number(seconds.substr(0, 2)) > 23 || number(seconds.substr(3, 2)) > 59 ||
      number(seconds.substr(6, 2)) > 59) {
    return std::nullopt;
  }
  XmpDateTime out;
  out.date_time = std::string(date) + "T" + seconds;
  if (!parse_exif_datetime(out.date_time, std::nullopt)) return std::nullopt;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = time.substr(dot + 1);
    if (!all_digits(fraction)) return std::nullopt;
    out.fraction = std::string(fraction);
  }
  out.offset = std::move(offset);
  return out;
}

// Reads degrees and minutes, or degrees, minutes and seconds, closed by a direction letter in
// either case. "48,51.5N" and "48,51,30N" both give about 48.8583, from 48 + 51.5/60 and from 48 +
// 51/60 + 30/3600. Degrees alone are refused.
std::optional<double> parse_xmp_gps_coordinate(std::string_view text, char positive,
                                               char negative) {
  text = trim_xmp_space(text);
  if (text.empty()) return std::nullopt;
  char letter = text.back();
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  if (letter != positive && letter != negative) return std::nullopt;
  std::vector<double> parts;
  std::string_view rest = text.substr(0, text.size() - 1);
  while (true) {
    const std::size_t cut = rest.find(',');
    auto v = parse_double(trim_xmp_space(rest.substr(0, cut)));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  // The tests are negated so that NaN fails them too. The sign comes from the letter alone, so
  // negative parts are refused. The upper limits of 90 and 180 degrees are left to gps_of, as this
  // function does not know which axis it reads.
  if (!(parts[0] >= 0) || !(parts[1] >= 0 && parts[1] < 60)) return std::nullopt;
  double degrees = parts[0] + parts[1] / 60;
  if (parts.size() == 3) {
    if (!(parts[2] >= 0 && parts[2] < 60)) return std::nullopt;
    degrees += parts[2] / 3600;
  }
  return letter == positive ? degrees : -degrees;
}

std::string format_xmp_gps_coordinate(double degrees, char positive, char negative) {
  // Rounding the whole value to millionths of a minute before splitting it lets a carry reach the
  // degrees, so the minutes never print as 60.000000. For 48.5 there are 2910000000 millionths,
  // hence 2910 minutes, hence "48,30.000000" and the letter.
  const double scaled = std::round(std::abs(degrees) * 60.0 * 1'000'000.0);
  uint64_t millionths = 0;  // NaN counts as zero
  // The bound is 2 to the power 64. Converting a double of that size or more, infinity included,
  // to uint64_t is undefined, so it is clamped first.
  if (scaled >= 18446744073709551616.0) {
    millionths = std::numeric_limits<uint64_t>::max();
  } else if (scaled > 0) {
    millionths = static_cast<uint64_t>(scaled);
  }
  const uint64_t minutes = millionths / 1'000'000;
  return fmt::format("{},{:02}.{:06}{}", minutes / 60, minutes % 60, millionths % 1'000'000,
                     degrees < 0 ? negative : positive);
}

// The fraction carries no sign, so the second string holds it: -12.5 gives "1250/100" and "1".
// parse_altitude and gps_of together undo this.
std::pair<std::string, std::string> format_xmp_gps_altitude(double metres) {
  return {fmt::format("{}/100", static_cast<uint64_t>(std::round(std::abs(metres) * 100.0))),
          metres < 0 ? "1" : "0"};
}

std::string empty_xmp_packet() {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"/>\n"
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n";
}

base::Result<DescriptiveMetadata> read_descriptive_metadata(std::string_view packet) {
  if (packet.size() >= kMaxXmpPacketBytes + 1) {
    return base::fail(base::ErrorKind::kTooLarge, "XMP is too large");
  }
  auto doc = parse_xmp_packet(packet);
  if (!doc) return std::unexpected(doc.error());
  const auto d = top_level_descriptions(doc->root);
  if (d.empty()) {
    // An rdf:RDF without a description (a camera's empty packet) describes nothing yet.
    if (description_place(doc->root).parent) return DescriptiveMetadata{};
    return base::fail(base::ErrorKind::kCorrupt, "No XMP description");
  }
  return read_from(d);
}

// An empty optional means that the packet already says what is asked and needs no rewriting; a
// string is a complete new packet. The bits in fields choose what is looked at, and a kClear bit
// takes effect only together with its kUpdate bit.
base::Result<std::optional<std::string>> update_descriptive_xmp(std::string_view packet,
                                                                const DescriptiveUpdate& update,
                                                                uint32_t fields) {
  // The existing record, read from the same parse the lookups below use.
  if (packet.size() > kMaxXmpPacketBytes) {
    return base::fail(base::ErrorKind::kTooLarge, "XMP is too large");
  }
  auto doc = parse_xmp_packet(packet);
  if (!doc) return std::unexpected(doc.error());
  // A packet without a description is given an empty one to write into.
  std::string made;
  if (top_level_descriptions(doc->root).empty()) {
    auto with = with_description_made(packet, doc->root);
    if (!with) return base::fail(base::ErrorKind::kCorrupt, "No XMP description");
    made = std::move(*with);
    // packet now views made, which therefore lives until the function returns. The document is
    // parsed again before d is filled, because the element pointers in d would not survive a later
    // assignment to doc.
    packet = made;
    doc = parse_xmp_packet(packet);
    if (!doc) return std::unexpected(doc.error());
  }
  const auto d = top_level_descriptions(doc->root);
  if (d.empty()) return base::fail(base::ErrorKind::kCorrupt, "No XMP description");
  const DescriptiveMetadata ex = read_from(d);
  // Tested after parsing, so an unreadable packet is an error even when no field is asked for.
  if (fields == 0) return std::optional<std::string>();

  // The pending edit: names to drop from the existing descriptions, simple values to add as
  // attributes, and lists to add as elements. Nothing touches the packet until the merge at the
  // end.
  std::vector<Name> replaced;
  std::vector<std::pair<Name, std::string>> written;
  std::vector<std::variant<ListElement, LangAltElement>> elements;
  auto remove = [&](std::string_view ns, std::string_view local) {
    replaced.push_back({std::string(ns), std::string(local)});
  };
  // A written property is also queued for removal. Its old value may sit in another Description,
  // and without the removal it would stand in the packet twice.
  auto write = [&](std::string_view ns, std::string_view local, std::string text) {
    remove(ns, local);
    written.emplace_back(Name{std::string(ns), std::string(local)}, std::move(text));
  };
  // The same property may sit under either of two spellings of this namespace, so both are
  // dropped; one left behind would go on stating the old value.
  auto remove_microsoft = [&](std::string_view local) {
    remove(kNsMicrosoftPhoto, local);
    remove(kNsMicrosoftPhotoSlash, local);
  };

  // Rating and pick.
  const int32_t stars = update.rating < 1 ? 0 : update.rating > 5 ? 5 : update.rating;
  const int32_t pick = update.pick < 0 ? -1 : update.pick > 0 ? 1 : 0;
  const std::string pick_code = pick < 0 ? "1" : pick > 0 ? "3" : "0";
  const auto rating_text = value_of(d, kNsXmp, "Rating");
  const auto rating_value = rating_text ? parse_double(*rating_text) : std::nullopt;
  const bool reject_rating = rating_value && std::isfinite(*rating_value) && *rating_value < 0;
  const bool has_pick_label = present(d, kNsDigiKam, "PickLabel");
  // A negative Rating already states a rejection. It is left alone when the update asks for a
  // rejection too and brings no stars, since writing 0 in its place would lose that statement for
  // readers that know no PickLabel.
  const bool keeps_reject = reject_rating && pick < 0 && update.rating <= 0;
  if (reject_rating && (fields & (kUpdateRating | kUpdatePick))) {
    if (keeps_reject) {
      if ((fields & kUpdatePick) && !(has_pick_label && ex.pick == -1)) {
        write(kNsDigiKam, "PickLabel", "1");
      }
    } else {
      // One negative Rating carries both the stars and the rejection, so replacing it settles both
      // values, whichever of the two bits is set. The caller therefore has to fill in rating and
      // pick even when it updates one of them. With Rating -1, 3 stars and pick 0, Rating becomes
      // "3" and PickLabel "0".
      remove_microsoft("Rating");
      write(kNsXmp, "Rating", std::to_string(stars));
      write(kNsDigiKam, "PickLabel", pick_code);
    }
  } else {
    if ((fields & kUpdateRating) && ex.rating != stars) {
      remove_microsoft("Rating");
      write(kNsXmp, "Rating", std::to_string(stars));
    }
    // The comparison uses the meaning and not the code: a PickLabel of "2" reads as 0, so asking
    // for 0 leaves it as it is.
    if ((fields & kUpdatePick) && ((!has_pick_label && pick != 0) || ex.pick != pick)) {
      write(kNsDigiKam, "PickLabel", pick_code);
    }
  }

  // Colour label.
  // A label is written as XML can carry it: control characters have no place in a packet.
  const std::string label(trim_xmp_space(without_xml_control_characters(update.label)));
  if (fields & kUpdateLabel) {
    const int n = colour_number(label);
    // -1 equals no result of colour_number, so a missing or unreadable ColorLabel forces both
    // label properties to be written.
    int have = -1;
    if (auto colour = value_of(d, kNsDigiKam, "ColorLabel")) {
      std::string_view c = *colour;
      // from_chars does not accept a leading plus sign, so it is taken off first.
      if (c.starts_with('+')) c.remove_prefix(1);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
      if (ec == std::errc() && p == c.data() + c.size() && !c.empty() && v <= 255) {
        have = static_cast<int>(v);
      }
    }
    // Text and number must both agree, or both are written. "Red" goes out as Label "Red" with
    // ColorLabel "1"; a label that names no colour gets "0".
    if (!(ex.label == label && have == n)) {
      write(kNsXmp, "Label", label);
      write(kNsDigiKam, "ColorLabel", std::to_string(n));
    }
  }

  // Keywords: digiKam tags, hierarchical and flat, compared as sorted byte lists.
  if (fields & kUpdateKeywords) {
    const KeywordLists lists = build_keyword_lists(update.keywords);
    // Sorting makes the order irrelevant, but repeats still count. An absent list never matches,
    // not even an empty wanted one, so all three lists are present after a rewrite.
    auto same = [&](std::string_view ns, std::string_view local,
                    const std::vector<std::string>& wanted) {
      auto have = texts_of(d, ns, local);
      if (!have) return false;
      std::vector<std::string> a = *have;
      std::vector<std::string> b = wanted;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      return a == b;
    };
    if (!(same(kNsDigiKam, "TagsList", lists.tags) &&
          same(kNsLr, "hierarchicalSubject", lists.hierarchical) &&
          same(kNsDc, "subject", lists.subjects))) {
      // If one list differs, all of them are replaced, together with the further properties that
      // hold copies of the keywords. A copy left behind would bring removed keywords back in a
      // program that reads it.
      remove(kNsDigiKam, "TagsList");
      remove(kNsLr, "hierarchicalSubject");
      remove(kNsDc, "subject");
      remove(kNsAcdsee, "categories");
      remove_microsoft("LastKeywordXMP");
      remove(kNsMediaPro, "CatalogSets");
      remove(kNsLr, "HierarchicalSubject");
      elements.emplace_back(ListElement{std::string(kNsDigiKam), "TagsList", "Seq", lists.tags});
      elements.emplace_back(
          ListElement{std::string(kNsLr), "hierarchicalSubject", "Bag", lists.hierarchical});
      elements.emplace_back(ListElement{std::string(kNsDc), "subject", "Bag", lists.subjects});
    }
  }

  // Language alternatives.
  const struct {
    UpdateField bit;
    UpdateField clear;
    std::string_view local;
    const PropertyState<std::vector<LangAltItem>>& wanted;
    const PropertyState<std::vector<LangAltItem>>& have;
  } alternatives[] = {
      {kUpdateTitle, kClearTitle, "title", update.title, ex.title},
      {kUpdateDescription, kClearDescription, "description", update.description, ex.description},
      {kUpdateRights, kClearRights, "rights", update.rights, ex.rights},
  };
  for (const auto& alt : alternatives) {
    if (!(fields & alt.bit)) continue;
    // An absent value on its own means no request, and the property stays as it is. Removing it
    // takes the clear bit as well, so a caller that merely left the field unset deletes nothing.
    if (alt.wanted.state == PropertyPresence::kAbsent) {
      if ((fields & alt.clear) && present(d, kNsDc, alt.local)) remove(kNsDc, alt.local);
      continue;
    }
    // Trimmed and stripped of empty texts just as list_of does on reading. Without that, a stray
    // space would make an unchanged property look different on each update.
    std::vector<LangAltItem> items;
    if (alt.wanted.state == PropertyPresence::kValue) {
      for (const LangAltItem& i : alt.wanted.value) {
        const std::string_view text = trim_xmp_space(i.value);
        if (!text.empty()) items.push_back({i.lang, std::string(text)});
      }
    }
    // A value whose every item is empty is written, and reads back, as an empty property.
    const bool unchanged =
        items.empty() ? alt.have.state == PropertyPresence::kEmpty
                      : alt.have.state == PropertyPresence::kValue && alt.have.value == items;
    if (unchanged) continue;
    remove(kNsDc, alt.local);
    elements.emplace_back(LangAltElement{std::string(kNsDc), std::string(alt.local), items});
  }

  // Creators.
  if (fields & kUpdateCreator) {
    if (update.creator.state == PropertyPresence::kAbsent) {
      if ((fields & kClearCreator) && present(d, kNsDc, "creator")) remove(kNsDc, "creator");
    } else {
      std::vector<std::string> texts;
      if (update.creator.state == PropertyPresence::kValue) {
        for (const std::string& c : update.creator.value) {
          const std::string_view t = trim_xmp_space(c);
          if (!t.empty()) texts.emplace_back(t);
        }
      }
      // The creators are compared in their given order, unlike keywords, because the property is
      // written as a Seq, whose order has meaning.
      const bool unchanged =
          texts.empty() ? ex.creator.state == PropertyPresence::kEmpty
                        : ex.creator.state == PropertyPresence::kValue && ex.creator.value == texts;
      if (!unchanged) {
        remove(kNsDc, "creator");
        elements.emplace_back(ListElement{std::string(kNsDc), "creator", "Seq", texts});
      }
    }
  }

  // Capture date: exif:DateTimeOriginal, and the two other dates where they held the old one.
  std::optional<XmpDateTime> written_date;
  if ((fields & kUpdateCaptureDate) && update.capture_date) {
    const XmpDateTime& c = *update.capture_date;
    std::string text = c.date_time;
    if (c.fraction && !c.fraction->empty()) text += "." + *c.fraction;
    if (c.offset && !c.offset->empty()) text += *c.offset;
    // The parts are joined and parsed, so the wanted date meets the same checks and the same
    // normal form as one read from a packet. If it does not parse, no date is queued.
    auto parsed = parse_xmp_datetime(text);
    if (parsed && ex.capture_date != parsed) {
      const auto old_text = value_of(d, kNsExif, "DateTimeOriginal");
      std::optional<XmpDateTime> reference =
          old_text ? parse_xmp_datetime(*old_text) : std::nullopt;
      // When DateTimeOriginal is missing or unreadable, the date read_from fell back on serves as
      // the old date.
      if (!reference) reference = ex.capture_date;
      write(kNsExif, "DateTimeOriginal", text);
      for (auto [ns, local] : {std::pair{kNsPhotoshop, std::string_view("DateCreated")},
                               std::pair{kNsXmp, std::string_view("CreateDate")}}) {
        const auto v = value_of(d, ns, local);
        // A second date moves along when it is absent, has the same text as the old date or parses
        // to the same value. If the old date was 10:00, a CreateDate of 10:00 is rewritten, while
        // one of 12:00 records something else and stays.
        const bool follows = !v || (old_text && *v == *old_text) ||
                             (reference && parse_xmp_datetime(*v) == reference);
        if (follows) write(ns, local, text);
      }
      written_date = parsed;
    }
  } else if ((fields & kUpdateCaptureDate) && (fields & kClearCaptureDate)) {
    for (auto [ns, local] : {std::pair{kNsExif, std::string_view("DateTimeOriginal")},
                             std::pair{kNsPhotoshop, std::string_view("DateCreated")},
                             std::pair{kNsXmp, std::string_view("CreateDate")}}) {
      if (present(d, ns, local)) remove(ns, local);
    }
  }

  // GPS position.
  static constexpr std::array<std::string_view, 4> kGpsNames = {"GPSLatitude", "GPSLongitude",
                                                                "GPSAltitude", "GPSAltitudeRef"};
  if (fields & kUpdateGps) {
    const auto& want = update.gps;
    if (want.state == PropertyPresence::kAbsent) {
      if (fields & kClearGps) {
        for (std::string_view n : kGpsNames) {
          if (present(d, kNsExif, n)) remove(kNsExif, n);
        }
      }
    } else {
      const auto& have = ex.gps;
      bool unchanged = false;
      if (want.state == PropertyPresence::kEmpty) {
        unchanged = have.state == PropertyPresence::kEmpty;
      } else if (have.state == PropertyPresence::kValue) {
        const GpsPosition& a = have.value;
        const GpsPosition& b = want.value;
        // The tolerances are wider than the rounding on output. A coordinate is written in
        // millionths of a minute, about 0.000000017 degrees, and an altitude in hundredths, so a
        // position read back from its own output counts as unchanged.
        unchanged = std::abs(a.latitude - b.latitude) <= 0.0000001 &&
                    std::abs(a.longitude - b.longitude) <= 0.0000001 &&
                    a.altitude.has_value() == b.altitude.has_value() &&
                    (!a.altitude || std::abs(*a.altitude - *b.altitude) <= 0.01);
      }
      if (!unchanged) {
        // The four names are dropped together, or the old altitude would survive next to a new
        // position that has none.
        for (std::string_view n : kGpsNames) remove(kNsExif, n);
        if (want.state == PropertyPresence::kEmpty) {
          write(kNsExif, "GPSLatitude", "");
          write(kNsExif, "GPSLongitude", "");
        } else {
          write(kNsExif, "GPSLatitude", format_xmp_gps_coordinate(want.value.latitude, 'N', 'S'));
          write(kNsExif, "GPSLongitude", format_xmp_gps_coordinate(want.value.longitude, 'E', 'W'));
          if (want.value.altitude) {
            auto [altitude, ref] = format_xmp_gps_altitude(*want.value.altitude);
            write(kNsExif, "GPSAltitude", std::move(altitude));
            write(kNsExif, "GPSAltitudeRef", std::move(ref));
          }
        }
      }
    }
  }

  // This test stands before the two bookkeeping properties below, so a new metadata date alone
  // never causes a rewrite.
  if (written.empty() && replaced.empty() && elements.empty()) {
    return std::optional<std::string>();
  }

  if (!update.metadata_date.empty()) write(kNsXmp, "MetadataDate", update.metadata_date);
  // An existing CreatorTool is kept; the value is filled in when there is none.
  if (!update.creator_tool.empty() && !present(d, kNsXmp, "CreatorTool")) {
    write(kNsXmp, "CreatorTool", update.creator_tool);
  }

  // The edit goes through the Description merge: the parsed packet is written again with the
  // replaced properties dropped from every top-level Description and the new ones added to the
  // first, inside a fresh xpacket envelope. Comments and processing instructions inside the
  // document are kept, so this parse keeps them; its Descriptions stand in the same order.
  auto merge_doc = parse_xmp_for_merge(packet);
  if (!merge_doc) return std::unexpected(merge_doc.error());
  const auto md = top_level_descriptions(merge_doc->root);
  // The pointers in md belong to a second tree and cannot be mixed with those in d. Equal counts
  // are required because the decisions above were made on d and are now applied to md.
  if (md.size() != d.size()) return base::fail(base::ErrorKind::kCorrupt, "No XMP description");
  const XmlElement& target = *md.front();

  // Prefixes: one given earlier in this run, else one bound at the target, else the usual one
  // (or the first free of "ns1", "ns2", ... when that is taken), declared on the target.
  // Adobe's XMP Toolkit (Lightroom's, and exiv2's) refuses a packet that binds one namespace to
  // two prefixes ("Schema namespace URI and prefix mismatch"), so a namespace bound elsewhere in
  // the document keeps that prefix when it is free at the target, and a prefix bound anywhere
  // to another namespace counts as taken.
  // Hash sets, so a packet of many declarations cannot make the search quadratic.
  std::unordered_set<std::string> bound_at_target;
  for (const XmlNamespaceDecl& b : namespace_bindings_in_scope(merge_doc->root, target)) {
    bound_at_target.insert(b.prefix);
  }
  std::vector<const XmlNamespaceDecl*> document_bindings;
  // Every URI a prefix is bound to anywhere in the document. A prefix with two URIs is unusable
  // for a new declaration, even if one of them is the namespace wanted.
  std::unordered_map<std::string, std::unordered_set<std::string>> uris_of_prefix;
  each_element(merge_doc->root, [&](const XmlElement& e) {
    for (const XmlNamespaceDecl& b : e.ns_decls) {
      document_bindings.push_back(&b);
      uris_of_prefix[b.prefix].insert(b.uri);
    }
  });
  std::unordered_set<std::string> given;
  DescriptionMerge merge;
  auto prefix_for = [&](std::string_view ns) {
    // Each namespace is settled once per run; a later property in the same namespace finds its
    // entry here.
    for (const auto& [uri, prefix] : merge.prefixes) {
      if (uri == ns) return;
    }
    if (auto bound = prefix_in_scope(merge_doc->root, target, ns)) {
      merge.prefixes.emplace_back(std::string(ns), *bound);
      given.insert(*bound);
      return;
    }
    // A prefix is free when it is neither bound at the target nor given out in this run, and when
    // the document binds it nowhere or to this namespace alone.
    auto taken = [&](const std::string& p) {
      if (bound_at_target.contains(p) || given.contains(p)) return true;
      auto uris = uris_of_prefix.find(p);
      return uris != uris_of_prefix.end() &&
             (uris->second.size() > 1 || !uris->second.contains(std::string(ns)));
    };
    std::string prefix = ns == kNsXmp         ? "xmp"
                         : ns == kNsExif      ? "exif"
                         : ns == kNsPhotoshop ? "photoshop"
                         : ns == kNsLr        ? "lr"
                         : ns == kNsDc        ? "dc"
                         : ns == kNsDigiKam   ? "digiKam"
                         : ns == kNsRdf       ? "rdf"
                                              : "ns";
    for (const XmlNamespaceDecl* b : document_bindings) {
      if (b->uri == ns && !b->prefix.empty() && !taken(b->prefix)) {
        prefix = b->prefix;
        break;
      }
    }
    // The usual prefix is tried first and then numbered ones. If "dc" is bound to another
    // namespace and "ns1" is in use, the result is "ns2".
    for (int i = 1; taken(prefix); ++i) prefix = "ns" + std::to_string(i);
    merge.extra_namespaces.emplace_back(prefix, std::string(ns));
    merge.prefixes.emplace_back(std::string(ns), prefix);
    given.insert(prefix);
  };
  for (const auto& [name, text] : written) prefix_for(name.ns);
  for (const auto& e : elements) {
    std::visit([&](const auto& element) { prefix_for(element.ns); }, e);
  }
  // The containers and items of list properties are themselves RDF elements, so their namespace
  // needs a prefix as soon as one list is written.
  if (!elements.empty()) prefix_for(kNsRdf);

  // All top-level descriptions are flagged, so an old value disappears wherever it stood, while
  // new properties go into the target alone. merge holds pointers into merge_doc, which has to
  // stay alive until the merge is done.
  merge.flagged_elements.insert(md.begin(), md.end());
  for (const Name& n : replaced) merge.replaced_names.emplace(n.ns, n.local);
  for (const auto& [name, text] : written) {
    merge.new_attributes.push_back({name.ns, name.local, text});
  }
  merge.new_elements = elements;
  merge.target = &target;
  std::string document;
  document.reserve(packet.size() + 512);
  merge_xmp_description(merge_doc->root, merge, document);
  std::string out = xpacket_envelope(document);

  // The result must read back as asked; a prefix clash or a malformed edit is refused rather
  // than written.
  auto check_doc = parse_xmp_packet(out);
  if (!check_doc) return std::unexpected(check_doc.error());
  const auto after = top_level_descriptions(check_doc->root);
  if (after.empty()) return base::fail(base::ErrorKind::kCorrupt, "No XMP description");
  const DescriptiveMetadata checked = read_from(after);
  const DescriptiveMetadata* check = &checked;
  // Simple values are compared as text, trimmed on the wanted side. A property that cannot be
  // found gives none, which equals no string and fails the test.
  bool ok = std::all_of(written.begin(), written.end(), [&](const auto& w) {
    return value_of(after, w.first.ns, w.first.local) == std::string(trim_xmp_space(w.second));
  });
  for (const auto& e : elements) {
    std::visit([&](const auto& element) { ok = ok && present(after, element.ns, element.local); },
               e);
  }
  // A name that was dropped and not written again must be gone from every top-level description.
  // Names that were replaced by a new value are left out here, since they are expected to be
  // present.
  for (const Name& n : replaced) {
    const bool rewritten =
        std::any_of(
            written.begin(), written.end(),
            [&](const auto& w) { return w.first.ns == n.ns && w.first.local == n.local; }) ||
        std::any_of(elements.begin(), elements.end(), [&](const auto& e) {
          return std::visit(
              [&](const auto& element) { return element.ns == n.ns && element.local == n.local; },
              e);
        });
    if (!rewritten && present(after, n.ns, n.local)) ok = false;
  }
  ok = ok && (!(fields & kUpdateRating) || check->rating == stars || keeps_reject);
  // An absent pick counts as 0 and, below, an absent label as empty, because leaving the property
  // out says the same thing. These tests go through read_from, so they also catch another property
  // overriding the one just written.
  ok = ok && (!(fields & kUpdatePick) || check->pick.value_or(0) == pick);
  ok = ok && (!(fields & kUpdateLabel) || check->label.value_or("") == label);
  ok = ok && (!written_date || check->capture_date == written_date);
  if (!ok) {
    return base::fail(base::ErrorKind::kCorrupt,
                      "The updated XMP does not read back as written (a namespace prefix clash)");
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace trevanoke::interop
