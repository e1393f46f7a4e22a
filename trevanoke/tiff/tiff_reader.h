// The raw parsers' TIFF reader over a file's bytes in memory: the bounded walk of a TIFF block
// (IFD chain, nested SubIFDs and the EXIF IFD), the IFD maps it yields and the tag accessors.
//
// The structural readers answer errors that say what is wrong: kNotThisFormat when the bytes
// hold no TIFF header (a caller may try another format), kTruncated when a directory runs past
// the data, kCorrupt when it is there but impossible. A damaged IFD after the first still ends
// the walk quietly with the IFDs read before it kept (the scan records the damage). The tag
// accessors answer an absent value for a tag that is missing or unusable. Every read goes
// through the checked ByteView/ByteCursor, bounded by the limits of tiff_limits.h; offsets
// inside a block are relative to its base.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/bytes.h"
#include "trevanoke/base/error.h"
#include "trevanoke/tiff/tiff_limits.h"

namespace trevanoke::tiff {

using base::ByteOrder;
using base::ByteView;
template <class T>
using TiffResult = base::Result<T>;

// TIFF field types.
enum : uint16_t {
  kTypeByte = 1,
  kTypeAscii = 2,
  kTypeShort = 3,
  kTypeLong = 4,
  kTypeRational = 5,
  kTypeSByte = 6,
  kTypeUndefined = 7,
  kTypeSShort = 8,
  kTypeSLong = 9,
  kTypeSRational = 10,
  kTypeFloat = 11,
  kTypeDouble = 12,
  kTypeIfd = 13,
};

// Tags the readers name.
enum : uint16_t {
  kTagNewSubfileType = 254,
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagPhotometric = 262,
  kTagMake = 271,
  kTagModel = 272,
  kTagStripOffsets = 273,
  kTagOrientation = 274,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagPlanarConfiguration = 284,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIfds = 330,
  kTagJpegInterchangeFormat = 513,
  kTagJpegInterchangeFormatLength = 514,
  kTagCfaPattern = 33422,
  kTagExposureTime = 33434,
  kTagFNumber = 33437,
  kTagExifIfd = 34665,
  kTagIsoSpeedRatings = 34855,
  kTagShutterSpeedValue = 37377,
  kTagApertureValue = 37378,
  kTagFocalLength = 37386,
  kTagMakerNote = 37500,
  kTagPixelXDimension = 40962,
  kTagPixelYDimension = 40963,
  kTagExifCfaPattern = 41730,
  kTagFocalLength35mm = 41989,
  kTagLensModel = 42036,
  kTagDngVersion = 50706,
};

// The byte size of one value of a field type; 0 for a type outside 1 to 13.
uint32_t field_type_size(uint16_t field_type);

// One 12-byte directory entry in memory: type and count in host order, the 4 value bytes as
// stored (the inline value, or the value's offset in the block's byte order).
struct TiffEntry {
  uint16_t field_type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> value{};

  // count × type size in 64 bits; 0 for an unknown type.
  uint64_t byte_size() const { return uint64_t{count} * field_type_size(field_type); }
  uint32_t offset(ByteOrder order) const { return base::load<uint32_t>(value.data(), order); }
  friend bool operator==(const TiffEntry&, const TiffEntry&) = default;
};

// One IFD: its entries ordered by tag (the later of two entries with one tag kept), the block
// offset it was read at and its entry count on disk.
struct TiffIfd {
  std::map<uint16_t, TiffEntry> entries;
  uint64_t offset = 0;
  uint16_t disk_count = 0;

  const TiffEntry* find(uint16_t tag) const {
    auto it = entries.find(tag);
    return it == entries.end() ? nullptr : &it->second;
  }
  bool has(uint16_t tag) const { return entries.contains(tag); }
};

// Result of scan_tiff_block.
struct TiffScan {
  ByteOrder order = ByteOrder::kLittle;
  uint64_t base = 0;
  uint32_t first_ifd_offset = 0;
  std::vector<TiffIfd> ifds;  // at most TiffLimits::max_ifds, in visiting order
  std::optional<TiffIfd> exif;
  std::vector<uint64_t> visited;  // at most max_visited from the walk, plus the EXIF IFD's
  // The first directory the walk could not read (it stopped that branch there), if any.
  std::optional<base::Error> damage;
};

// The reader of one TIFF block: its IFDs (at least one), an optional EXIF IFD, the bytes from
// the base to the end of the file (borrowed: the reader must not outlive them), the byte order
// and the base offset. An absolute file offset is base + block offset.
struct TiffReader {
  std::vector<TiffIfd> ifds;
  std::optional<TiffIfd> exif;
  ByteView data;
  ByteOrder order = ByteOrder::kLittle;
  uint64_t base = 0;
  // The first directory the walk could not read, if any (TiffScan::damage).
  std::optional<base::Error> damage;

