// Fujifilm RAF: the file header, the raw directory of tagged records, the raw part described by
// its TIFF block (tag 0xF000) or by the directory alone, the RAF layout the decoder reads, and
// the decoding of its plain and compressed sensor data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

enum class RafPacking : uint8_t {
  kRows = 0,         // 16-bit samples in rows of `row_length_or_bits` samples
  kTiles = 1,        // 16-bit samples in vertical tiles of `row_length_or_bits` columns
  kPackedBits = 2,   // bit-packed rows of `row_bytes` bytes, first bit most significant
  kPackedWords = 3,  // the same packed into 32-bit little-endian words
  kCompressed = 4,   // Fujifilm compressed stripes
};

struct RafLayout {
  uint32_t pattern_rows = 0, pattern_columns = 0;  // 0, 0: no black pattern
  std::vector<uint32_t> black_pattern;             // one level per filter cell, row by row
  uint64_t data_offset = 0;                        // absolute
  uint64_t data_size = 0;
  std::array<uint32_t, 4> black{};
  RafPacking packing = RafPacking::kRows;
  bool big_endian = false;
  uint32_t row_length_or_bits = 0;
  uint32_t row_bytes = 0;
  uint32_t width = 0, height = 0, bits = 0;
  uint32_t white = 0;
};

// One record of the raw directory.
struct RafEntry {
  uint16_t tag = 0;
  base::ByteView data;
};

// The header's u32 at byte 84 + 4 × index (JPEG offset and length, directory offset and length,
// raw data offset and length ...), or Corrupt "4 bytes at {} past the end of the file".
RawResult<uint32_t> raf_header_u32(base::ByteView file, uint32_t index);

// The raw directory at `offset`: a count (at most 4096 records read) and (tag, size, bytes)
// records; a record running past the end of the file ends the list.
std::vector<RafEntry> raf_directory(base::ByteView file, uint64_t offset);

struct RafTiff {
  tiff::TiffReader reader;
  tiff::TiffIfd raw_ifd;  // the IFD of IFD0's tag 0xF000
};
// The TIFF block at the raw data offset and the IFD of its tag 0xF000, or nothing.
std::optional<RafTiff> raf_open_tiff_block(base::ByteView file, uint64_t raw_offset);

// The raw part described by the TIFF block (the plan, filter layout, white balance and layout).
RawResult<RafLayout> parse_raf(base::ByteView file, uint64_t raw_offset,
                               std::span<const RafEntry> directory, RawInfo& info);
// The raw part described by the directory alone.
RawResult<RafLayout> parse_raf_directory(base::ByteView file, uint64_t raw_offset,
                                         uint64_t raw_length, std::span<const RafEntry> directory,
                                         RawInfo& info);

// The colour filter layout of the directory (before the second greens are relabelled): tag
// 0x0131 as a 6 × 6 layout, else tag 0x0130's 8-cell layouts, else the 2 × 2 layout 0, 1, 3, 2
// shifted by `code` (bit 1 a row, bit 0 a column).
CfaLayout raf_cfa_layout(std::span<const RafEntry> directory, uint32_t code);

// The per-cell black levels laid out for the visible origin (x0, y0) seen from the frame origin
// (fx, fy).
std::vector<uint32_t> raf_black_pattern(uint32_t rows, uint32_t columns,
                                        std::span<const uint32_t> pattern, uint32_t x0, uint32_t y0,
                                        uint32_t fx, uint32_t fy);

// The sensor samples of a RAF layout, with the black levels and pattern set.
RawResult<RawImage> decode_raf(base::ByteView file, const RawInfo& info, const RafLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_raf reads: the plain layouts' rows, or the compressed block's reach.
std::vector<StripRange> raf_sensor_data(const RafLayout& layout);

}  // namespace trevanoke::raw
