// The develop of sampled region pixels: each output pixel sampled through the lens warp and the
// view geometry, then developed.
#pragma once

#include <cstddef>
#include <span>

#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/geometry/region_sampling.h"

namespace trevanoke::engine {

// Samples and develops region pixels first .. first + out.size() / 3 - 1 (no masks): outside
// pixels are white, cancelled pixels are left unwritten.
struct RegionRowsEnvironment {
  RegionPass pass;
  const SamplingPhoto* photo = nullptr;
  const Sampler* sampler = nullptr;
  const GeometryView* geometry = nullptr;
  const PixelContext* context = nullptr;
};
void render_region_rows(std::span<float> out, std::size_t first, const RegionRowsEnvironment& env);

}  // namespace trevanoke::engine
