// The render geometry: where each pixel of a rendered output comes from in the photo (crop,
// straighten and its fill zoom, flips, quarter turns, perspective homography, manual lens
// distortion, default crop), and its view for the region sampler and the row workers. How it is
// built from a photo's frame and a recipe is render_geometry.h's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace trevanoke::engine {

// A 3 × 3 single-precision matrix, row-major.
using Homography = std::array<float, 9>;

// A point through a homography; a third coordinate not above 1e-6 (or NaN) is taken as 1e-6.
std::array<float, 2> apply_homography(const Homography& h, std::array<float, 2> p);

// The manual lens distortion on photo unit positions: coefficient k (never 0) and the scale that
// puts the default crop's corners at radius 1 (its width and height over its diagonal).
struct ManualDistortion {
  float k = 0.0f;
  std::array<float, 2> scale{0.70710677f, 0.70710677f};

  // The forward distortion of a photo unit position.
  std::array<float, 2> source(float ox, float oy) const;
  // The radial curve: F(r) = r · (1 + k · (1 − r²)), continued as a line of slope 1 beyond
  // the turning point when k > 0.
  float radial(float r) const;
  friend bool operator==(const ManualDistortion&, const ManualDistortion&) = default;
};

// The sine and cosine of a straighten angle.
struct Rotation {
  float sin = 0.0f, cos = 1.0f;
};

// The render geometry of one render: a plain value, built once and read from any thread.
// Equality compares every field, floats numerically (a NaN never compares equal).
struct Geometry {
  std::uint32_t width = 1, height = 1;                // the sampled photo buffer, in pixels
  std::array<std::uint32_t, 2> out{1, 1};             // output width and height, in pixels
  std::array<float, 4> crop{0.0f, 0.0f, 1.0f, 1.0f};  // x0, y0, x1, y1 of the oriented frame
  std::array<float, 2> oriented{1.0f, 1.0f};          // default-crop size as displayed, in pixels
  float angle = 0.0f;                                 // straighten, radians
  float zoom = 1.0f;                    // at least 1: hides the rotation's empty corners
  std::uint8_t turns = 0;               // quarter turns from display to storage
  bool flip_x = false, flip_y = false;  // mirror the displayed frame
  std::array<float, 4> inset{0.0f, 0.0f, 1.0f, 1.0f};  // default crop: x, y, w, h of the buffer
  std::optional<Homography> homography;  // corrected position -> sampled photo unit position
  std::optional<Homography> inverse;     // present exactly when `homography` is
  std::optional<ManualDistortion> manual;

  // Output position (u, v) to photo pixel position.
  std::array<float, 2> source(float u, float v) const;
  // Frame position to photo unit position, before the manual distortion.
  std::array<float, 2> orient(float x, float y) const;
  // The straighten angle's sine and cosine; source and orient given them are the same maps
  // without working them out again for each position.
  Rotation rotation() const;
  std::array<float, 2> source(float u, float v, const Rotation& rotation) const;
  std::array<float, 2> orient(float x, float y, const Rotation& rotation) const;
  // Whether a sampled photo pixel position lies outside the photo (only ever under a
  // homography or a manual distortion).
  bool outside(float px, float py) const;
  // Whether a frame position maps inside the default-crop area.
  bool lands_in_photo(float x, float y) const;
  // Photo pixel position to photo unit position before the manual distortion.
  std::array<float, 2> undo_manual_distortion(float px, float py) const;
  // Photo unit position to output position: the inverse of `orient` and the crop.
  std::array<float, 2> output_position_from_oriented(float ox, float oy) const;

  bool perspective_or_manual() const { return homography.has_value() || manual.has_value(); }
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The geometry as the region sampler and the row workers read it (holds its own copy, with
// its rotation worked out once).
class GeometryView {
 public:
  explicit GeometryView(const Geometry& geometry)
      : geometry_(geometry), rotation_(geometry.rotation()) {}
  std::array<float, 2> source(float u, float v) const { return geometry_.source(u, v, rotation_); }
  bool perspective_or_manual() const { return geometry_.perspective_or_manual(); }
  std::array<float, 4> inset() const { return geometry_.inset; }
  const Geometry& geometry() const { return geometry_; }

 private:
  Geometry geometry_;
  Rotation rotation_;
};

}  // namespace trevanoke::engine
