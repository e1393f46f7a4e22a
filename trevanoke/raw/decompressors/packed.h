// Unpackers of raw samples stored without entropy coding: bit-packed rows (with byte-group
// reversal, filler bytes and index swaps), interlaced fields, and plain 16-bit words.
#pragma once

#include <cstdint>
#include <expected>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct PackedLayout {
  uint64_t group = 1;     // bytes of a row reversed in groups of this many (0 as 1, above 4 as 4)
  uint32_t bits = 0;      // bits per sample
  uint8_t filler = 0;     // filler bytes after every ceil(10 * bits / 8) bytes; 0 none
  uint8_t index_xor = 0;  // sample i of a row is stored at row position i ^ index_xor
  friend bool operator==(const PackedLayout&, const PackedLayout&) = default;
};

// Rows of output.width() samples from rows of `stride` bytes, one output row per stored row.
// Only rows that start inside the data are written, and with `bits` 0 or an index swap that
// sends a sample past the width, some samples of a row are not: they keep the caller's values.
std::expected<void, RawError> packed_decode(base::ByteView data, const PackedLayout& layout,
                                            uint64_t stride, base::PlaneView<uint16_t> output,
                                            const CancelFlag* cancel);

// The rows stored as two fields (even rows, then odd rows from the next 2,048-byte boundary).
// Every output row is written: rows past the data are 0.
std::expected<void, RawError> decode_packed_interlaced(base::ByteView data,
                                                       const PackedLayout& layout, uint64_t stride,
                                                       base::PlaneView<uint16_t> output,
                                                       const CancelFlag* cancel);

// 16-bit words (little-endian unless big_endian), each shifted right by min(shift, 15), into the
// samples in raster order; samples past the data keep the caller's values.
std::expected<void, RawError> word_decode(base::ByteView data, bool big_endian, uint32_t shift,
                                          base::PlaneView<uint16_t> output,
                                          const CancelFlag* cancel);

// Little-endian 16-bit words shifted right by 4, as word_decode, in parallel tasks of
// `rows_per_task` rows.
std::expected<void, RawError> words_shift4_parallel(base::ByteView data,
                                                    base::PlaneView<uint16_t> output,
                                                    uint64_t rows_per_task,
                                                    const CancelFlag* cancel);

}  // namespace trevanoke::raw
