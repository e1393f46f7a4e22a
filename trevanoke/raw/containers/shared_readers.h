// Small readers that several container paths share: the EXIF block of a JPEG stream, numbers
// written as text, the Sigma X3F section directory, the capture time of a Canon CIFF heap, a
// table of 32-bit values and the byte ranges of an IFD's out-of-line values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/ifd_reader.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// The byte range [start, end) of the TIFF data of the EXIF segment (APP1 beginning "Exif" and
// two NULs) of the JPEG stream of `length` bytes at `start`; nothing when a scan or a damaged
// segment comes first.
std::optional<std::pair<uint64_t, uint64_t>> find_jpeg_exif_block(base::ByteView bytes,
                                                                  uint64_t start, uint64_t length);

// The numbers of a short text (at most 256 bytes at offset): pieces split on NUL and white
// space, read as decimal floats ("inf" and "nan" in any case too) up to the first that is not.
std::vector<double> read_text_numbers(base::ByteView bytes, uint64_t offset, uint64_t length);

// The pieces of a text (UTF-8, invalid sequences replaced by U+FFFD) between Unicode white
// space, and NUL too when `nul_separates`; empty pieces are left out.
std::vector<std::string> text_pieces(base::ByteView text, bool nul_separates);
// A whole piece as a decimal float: an optional sign, digits with a point and an exponent, or
// "inf", "infinity" and "nan" in any case.
std::optional<double> parse_text_double(std::string_view piece);
std::optional<float> parse_text_float(std::string_view piece);

// One entry of the X3F section directory.
struct X3fSection {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::array<char, 4> type{};
  friend bool operator==(const X3fSection&, const X3fSection&) = default;
};
// The sections listed by the directory the file's last 4 bytes point to ("SECd"), at most 64;
// nothing when a read fails.
std::optional<std::vector<X3fSection>> x3f_sections(tiff::ByteSource& file, uint64_t file_length);

// The limits of the CIFF heap walk: nesting depth and entries looked at over the whole walk.
struct CiffWalkLimits {
  static constexpr uint32_t kMaxDepth = 8;
  static constexpr uint32_t kEntryBudget = 4096;
};
// One entry of a CIFF heap whose data lies in the heap: its tag, and the data's absolute offset
// and size.
struct CiffEntry {
  uint16_t tag = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};
// Walks the heap [start, end) and its sub-heaps depth first, calling `visit` for each entry
// whose data lies in the heap (entries that hold their data themselves are passed over) before
// descending into it; `visit` returns false to stop the walk. A damaged sub-heap ends only its
// own branch. False when the top heap cannot be read, the walk was stopped or `budget` (the
// entries left) ran out.
bool ciff_walk(tiff::ByteSource& file, uint64_t start, uint64_t end, uint32_t depth,
               uint32_t& budget, const std::function<bool(const CiffEntry&)>& visit);

// The capture time (tag 0x180E, seconds since 1970 as the file stores it) found in the heap
// [start, end) or its sub-heaps, depth first; `budget` counts the entries left for the walk.
std::optional<uint32_t> ciff_capture_time(tiff::ByteSource& file, uint64_t start, uint64_t end,
                                          uint32_t depth, uint32_t& budget);

// The `count` 32-bit values at start, start + 4, ... of a block in its byte order; Corrupt
// "4 bytes at {} past the end of the file" naming the first value outside it.
RawResult<std::vector<uint32_t>> read_u32_table(base::ByteView block, base::ByteOrder order,
                                                uint64_t start, uint64_t count);

// The value of one entry when it lies outside its IFD (more than 4 bytes of a known field
// type): its absolute range, the offset counted from the block's base (saturating).
std::optional<tiff::ByteRange> tiff_entry_value_range(const tiff::TiffEntry& entry,
                                                      base::ByteOrder order, uint64_t base);
// The out-of-line value ranges of an IFD's entries in tag order.
std::vector<tiff::ByteRange> ifd_value_ranges(const tiff::TiffIfd& ifd, base::ByteOrder order,
                                              uint64_t base);

}  // namespace trevanoke::raw
