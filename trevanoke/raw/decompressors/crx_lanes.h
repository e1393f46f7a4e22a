// The vector forms of the CRX decoder's passes over whole lines (the neighbour terms of a band's
// next line, the samples' clamping into the mosaic's range, the wavelet's lifting steps), compiled
// for each of Highway's x86 targets and chosen at run time. Each gives exactly what its scalar
// form in the comment gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevanoke::raw {

// A line's value at each position beside the distance to the next one.
struct CrxAbove {
  int32_t value;
  uint32_t diff;
};

// above[j] = {line[j], |line[j + 1] − line[j]|} (the difference as an unsigned 32-bit value) for
// j < n − 1, and above[n − 1] = {line[n − 1], 0}; n >= 1.
void crx_line_above(const int32_t* line, std::size_t n, CrxAbove* above);

// The least and the greatest of 0 and a line's step from the value before (as 64-bit values).
struct CrxSlopes {
  int64_t low;
  int64_t high;
};

// slopes[j] = {min(0, g), max(0, g)} with g = line[j] − line[j − 1] for 0 < j < n, and
// slopes[0] = {0, 0}; n >= 1.
void crx_line_slopes(const int32_t* line, std::size_t n, CrxSlopes* slopes);

// The same in 32 bits, for a line whose steps all fit them.
struct CrxSlopes32 {
  int32_t low;
  int32_t high;
};

// The 32-bit form of crx_line_slopes; false (and slopes of no use) where a step does not fit
// 32 bits.
bool crx_line_slopes32(const int32_t* line, std::size_t n, CrxSlopes32* slopes);

// A subband line's values at each position and the next or-ed, beside the code parameter after
// the next position.
struct CrxSubbandAbove {
  int32_t any;
  uint32_t k_right;
};

// above[j].any = line[j] | line[j + 1] for j < n − 1, and above[n − 1].any = line[n − 1]; the
// parameters are kept; n >= 1.
void crx_line_neighbours_or(const int32_t* line, std::size_t n, CrxSubbandAbove* above);

// out[j] = clamp(src[j], low, high) + centre, for results in 0 .. 65535.
void crx_clamp_line(const int32_t* src, std::size_t n, int32_t low, int32_t high, int32_t centre,
                    uint16_t* out);

// out[2j] = even[j] and out[2j + 1] = odd[j] for j < n: two planes' samples into the filter
// cells of one mosaic row.
void crx_interleave_lines(const uint16_t* even, const uint16_t* odd, std::size_t n, uint16_t* out);

// row[2j + odd] = samples[j] for j < n, the other cells rewritten with what they hold: one
// plane's samples into a mosaic row that no one else writes meanwhile.
void crx_merge_cells(uint16_t* row, const uint16_t* samples, std::size_t n, bool odd);

// values[i] = values[i] × step, saturated to the 32-bit range; 1 <= step < 2^31.
void crx_scale_line(int32_t* values, std::size_t n, int32_t step);

// The inverse 5/3 lifting's vertical steps over lines of n values (32-bit wrapping sums, shifts
// arithmetic): out[e] = low[e] − ((h0[e] + h1[e] + 2) >> 2), and
// out[e] = ((even[e] + next[e]) >> 1) + high[e].
void crx_lift_even_lines(const int32_t* low, const int32_t* h0, const int32_t* h1, int32_t* out,
                         std::size_t n);
void crx_lift_odd_lines(const int32_t* even, const int32_t* next, const int32_t* high, int32_t* out,
                        std::size_t n);

// One row of the inverse 5/3 lifting: n outputs from nl low and nh high coefficients (as
// crx_inverse_lifting in crx_decoder.h has it).
void crx_lift_row(const int32_t* low, std::size_t nl, const int32_t* high, std::size_t nh,
                  int32_t* out, std::size_t n, bool left, bool right);

}  // namespace trevanoke::raw
