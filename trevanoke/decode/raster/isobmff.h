// The ISO base media readers of HEIF and AVIF files: box lists, the meta box's item infos,
// locations, properties with their associations, references and `idat`, and lookups over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/decode/raster/pixel_decoder.h"

namespace trevanoke::decode {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
std::string fourcc_text(std::uint32_t code);

// Structural limits of the box readers: real files have a few dozen items and boxes; 4,096 keeps
// a damaged count from costing more than a few milliseconds.
struct IsobmffLimits {
  static constexpr std::size_t kMaxBoxes = 4096;
  static constexpr std::size_t kMaxItems = 4096;
  static constexpr std::size_t kMaxReferences = 4096;
  // ftyp and meta are read whole; 16 MiB is far above any real meta box.
  static constexpr std::uint64_t kMaxRange = 16 * 1024 * 1024;
  // Item data joined from its extents.
  static constexpr std::uint64_t kMaxItemData = 268'435'456;
};

struct Box {
  std::uint32_t type = 0;
  ByteView payload;
};
// Boxes with a 32-bit size of at least 8 that fit; stops at the first that does not, or after
// 4,096 boxes.
std::vector<Box> list_isobmff_boxes(ByteView bytes);

struct TopLevelBox {
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_length = 0;
  std::uint32_t type = 0;
};
// The file's top-level boxes (32-bit, 64-bit and to-the-end sizes), stopping quietly.
std::vector<TopLevelBox> list_top_level_boxes(ByteView file);
// Exactly `length` bytes at `offset`, or nothing (above 16 MiB or past the end).
std::optional<ByteView> read_file_range(ByteView file, std::uint64_t offset, std::uint64_t length);

struct ItemInfo {
  std::uint32_t id = 0;
  std::uint32_t type = 0;
  std::string content_type;
};

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ItemLocation {
  std::uint32_t id = 0;
  std::uint8_t construction_method = 0;
  std::uint64_t base_offset = 0;
  std::vector<Extent> extents;
};

struct CleanAperture {
  std::uint32_t width_n = 0, width_d = 0, height_n = 0, height_d = 0;
  std::int32_t horiz_off_n = 0;
  std::uint32_t horiz_off_d = 0;
  std::int32_t vert_off_n = 0;
  std::uint32_t vert_off_d = 0;
};

struct ItemProperty {
  enum class Kind {
    kAv1Config,
    kSpatialExtents,
    kPixelInfo,
    kHevcConfig,
    kColourIcc,
    kColourNclx,
    kAuxType,
    kRotation,
    kMirror,
    kCleanAperture,
    kUnknown
  };
  Kind kind = Kind::kUnknown;
  std::uint32_t fourcc = 0;
  std::vector<std::uint8_t> bytes;  // av1C, hvcC, ICC
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bits_per_channel;
  Cicp nclx;
  std::string aux_type;
  std::uint8_t value = 0;  // rotation quarter turns or mirror axis
  CleanAperture clap;
};

struct PropertyAssociation {
  std::uint32_t item = 0;
  std::uint16_t index = 0;  // 1-based into the properties
  bool essential = false;
};

struct ItemReference {
  std::uint32_t type = 0;
  std::uint32_t from = 0;
  std::vector<std::uint32_t> to;
};

struct IsobmffMeta {
  std::vector<std::uint32_t> brands;
  std::uint32_t primary_item = 0;
  std::vector<ItemInfo> items;
  std::vector<ItemLocation> locations;
  std::vector<ItemProperty> properties;
  std::vector<PropertyAssociation> associations;
  std::vector<ItemReference> references;
  std::vector<std::uint8_t> idat;

  const ItemInfo* item(std::uint32_t id) const;
  bool has_brand(std::uint32_t brand) const;
};

std::optional<IsobmffMeta> read_isobmff_meta(ByteView file);

std::vector<const ItemProperty*> heif_item_properties(const IsobmffMeta& meta, std::uint32_t id);
std::vector<const ItemProperty*> heif_item_essential_properties(const IsobmffMeta& meta,
                                                                std::uint32_t id);
std::vector<std::uint32_t> heif_referring_items(const IsobmffMeta& meta, std::uint32_t type,
                                                std::uint32_t id);
std::vector<std::uint32_t> heif_referenced_items(const IsobmffMeta& meta, std::uint32_t type,
                                                 std::uint32_t id);
// The item's first location with construction method 0 (file) or 1 (idat).
const ItemLocation* heif_item_extents(const IsobmffMeta& meta, std::uint32_t id);
// The item's bytes joined from its extents, at most min(max_bytes, 256 MiB), or nothing.
std::optional<std::vector<std::uint8_t>> read_heif_item_data(const IsobmffMeta& meta, ByteView file,
                                                             std::uint32_t id,
                                                             std::uint64_t max_bytes);

}  // namespace trevanoke::decode
