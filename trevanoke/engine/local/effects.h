// The post-crop vignette and film grain that finish a render: positioned on the whole output and
// laid on the unreduced render's pixel grid, so a render, a region of it and a render from a
// reduced copy show the same effects; an SDR form on output-encoded pixels and an HDR master
// form on linear ProPhoto values through the master's tone table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "trevanoke/base/image.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine::effects {

// The vignette of a render; absent when the amount is 0.
struct PostCropVignette {
  float amount = 0.0f;
  float highlights = 0.0f;
  float scale_x = 1.0f, scale_y = 1.0f;
  float power = 2.0f;
  float midpoint = 0.0f;  // a logit
  float feather = 0.5f;
  std::uint8_t style = 255;  // 0 Highlight Priority, 1 Color Priority, 2 Paint Overlay

  static std::optional<PostCropVignette> from_recipe(const model::Recipe& recipe,
                                                     std::uint32_t output_width,
                                                     std::uint32_t output_height);
  // The mask at output pixel (x, y) of the whole output: 0 at the centre, rising outward.
  float mask(float x, float y, std::uint32_t output_width, std::uint32_t output_height) const;
  // The SDR vignette of one encoded pixel with mask u.
  std::array<float, 3> apply(const std::array<float, 3>& rgb, float u,
                             std::uint8_t output_space) const;
};

struct GrainField {
  float amount = 0.0f;
  float cell = 1.0f;
  float coarse = 0.0f;
  float fine = 0.0f;
  std::uint32_t seed = 0;

  static GrainField from_recipe(const model::Recipe& recipe, std::uint32_t output_width,
                                std::uint32_t output_height, float scale);
  // The grain at grain position (gx, gy) before the luminance gain.
  float raw(float gx, float gy, float scale) const;
  // The gain of grain at an encoded luminance.
  static float strength(float luminance);
};

// The neutral tone response and its inverse (scene EV to output value and back).
float tone(float ev);
float tone_ev(float y);
// The grain hash: a value in -1..1 for a cell and seed.
float grain_hash(std::uint32_t ix, std::uint32_t iy, std::uint32_t seed);

// Finishes an output-encoded render in place. (origin_x, origin_y) is the image's place in the
// whole output of output_width × output_height; scale is the reduced copy's long edge over the
// full photo's (1 otherwise). Does nothing when both grain and vignette are exactly 0;
// otherwise every channel ends in 0..1.
void spatial_finish_scaled(base::ImageView3<float> image, const model::Recipe& recipe,
                           std::uint32_t origin_x, std::uint32_t origin_y,
                           std::uint32_t output_width, std::uint32_t output_height, float scale,
                           std::uint8_t output_space);

// The HDR master form on linear ProPhoto values (no upper limit). `master_tone` holds log2 of the
// master's output at scene EV -20 + i / 16 (at least two entries, else only grain is laid).
void hdr_master_finish(base::ImageView3<float> image, const model::Recipe& recipe,
                       std::uint32_t origin_x, std::uint32_t origin_y, std::uint32_t output_width,
                       std::uint32_t output_height, float scale,
                       const std::optional<PostCropVignette>& vignette, const GrainField& grain,
                       std::span<const float> master_tone);

}  // namespace trevanoke::engine::effects
