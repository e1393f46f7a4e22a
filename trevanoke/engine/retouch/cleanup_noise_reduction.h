// Noise reduction of a whole developed photo, as the clean-up layer runs it: the plan of the
// recipe, the AI Denoise blend, colour noise reduction of the photo's chroma and luminance noise
// reduction of its brightness, on all cores and cancellable.
#pragma once

#include <array>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/local/photo_denoise.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/engine/tone/tone_records.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// The luminance weights (kDenoiseLumaWeights) and the level offset (denoise_level_offset) live
// with the whole-photo noise reduction, which the GPU port shares.

// The AI Denoise copy when it can take part: of the photo's size, and the photo not a fast
// (reduced) development; else null.
SharedDevelopedPhoto usable_ai_denoise_copy(const decode::DevelopedPhoto& photo,
                                            const SharedDevelopedPhoto& copy);

// The weight of an AI Denoise amount: piecewise linear through (0, 0), (0.25, 0.4375),
// (0.5, 0.7), (1, 1), clamped below at 0; a NaN amount gives 1.
float denoise_blend_weight(float amount);

// The AI Denoise copy blended into the photo: the copy itself for an amount of 1 or more; else
// per pixel the copy's colour at the mixed brightness (photo and copy luminance by the photo's
// per-channel weights, over 3), or a plain mix where the copy is black. A new shared photo with
// the photo's description and size.
base::Result<SharedPhoto> blend_denoised_photo(const SharedPhoto& denoised, float amount,
                                               const SharedPhoto& photo,
                                               const std::array<float, 3>& luminance_weights);

// Colour noise reduction of linear pixels in place: the chroma (red and blue less green) is
// denoised on a Laplacian pyramid against the noise measured in the photo, the luminance is kept.
// `clip` are the photo's per-channel clip levels. "Render superseded" when cancelled (the pixels
// are then partly changed: work on a copy).
base::Status color_denoise_pixels(base::ImageView3<float> pixels,
                                  const std::array<float, 5>& strengths,
                                  const std::array<float, 3>& clip, float level_offset,
                                  const base::CancelFlag* cancel);
// The same reduction of `pixels` written into `to` (of their size), the pixels left alone.
base::Status color_denoise_pixels(base::ImageView3<const float> pixels, base::ImageView3<float> to,
                                  const std::array<float, 5>& strengths,
                                  const std::array<float, 3>& clip, float level_offset,
                                  const base::CancelFlag* cancel);

// The luminance part of a plan.
struct LumaDenoise {
  float amount = 0.0f;    // 0..1
  float detail = 0.5f;    // 0..1: higher keeps more fine detail
  float contrast = 0.0f;  // 0..1: higher keeps more coarse contrast
};

// The threshold factor of a luminance level (times the level's measured noise): 2·sqrt(amount),
// on the two finest levels scaled by 1.5 − detail, on the coarser ones by 1 − 0.6·contrast.
// `level` is the level counted from full size (the level offset added).
float luma_threshold_factor(const LumaDenoise& luma, float level);

// Luminance noise reduction of linear pixels in place: the luminance is brought to a scale on
// which shot noise is even (its square root), split into a Laplacian pyramid whose detail bands
// are shrunk against the noise measured at each level, and the change is added to all three
// channels alike (the chroma stays). "Render superseded" when cancelled (pixels partly changed).
base::Status luma_denoise_pixels(base::ImageView3<float> pixels, const LumaDenoise& luma,
                                 const std::array<float, 3>& clip, float level_offset,
                                 const base::CancelFlag* cancel);
// The same reduction of `pixels` written into `to` (of their size, or the pixels themselves).
base::Status luma_denoise_pixels(base::ImageView3<const float> pixels, base::ImageView3<float> to,
                                 const LumaDenoise& luma, const std::array<float, 3>& clip,
                                 float level_offset, const base::CancelFlag* cancel);

// The layer's noise reduction: the recipe's plan for the dust-free photo; the photo itself when
// the plan asks for nothing, else a new photo with the AI Denoise copy blended in, then colour,
// then luminance noise reduction. "Render superseded" when cancelled.
base::Result<SharedDevelopedPhoto> denoise_photo(const SharedDevelopedPhoto& photo,
                                                 const model::Recipe& recipe,
                                                 const SharedDevelopedPhoto& ai_denoise,
                                                 const base::CancelFlag* cancel);

// denoise_photo in the form the retouch layer calls, keeping its last result: a call for the same
// photo (the same object, held weakly) whose plan asks for the same noise reduction gets the
// photo made last time back, so that renders after a change elsewhere in the recipe neither
// denoise again nor lose the caches keyed on the denoised photo. Every step shares that one
// result (the facade's render services live for one render only): it is held until a call for
// another photo or plan replaces it, or until the first call after its photo is gone. Without
// `keep_result` the step still hands out a kept result that matches but keeps none of its own.
NoiseReductionStep noise_reduction_step(bool keep_result = true);

}  // namespace trevanoke::engine
