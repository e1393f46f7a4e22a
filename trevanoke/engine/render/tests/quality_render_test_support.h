// Test services of the render driver: a stage cache that never keeps the camera's optional
// corrections and a masks' local Texture that changes nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/render/stage_cache.h"

namespace trevanoke::engine::testing {

// The part equals the region of the whole render within the tolerance.
inline void expect_region_of(const FloatRgbImage& whole, const FloatRgbImage& part,
                             const RenderRegion& r, float tolerance) {
  ASSERT_EQ(part.width, r.width);
  ASSERT_EQ(part.height, r.height);
  float worst = 0.0f;
  for (uint32_t y = 0; y < r.height; ++y) {
    for (uint32_t x = 0; x < r.width; ++x) {
      const RgbF& a = whole.pixels[(r.top + y) * whole.width + r.left + x];
      const RgbF& b = part.pixels[y * part.width + x];
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(a[c] - b[c]));
    }
  }
  EXPECT_LE(worst, tolerance) << r.left << "," << r.top << " " << r.width << "x" << r.height;
}

}  // namespace trevanoke::engine::testing
