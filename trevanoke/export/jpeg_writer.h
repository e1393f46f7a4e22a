// JPEG exports: the encoder (libjpeg-turbo) writing SOI, APP0 JFIF, APP1 EXIF, APP2 ICC and the
// baseline image, then the XMP packet inserted as APP1 after the leading application segments;
// and the generic inserter of APPn segments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/xml_reader.h"

namespace trevanoke::exports {

// The input of one JPEG encoding; the pixels are 8-bit RGB, rows top to bottom.
struct JpegParts {
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;  // the EXIF block without the "Exif" header; empty for none
  std::vector<uint8_t> pixels;
  std::optional<std::string> xmp;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline constexpr std::string_view kXmpHeader = "http://ns.adobe.com/xap/1.0/";
// A main XMP packet must be shorter than this to travel in one APP1 segment.
inline constexpr std::size_t kMainPacketLimit = 65505;

// The chroma resolution: full at qualities from 90 up and halved below (the default), or halved
// at every quality, so that the size grows evenly with the quality (the byte-budget search).
enum class JpegChroma : uint8_t { kByQuality, kSubsampled };

// Encodes at quality 1..100 (0 acts as 1, above 100 as 100) and embeds the XMP packet, split into
// a main packet and Extended XMP chunks when it is too large for one APP1 segment.
base::Result<std::vector<uint8_t>> jpeg_with_xmp(const JpegParts& parts, uint8_t quality,
                                                 JpegChroma chroma = JpegChroma::kByQuality);

// The Extended XMP signature of a chunk's payload (35 bytes with its zero byte).
inline constexpr std::string_view kExtendedXmpHeader = "http://ns.adobe.com/xmp/extension/";
// The largest piece of the extended packet in one chunk, and the chunk's fixed bytes before it
// (signature, GUID, full length, offset).
inline constexpr std::size_t kExtendedChunkSize = 65458;
inline constexpr std::size_t kExtendedChunkOverhead = 75;

// The prefixes bound at `target` (root itself or an element below it), inner declarations hiding
// outer ones, the default namespace left out; empty when `target` is not under `root`.
std::map<std::string, std::string> xml_prefixes_in_scope(const interop::XmlElement& root,
                                                         const interop::XmlElement& target);

// One top-level property of a packet being split.
struct XmpProperty {
  std::string text;  // `prefix:name="value"` for an attribute, the element's source otherwise
  bool attribute = false;
  bool camera_raw = false;  // crs: always travels in the extended packet
  bool pinned = false;      // hdrgm: and Container: always stay in the main packet
};

// One rdf:Description of a split packet: the properties whose moved flag equals `extended`, with
// every namespace declaration; the main description (extended false) with a GUID also names the
// extended packet in xmpNote:HasExtendedXMP.
std::string split_extended_xmp(const std::vector<std::string>& declarations,
                               const std::vector<XmpProperty>& properties,
                               const std::vector<bool>& moved, bool extended,
                               std::optional<std::string_view> guid);

// The APP1 payloads of an XMP packet: one (header and packet) below kMainPacketLimit; otherwise
// the rewritten main packet followed by the Extended XMP chunks in offset order.
base::Result<std::vector<std::vector<uint8_t>>> extended_xmp_payloads(std::string_view packet);

// Encodes 8-bit grey pixels (one byte a pixel) with no ICC profile and no EXIF.
base::Result<std::vector<uint8_t>> encode_grey_jpeg(std::span<const uint8_t> pixels, uint32_t width,
                                                    uint32_t height, uint8_t quality);

struct InsertedSegments {
  std::vector<uint8_t> jpeg;
  std::vector<std::size_t> positions;
};
// One APPn segment per payload after the JPEG's leading run of APPn segments.
base::Result<InsertedSegments> insert_app_segments(
    std::span<const uint8_t> jpeg, uint8_t marker,
    const std::vector<std::vector<uint8_t>>& payloads);

}  // namespace trevanoke::exports
