// The spatial filters the local tone map is built from: the fast local Laplacian filter (an
// edge-preserving base of a plane of log2 luminances) and the box means of any radius and of
// radius 1.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::engine::local_tone {

// The spread, in stops, of detail the filter flattens (edges above it survive).
inline constexpr float LAPLACIAN_SIGMA = 1.5f;
// The reference levels of the filter are 0.5 stop apart; at most this many of them.
inline constexpr std::size_t kMaxReferenceLevels = 257;

// The reference levels the filter uses for values in [min, max]: first = min rounded down to a
// multiple of 0.5, count = ceil(2 (max - first)) + 1, at most kMaxReferenceLevels.
struct ReferenceLevels {
  float first = 0.0f;
  std::size_t count = 0;
};
ReferenceLevels reference_levels(float min, float max);

// The remapping about reference level k: values within about LAPLACIAN_SIGMA are pulled onto k,
// values 9 stops or more away (or NaN) are kept.
float remap_about(float level, float k);

// The local Laplacian filter with `levels` reductions (`sym` picks the pyramid kernels). A plane
// without a finite range (constant, empty, all NaN or infinite) and levels = 0 come back as a
// copy. The reference levels are shared out over the pool; each worker keeps its own
// accumulators, which are added in worker order, so the result does not depend on scheduling,
// though it may differ in the last bits from a serial run.
base::Result<base::PlaneF> laplacian_filter(base::PlaneView<const float> values, std::size_t levels,
                                            bool sym);
inline base::Result<base::PlaneF> laplacian_base(base::PlaneView<const float> values,
                                                 std::size_t levels) {
  return laplacian_filter(values, levels, false);
}
inline base::Result<base::PlaneF> laplacian_base_sym(base::PlaneView<const float> values,
                                                     std::size_t levels) {
  return laplacian_filter(values, levels, true);
}

// The levels of a map base: floor(log2(max(min(width, height), 4))) - 1.
std::size_t map_base_levels(std::size_t width, std::size_t height);
// The levels of a full-depth base: halvings until both sides are 1, ceil(log2(max side)).
std::size_t full_depth_levels(std::size_t width, std::size_t height);

// The mean over the (2r + 1)² window around each sample, edge samples repeated, running sums in
// double precision rounded once per pass. An empty plane gives an empty plane.
base::Result<base::PlaneF> box_mean(base::PlaneView<const float> values, std::size_t radius);
// box_mean of a flat row-major width × height plane, as a flat plane (zeros when its memory
// cannot be had).
std::vector<float> box_mean_flat(std::span<const float> values, std::size_t width,
                                 std::size_t height, std::size_t radius);
// The 3 × 3 mean with its own summation order, double precision throughout, one rounding.
base::Result<base::PlaneF> box_mean_3x3(base::PlaneView<const float> values);

}  // namespace trevanoke::engine::local_tone
