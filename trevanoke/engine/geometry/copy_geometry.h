// The geometry of a measurement copy as the tone code reads it: the frame of the copy within its
// photo and the view geometry that maps output positions to copy pixels and back.
#pragma once

#include <array>
#include <cstdint>

#include "trevanoke/engine/geometry/region_sampling.h"

namespace trevanoke::engine {

// The frame of a copy within its photo: origin and size as fractions and the quarter turns.
struct CopyFrame {
  float x0 = 0.0f, y0 = 0.0f, sx = 1.0f, sy = 1.0f;
  std::uint32_t quarter_turns = 0;
};

// The view geometry of a measurement copy (the geometry code builds it).
class CopyGeometry {
 public:
  virtual ~CopyGeometry() = default;
  // The output size the geometry was built for.
  virtual std::array<std::uint32_t, 2> output_size() const = 0;
  // Output position (u, v) to copy pixel coordinates.
  virtual std::array<float, 2> source(float u, float v) const = 0;
  // A copy pixel position to its output position: the lens map inverted (when `lens` is
  // given), the manual distortion and the orientation undone.
  virtual std::array<float, 2> output_position(float x, float y, const LensModel* lens) const = 0;
};

}  // namespace trevanoke::engine
