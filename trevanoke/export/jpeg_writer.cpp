/*
 * Checks pixels and side data, has the band encoder compress them and splices metadata segments
 * into the finished byte stream. An XMP packet that reaches kMainPacketLimit is parsed and
 * divided: the main packet keeps what fits, the rest becomes an extended document cut into chunks,
 * and the MD5 of that document links the two. The colour path does this when its parts carry XMP;
 * the grey path only encodes. A separate helper inserts payloads under a marker of the caller's
 * choice and reports where each one landed.
 */
#include "trevanoke/export/jpeg_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "trevanoke/base/digest.h"
#include "trevanoke/export/jpeg_bands.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"

namespace trevanoke::exports {

namespace {

constexpr std::string_view kXmpNoteNs = "http://ns.adobe.com/xmp/note/";
constexpr std::string_view kHdrgmNs = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr std::string_view kContainerNs = "http://ns.google.com/photos/1.0/container/";
// As long as a hexadecimal MD5, so a trial packet built with it has the size of the final one.
constexpr std::string_view kGuidPlaceholder = "00000000000000000000000000000000";

// Searches depth first and compares addresses, not contents, so target must be an element of this
// very tree. On success path holds the chain from e down to target; on failure it is left as it
// was.
bool path_to(const interop::XmlElement& e, const interop::XmlElement& target,
             std::vector<const interop::XmlElement*>& path) {
  path.push_back(&e);
  if (&e == &target) return true;
  for (const interop::XmlElement& child : e.elements) {
    if (path_to(child, target, path)) return true;
  }
  path.pop_back();
  return false;
}

// Writes the low 32 bits of v, most significant byte first.
void put_u32(std::vector<uint8_t>& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The zero byte ends the signature, so the header passed in must not bring its own.
std::vector<uint8_t> xmp_payload(std::string_view header, std::string_view body) {
  std::vector<uint8_t> payload(header.begin(), header.end());
  payload.push_back(0);
  payload.insert(payload.end(), body.begin(), body.end());
  return payload;
}

}  // namespace

std::map<std::string, std::string> xml_prefixes_in_scope(const interop::XmlElement& root,
                                                         const interop::XmlElement& target) {
  std::vector<const interop::XmlElement*> path;
  std::map<std::string, std::string> scope;
  if (!path_to(root, target, path)) return scope;
  // Runs from the root inwards, so an inner declaration replaces an outer one of the same prefix.
  // Default namespaces are left out, having no prefix to record.
  for (const interop::XmlElement* e : path) {
    for (const interop::XmlNamespaceDecl& d : e->ns_decls) {
      if (!d.prefix.empty()) scope[d.prefix] = d.uri;
    }
  }
  return scope;
}

// Writes one half of the split: the properties whose moved flag equals extended. Attribute
// properties must come before the closing ">" of the start tag and element properties after it,
// hence two loops over the same list. Only the main half, when given a guid, names the extended
// one.
std::string split_extended_xmp(const std::vector<std::string>& declarations,
                               const std::vector<XmpProperty>& properties,
                               const std::vector<bool>& moved, bool extended,
                               std::optional<std::string_view> guid) {
  const bool note = !extended && guid.has_value();
  std::string out = "  <rdf:Description rdf:about=\"\"";
  for (const std::string& d : declarations) out += "\n    " + d;
  if (note) out += "\n    xmlns:xmpNote=\"" + std::string(kXmpNoteNs) + "\"";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (properties[i].attribute && moved[i] == extended) out += "\n   " + properties[i].text;
  }
  if (note) out += "\n   xmpNote:HasExtendedXMP=\"" + std::string(*guid) + "\"";
  out += ">\n";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (!properties[i].attribute && moved[i] == extended) out += "   " + properties[i].text + "\n";
  }
  out += "  </rdf:Description>\n";
  return out;
}

