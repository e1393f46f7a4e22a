/*
 * Answers questions about a photo from its file headers and turns slider values into develop
 * settings, keeping no state between calls. PNG and JPEG sizes come from one bounded read of the
 * file's head, while TIFF-based files go through read_classic_ifd0 and the tag lookups here.
 * open_photo builds on both: it tries the first IFD of a DNG, then falls back to read_image_size.
 * Missing or malformed header fields come back as none, and callers move on to the next format or
 * report an error.
 */
#include "app/metadata/metadata_engine.h"

#include "trevanoke/interop/embedded_xmp.h"
#include "trevanoke/interop/exif_facts.h"

#include <vector>

#include "app/metadata/dng_xmp.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/slider_mapping.h"
#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/file_read.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace base = trevanoke::base;

namespace {

// The JPEG walk sees no further than this, so a frame header behind larger leading segments yields
// no size.
constexpr std::size_t kHeaderScanBytes = 512 * 1024;

// A file that can't be opened or read gives an empty vector, which matches neither image
// signature.
std::vector<uint8_t> read_head(const fs::path& path, std::size_t limit) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file) return {};
  std::vector<uint8_t> out(limit);
  out.resize(file->read_full(out).value_or(0));
  return out;
}

// A SHORT or LONG value of one IFD entry held in its value bytes.
std::optional<uint32_t> small_value(const TiffIfd0& ifd, const TiffEntry& e) {
  if (e.count != 1) return std::nullopt;
  const auto order = ifd.little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig;
  // A SHORT fills the first two value bytes in either byte order. Big-endian 00 06 00 00 is 6
  // here, but would be 393216 if read as a LONG.
  if (e.type == 3) return base::load<uint16_t>(e.value.data(), order);
  if (e.type == 4) return base::load<uint32_t>(e.value.data(), order);
  return std::nullopt;
}

// The first entry with the tag decides; an unusable one gives none, just as a missing tag does.
std::optional<uint32_t> tag_value(const TiffIfd0& ifd, uint16_t tag) {
  for (const TiffEntry& e : ifd.entries) {
    if (e.tag == tag) return small_value(ifd, e);
  }
  return std::nullopt;
}

// The Orientation of the TIFF block inside a JPEG's Exif segment.
std::optional<uint32_t> tiff_block_orientation(base::ByteView tiff) {
  if (tiff.size() < 8) return std::nullopt;
  base::ByteOrder order;
  if (tiff.starts_with("II")) {
    order = base::ByteOrder::kLittle;
  } else if (tiff.starts_with("MM")) {
    order = base::ByteOrder::kBig;
  } else {
    return std::nullopt;
  }
  auto offset = tiff.read_at<uint32_t>(4, order);
  if (!offset) return std::nullopt;
  auto count = tiff.read_at<uint16_t>(*offset, order);
  if (!count) return std::nullopt;
  // The sum is made in size_t because 0xFFFFFFFE + 2 would wrap to 0 in 32 bits. In each 12-byte
  // entry the type is at 2 and the value at 8.
  auto table = tiff.counted(std::size_t{*offset} + 2, *count, 12);
  if (!table) return std::nullopt;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t at = 12 * i;
    if (table->read_at<uint16_t>(at, order).value_or(0) != 274) continue;
    const uint16_t type = table->read_at<uint16_t>(at + 2, order).value_or(0);
    if (type == 3) return table->read_at<uint16_t>(at + 8, order).value_or(0);
    if (type == 4) return table->read_at<uint32_t>(at + 8, order).value_or(0);
    return std::nullopt;
  }
  return std::nullopt;
}

struct JpegHead {
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<uint32_t> orientation;
};

// Walks a JPEG's segments up to its frame header.
JpegHead read_jpeg_head(base::ByteView bytes) {
  JpegHead head;
  if (!bytes.starts_with("\xFF\xD8")) return head;
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) return head;
    const uint8_t marker = bytes[at + 1];
    // Extra 0xFF bytes may pad the space before a marker, so step over one and look again.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // The length counts its own two bytes but not the marker: at 2 with length 16, the payload is
    // 14 bytes from 6 and the next marker is at 20.
    const uint16_t length = bytes.read_at<uint16_t>(at + 2, base::ByteOrder::kBig).value_or(0);
    if (length < 2) return head;
    auto segment = bytes.sub(at + 4, length - 2u);
    if (!segment) return head;
    // The explicit 6 keeps the two NULs, at which a plain literal would end.
    if (marker == 0xE1 && segment->starts_with(std::string_view("Exif\0\0", 6))) {
      if (auto tiff = segment->sub_from(6)) head.orientation = tiff_block_orientation(*tiff);
    }
    // C4, C8 and CC lie in the frame range but are not frame headers. In a real one, a precision
    // byte precedes the height, which comes before the width.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      auto h = segment->read_at<uint16_t>(1, base::ByteOrder::kBig);
      auto w = segment->read_at<uint16_t>(3, base::ByteOrder::kBig);
      if (h && w) head.size = std::pair<uint32_t, uint32_t>{*w, *h};
      return head;
    }
    at += 2u + length;
  }
  return head;
}

