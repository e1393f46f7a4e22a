/*
 * Packs an HDR gain map together with its base picture, as a joined JPEG or as a bundle for JPEG
 * XL. For JPEG, the gain map image first gets its own XMP and ISO 21496 segments, the primary's
 * XMP then announces it with its byte length, and the join adds an index to the primary and
 * appends the gain map. That order matters, because the announced length must be that of the
 * finished gain map. Both metadata forms take their numbers from the same fixed-point conversion,
 * so they agree.
 */
#include "trevanoke/export/gain_map_container.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "trevanoke/export/jpeg_writer.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::exports {

namespace {

constexpr std::string_view kTooLarge = "number too large to fit in target type";

// Writes the low bytes of v, most significant first, and drops higher bits: 0x1234 in 2 bytes is
// 12 34.
void put_be(uint8_t* at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

std::vector<uint8_t> signed_payload(std::span<const uint8_t> body) {
  std::vector<uint8_t> out(kIso21496Signature.begin(), kIso21496Signature.end());
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Looks only at the two-byte start marker; the rest of the stream is not examined.
base::Status check_jpeg(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
    return base::fail(base::ErrorKind::kCorrupt, "Not a JPEG");
  }
  return {};
}

// NaN and negative capacities become 0; the gain map's minimum and maximum do not pass through
// here and may be negative.
float capacity(float v) {
  return std::isnan(v) ? 0.0f : std::max(v, 0.0f);
}

// Starts with a line break and leaves the tag open, so it can be put straight after an element's
// name, ahead of the attributes already there.
std::string declarations_piece() {
  return fmt::format(
      "\n    xmlns:hdrgm=\"{}\"\n    xmlns:Container=\"{}\"\n    xmlns:Item=\"{}\"\n"
      "   hdrgm:Version=\"1.0\"",
      kHdrgmNamespace, kContainerNamespace, kContainerItemNamespace);
}

std::string directory_piece(uint64_t gain_map_length) {
  return fmt::format(
      "   <Container:Directory>\n"
      "    <rdf:Seq>\n"
      "     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <Container:Item Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/>\n"
      "     </rdf:li>\n"
      "     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <Container:Item Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" "
      "Item:Length=\"{}\"/>\n"
      "     </rdf:li>\n"
      "    </rdf:Seq>\n"
      "   </Container:Directory>\n",
      gain_map_length);
}

}  // namespace

// Converts to 16.16 fixed point: 1.5 gives 98304. Saturating before the cast matters because
// converting an out-of-range double to int32_t is undefined; infinities end at the limits and NaN
// at 0.
int32_t gain_map_fixed(float v) {
  if (std::isnan(v)) return 0;
  const double n = std::round(static_cast<double>(v) * 65536.0);
  if (n >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (n <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

std::string gain_map_decimal(int32_t n) {
  char buffer[64];
  const double v = static_cast<double>(n) / 65536.0;
  // Gives the shortest digits that read back as the same double, without an exponent and whatever
  // the locale: 98304 gives "1.5". The buffer is ample for every int32_t divided by 65536, so the
  // result code is not consulted.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

std::string hdrgm_description(const GainMapParams& p) {
  const auto d = [](float v) { return gain_map_decimal(gain_map_fixed(v)); };
  return interop::wrap_xmp_packet(
      fmt::format("  <rdf:Description rdf:about=\"\"\n"
                  "    xmlns:hdrgm=\"{}\"\n"
                  "   hdrgm:Version=\"1.0\"\n"
                  "   hdrgm:GainMapMin=\"{}\"\n"
                  "   hdrgm:GainMapMax=\"{}\"\n"
                  "   hdrgm:Gamma=\"1\"\n"
                  "   hdrgm:OffsetSDR=\"0.015625\"\n"
                  "   hdrgm:OffsetHDR=\"0.015625\"\n"
                  "   hdrgm:HDRCapacityMin=\"{}\"\n"
                  "   hdrgm:HDRCapacityMax=\"{}\"\n"
                  "   hdrgm:BaseRenditionIsHDR=\"False\"/>\n",
                  kHdrgmNamespace, d(p.gain_map_min), d(p.gain_map_max),
                  d(capacity(p.hdr_capacity_min)), d(capacity(p.hdr_capacity_max))));
}

std::array<uint8_t, kIso21496BlockSize> iso21496_metadata_block(const GainMapParams& p) {
  std::array<uint8_t, kIso21496BlockSize> b{};
  b[4] = 0x40;
  const int32_t fields[] = {gain_map_fixed(capacity(p.hdr_capacity_min)),
                            gain_map_fixed(capacity(p.hdr_capacity_max)),
                            gain_map_fixed(p.gain_map_min),
                            gain_map_fixed(p.gain_map_max),
                            65536,
                            1024,
                            1024};
  // Seven numerator and denominator pairs of 8 bytes follow the 5 leading bytes, so 61 bytes are
  // written and the array must hold at least that many. Negative numerators keep their two's
  // complement bits: -1.0 is written as FF FF 00 00.
  std::size_t at = 5;
  for (const int32_t n : fields) {
    put_be(&b[at], static_cast<uint32_t>(n), 4);
    put_be(&b[at + 4], 65536, 4);
    at += 8;
  }
  return b;
}

base::Result<std::vector<uint8_t>> gain_map_jpeg_segments(std::span<const uint8_t> jpeg,
                                                          const GainMapParams& params) {
  TREVANOKE_TRY(check_jpeg(jpeg));
  const std::string xmp = hdrgm_description(params);
  std::vector<uint8_t> xmp_payload(kXmpHeader.begin(), kXmpHeader.end());
  xmp_payload.push_back(0);
  xmp_payload.insert(xmp_payload.end(), xmp.begin(), xmp.end());
  TREVANOKE_ASSIGN_OR_RETURN(InsertedSegments with_xmp,
                             insert_app_segments(jpeg, 0xE1, {xmp_payload}));
  const auto block = iso21496_metadata_block(params);
  // Works on the result of the first insertion, so both segments end up in the one stream.
  TREVANOKE_ASSIGN_OR_RETURN(InsertedSegments with_iso,
                             insert_app_segments(with_xmp.jpeg, 0xE2, {signed_payload(block)}));
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the whole JPEG would be copied.
  return std::move(with_iso.jpeg);
}

// Without a packet a new one is written. An existing packet is parsed only to find its
// description, and the additions are then spliced into the original text, so everything else in it
// keeps its exact bytes.
base::Result<std::string> primary_gain_map_xmp(const std::optional<std::string>& xmp,
                                               uint64_t gain_map_length) {
  if (!xmp) {
    return interop::wrap_xmp_packet("  <rdf:Description rdf:about=\"\"" + declarations_piece() +
                                    ">\n" + directory_piece(gain_map_length) +
                                    "  </rdf:Description>\n");
  }
  const std::string& packet = *xmp;
  auto parsed = interop::parse_xml(packet);
  if (!parsed) return base::fail(base::ErrorKind::kCorrupt, "XMP packet is not valid XML");
  const auto descriptions = interop::top_level_descriptions(parsed->root);
  if (descriptions.empty()) {
    return base::fail(base::ErrorKind::kCorrupt, "XMP packet has no description");
  }
  if (descriptions.size() > 1) {
    return base::fail(base::ErrorKind::kInvalid, "XMP packet has more than one description");
  }
  const interop::XmlElement& d = *descriptions[0];
  const auto scope = xml_prefixes_in_scope(parsed->root, d);
  const auto rdf = scope.find("rdf");
  // The inserted text writes rdf: literally, so that prefix must already mean RDF here. The three
  // new prefixes must be unbound, as declaring one twice on an element is not well-formed XML and
  // redeclaring an inherited one would change its meaning inside.
  if (rdf == scope.end() || rdf->second != interop::kNsRdf || scope.contains("hdrgm") ||
      scope.contains("Container") || scope.contains("Item")) {
    return base::fail(base::ErrorKind::kInvalid, "XMP packet's prefixes clash with the gain map's");
  }
  const std::string_view element = std::string_view(packet).substr(d.begin, d.end - d.begin);
  std::size_t name_end = std::string_view::npos;
  // Starts past the '<' and stops at the first character that ends the name: for "<rdf:Description
  // rdf:about" that is index 16.
  for (std::size_t i = 1; i < element.size(); ++i) {
    const char c = element[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>') {
      name_end = i;
      break;
    }
  }
  if (name_end == std::string_view::npos) {
    return base::fail(base::ErrorKind::kCorrupt, "XMP description is not an element");
  }
  const std::string_view before = std::string_view(packet).substr(0, d.begin + name_end);
  const std::string_view after = std::string_view(packet).substr(d.end);
  std::string out(before);
  out += declarations_piece();
  // A self-closing description has nowhere to hold the directory, so its "/>" is cut off and
  // replaced by ">", the directory and an end tag.
  if (element.size() > 1 && element.ends_with("/>")) {
    out += element.substr(name_end, element.size() - 2 - name_end);
    out += ">\n" + directory_piece(gain_map_length) + "  </rdf:Description>";
  } else {
    // The last "</" in the element's text is its own end tag, since those of nested elements come
    // earlier. The directory becomes the last child.
    const std::size_t close = element.rfind("</");
    if (close == std::string_view::npos || close < name_end) {
      return base::fail(base::ErrorKind::kCorrupt, "XMP description is not closed");
    }
    out += element.substr(name_end, close - name_end);
    out += directory_piece(gain_map_length) + "  ";
    out += element.substr(close);
  }
  out += after;
  return out;
}

// Lays out the multi-picture index at fixed positions, so its size does not depend on the values.
// Offsets inside it count from the byte-order mark at b[4], not from b[0]: the directory offset 8
// means b[12], and the entry offset 50 means b[54].
std::array<uint8_t, kMpfPayloadSize> mpf_segment(uint32_t primary_size, uint32_t gain_map_size,
                                                 uint32_t gain_map_offset) {
  std::array<uint8_t, kMpfPayloadSize> b{};
  b[0] = 'M', b[1] = 'P', b[2] = 'F', b[3] = 0;
  b[4] = 'M', b[5] = 'M', b[6] = 0x00, b[7] = 0x2A;
  put_be(&b[8], 8, 4);
  put_be(&b[12], 3, 2);
  // MP format version "0100", number of images 2, MP entry (32 bytes at offset 50).
  put_be(&b[14], 0xB000, 2), put_be(&b[16], 7, 2), put_be(&b[18], 4, 4);
  b[22] = '0', b[23] = '1', b[24] = '0', b[25] = '0';
  put_be(&b[26], 0xB001, 2), put_be(&b[28], 4, 2), put_be(&b[30], 1, 4), put_be(&b[34], 2, 4);
  // The 32 bytes are two picture entries of 16 bytes each, at b[54] and b[70]; bytes not written
  // stay zero.
  put_be(&b[38], 0xB002, 2), put_be(&b[40], 7, 2), put_be(&b[42], 32, 4), put_be(&b[46], 50, 4);
  put_be(&b[50], 0, 4);
  put_be(&b[54], 0x00030000, 4), put_be(&b[58], primary_size, 4), put_be(&b[62], 0, 4);
  put_be(&b[70], 0, 4), put_be(&b[74], gain_map_size, 4), put_be(&b[78], gain_map_offset, 4);
  return b;
}

base::Result<std::vector<uint8_t>> join_gain_map_jpeg(std::span<const uint8_t> primary,
                                                      std::span<const uint8_t> gain_map) {
  TREVANOKE_TRY(check_jpeg(primary));
  TREVANOKE_TRY(check_jpeg(gain_map));
  // The index holds sizes that are known only after it has been inserted, so a blank one of the
  // same size reserves the space.
  const auto placeholder = mpf_segment(0, 0, 0);
  TREVANOKE_ASSIGN_OR_RETURN(
      InsertedSegments joined,
      insert_app_segments(primary, 0xE2,
                          {signed_payload(std::array<uint8_t, 4>{}),
                           std::vector<uint8_t>(placeholder.begin(), placeholder.end())}));
  const uint64_t length = joined.jpeg.size();
  const uint64_t at = joined.positions[1];
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  // The index fields are 32 bits wide, so the sizes are tested before the casts below could cut
  // them short.
  if (length >= kLimit || gain_map.size() >= kLimit || length - at - 4 >= kLimit) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kTooLarge));
  }
  // The gain map will start at the primary's end, and its offset counts from 4 bytes into the
  // index payload. With length 500000 and the payload at 1000 it is 498996, since 1004 + 498996 =
  // 500000.
  const auto index =
      mpf_segment(static_cast<uint32_t>(length), static_cast<uint32_t>(gain_map.size()),
                  static_cast<uint32_t>(length - at - 4));
  // Overwrites the blank index in place without moving any byte, which keeps the length and offset
  // just computed true.
  std::copy(index.begin(), index.end(), joined.jpeg.begin() + static_cast<std::ptrdiff_t>(at));
  joined.jpeg.insert(joined.jpeg.end(), gain_map.begin(), gain_map.end());
  return std::move(joined.jpeg);
}

base::Result<std::vector<uint8_t>> jxl_gain_map_bundle(std::span<const uint8_t> metadata,
                                                       std::span<const uint8_t> codestream) {
  // The metadata size is stored in two bytes, so 65535 is the most it can state.
  if (metadata.size() > 65535) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kTooLarge));
  }
  // With 61 bytes of metadata the bundle starts 00 00 3D, and the codestream follows after 3 + 61
  // + 5 = 69 bytes, copied as given.
  std::vector<uint8_t> out(3);
  out[0] = 0;
  put_be(&out[1], static_cast<uint32_t>(metadata.size()), 2);
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), {0, 0, 0, 0, 0});
  out.insert(out.end(), codestream.begin(), codestream.end());
  return out;
}

}  // namespace trevanoke::exports
