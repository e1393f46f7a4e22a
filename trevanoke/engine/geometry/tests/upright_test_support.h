// Synthetic photos for the Upright tests: a building façade of lit windows on a darker wall,
// seen by a camera tilted by a known rotation and drawn with 4 × 4 anti-aliasing, and the
// camera model that maps between the tilted photo and the façade.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "trevanoke/base/image.h"
#include "trevanoke/colour/matrix3.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/upright_lines.h"
#include "trevanoke/engine/geometry/upright_solve.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::engine::testing {

inline float radians(float degrees) {
  return degrees * std::numbers::pi_v<float> / 180.0f;
}

// The camera's rotation: pitched by `pitch` about the x axis, then rolled by `roll` about the
// optical axis (degrees). Camera coordinates are x right, y down, z into the scene.
inline colour::Matrix3 camera_tilt(float pitch, float roll) {
  const float p = radians(pitch), r = radians(roll);
  const colour::Matrix3 rx{1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p)};
  const colour::Matrix3 rz{std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
  return colour::mat3_mul(rz, rx);
}

// The homography K · T · K⁻¹ of a rotation T for focal length f (centred coordinates).
inline colour::Matrix3 rotation_homography(const colour::Matrix3& t, float f) {
  const colour::Matrix3 k{f, 0, 0, 0, f, 0, 0, 0, 1};
  return colour::mat3_mul(colour::mat3_mul(k, t), colour::mat3_inverse(k));
}

inline colour::Matrix3 transposed(const colour::Matrix3& m) {
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

// A façade seen square-on, in centred coordinates: lit windows in a regular grid on a wall.
inline float facade(float x, float y) {
  const float cx = 0.07f, cy = 0.09f;
  const float fx = x / cx - std::floor(x / cx), fy = y / cy - std::floor(y / cy);
  const bool window = fx > 0.25f && fx < 0.75f && fy > 0.2f && fy < 0.8f;
  return window ? 0.8f : 0.15f;
}

// A photo of `width` × `height` whose pixel at centred position p shows the façade at
// `to_facade` · p, with 4 × 4 sub-samples per pixel.
struct SyntheticPhoto {
  decode::PixelStore pixels;
  model::PhotoDetails facts;
  UprightPhoto photo;

  explicit SyntheticPhoto(base::Image3F image) : pixels(std::move(image)) {
    const auto w = static_cast<std::uint32_t>(pixels.width());
    const auto h = static_cast<std::uint32_t>(pixels.height());
    facts.full_size = {w, h};
    facts.image_size = {w, h};
    photo.pixels = &pixels;
    photo.facts = &facts;
  }
  SyntheticPhoto(const SyntheticPhoto&) = delete;
  SyntheticPhoto& operator=(const SyntheticPhoto&) = delete;
};

template <class Scene>
std::unique_ptr<SyntheticPhoto> draw_photo(std::uint32_t width, std::uint32_t height,
                                           const colour::Matrix3& to_facade, Scene scene,
                                           float focal_35mm) {
  auto image = base::Image3F::create(width, height).value();
  const float side = static_cast<float>(std::max(width, height));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const float px = (static_cast<float>(x) + (static_cast<float>(i) + 0.5f) / 4.0f -
                            static_cast<float>(width) / 2.0f) /
                           side;
          const float py = (static_cast<float>(y) + (static_cast<float>(j) + 0.5f) / 4.0f -
                            static_cast<float>(height) / 2.0f) /
                           side;
          const auto q = apply_homography(to_facade, {px, py});
          sum += scene(q[0], q[1]);
        }
      }
      for (std::size_t c = 0; c < 3; ++c) image.plane(c)(x, y) = sum / 16.0f;
    }
  }
  auto out = std::make_unique<SyntheticPhoto>(std::move(image));
  out->photo.focal_length_35mm = focal_35mm;
  return out;
}

// The façade photographed by a camera tilted by `tilt`: a photo point p shows the façade at
// K · Tᵀ · K⁻¹ · p (the camera's rotation undone).
inline std::unique_ptr<SyntheticPhoto> tilted_facade(std::uint32_t width, std::uint32_t height,
                                                     const colour::Matrix3& tilt,
                                                     float focal_35mm = 28.0f) {
  const colour::Matrix3 to_facade = rotation_homography(transposed(tilt), focal_35mm / 36.0f);
  return draw_photo(width, height, to_facade, facade, focal_35mm);
}

}  // namespace trevanoke::engine::testing
