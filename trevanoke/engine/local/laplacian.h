// The pyramid primitives of the local tone map and of the CPU fallback of the GPU pyramid filters:
// halving a single-channel float plane (reduce) and enlarging one to the size of the finer level
// (expand), in a classic 5-tap binomial family and a symmetric family for even sizes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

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

// Rows of a plane's halving or of its expansion (classic kernels) made one at a time, for the
// rows of one task: each output row from the horizontally filtered source rows it needs, which
// the object keeps in a small store of its own, so that a band of consecutive rows filters every
// source row once and no whole-plane intermediate is made. Rows come out bit-identical to
// laplacian_halve's and laplacian_expand's. One object a task; the source must outlive it.
// The horizontally filtered source rows one such object keeps: eight, each slot tagged by the
// source row it holds.
class FilteredRowStore {
 protected:
  FilteredRowStore(base::PlaneView<const float> source, std::size_t width);
  // The slot of source row k; `held` says whether it holds that row already.
  float* slot(std::ptrdiff_t k, bool& held);

  base::PlaneView<const float> source_;
  std::size_t width_ = 0;

 private:
  static constexpr std::size_t kSlots = 8;
  std::vector<float> store_;
  std::array<std::ptrdiff_t, kSlots> tags_{};
};

class HalvedRows : FilteredRowStore {
 public:
  explicit HalvedRows(base::PlaneView<const float> source);
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  // Row j (below height()) of the halved plane into out (width() samples).
  void row(std::size_t j, float* out);

 private:
  const float* filtered(std::ptrdiff_t k);
  std::size_t height_ = 0;
};

class ExpandedRows : FilteredRowStore {
 public:
  // The expansion of a non-empty source to rows of target_width samples.
  ExpandedRows(base::PlaneView<const float> source, std::size_t target_width);
  // Row y (below the target height, at most twice the source's) of the expanded plane into
  // out (target_width samples).
  void row(std::size_t y, float* out);

 private:
  const float* filtered(std::ptrdiff_t k);
};

// Parallel forms, classic kernels, rows of each pass spread over the pool. A row reached while
// the cancel flag is set is skipped and stays zero; the caller tests the flag and drops the plane.
base::Result<base::PlaneF> laplacian_halve(base::PlaneView<const float> source,
                                           const std::optional<base::CancelFlag>& cancel = {});
base::Result<base::PlaneF> laplacian_expand(base::PlaneView<const float> source,
                                            std::size_t target_width, std::size_t target_height,
                                            const std::optional<base::CancelFlag>& cancel = {});

}  // namespace trevanoke::engine::laplacian