  const TiffIfd& ifd0() const { return ifds.front(); }
};

// The byte order of an 8-byte TIFF header (II*, IIU, IIRO, IIRS, MM*, MMOR), or nothing.
std::optional<ByteOrder> tiff_header_order(ByteView header);

// Walks the block at `base` (main chain, SubIFDs depth first to max_sub_ifd_depth, EXIF IFD of
// IFD0). kNotThisFormat when the 8 bytes there are not a TIFF header or the base lies beyond the
// data; a header whose first IFD cannot be read gives a scan with no IFDs and its damage.
TiffResult<TiffScan> scan_tiff_block(ByteView file, uint64_t base);

// The reader over the block at `base`: kNotThisFormat when there is no TIFF header there; the
// damage of the first IFD (kTruncated or kCorrupt) when a TIFF header leads to no readable IFD.
TiffResult<TiffReader> open_tiff_block(ByteView file, uint64_t base);

// The IFD at a block offset: kTruncated unless its count and all its entries lie inside the
// data, kCorrupt for a count of 0 or above max_entries.
TiffResult<TiffIfd> tiff_read_ifd_at(ByteView data, ByteOrder order, uint64_t offset);
TiffResult<TiffIfd> tiff_read_ifd_of(const TiffReader& reader, uint64_t offset);

// The directory entries that follow an entry count: `entries` holds count × 12 bytes. Shared
// by the in-memory walk and the file-backed directory reader (ifd_reader.h).
TiffResult<TiffIfd> tiff_parse_ifd_entries(ByteView entries, ByteOrder order, uint16_t count,
                                           uint64_t offset);
// kCorrupt unless 1 <= count <= max_entries.
base::Status tiff_check_entry_count(uint16_t count, uint64_t offset);

// The offsets a SubIFDs entry lists: kCorrupt for a field type other than LONG or IFD or more
// than max_sub_ifd_bytes of values, kTruncated when they lie outside the data.
TiffResult<std::vector<uint32_t>> tiff_sub_ifd_offsets(ByteView data, ByteOrder order,
                                                       const TiffEntry& entry);

// The first count × type-size bytes of the value, at most max_bytes of them.
std::optional<ByteView> tiff_value_bytes(const TiffReader& reader, const TiffEntry& entry,
                                         uint64_t max_bytes);
std::optional<ByteView> tiff_tag_bytes(const TiffReader& reader, const TiffIfd& ifd, uint16_t tag);
std::optional<std::vector<uint8_t>> tiff_tag_bytes_owned(const TiffReader& reader,
                                                         const TiffIfd& ifd, uint16_t tag,
                                                         uint64_t max_bytes);

std::optional<std::pair<uint16_t, uint32_t>> tiff_entry_type_count(const TiffIfd& ifd,
                                                                   uint16_t tag);
bool tiff_has_tag(const TiffIfd& ifd, uint16_t tag);
// Whether any IFD of the reader's list holds the tag.
bool tiff_has_tag(const TiffReader& reader, uint16_t tag);

// The first min(count, n) values as u32 (BYTE, SHORT, LONG, UNDEFINED, SSHORT, SLONG, IFD;
// 16-bit values zero-extended). An empty list counts as present.
std::optional<std::vector<uint32_t>> tiff_read_uints(const TiffReader& reader, const TiffIfd& ifd,
                                                     uint16_t tag, uint32_t n);
std::optional<uint32_t> tiff_read_uint_tag(const TiffReader& reader, const TiffIfd& ifd,
                                           uint16_t tag);
// As tiff_read_uints, nothing when the entry's count exceeds n.
std::optional<std::vector<uint32_t>> tiff_read_uints_max(const TiffReader& reader,
                                                         const TiffIfd& ifd, uint16_t tag,
                                                         uint32_t n);

// The values as f64 for every numeric type (rationals divided, signed types signed); nothing
// for ASCII, UNDEFINED and unknown types.
std::optional<std::vector<double>> tiff_read_f64s(const TiffReader& reader, const TiffIfd& ifd,
                                                  uint16_t tag, uint32_t n);
std::optional<double> tiff_read_f64_tag(const TiffReader& reader, const TiffIfd& ifd, uint16_t tag);
std::optional<std::vector<double>> tiff_read_f64s_max(const TiffReader& reader, const TiffIfd& ifd,
                                                      uint16_t tag, uint32_t n);
// Empty when the tag is absent, unreadable or longer than n; non-finite values become 0.
std::vector<double> tiff_read_f64s_capped(const TiffReader& reader, const TiffIfd& ifd,
                                          uint16_t tag, uint32_t n);

// BYTE, ASCII or UNDEFINED text up to the first NUL (at most max_bytes), invalid UTF-8 replaced.
std::optional<std::string> tiff_read_ascii(const TiffReader& reader, const TiffIfd& ifd,
                                           uint16_t tag, uint32_t max_bytes);

// A strip or tile offset or byte-count list, only when its count does not exceed what the
// image can hold (rows capped at max_strips for strips; tiles across × down for tiles; times
// the samples per pixel, at most max_planes, for planar data). Requires ImageLength.
std::optional<std::vector<uint32_t>> tiff_read_strip_list(const TiffReader& reader,
                                                          const TiffIfd& ifd, uint16_t tag);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The byte ranges that metadata reading of the block at `base` needs: each visited IFD (65536
// bytes where it cannot be read) and each out-of-line value of 5 bytes up to size_limit.
std::vector<ByteRange> tiff_metadata_ranges(ByteView file, uint64_t base, uint64_t size_limit);

// Text from bytes with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace trevanoke::tiff
