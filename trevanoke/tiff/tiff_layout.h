// A TIFF file's layout, read from a byte source where its directories point and never whole: the
// directories of the one walk (scan_tiff_block's order) with each entry, the place of its value
// and a digest of its bytes, and every strip, tile and JPEG thumbnail. A writer that rewrites one
// entry checks with it that its rewrite kept every other directory, value and image in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/tiff/ifd_reader.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::tiff {

// Out-of-line values up to this size are read and digested; a longer one is known by its place
// alone. The largest values of real files (maker notes, ICC profiles, linearization tables,
// opcode lists) and the strip and tile lists of max_strips entries stay far below it.
inline constexpr uint64_t kLayoutValueBytes = 1u << 20;
// What one layout reads in all, directories and values: a file whose directories point at more
// is refused rather than read at the length of the file (a real DNG's are well under 1 MiB).
inline constexpr uint64_t kLayoutReadBytes = 64u << 20;
// Strips, tiles and thumbnails of all the directories together: 1,600 tiles make a 100 MP DNG.
inline constexpr std::size_t kLayoutMaxImages = 262144;

struct LaidOutEntry {
  uint16_t tag = 0;
  TiffEntry entry;
  // Where an out-of-line value lies (offsets from the block's start); none for an inline one.
  std::optional<ByteRange> place;
  // FNV-1a of the value's bytes: the 4 stored bytes of an inline value, the bytes of an
  // out-of-line one up to kLayoutValueBytes that lies inside the file, 0 for any other.
  uint64_t digest = 0;
  friend bool operator==(const LaidOutEntry&, const LaidOutEntry&) = default;
};

struct LaidOutIfd {
  uint64_t offset = 0;
  uint16_t disk_count = 0;
  std::vector<LaidOutEntry> entries;  // ordered by tag
  // The bytes of the directory itself: its entry count, its entries and its next offset.
  ByteRange table() const { return {offset, 2 + 12 * uint64_t{disk_count} + 4}; }
};

// A strip, a tile or a JPEG thumbnail: the directory (an index into TiffLayout::ifds) and the
// tag of the list that names it, its index in that list and its bytes.
struct LaidOutImage {
  std::size_t ifd = 0;
  uint16_t tag = 0;
  uint32_t index = 0;
  ByteRange bytes;
  friend bool operator==(const LaidOutImage&, const LaidOutImage&) = default;
};

struct TiffLayout {
  ByteOrder order = ByteOrder::kLittle;
  uint64_t length = 0;
  std::vector<LaidOutIfd> ifds;  // the walk's order, the EXIF IFD last when there is one
  std::vector<LaidOutImage> images;
};

// The layout of the TIFF file of `length` bytes that the source reads (at most kLayoutReadBytes
// of it). kNotThisFormat without a TIFF header, kCorrupt (or kTruncated) when no directory can be
// read, kTooLarge above the caps above, kIo when the source fails inside the length.
TiffResult<TiffLayout> read_tiff_layout(ByteSource& source, uint64_t length);

// The first strip, tile, thumbnail or out-of-line value that runs past the end of the file, as
// a phrase ("tile 3 of directory 0 (836870 bytes at offset 2522688)"); none when all lie inside.
// The first directory's entry for `except_tag` is not looked at.
std::optional<std::string> tiff_layout_outside(const TiffLayout& layout, uint16_t except_tag);

// Whether the area shares a byte with the header, a directory, an out-of-line value (but the
// first directory's for `except_tag`), a strip, a tile or a thumbnail of the layout.
bool tiff_layout_shares(const TiffLayout& layout, ByteRange area, uint16_t except_tag);

// How `after` differs from `before`, but in the first directory's place, its entry count and its
// entry for `except_tag`: a directory or an entry added, gone, moved or changed, an image moved;
// none when they agree.
std::optional<std::string> tiff_layout_difference(const TiffLayout& before, const TiffLayout& after,
                                                  uint16_t except_tag);

}  // namespace trevanoke::tiff
