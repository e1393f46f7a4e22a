// The engine facilities the photo metadata code reaches through one interface: the raw header,
// the image header and EXIF orientation, the opened photo's size, the develop part of a whole
// packet and the finder of packets embedded in photo files. The base class answers from what it
// can read itself (the first IFD of a TIFF-based file, JPEG and PNG headers, a plain scan for a
// packet, the sliders' own Camera Raw values); start-up may hand in one backed by the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/metadata/lightroom_crop.h"
#include "app/payloads.h"
#include "trevanoke/interop/xmp_packet_writer.h"

namespace pelquora::app::metadata {

// The raw header of a photo: its visible size and its orientation code (3 two quarter turns,
// 6 one clockwise, 5 three).
struct RawHeaderFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t orientation = 0;
};

// What the writer uses of an opened photo.
struct OpenedPhotoFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  // Opened as a raster image: its white balance is relative.
  bool not_raw = false;
  std::string lens;
};

class MetadataEngine {
 public:
  virtual ~MetadataEngine() = default;
  // The raw header read with ranged reads; none for a file it cannot read.
  virtual std::optional<RawHeaderFacts> read_raw_header(const std::filesystem::path& path) const;
  // The EXIF Orientation as clockwise quarter turns (0 without one, mirrored ones 0).
  virtual uint8_t read_exif_quarter_turns(const std::filesystem::path& path) const;
  // The width and height a raster image's header gives, guessing the format from the content.
  virtual std::optional<std::pair<uint32_t, uint32_t>> read_image_size(
      const std::filesystem::path& path) const;
  // The photo opened through the engine, or the engine's error text.
  virtual std::expected<OpenedPhotoFacts, std::string> open_photo(
      const std::filesystem::path& path) const;
  // The develop part of a whole packet for the photo with these sliders applied to its recipe.
  // `fields` are the packet's own fields (its crop override among them), which the develop
  // settings are written under; the base class has no recipe and writes the sliders' values.
  virtual std::expected<trevanoke::interop::XmpDevelopParts, std::string> develop_parts(
      const std::filesystem::path& path, const OpenedPhotoFacts& photo, const EditSliders& sliders,
      bool incremental_white_balance, const ShownFrame& frame,
      const trevanoke::interop::XmpPacketFields& fields) const;
  // The packet embedded in a file that has no XMP entry in its first TIFF IFD: a CR3's XMP box
  // for raw photos, the place its container keeps one (or a packet in the first 512 KiB) for
  // other files; the reason when the bytes it is stored in fail `check_xmp_packet`.
  virtual std::expected<std::optional<std::string>, std::string> find_embedded_xmp(
      const std::filesystem::path& path, bool is_raw) const;
};

// The engine the metadata code uses when start-up hands in none.
const MetadataEngine& basic_metadata_engine();

}  // namespace pelquora::app::metadata
