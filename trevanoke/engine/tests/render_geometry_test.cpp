/*
 * Checks that an uncropped geometry maps the first output pixel's middle to source (0, 0): 0.5 /
 * 600 × 600 - 0.5 = 0.
 */
#include "trevanoke/engine/render_geometry.h"

#include <gtest/gtest.h>

namespace trevanoke::engine {
namespace {

TEST(RenderGeometry, NeutralGeometryMapsOutputToPixelCentres) {
  Geometry g;
  g.width = 600;
  g.height = 400;
  g.oriented = {600, 400};
  const auto p = g.source(0.5f / 600.0f, 0.5f / 400.0f);
  EXPECT_NEAR(p[0], 0.0f, 1e-4f);
  EXPECT_NEAR(p[1], 0.0f, 1e-4f);
}

}  // namespace
}  // namespace trevanoke::engine
