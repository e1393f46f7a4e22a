// The LLVC coefficient coding of ARW6 data: signed lines coded in groups of four with an adaptive
// depth, zero runs and trailing signs, and the reversible 5/3 lifting that recombines the bands.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// A zero-filled plane of signed 32-bit samples, row after row.
struct IntPlane {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<int32_t> samples;

  int32_t* row(uint64_t y) { return samples.data() + y * width; }
  const int32_t* row(uint64_t y) const { return samples.data() + y * width; }
  int32_t at(uint64_t y, uint64_t x) const { return samples[y * width + x]; }
};

// A zeroed plane, or TooLarge "ARW6 buffer" when it cannot be allocated.
RawResult<IntPlane> plane_i32_new(uint64_t width, uint64_t height);

// The lines of one index entry: a plain reader over its bytes and their size in bits.
struct LineSource {
  BitReader reader;
  uint64_t limit = 0;

  LineSource(const uint8_t* data, uint64_t bytes) : reader(data, bytes, false), limit(bytes * 8) {}
  // Bits left before the limit.
  uint64_t remaining() const {
    const uint64_t p = reader.position();
    return p >= limit ? 0 : limit - p;
  }
};

// A depth code: the number of zero bits before the next one bit (Corrupt "LLVC depth code" after
// 25 zeros).
RawResult<uint32_t> llvc_read_depth_code(LineSource& source);

// One line of n values into `out` (resized to n).
RawStatus llvc_decode_line(LineSource& source, uint64_t n, std::vector<int32_t>& out);

// The lows and highs of one line interleaved and lifted: with phase 0 the lows take the even
// positions, with phase 1 the odd ones. Writes low.size() + high.size() values.
void llvc_lift_line(const int32_t* low, uint64_t low_count, const int32_t* high,
                    uint64_t high_count, uint32_t phase, int32_t* out);

// Columns of a low and a high band (same width) lifted into one plane of their summed height.
RawResult<IntPlane> llvc_inverse_columns(const IntPlane& low, const IntPlane& high, uint32_t phase,
                                         const CancelFlag* cancel);
// Rows of a left and a right band (same height) lifted into one plane of their summed width.
RawResult<IntPlane> llvc_inverse_rows(const IntPlane& left, const IntPlane& right,
                                      const CancelFlag* cancel);
// One level: the next larger LL from LL, LH, HL and HH (Corrupt "LLVC band sizes" when they do
// not fit together).
RawResult<IntPlane> llvc_inverse_level(const IntPlane& ll, const IntPlane& lh, const IntPlane& hl,
                                       const IntPlane& hh, uint32_t phase,
                                       const CancelFlag* cancel);

}  // namespace trevanoke::raw