base::Result<std::vector<std::vector<uint8_t>>> extended_xmp_payloads(std::string_view packet) {
  std::vector<std::vector<uint8_t>> out;
  // A packet below the limit passes through unparsed, byte for byte.
  if (packet.size() < kMainPacketLimit) {
    out.push_back(xmp_payload(kXmpHeader, packet));
    return out;
  }
  auto parsed = interop::parse_xml(packet);
  if (!parsed) return base::fail(base::ErrorKind::kCorrupt, "XMP packet is not valid XML");
  const interop::XmlElement* found =
      interop::find_first_element(parsed->root, interop::kNsRdf, "Description");
  if (!found) return base::fail(base::ErrorKind::kCorrupt, "XMP packet has no description");
  const interop::XmlElement& description = *found;
  // Property elements are cut out of their original surroundings, so both halves must redeclare
  // each prefix that was in scope at the description, including those declared on its ancestors.
  const std::map<std::string, std::string> scope = xml_prefixes_in_scope(parsed->root, description);
  std::vector<std::string> declarations;
  for (const auto& [prefix, uri] : scope)
    declarations.push_back("xmlns:" + prefix + "=\"" + uri + "\"");
  std::sort(declarations.begin(), declarations.end());
  declarations.erase(std::unique(declarations.begin(), declarations.end()), declarations.end());
  const auto prefix_of = [&](std::string_view uri) -> std::string {
    for (const auto& [prefix, bound] : scope) {
      if (bound == uri) return prefix;
    }
    return {};
  };
  std::vector<XmpProperty> properties;
  // Camera Raw properties are the first to leave the main packet. Gain-map and container
  // properties are pinned and stay in it whatever its size.
  const auto flags = [](XmpProperty& p, std::string_view ns) {
    p.camera_raw = ns == interop::kNsCrs;
    p.pinned = ns == kHdrgmNs || ns == kContainerNs;
  };
  for (const interop::XmlAttribute& a : description.attributes) {
    // The split writes rdf:about itself, so copying RDF attributes would repeat it.
    if (a.ns.empty() || a.ns == interop::kNsRdf) continue;
    XmpProperty p;
    p.text = prefix_of(a.ns) + ":" + a.local + "=\"" + interop::escape_xml_text(a.value) + "\"";
    p.attribute = true;
    flags(p, a.ns);
    properties.push_back(std::move(p));
  }
  for (const interop::XmlElement& child : description.elements) {
    XmpProperty p;
    // Copied from the packet by its source offsets, which keeps nested markup and escapes exactly
    // as they were.
    p.text = std::string(packet.substr(child.begin, child.end - child.begin));
    flags(p, child.ns);
    properties.push_back(std::move(p));
  }
  std::vector<bool> moved(properties.size());
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    moved[i] = properties[i].camera_raw;
    if (!properties[i].camera_raw && !properties[i].pinned) candidates.push_back(i);
  }
  // Largest first, so that few properties need to move; the stable sort keeps document order among
  // equal sizes and makes the result repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return properties[a].text.size() > properties[b].text.size();
  });
  // Measures first, then moves one more candidate. With 3 candidates there are at most 4
  // measurements; if the fourth is still too large, only pinned properties are left and the export
  // fails.
  for (std::size_t round = 0;; ++round) {
    const std::string main = interop::wrap_xmp_packet(
        split_extended_xmp(declarations, properties, moved, false, kGuidPlaceholder));
    if (main.size() < kMainPacketLimit) break;
    if (round == candidates.size()) {
      return base::fail(base::ErrorKind::kTooLarge, "XMP is too large for a JPEG even when split");
    }
    moved[candidates[round]] = true;
  }
  std::string extended = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"";
  extended += interop::kNsRdf;
  extended += "\">\n";
  extended += split_extended_xmp(declarations, properties, moved, true, std::nullopt);
  extended += " </rdf:RDF>\n</x:xmpmeta>";
  // The digest covers exactly the bytes the chunks carry, so extended must not change after this
  // point.
  std::string guid = base::to_hex(base::md5(extended));
  std::transform(guid.begin(), guid.end(), guid.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  // The main packet comes first in the list, now with the real digest in place of the placeholder.
  out.push_back(xmp_payload(kXmpHeader, interop::wrap_xmp_packet(split_extended_xmp(
                                            declarations, properties, moved, false, guid))));
  // Each chunk carries the digest, the full length of the extended document and its own offset, 40
  // bytes in all between the header's zero byte and the text, so a reader can put the pieces in
  // order.
  for (std::size_t offset = 0; offset == 0 || offset < extended.size();
       offset += kExtendedChunkSize) {
    std::vector<uint8_t> chunk = xmp_payload(kExtendedXmpHeader, guid);
    put_u32(chunk, extended.size());
    put_u32(chunk, offset);
    const std::string_view piece = std::string_view(extended).substr(offset, kExtendedChunkSize);
    chunk.insert(chunk.end(), piece.begin(), piece.end());
    out.push_back(std::move(chunk));
  }
  return out;
}

namespace {

// The encoder's bytes for 1 (grey) or 3 (RGB) components a pixel.
base::Result<std::vector<uint8_t>> encode_jpeg(const JpegParts& parts, int components, int q,
                                               bool full_chroma) {
  // The JPEG frame header stores each side in 16 bits.
  if (parts.width == 0 || parts.height == 0 || parts.width > 65535 || parts.height > 65535) {
    return base::fail(base::ErrorKind::kInvalid, "JPEG exports are 1 to 65535 pixels a side");
  }
  if (parts.pixels.size() !=
      std::size_t{parts.width} * parts.height * static_cast<std::size_t>(components)) {
    return base::fail(base::ErrorKind::kInvalid, "The JPEG pixels do not match the image size");
  }
  // With the 6-byte Exif signature and the 2-byte length field, 65527 bytes make 65535, the most a
  // segment length can state.
  if (parts.exif.size() > 65527) {
    return base::fail(base::ErrorKind::kInvalid, "The EXIF block is too large for a JPEG segment");
  }
  JpegEncodeSettings settings;
  settings.components = components;
  settings.quality = q;
  settings.sampling = full_chroma ? JpegSampling::kFull : JpegSampling::kHalved;
  settings.exif = parts.exif;
  settings.icc = parts.icc;
  return encode_jpeg_banded(parts.pixels, parts.width, parts.height, settings);
}

}  // namespace

