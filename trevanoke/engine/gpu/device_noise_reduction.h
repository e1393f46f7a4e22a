// Colour and luminance noise reduction of a photo held on the device as RGB floats: two passes
// that denoise such a buffer in place (block statistics gathered on the device and read back,
// thresholds worked out on the host between the analysis and the reconstruction submissions),
// and the two drivers: the preview's resident denoised photo, kept and reused while its photo
// and settings hold, and the retouch layer's denoised copy as host pixels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/gpu/pyramid_context.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/local/photo_denoise.h"

namespace trevanoke::engine::gpu {

// One level of a noise-reduction pyramid: its size, its octave in the full-size photo and the
// share of its filtering that applies.
struct NoiseLevel {
  std::uint32_t width = 0, height = 0;
  float octave = 0.0f;
  float weight = 0.0f;
};

// Up to five levels from w × h at `scale` of the full-size photo: level i stands for octave
// i − log2(scale) with weight clamp(5 − octave, 0, 1); the plan stops at a weight of 0 or a side
// below 4.
std::vector<NoiseLevel> plan_noise_levels(std::uint32_t width, std::uint32_t height, float scale);

// The photo's reduction against its full size: long edge ÷ full long edge for a reduced (fast)
// photo smaller than its full size, else 1.
float noise_scale(const decode::DevelopedPhoto& photo);

// Up to five levels from w × h whose first stands for octave `offset` of the full-size photo:
// level i stands for octave i + offset, with weight clamp(5 − octave, 0, 1).
std::vector<NoiseLevel> plan_noise_levels_from(std::uint32_t width, std::uint32_t height,
                                               float offset);

// Which noise reduction the passes run: the square-root form of the whole-photo noise reduction
// (color_denoise_photo, luma_denoise_photo: its levels start at −log2 of the pass's scale), or
// the clean-up layer's linear form (color_denoise_pixels and luma_denoise_pixels of the retouch
// layer: chroma as red and blue less green, luminance by the working space's weights and its
// noise measured against the linear luminance; levels start at its level offset).
enum class NoiseForm : std::uint8_t { kSquareRoot, kLinear };

// The two passes on a photo buffer of width × height RGB floats (storage, copy source and
// destination), in place. `white_balance` are the photo's multipliers (its clip levels). The
// square-root form unless `form` says otherwise; the linear form reads `scale` as the level
// offset.
base::Status denoise_chroma_on_gpu(const PyramidPipelines& pipelines, Device& device,
                                   bool serialized, const Buffer& photo, std::uint32_t width,
                                   std::uint32_t height, const std::array<float, 3>& white_balance,
                                   float scale, const std::array<float, 5>& strengths,
                                   const base::CancelFlag* cancel,
                                   NoiseForm form = NoiseForm::kSquareRoot);
base::Status denoise_luma_on_gpu(const PyramidPipelines& pipelines, Device& device, bool serialized,
                                 const Buffer& photo, std::uint32_t width, std::uint32_t height,
                                 const std::array<float, 3>& white_balance, float scale,
                                 const LumaSettings& luma, const base::CancelFlag* cancel,
                                 NoiseForm form = NoiseForm::kSquareRoot);

// The chroma thresholds of the levels from their block statistics ((energy, black share) pairs,
// clipped blocks with a negative energy), level by level.
std::vector<float> chroma_level_thresholds(const std::vector<NoiseLevel>& levels,
                                           const std::vector<std::vector<float>>& stats,
                                           const std::array<float, 5>& strengths);
// The luminance thresholds of the levels from their block values (unusable blocks negative),
// in the form's rule.
std::vector<float> luma_level_thresholds(const std::vector<NoiseLevel>& levels,
                                         const std::vector<std::vector<float>>& stats,
                                         const LumaSettings& luma,
                                         NoiseForm form = NoiseForm::kSquareRoot);

inline constexpr std::string_view kDenoiseNeedsWork =
    "GPU-only denoise requires chroma or luminance noise reduction";
inline constexpr std::string_view kPhotoExceedsPyramid = "Photo exceeds GPU pyramid limits";

// What the preview asks to have denoised: the photo (its identity is the shared object) and the
// plan.
struct DenoiseRequest {
  std::shared_ptr<const decode::DevelopedPhoto> photo;
  color_noise::NoiseReductionPlan plan;
  // The identity the context's denoised cache names the source by (the render's photo); the
  // development itself when none.
  std::shared_ptr<const void> identity;
  // The preview asks for the clean-up layer's form, which its CPU renders run.
  NoiseForm form = NoiseForm::kSquareRoot;
};

// The token of the context's resident denoised photo for the request: the kept one when the
// photo and plan are those it was made from, else a new denoised copy on the device. Nothing
// tells the caller to denoise on the CPU; a failure other than a cancellation or an out of
// memory is kept in `pyramid_error`, which keeps every later request on the CPU.
std::optional<std::shared_ptr<const void>> denoise_resident_photo(GpuContext& context,
                                                                  const base::CancelFlag* cancel,
                                                                  const DenoiseRequest& request);

// The denoised buffer while the context's record holds `token`, else none.
std::optional<Buffer> denoised_buffer_for_token(const GpuContext& context,
                                                const std::shared_ptr<const void>& token);

// A denoised copy of the photo as host pixels (the retouch layer's form); the caller records a
// failure.
base::Result<SharedDevelopment> pyramid_resident_photo(
    GpuContext& context, const decode::DevelopedPhoto& photo,
    const std::optional<std::array<float, 5>>& chroma, const std::optional<LumaSettings>& luma,
    const base::CancelFlag* cancel);

// The rule for a failed pyramid step: nothing is kept for a cancellation or an out of memory;
// otherwise its text goes to `pyramid_error` and, unless the context is Off, the denoised record
// is emptied.
void record_pyramid_failure(GpuContext& context, const base::Error& error,
                            const base::CancelFlag* cancel);

}  // namespace trevanoke::engine::gpu
