/*
 * Turns the parameters of a gain map, held either as big-endian ISO 21496-1 bytes or as hdrgm XMP,
 * into one GainMapMetadata. The ISO reader does this in a single pass, while the XMP route first
 * parses a packet into a property map and then interprets that map. Both pass their channels
 * through the same range check, and a map with one set of values fills all three channels.
 * Extended XMP chunks are joined separately into plain bytes. Nothing is kept between calls.
 */
#include "trevanoke/decode/raster/gain_map_metadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/xml_reader.h"

namespace trevanoke::decode {
namespace {

// Names are matched by namespace URI, so a packet may bind these to prefixes of its own.
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kHdrgmNs = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr std::string_view kXmpNoteNs = "http://ns.adobe.com/xmp/note/";

std::unexpected<std::string> damaged() {
  return std::unexpected(kDamagedGainMap);
}

// Filled by position in both readers, so the order of these fields matters.
struct ChannelValues {
  double min, max, gamma, offset_sdr, offset_hdr;
};

// Equal min and max pass, gamma must be above zero, and the caller sets how large an offset may
// be. The test is made on doubles, before narrowing to float.
GainMapResult<GainMapChannel> check_channel(const ChannelValues& v, double offset_limit) {
  const bool ok = std::fabs(v.min) <= 16 && std::fabs(v.max) <= 16 && v.gamma > 0 &&
                  v.gamma <= 16 && v.min <= v.max && v.offset_sdr >= 0 &&
                  v.offset_sdr <= offset_limit && v.offset_hdr >= 0 && v.offset_hdr <= offset_limit;
  if (!ok) return damaged();  // NaN fails every comparison above
  return GainMapChannel{static_cast<float>(v.min), static_cast<float>(v.max),
                        static_cast<float>(v.gamma), static_cast<float>(v.offset_sdr),
                        static_cast<float>(v.offset_hdr)};
}

}  // namespace

GainMapResult<GainMapMetadata> gain_map_metadata_from_iso(base::ByteView bytes) {
  base::ByteCursor c(bytes, base::ByteOrder::kBig);
  if (bytes.size() < 2) return damaged();
  const std::uint16_t min_version = c.u16().value();
  // Tested before the rest of the length, so three bytes that start 00 01 give "version 1
  // gain-map" and not the damage label.
  if (min_version != 0)
    return std::unexpected("version " + std::to_string(min_version) + " gain-map");
  if (bytes.size() < 5) return damaged();
  (void)c.u16();
  const std::uint8_t flags = c.u8().value();
  // Flags 0xC8, for example, mean three channels, the base's colour space and one common
  // denominator.
  const bool three = (flags & 0x80) != 0;
  GainMapMetadata meta;
  meta.use_base_colour_space = (flags & 0x40) != 0;
  const bool common = (flags & 0x08) != 0;
  if ((flags & 0x04) != 0) return std::unexpected("HDR-base gain-map");
  std::uint32_t common_denominator = 0;
  if (common) {
    auto d = c.u32();
    if (!d) return damaged();
    common_denominator = *d;
  }
  // Reads a numerator, then its own denominator unless a common one was read above. Only the
  // numerator can be signed: FF FF FF FF over 2 is -0.5 signed and 2147483647.5 unsigned. A zero
  // denominator counts as a failed read.
  const auto fraction = [&](bool is_signed) -> std::optional<double> {
    auto n = c.u32();
    if (!n) return std::nullopt;
    std::uint32_t d = common_denominator;
    if (!common) {
      auto dd = c.u32();
      if (!dd) return std::nullopt;
      d = *dd;
    }
    if (d == 0) return std::nullopt;
    const double num =
        is_signed ? static_cast<double>(static_cast<std::int32_t>(*n)) : static_cast<double>(*n);
    return num / static_cast<double>(d);
  };
  auto base_headroom = fraction(false);
  // Each read depends on the one before, so testing the last result covers the whole chain. The
  // calls must stay in this order, which is the order of the bytes.
  auto alternate_headroom = base_headroom ? fraction(false) : std::nullopt;
  if (!alternate_headroom) return damaged();
  std::array<ChannelValues, 3> values{};
  const int count = three ? 3 : 1;
  for (int i = 0; i < count; ++i) {
    auto mn = fraction(true);
    auto mx = mn ? fraction(true) : std::nullopt;
    auto gamma = mx ? fraction(false) : std::nullopt;
    auto base_offset = gamma ? fraction(true) : std::nullopt;
    auto alt_offset = base_offset ? fraction(true) : std::nullopt;
    if (!alt_offset) return damaged();
    values[i] = {*mn, *mx, *gamma, *base_offset, *alt_offset};
  }
  for (int i = 0; i < count; ++i) {
    // Offsets are read as signed, but a negative one is refused here.
    auto ch = check_channel(values[i], 1.0);
    if (!ch) return std::unexpected(ch.error());
    meta.channels[i] = *ch;
  }
  if (!(*base_headroom <= 16) || !(*alternate_headroom <= 16)) return damaged();
  // Equal headrooms are refused too. The headrooms are only checked: the record has no field for
  // them.
  if (*base_headroom >= *alternate_headroom) return std::unexpected("HDR-base gain-map");
  if (!three) meta.channels[1] = meta.channels[2] = meta.channels[0];
  return meta;
}

namespace {

using interop::XmlElement;
using interop::XmlNode;

bool has_rdf_attribute(const XmlElement& e) {
  for (const auto& a : e.attributes) {
    if (a.ns == kRdfNs) return true;
  }
  return false;
}

// Nothing for an element with children or any rdf: attribute, whose value is more than its text.
std::optional<std::string> plain_text(const XmlElement& e) {
  if (!e.elements.empty() || has_rdf_attribute(e)) return std::nullopt;
  return e.text();
}

// An empty list marks a malformed value. It is still stored under its key, so later lookups refuse
// it and do not take it for an absent property with a default.
std::vector<std::string> value_list(const XmlElement& e) {
  if (e.elements.empty()) {
    auto t = plain_text(e);
    if (!t) return {};
    return {*t};
  }
  if (e.elements.size() != 1 || !e.elements[0].is(kRdfNs, "Seq")) return {};
  const XmlElement& seq = e.elements[0];
  for (const XmlNode& n : seq.children) {
    if (n.kind == XmlNode::Kind::kText && !base::trim(n.text).empty()) return {};
  }
  std::vector<std::string> out;
  for (const XmlElement& li : seq.elements) {
    if (!li.is(kRdfNs, "li")) return {};
    auto t = plain_text(li);
    if (!t) return {};
    out.push_back(*t);
  }
  return out;
}

}  // namespace

std::optional<HdrgmProperties> read_hdrgm_properties(base::ByteView bytes) {
  std::string_view text = bytes.as_chars();
  // NUL is valid UTF-8, so padding passes here and is cut before the XML parser sees it.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  auto doc = interop::parse_xml(text);
  if (!doc) return std::nullopt;
  HdrgmProperties out;
  const XmlElement* rdf = interop::find_first_element(doc->root, kRdfNs, "RDF");
  // Well-formed XML without RDF gives an empty map; only text that cannot be read gives nothing.
  if (rdf == nullptr) return out;
  for (const XmlElement& desc : rdf->elements) {
    if (!desc.is(kRdfNs, "Description")) continue;
    for (const auto& a : desc.attributes) {
      if (a.ns == kHdrgmNs)
        out[a.local] = {a.value};
      else if (a.ns == kXmpNoteNs && a.local == "HasExtendedXMP")
        out["xmpNote:HasExtendedXMP"] = {a.value};
    }
    // Runs after the attributes, so a child element replaces an attribute of the same name, and a
    // later Description replaces an earlier one.
    for (const XmlElement& child : desc.elements) {
      if (child.ns == kHdrgmNs) {
        out[child.local] = value_list(child);
      } else if (child.ns == kXmpNoteNs && child.local == "HasExtendedXMP") {
        // The colon in this key keeps it apart from hdrgm names, which are stored without a
        // prefix. A malformed value becomes an empty string, so the key stays present.
        out["xmpNote:HasExtendedXMP"] = {plain_text(child).value_or("")};
      }
    }
  }
  return out;
}

namespace {

std::optional<double> parse_number(std::string_view text) {
  text = base::trim(text);
  if (text.empty()) return std::nullopt;
  // std::from_chars does not accept a leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used, so "1.5x" fails, as do "inf" and "nan", which from_chars can
  // parse.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// A channel property as one or three numbers; the default when absent.
std::optional<std::array<double, 3>> channel_property(const HdrgmProperties& p, const char* key,
                                                      std::optional<double> fallback) {
  auto it = p.find(key);
  if (it == p.end()) {
    // No fallback means the property is required. A fallback never stands in for a malformed
    // value.
    if (!fallback) return std::nullopt;
    return std::array<double, 3>{*fallback, *fallback, *fallback};
  }
  const auto& list = it->second;
  if (list.size() != 1 && list.size() != 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto v = parse_number(list[i]);
    if (!v) return std::nullopt;
    out[i] = *v;
  }
  if (list.size() == 1) out[1] = out[2] = out[0];
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

GainMapResult<GainMapMetadata> gain_map_metadata_from_xmp(const HdrgmProperties& p) {
  auto version = p.find("Version");
  if (version == p.end() || version->second.size() != 1) return damaged();
  // An exact text match: "1" or "1.00" is refused as another version.
  if (version->second[0] != "1.0")
    return std::unexpected("version " + version->second[0] + " gain-map");
  if (auto hdr = p.find("BaseRenditionIsHDR"); hdr != p.end()) {
    if (hdr->second.size() != 1) return damaged();
    if (iequals(hdr->second[0], "True")) return std::unexpected("HDR-base gain-map");
    if (!iequals(hdr->second[0], "False")) return damaged();
  }
  auto mn = channel_property(p, "GainMapMin", 0.0);
  auto mx = channel_property(p, "GainMapMax", std::nullopt);
  auto gamma = channel_property(p, "Gamma", 1.0);
  auto sdr = channel_property(p, "OffsetSDR", 0.015625);
  auto hdr = channel_property(p, "OffsetHDR", 0.015625);
  if (!mn || !mx || !gamma || !sdr || !hdr) return damaged();
  const auto single = [&](const char* key,
                          std::optional<double> fallback) -> std::optional<double> {
    auto it = p.find(key);
    if (it == p.end()) return fallback;
    if (it->second.size() != 1) return std::nullopt;
    return parse_number(it->second[0]);
  };
  auto cap_min = single("HDRCapacityMin", 0.0);
  auto cap_max = single("HDRCapacityMax", std::nullopt);
  // Requires 0 <= min < max <= 16. Equal capacities are damage here, where the ISO reader gives
  // the HDR-base label.
  if (!cap_min || !cap_max || !(*cap_max <= 16) || !(*cap_min >= 0) || !(*cap_min < *cap_max)) {
    return damaged();
  }
  GainMapMetadata meta;
  meta.use_base_colour_space = true;
  for (int i = 0; i < 3; ++i) {
    // The offset limit is far wider than the 1.0 of the ISO reader.
    auto ch = check_channel({(*mn)[i], (*mx)[i], (*gamma)[i], (*sdr)[i], (*hdr)[i]}, 65536.0);
    if (!ch) return std::unexpected(ch.error());
    meta.channels[i] = *ch;
  }
  return meta;
}

GainMapResult<std::vector<std::uint8_t>> assemble_extended_xmp(
    const std::vector<base::ByteView>& chunks, base::ByteView guid) {
  // Views into the caller's chunks, copied only when joined.
  struct Piece {
    std::uint32_t offset;
    base::ByteView data;
  };
  std::vector<Piece> kept;
  std::optional<std::uint32_t> full_length;
  // Every chunk must hold its 40-byte header (32 of GUID, 4 of full length, 4 of offset), even one
  // whose GUID will not match.
  for (const base::ByteView& c : chunks) {
    if (c.size() < 40) return damaged();
  }
  for (const base::ByteView& c : chunks) {
    if (guid.size() != 32 || std::memcmp(c.data(), guid.data(), 32) != 0) continue;
    const std::uint32_t length = base::load_be<std::uint32_t>(c.data() + 32);
    const std::uint32_t offset = base::load_be<std::uint32_t>(c.data() + 36);
    if (full_length && *full_length != length) return damaged();
    full_length = length;
    kept.push_back({offset, base::ByteView(c.data() + 40, c.size() - 40)});
  }
  // A GUID of the wrong size keeps no chunk and ends here. The empty test must come first, since
  // full_length is set only when a chunk is kept.
  if (kept.empty() || *full_length > 16 * 1024 * 1024) return damaged();
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  std::vector<std::uint8_t> out;
  for (const Piece& p : kept) {
    // Refuses gaps and overlaps: after 100 bytes from offset 0, the next piece must start at 100,
    // not 90 or 110.
    if (p.offset != out.size()) return damaged();
    // The subtraction cannot wrap, because this test keeps the output within the full length.
    if (p.data.size() > *full_length - out.size()) return damaged();
    out.insert(out.end(), p.data.data(), p.data.data() + p.data.size());
  }
  // Catches a missing tail, which leaves no gap between pieces.
  if (out.size() != *full_length) return damaged();
  return out;
}

}  // namespace trevanoke::decode