// The chroma flag passed here has no effect, since the encoder applies sampling to three
// components only.
base::Result<std::vector<uint8_t>> encode_grey_jpeg(std::span<const uint8_t> pixels, uint32_t width,
                                                    uint32_t height, uint8_t quality) {
  JpegParts parts;
  parts.pixels.assign(pixels.begin(), pixels.end());
  parts.width = width;
  parts.height = height;
  return encode_jpeg(parts, 1, std::clamp<int>(quality, 1, 100), false);
}

base::Result<std::vector<uint8_t>> jpeg_with_xmp(const JpegParts& parts, uint8_t quality,
                                                 JpegChroma chroma) {
  const int q = std::clamp<int>(quality, 1, 100);
  // Full-resolution chroma at the high qualities, where 4:2:0 would cost more than the quality
  // promises.
  const bool full_chroma = chroma == JpegChroma::kByQuality && q >= 90;
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> encoded,
                             encode_jpeg(parts, 3, q, full_chroma));
  // Without XMP the encoder's stream is returned as it is.
  if (!parts.xmp) return encoded;
  if (encoded.size() < 2 || encoded[0] != 0xFF || encoded[1] != 0xD8) {
    return base::fail(base::ErrorKind::kCorrupt, "Not a JPEG");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const auto payloads, extended_xmp_payloads(*parts.xmp));
  for (const auto& p : payloads) {
    // A payload of 65533 bytes plus the 2 length bytes is the largest that fits the 16-bit field.
    if (p.size() >= 65534) {
      return base::fail(base::ErrorKind::kInvalid, "XMP is too large for a JPEG segment");
    }
  }
  // The insertion point: after every leading APPn segment, fill bytes and standalone markers
  // skipped, before the first other marker.
  std::size_t at = 2, insert = 2;
  while (at + 1 < encoded.size() && encoded[at] == 0xFF) {
    std::size_t m = at + 1;
    while (m < encoded.size() && encoded[m] == 0xFF) ++m;
    // The stream ended inside a run of fill bytes, so the last insertion point found stands.
    if (m >= encoded.size()) break;
    const uint8_t marker = encoded[m];
    if (marker == 0xD9 || marker == 0xDA) break;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at = m + 1;
      continue;
    }
    if (marker >= 0xE0 && marker <= 0xEF && m + 2 < encoded.size()) {
      const std::size_t length = (std::size_t{encoded[m + 1]} << 8) | encoded[m + 2];
      // The length field counts its own two bytes. An APP0 marker byte at m = 3 with length 16
      // leads to 3 + 1 + 2 + 14 = 20; a length below 2 skips just the field.
      at = m + 1 + 2 + (length >= 2 ? length - 2 : 0);
      // A declared length may point past the end; the limit keeps the iterators below within the
      // stream.
      insert = std::min(at, encoded.size());
      continue;
    }
    break;
  }
  std::vector<uint8_t> out(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(insert));
  for (const auto& p : payloads) {
    const std::size_t length = p.size() + 2;
    out.insert(out.end(), {0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xFF)});
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(insert), encoded.end());
  return out;
}

// Places the payloads, in order, behind the leading APPn segments of a stream that must begin with
// its two-byte SOI, which is not checked here. Unlike jpeg_with_xmp, the walk does not step over
// fill bytes or standalone markers.
base::Result<InsertedSegments> insert_app_segments(
    std::span<const uint8_t> jpeg, uint8_t marker,
    const std::vector<std::vector<uint8_t>>& payloads) {
  std::size_t pos = 2;
  if (jpeg.size() >= 6) {
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && (jpeg[pos + 1] & 0xF0) == 0xE0) {
      pos += ((std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3]) + 2;
    }
  }
  // Catches a last segment whose declared length overruns the stream, and also input shorter than
  // two bytes, before pos is used as an iterator offset.
  if (pos > jpeg.size()) {
    return base::fail(base::ErrorKind::kCorrupt, "A JPEG segment runs past its end");
  }
  InsertedSegments r;
  r.jpeg.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos));
  for (const auto& p : payloads) {
    if (p.size() > 65533)
      return base::fail(base::ErrorKind::kInvalid, "A JPEG segment is too large");
    const std::size_t length = p.size() + 2;
    r.jpeg.insert(r.jpeg.end(), {0xFF, marker, static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length & 0xFF)});
    // The offset of the payload's first byte in the new stream, past marker and length. With pos
    // at 20 and a first payload of 86 bytes, the positions are 24 and 114.
    r.positions.push_back(r.jpeg.size());
    r.jpeg.insert(r.jpeg.end(), p.begin(), p.end());
  }
  r.jpeg.insert(r.jpeg.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
  return r;
}

}  // namespace trevanoke::exports
