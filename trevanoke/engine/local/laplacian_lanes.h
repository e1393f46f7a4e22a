// The classic 5-tap pyramid kernels over vector lanes, chosen at run time for the widest vector
// unit the processor has. Each sample is formed from the same source samples by the same
// products and sums, in the same order, as the scalar taps of laplacian.cpp, so the results are
// bit-identical; the callers form the edge samples (where the kernels reflect) themselves.
#pragma once

#include <cstddef>

namespace trevanoke::engine::laplacian {

// Reduced samples out[i] = (((1/16 s[2i−2] + 1/4 s[2i−1]) + 3/8 s[2i]) + 1/4 s[2i+1]) + 1/16
// s[2i+2] of a row of n samples, for i from `first` (at least 1) while whole vectors of them read
// inside the row. Returns the first i not written.
std::size_t reduce_row_span(const float* source, std::size_t n, std::size_t first, float* out);

// Expanded sample pairs out[2k] = (3/4 s[k] + 1/8 s[k−1]) + 1/8 s[k+1] and
// out[2k+1] = 1/2 (s[k] + s[k+1]) of a row of n samples expanded to `length`, for k from
// `first` (at least 1) while whole vectors of them read inside the row and write inside
// `length`. Returns the first k not written.
std::size_t expand_row_span(const float* source, std::size_t n, std::size_t length,
                            std::size_t first, float* out);

// The vertical taps over `width` samples of whole rows: the reduce taps of rows r[0..4], the
// even expand taps (3/4 r0 + 1/8 r1) + 1/8 r2, and the odd expand taps 1/2 (r0 + r1).
void reduce_rows(const float* const* rows, std::size_t width, float* out);
void expand_even_rows(const float* r0, const float* r1, const float* r2, std::size_t width,
                      float* out);
void expand_odd_rows(const float* r0, const float* r1, std::size_t width, float* out);

}  // namespace trevanoke::engine::laplacian
