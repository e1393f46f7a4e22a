// Test helpers that move samples between planes and plain lists in raster order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "trevanoke/base/image.h"

namespace trevanoke::raw::testing {

// The samples of a view, row after row.
inline std::vector<uint16_t> samples_of(base::PlaneView<const uint16_t> view) {
  std::vector<uint16_t> out;
  out.reserve(view.width() * view.height());
  for (std::size_t y = 0; y < view.height(); ++y) {
    out.insert(out.end(), view.row(y), view.row(y) + view.width());
  }
  return out;
}

// The sample at an index counted row after row.
inline uint16_t sample_at(base::PlaneView<const uint16_t> view, std::size_t index) {
  return view(index % view.width(), index / view.width());
}

// A plane of rows of `width` samples holding the list row after row.
inline base::Plane<uint16_t> plane_from(const std::vector<uint16_t>& samples, std::size_t width) {
  auto plane = std::move(base::Plane<uint16_t>::create(width, samples.size() / width).value());
  for (std::size_t y = 0; y < plane.height(); ++y) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(y * width), width, plane.row(y));
  }
  return plane;
}

// A plane of width × height samples, every one `value`.
inline base::Plane<uint16_t> plane_of(std::size_t width, std::size_t height, uint16_t value = 0) {
  return std::move(base::Plane<uint16_t>::filled(width, height, value).value());
}

// Runs decode(PlaneView<uint16_t>) -> bool twice, both outputs first filled with one value: into
// a plane of width × height, and into a window of that size inside a larger plane (away from its
// corner, so its rows are far apart and do not start on the plane's alignment). The window must
// get the same samples, and nothing around it may change.
template <class Decode>
void expect_same_through_window(std::size_t width, std::size_t height, const Decode& decode) {
  constexpr uint16_t kFill = 0xBEEF;
  constexpr std::size_t kLeft = 5, kTop = 2;
  auto tight = plane_of(width, height, kFill);
  ASSERT_TRUE(decode(tight.view()));
  auto wide = plane_of(width + kLeft + 37, height + kTop + 3, kFill);
  const base::PlaneView<uint16_t> window = wide.view().sub(kLeft, kTop, width, height);
  ASSERT_GT(window.pitch(), window.width() + 37);
  ASSERT_TRUE(decode(window));
  EXPECT_EQ(samples_of(window), samples_of(tight.view()));
  std::size_t changed_outside = 0;
  for (std::size_t y = 0; y < wide.height(); ++y) {
    for (std::size_t x = 0; x < wide.width(); ++x) {
      const bool inside = x >= kLeft && x < kLeft + width && y >= kTop && y < kTop + height;
      if (!inside && wide(x, y) != kFill) ++changed_outside;
    }
  }
  EXPECT_EQ(changed_outside, 0u);
}

}  // namespace trevanoke::raw::testing
