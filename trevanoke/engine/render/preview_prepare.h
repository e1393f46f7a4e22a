// Making a photo ready for a preview render: an HDR file's light as a reduced copy at a useful
// size (kept among the renderer's HDR copies), infrared dust removal, the noise-reduction plan
// compared with what the GPU-denoised photo was made with, the GPU denoise of the present path,
// and two small checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/render/preview_renderer.h"

namespace trevanoke::engine {

// The plan of a render: the AI Denoise copy only when its size is the photo's and the photo is
// not a reduced copy.
std::optional<color_noise::NoiseReductionPlan> preview_noise_plan(
    const model::Recipe& recipe, const RenderPhoto& photo,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised);

// The photo has pixels, 12 bytes a pixel within the buffer and storage binding sizes, and
// ceil(side ÷ 16) workgroups within the device's maximum on each axis.
bool photo_fits_denoise_limits(const TonePhoto& photo, const GpuLimits& limits);

// The recipe's camera profile belongs to the photo's camera; the photo's lazily built profile
// data is built once when the recipe asks for it.
base::Status check_profile_for_photo(const model::Recipe& recipe, const RenderPhoto& photo,
                                     const PreviewSteps& steps);

// Infrared dust removed; a GPU-denoised photo made from another photo or with another plan
// dropped (with a pyramid built from it), and with a GPU a stale resident denoised photo
// evicted (any, once an uncaptured GPU error is recorded).
base::Status preview_cleanup_stage(PreviewRenderer& renderer, const RenderPhoto& photo,
                                   const model::Recipe& recipe,
                                   const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
                                   const base::CancelFlag* cancel, const PreviewSteps& steps);

// The photo a GPU denoise was made from with the device handle of its denoised copy.
struct GpuDenoised {
  SharedPhoto photo;
  std::shared_ptr<const void> handle;
};

// The GPU denoise of the present path and of the GPU pyramid: none unless the renderer has a
// GPU without a recorded uncaptured error, the recipe has no spot removal or red-eye, and its
// plan denoises; none when the GPU stage state already holds the cleaned photo's denoised copy
// of an equal plan. On a device with pyramids, the cleaned photo's resident denoised copy (made
// or kept) with its token; a failure the pyramids keep becomes the uncaptured-error text.
// "Render superseded" when the device gave nothing and the flag is set.
base::Result<std::optional<GpuDenoised>> denoise_preview_on_gpu(PreviewRenderer& renderer,
                                                                const RenderPhoto& photo,
                                                                const model::Recipe& recipe,
                                                                const base::CancelFlag* cancel,
                                                                const PreviewSteps& steps);

// The sizes of an HDR file's preview: the output of the view and the target long edge of the
// copy (0: a full-size copy). `out` is the geometry's full output size, `photo_long` the
// photo's long side.
struct HdrCopyPlan {
  uint32_t width = 0, height = 0;
  uint32_t target = 0;
};
HdrCopyPlan hdr_copy_plan(std::array<uint32_t, 2> out, uint32_t photo_long,
                          const PreviewView& view);

// The copy of (gain, target) from the list, moved to the end; else the entries of that target
// dropped, the list cut to two, and a new copy made by the steps' `make_hdr_copy` (which must be
// connected) and appended.
base::Result<std::shared_ptr<const RenderPhoto>> cached_hdr_copy(HdrCopies& copies,
                                                                 const RenderPhoto& photo,
                                                                 float gain, uint32_t target,
                                                                 const PreviewSteps& steps,
                                                                 const base::CancelFlag* cancel);

// An HDR file rendered as an HDR master from a reduced copy of its light ("This HDR file's
// light was not decoded" when its light is missing or of another size).
base::Result<RenderOutput> prepare_preview_photo(PreviewRenderer& renderer,
                                                 const RenderPhoto& photo,
                                                 const model::Recipe& recipe,
                                                 const PreviewView& view, float peak,
                                                 const base::CancelFlag* cancel,
                                                 const void* display, const PreviewSteps& steps);

}  // namespace trevanoke::engine
