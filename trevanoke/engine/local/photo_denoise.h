// Whole-photo noise reduction and Texture on the CPU, on square-root scales: colour noise
// reduction of the photo's square-root chroma, luminance noise reduction of its square-root
// luminance through a Laplacian recursion, and the Texture detail of a photo at a detail scale
// with the photo it makes. They are the reference of the GPU pyramids and the path the GPU work
// falls back to. The input photo is never changed; every result is a new photo.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/local/texture_pass.h"

namespace trevanoke::engine {

using SharedDevelopment = std::shared_ptr<const decode::DevelopedPhoto>;

// The clean-up layer's noise reduction works on linear pixels (its GPU port shares these): the
// luminance weights the pixels are split by (the working space's; they add to 1), the floor under
// the luminance before its square root, and the share of the lowest clip level from which a
// luminance block counts as clipped.
inline constexpr std::array<float, 3> kDenoiseLumaWeights = {0.2880402f, 0.7118741f, 0.0000857f};
inline constexpr float kDenoiseLumaFloor = 1e-4f;
inline constexpr float kDenoiseLumaClipShare = 0.9f;

// The pyramid level a photo's first level stands for in the clean-up layer: log2(full long edge
// / current long edge) for a reduced development, 0 at full size.
float denoise_level_offset(const decode::DevelopedPhoto& photo);

// The luminance part of a noise-reduction plan.
struct LumaSettings {
  float amount = 0.0f;
  float detail = 0.0f;
  float contrast = 0.0f;
};

// The clean-up layer's threshold factor of a luminance level (times the level's measured
// noise): 2·sqrt(amount), on the two finest levels scaled by 1.5 − detail, on the coarser ones by
// 1 − 0.6·contrast; each setting clamped to 0..1 (NaN as 0). `level` counts from full size.
float cleanup_luma_threshold_factor(const LumaSettings& luma, float level);

// The pyramid level a photo's first level stands for: −log2(current long edge ÷ full long edge)
// for a photo marked fast whose long edge is above 0 and below the full one, else 0.
float photo_denoise_shift(const decode::DevelopedPhoto& photo);

// The white level of the square-root luminance: 0.97 · (2√G + √R + √B) ÷ 4 of the white-balance
// multipliers, each floored at 0.001.
float sqrt_luma_white(const decode::Rgb& white_balance);

// (√R + 2√G + √B) ÷ 4 of the pixel after clip_at_black, each channel floored at 0.
float sqrt_luma(const Vec3& rgb);

// The threshold of a luminance level whose full-size level is `f` (level plus shift), measured
// noise `sigma`: sigma · 3.8 · amount^1.3 · 2^((1.5 − f′)(0.5 − detail)) · (1 − 0.6 · contrast
// · f′), f′ = min(f, 1).
float luma_level_threshold(const LumaSettings& luma, float f, float sigma);

// The noise level carried to the coarser luminance levels from one level's block values: the
// square root of the value of rank ⌊L/10⌋ with L ≥ 16 values (at level 0 that value, deeper the
// smaller of it and `sigma`, the value itself when `sigma` is NaN); 0.6 · sigma otherwise.
float next_luma_sigma(std::vector<float> values, unsigned level, float sigma);

// Colour noise reduction of the photo's square-root chroma with the plan's five strengths; the
// square-root luminance of every pixel is kept. "Render superseded" when cancelled.
base::Result<SharedDevelopment> color_denoise_photo(const std::array<float, 5>& strengths,
                                                    const decode::DevelopedPhoto& photo,
                                                    const base::CancelFlag* cancel);

// Luminance noise reduction of the photo's square-root luminance; the square-root chroma of
// every pixel is kept. "Render superseded" when cancelled.
base::Result<SharedDevelopment> luma_denoise_photo(const LumaSettings& luma,
                                                   const decode::DevelopedPhoto& photo,
                                                   const base::CancelFlag* cancel);

// One level of the luminance recursion and the coarser ones below it: the plane at `level`,
// with the photo's `shift`, the noise level measured so far and the white level.
base::Result<base::PlaneF> luma_denoise_level(const LumaSettings& luma,
                                              base::PlaneView<const float> plane, unsigned level,
                                              float shift, float sigma, float white,
                                              const base::CancelFlag* cancel);

// The plane expanded to width × height; the flag is tested before and after.
base::Result<base::PlaneF> expand_plane_cancellable(base::PlaneView<const float> plane,
                                                    std::size_t width, std::size_t height,
                                                    const base::CancelFlag* cancel);

// The Texture detail of the photo worked on at `detail_scale` of the full photo (1 for a
// full-size render): the first octave from the scale and the photo's own reduction.
base::Result<texture::TextureDetail> texture_detail_photo(const decode::DevelopedPhoto& photo,
                                                          float detail_scale,
                                                          const base::CancelFlag* cancel);

// The photo with Texture `amount` applied through `detail` (of the photo's size).
base::Result<SharedDevelopment> texture_photo(const texture::TextureDetail& detail,
                                              const decode::DevelopedPhoto& photo, float amount);

}  // namespace trevanoke::engine
