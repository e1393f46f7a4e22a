// The vector forms of the DCT decoder's inverse transform and colour conversion, compiled for each
// of Highway's x86 targets and chosen at run time: a block's rows of samples go through the vector
// unit several at once, each sample's products and sums in the same order as the scalar definition
// (the build has no contraction to fused multiply-adds), so every target gives the same samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevanoke::raw {

// The transform matrix as the vector transform reads it: m[x][u] and its transpose t[u][x].
struct DctMatrix {
  alignas(64) double m[8][8];
  alignas(64) double t[8][8];
};

// The inverse transform of a block with more than its DC term, (matrix, coefficients,
// quantisation, precision, base, stride, nonzero): coefficients and quantisation in natural
// order, `nonzero` bit k set where coefficient k may be non-zero (extra bits only add zero
// terms). T[v][x] = sum over u of F[v][u] * m[x][u] (increasing u) for the rows v that have a
// non-zero coefficient, then S[y][x] = sum over those v of m[y][v] * T[v][x] (increasing v), plus
// 2^(precision - 1), rounded half away from zero and clamped to 0 .. 2^precision - 1, into the
// 8 x 8 samples at base (rows `stride` samples apart).
using IdctLanesFunction = void (*)(const DctMatrix& matrix, const int32_t* coefficients,
                                   const double* quantisation, uint8_t precision, uint16_t* base,
                                   std::size_t stride, uint64_t nonzero);

// The transform for the target chosen now, as a plain function: a caller that transforms many
// blocks takes it once (for a band, say) rather than dispatching for each block, and takes it
// again where the target may have changed.
IdctLanesFunction idct_lanes_function();

// YCbCr to RGB (the JFIF rule in 32-bit integers, as convert_ycbcr has it) of the first pixels of
// planar rows, interleaved into out: a whole number of vectors, at most n pixels. Returns the
// number converted; the caller converts the rest.
std::size_t convert_row_lanes(const uint16_t* y, const uint16_t* cb, const uint16_t* cr,
                              uint16_t* out, std::size_t n, uint8_t precision);

// The 4:2:0 triangle filter of the chroma and YCbCr to RGB in one pass: from the luma row y and
// the near and far rows of each chroma plane (cb[0] near, cb[1] far), the output pixels from 2 on,
// pixel 2i + e (e = 0, 1) taking chroma sample i's filtered value as filter_row_hv has it, a
// whole number of vectors of chroma samples i = 1, 2, ... below `interior` (reading chroma
// samples up to `interior`). Returns the first pixel not converted (2 at least); the caller
// converts the rest.
std::size_t convert_row_420_lanes(const uint16_t* y, const uint16_t* const cb[2],
                                  const uint16_t* const cr[2], uint16_t* out, std::size_t interior,
                                  uint8_t precision);

}  // namespace trevanoke::raw
