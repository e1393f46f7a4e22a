// The identity view geometry of small test photos.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "trevanoke/engine/geometry/view_geometry.h"

namespace trevanoke::engine::testing {

// Output position (u, v) to photo pixel (u·W − 0.5, v·H − 0.5) of a W × H photo. With a
// default-crop inset (x, y, w, h as fractions) the view is under a perspective whose homography
// undoes the inset, so the output still covers the whole photo and the inset is what a
// perspective tests.
inline GeometryView plain_geometry(std::uint32_t w, std::uint32_t h,
                                   std::optional<std::array<float, 4>> perspective_inset = {}) {
  Geometry g;
  g.width = w;
  g.height = h;
  g.out = {w, h};
  if (perspective_inset) {
    const auto [x, y, iw, ih] = *perspective_inset;
    g.inset = *perspective_inset;
    g.homography = Homography{1.0f / iw, 0, -x / iw, 0, 1.0f / ih, -y / ih, 0, 0, 1};
    g.inverse = Homography{iw, 0, x, 0, ih, y, 0, 0, 1};
  }
  return GeometryView(g);
}

}  // namespace trevanoke::engine::testing
