// The pyramid primitives of the local tone map and of the CPU fallback of the GPU pyramid filters:
// halving a single-channel float plane (reduce) and enlarging one to the size of the finer level
// (expand), in a classic 5-tap binomial family and a symmetric family for even sizes.
#pragma once

#include <cstddef>
#include <optional>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::engine::laplacian {

// The reduced length of a side of n samples: ceil(n / 2) (1 stays 1).
constexpr std::size_t reduced_length(std::size_t n) {
  return n - n / 2;
}

// One-dimensional kernels. `reduce_row` turns n samples into reduced_length(n); `expand_row`
// turns n samples into `length` samples. `sym` selects the symmetric kernels, which differ from
// the classic ones only for an even n (reduce) and for length == 2n (expand). n must be at least
// 1 (callers skip empty planes).
void reduce_row(const float* source, std::size_t n, bool sym, float* out);
void expand_row(const float* source, std::size_t n, std::size_t length, bool sym, float* out);

// The same rules down the columns: output row `j` of a plane whose source rows are `rows`
// (n of them, each `width` samples long).
void reduce_vertical_row(const float* const* rows, std::size_t n, std::size_t width, std::size_t j,
                         bool sym, float* out);
void expand_vertical_row(const float* const* rows, std::size_t n, std::size_t width, std::size_t j,
                         std::size_t length, bool sym, float* out);

// Sequential two-dimensional operations (the caller's thread). `out` and `scratch` are owned by
// the caller and reused: each is recreated only when its size must change. The scratch holds the
// horizontal pass. An empty source gives an empty output.
base::Status reduce_plane(base::PlaneView<const float> source, bool sym, base::PlaneF& out,
                          base::PlaneF& scratch);
// Expands to target_width × target_height. An empty source with a non-empty target is refused.
base::Status expand_plane(base::PlaneView<const float> source, std::size_t target_width,
                          std::size_t target_height, bool sym, base::PlaneF& out,
                          base::PlaneF& scratch);

// Parallel forms, classic kernels, rows of each pass spread over the pool. A row reached while
// the cancel flag is set is skipped and stays zero; the caller tests the flag and drops the plane.
base::Result<base::PlaneF> laplacian_halve(base::PlaneView<const float> source,
                                           const std::optional<base::CancelFlag>& cancel = {});
base::Result<base::PlaneF> laplacian_expand(base::PlaneView<const float> source,
                                            std::size_t target_width, std::size_t target_height,
                                            const std::optional<base::CancelFlag>& cancel = {});

}  // namespace trevanoke::engine::laplacian
