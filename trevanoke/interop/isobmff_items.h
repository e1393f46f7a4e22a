// The item tables of ISO base media files (HEIF, AVIF, CR3): box splitting over bytes and over a
// file, the meta box's primary item, item infos, locations, references, properties with their
// associations and idat, the queries over them, and the EXIF item they locate.
//
// Every reader answers none, an empty list or false on damage; nothing reports an error text.
// Files are read through a tiff::ByteSource (a FileSource for a path, a BufferSource for bytes in
// memory) with the file's size beside it, and only "ftyp", "meta" and the asked item's extents
// are read. The caps of IsobmffItemLimits bound every allocation whatever the file declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::interop {

using base::ByteView;

// A four-character code as the big-endian number of its four bytes as stored.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

struct IsobmffItemLimits {
  // Boxes listed at any level: real HEIF files have a few dozen; the cap keeps a damaged list
  // from costing more than a moment.
  static constexpr std::size_t kMaxBoxes = 4096;
  // One read of a box or item payload ("ftyp", "meta", an EXIF or XMP item, a JPEG XL box):
  // 16 MiB is far above any real metadata box.
  static constexpr uint64_t kMaxSpan = 16 * 1024 * 1024;
  // Items kept from "iloc", and "ipma" association entries of a file in total.
  static constexpr std::size_t kMaxItems = 4096;
  static constexpr std::size_t kMaxAssociations = 4096;
};

// One box inside a byte payload; the payload views the parent's bytes.
struct IsoBox {
  uint32_t box_type = 0;
  ByteView payload;
};

// One top-level box of a file: its type and where its payload lies.
struct FileBox {
  uint32_t box_type = 0;
  uint64_t payload_offset = 0;
  uint64_t payload_length = 0;
};

struct HeifItemInfo {
  uint32_t item_id = 0;
  uint32_t item_type = 0;
  std::optional<std::string> content_type;  // "mime" items only
};

struct HeifExtent {
  uint64_t extent_offset = 0;
  uint64_t extent_length = 0;
};

struct HeifItemLocation {
  uint32_t item_id = 0;
  uint8_t construction_method = 0;  // 0 file offset, 1 idat offset, 2 item offset
  uint64_t base_offset = 0;
  std::vector<HeifExtent> extents;
};

struct HeifReference {
  uint32_t reference_type = 0;
  uint32_t from_item = 0;
  uint32_t to_item = 0;
};

struct HeifAssociation {
  uint16_t property_index = 0;  // counted from 1
  bool essential = false;
};

struct HeifAssociations {
  uint32_t item_id = 0;
  std::vector<HeifAssociation> associations;
};

struct HeifProperty {
  enum class Kind {
    kAv1Config,
    kHevcConfig,
    kColourIcc,
    kColourNclx,
    kImageSize,
    kPixelInfo,
    kRotation,
    kMirror,
    kAuxType,
    kCleanAperture,
    kOther,
  };
  Kind kind = Kind::kOther;
  uint32_t box_type = 0;
  std::vector<uint8_t> bytes;  // av1C and hvcC payloads, the ICC profile, pixi bits per channel
  uint16_t colour_primaries = 0, transfer_characteristics = 0, matrix_coefficients = 0;
  bool full_range = false;
  uint32_t width = 0, height = 0;
  uint8_t value = 0;  // irot angle field or imir axis
  std::string aux_type;
  uint32_t clean_aperture[8] = {};  // width n/d, height n/d, horizontal offset n/d, vertical n/d
};

struct HeifMeta {
  std::vector<uint32_t> brands;  // major brand first
  std::vector<HeifItemInfo> items;
  std::vector<HeifItemLocation> locations;
  std::vector<HeifProperty> properties;
  std::vector<HeifAssociations> associations;
  std::vector<HeifReference> references;
  std::vector<uint8_t> idat;
  uint32_t primary_item = 0;
};

// Splits a payload into boxes with 32-bit sizes; stops at a size below 8 or past the end.
std::vector<IsoBox> list_isobmff_boxes(ByteView bytes);
// The top-level boxes of a file of file_size bytes (64-bit and to-the-end sizes included).
std::vector<FileBox> list_file_boxes(tiff::ByteSource& file, uint64_t file_size);
// Exactly length bytes at offset, at most kMaxSpan of them.
std::optional<std::vector<uint8_t>> read_file_span(tiff::ByteSource& file, uint64_t offset,
                                                   uint64_t length);

std::optional<HeifMeta> read_heif_meta(tiff::ByteSource& file, uint64_t file_size);
std::optional<std::vector<HeifItemInfo>> read_iinf_box(ByteView payload);
std::optional<std::vector<HeifItemLocation>> read_iloc_box(ByteView payload);
std::optional<std::vector<HeifReference>> read_iref_box(ByteView payload);
// Fills properties and associations from an "iprp" payload; false when an "ipma" is damaged.
bool read_heif_item_tables(HeifMeta& meta, ByteView iprp);

std::vector<uint32_t> heif_referring_items(const HeifMeta& meta, uint32_t reference_type,
                                           uint32_t item_id);
std::vector<uint32_t> heif_referenced_items(const HeifMeta& meta, uint32_t reference_type,
                                            uint32_t item_id);
std::vector<const HeifProperty*> heif_item_properties(const HeifMeta& meta, uint32_t item_id);
std::vector<const HeifProperty*> heif_item_essential_properties(const HeifMeta& meta,
                                                                uint32_t item_id);

struct HeifItemExtents {
  uint8_t construction_method = 0;
  std::vector<HeifExtent> extents;  // offsets with the base offset added
};
// The item's first location stored in the file or in idat (method 2 is passed over).
std::optional<HeifItemExtents> heif_item_extents(const std::vector<HeifItemLocation>& locations,
                                                 uint32_t item_id);

// The bytes of an item stored in the file or idat, at most kMaxSpan of them.
std::optional<std::vector<uint8_t>> read_heif_item_bytes(const HeifMeta& meta,
                                                         tiff::ByteSource& file, uint64_t file_size,
                                                         uint32_t item_id);

// The payload of the file's EXIF item: the first "Exif" item among the "cdsc" references to the
// primary item (a 4-byte TIFF header offset, then the TIFF structure).
std::optional<std::vector<uint8_t>> read_isobmff_metadata(tiff::ByteSource& file,
                                                          uint64_t file_size);
std::optional<std::vector<uint8_t>> read_isobmff_metadata(const std::string& path);

}  // namespace trevanoke::interop