// The first chunk's data starts at 16, after the 8-byte signature and the chunk's length and type,
// so both sides need 24 bytes.
std::optional<std::pair<uint32_t, uint32_t>> png_size(base::ByteView bytes) {
  if (!bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.size() < 24) return std::nullopt;
  auto w = bytes.read_at<uint32_t>(16, base::ByteOrder::kBig);
  auto h = bytes.read_at<uint32_t>(20, base::ByteOrder::kBig);
  if (!w || !h) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{*w, *h};
}

}  // namespace

std::optional<RawHeaderFacts> MetadataEngine::read_raw_header(const fs::path& path) const {
  auto ifd = read_classic_ifd0(path);
  if (!ifd) return std::nullopt;
  RawHeaderFacts facts;
  facts.width = tag_value(*ifd, 256).value_or(0);
  facts.height = tag_value(*ifd, 257).value_or(0);
  facts.orientation = tag_value(*ifd, 274).value_or(0);
  if (facts.width == 0 || facts.height == 0) return std::nullopt;
  return facts;
}

uint8_t MetadataEngine::read_exif_quarter_turns(const fs::path& path) const {
  const auto orientation = trevanoke::interop::read_exif_orientation(path.string());
  return static_cast<uint8_t>(
      trevanoke::interop::orientation_quarter_turns(orientation.value_or(0)));
}

std::optional<std::pair<uint32_t, uint32_t>> MetadataEngine::read_image_size(
    const fs::path& path) const {
  const std::vector<uint8_t> head = read_head(path, kHeaderScanBytes);
  const base::ByteView bytes(head);
  if (auto png = png_size(bytes)) return png;
  if (auto jpeg = read_jpeg_head(bytes).size) return jpeg;
  // The IFD can lie anywhere in a TIFF, so this reads from the file again instead of the head.
  if (auto ifd = read_classic_ifd0(path)) {
    const uint32_t w = tag_value(*ifd, 256).value_or(0);
    const uint32_t h = tag_value(*ifd, 257).value_or(0);
    if (w && h) return std::pair<uint32_t, uint32_t>{w, h};
  }
  return std::nullopt;
}

std::expected<OpenedPhotoFacts, std::string> MetadataEngine::open_photo(
    const fs::path& path) const {
  OpenedPhotoFacts facts;
  // A DNG whose first IFD gives no size isn't an error yet: it is tried as an image and, if that
  // works, marked not_raw.
  if (has_dng_extension(path)) {
    if (auto header = read_raw_header(path)) {
      facts.width = header->width;
      facts.height = header->height;
      return facts;
    }
  }
  auto size = read_image_size(path);
  if (!size) return std::unexpected(std::string("The photo's format is not recognised"));
  facts.width = size->first;
  facts.height = size->second;
  facts.not_raw = true;
  return facts;
}

std::expected<trevanoke::interop::XmpDevelopParts, std::string> MetadataEngine::develop_parts(
    const fs::path&, const OpenedPhotoFacts&, const EditSliders& sliders,
    bool incremental_white_balance, const ShownFrame& frame,
    const trevanoke::interop::XmpPacketFields&) const {
  trevanoke::interop::XmpDevelopParts parts;
  // The lookup answers none for every key, so the values rest on the arguments alone and no stored
  // setting is consulted.
  const CrsValues values =
      crs_values_for_sliders(sliders, incremental_white_balance, frame,
                             [](std::string_view) { return std::optional<std::string>(); });
  for (const auto& [key, value] : values.updates) {
    if (key == "AlreadyApplied") continue;  // the packet writer writes its own
    parts.settings.push_back({key, value});
  }
  return parts;
}

std::expected<std::optional<std::string>, std::string> MetadataEngine::find_embedded_xmp(
    const fs::path& path, bool is_raw) const {
  auto found = trevanoke::interop::find_embedded_xmp(path.string(), is_raw);
  if (!found) return std::nullopt;
  // A refusal must be tested before the text is handed on, so the caller gets the reason and not a
  // packet that failed.
  if (!found->refused.empty()) return std::unexpected(std::move(found->refused));
  return std::move(found->text);
}

const MetadataEngine& basic_metadata_engine() {
  // Built on the first call and shared by all callers, so the reference stays valid until static
  // objects are destroyed at exit.
  static const MetadataEngine engine;
  return engine;
}

}  // namespace pelquora::app::metadata
