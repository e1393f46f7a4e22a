// The CPU stage render of one rectangle of the output: the photo sampled at every output pixel
// through the geometry and the lens model (sampled regions of previews kept in the render
// workspace's cache), the masks evaluated, and the per-pixel develop run over the samples in
// parallel; and the measurement rows that develop without a tone stage.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/default_init_allocator.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/tone/tone_records.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {

// Stage pixels of a region: three floats a pixel, rows from the top, and (from
// render_cpu_stages, when masks were evaluated) the masks' weights with their local vectors.
struct StagePixels {
  // Left unwritten when sized: the parallel develop zeroes and fills each piece.
  base::UninitVector<float> pixels;
  uint32_t width = 0, height = 0;
  std::shared_ptr<const MaskWeights> masks;
};

// The stage pixels as float RGB pixels (the stage's buffer released). With `kept`, the pixels go
// into its output buffer when that has their size, and the stage's buffer is kept there.
FloatRgbImage float_image(StagePixels&& stage, KeptBuffers* kept = nullptr);
// The stage's buffer released, not cleared, or kept in `kept` for the next render.
void release_stage_pixels(StagePixels& stage, KeptBuffers* kept);

// "Invalid viewport region" unless the region is not empty and lies within the geometry's
// output without 32-bit overflow.
base::Status check_viewport_region(const Geometry& geometry, const RenderRegion& region);

// What the tone stage is asked for a render over the measurement copy: the photo, its 512 copy
// (the same one serves as the second copy), its 128 copy, the stage cache's tone list and the
// render's lens set-up.
ToneRequest render_tone_request(const RenderPhoto& photo, const MeasurementCopy* copy,
                                const RenderServices& services);

// The develop set-up of a region as the CPU develop uses it: the profile set-up and the tone
// stage over the measurement copy's photo and reduced copies (with the masks' local-tone flag),
// the tap and the space, and the masks' white-balance slopes when masks are given.
struct RegionDevelop {
  ProfileRenderSetup setup;
  PixelStages stages;
  std::array<float, 6> wb_slopes{};
  ToneRequest request;  // what the tone stage was asked
};
base::Result<RegionDevelop> region_develop(const RenderPhoto& photo, const MeasurementCopy* copy,
                                           const model::Recipe& recipe, const MaskWeights* masks,
                                           PixelTap mode, OutputSpace space,
                                           const RenderServices& services);

// A sampled region's masks (their weights kept in the workspace's cache when a context is given)
// and the samples with the recipe's Texture and the masks' local Texture applied.
struct MaskedSamples {
  std::shared_ptr<const MaskWeights> masks;
  std::shared_ptr<const RegionSamples> samples;
};
base::Result<MaskedSamples> sampled_masks_and_texture(
    const RenderPhoto& photo, const MeasurementCopy& copy, const model::Recipe& recipe,
    const Geometry& geometry, const RenderRegion& region, float spread,
    std::shared_ptr<const RegionSamples> samples, const base::CancelFlag* cancel,
    RenderContext* context, const RenderServices& services);

// The sampler of the photo with the recipe: the lens set-up's when the services have one, else
// the tone services' lens model alone; none without a lens model.
std::optional<Sampler> render_sampler(const RenderPhoto& photo, const model::Recipe& recipe,
                                      const RenderServices& services);

// The key of a sampled region in the workspace's cache: the photo's identity, the recipe's
// `photo` fingerprint, the geometry's output size and crop, the region and the pre-blur sigma.
StageInput stage_input_for(const RenderPhoto& photo, const model::Recipe& recipe,
                           const Geometry& geometry, const RenderRegion& region, float spread);

// The photo's sample and lens-corrected position at every output pixel of the region, row by
// row: (1, 1, 1) and NaN positions outside the photo. "Invalid viewport region" before any
// sampling, "Render superseded" when the cancel flag was set during the pass. `sampled` is the
// photo the samples are read from (the Texture-applied photo, or `photo` itself when null).
base::Result<std::shared_ptr<const RegionSamples>> sample_viewport_region(
    const RenderPhoto& photo, const model::Recipe& recipe, const Geometry& geometry,
    const RenderRegion& region, float spread, const base::CancelFlag* cancel,
    const RenderServices& services, const TonePhoto* sampled = nullptr);

// The masks' weights of a region: through the workspace's cache when a render context is given;
// a range mask reads the colours of the sampled region developed without masks, so without
// samples a range mask set gives none (see cached_mask_weights).
base::Result<std::shared_ptr<const MaskWeights>> region_mask_weights(
    const RenderPhoto& photo, const MeasurementCopy* copy, const model::Recipe& recipe,
    const Geometry& geometry, const RenderRegion& region, float spread,
    const RegionSamples* samples, const base::CancelFlag* cancel, RenderContext* context,
    const RenderServices& services);

// The develop of a sampled region: the profile set-up and the tone stage (with the masks'
// local-tone flag and white-balance slopes when local vectors are given) over the measurement
// copy's photo and reduced copies, then process_pixel over every sample in parallel with the
// mode (the tap) and the space. "Render superseded" when cancelled. With a GPU develop step
// (and the samples' shared owner), the finished tap is offered to the GPU first, with the same
// stages; the CPU develops what it declines. With a stage cache (and the samples' owner) the
// finished tap's scene-stage results are kept there, and taken from there by a later develop of
// the same samples that differs only in settings read after the scene stage.
base::Result<StagePixels> render_tone_rows(
    const RenderPhoto& photo, const MeasurementCopy* copy, const model::Recipe& recipe,
    const RegionSamples& samples, const base::CancelFlag* cancel, const MaskWeights* masks,
    PixelTap mode, OutputSpace space, const RenderServices& services,
    const GpuDevelopStep* gpu = nullptr, std::shared_ptr<const void> samples_owner = nullptr,
    StageCache* cache = nullptr);

// A region sampled (the measurement copy's Texture-applied photo when it has one), its masks
// evaluated without a cache and their local Texture applied, then developed with the mode and
// the space: the masked path of render_cpu_stages, and the developed measurement render. With a
// GPU develop step the finished develop is offered to it first, as render_tone_rows does.
base::Result<StagePixels> render_sampled_stages(
    const RenderPhoto& photo, const MeasurementCopy& copy, const model::Recipe& recipe,
    const Geometry& geometry, const RenderRegion& region, float spread,
    const base::CancelFlag* cancel, PixelTap mode, OutputSpace space,
    const RenderServices& services, const GpuDevelopStep* gpu = nullptr);

// The develop stages of a region on the CPU: with a render context the cached path (sampled
// regions and mask weights kept in the workspace, the GPU develop tried first), without one the
// masked path when the recipe has an active mask, else the plain path. The recipe is the
// render's, checked with sharpening 0 (sharpening is a finish stage). "A preview renders in its
// stages' space", "Invalid viewport region", "Render superseded".
base::Result<StagePixels> render_cpu_stages(const RenderPhoto& photo, const MeasurementCopy& copy,
                                            const model::ValidRecipe& unsharpened,
                                            const Geometry& geometry, const RenderRegion& region,
                                            float spread, const base::CancelFlag* cancel,
                                            RenderContext* context, OutputSpace space,
                                            const RenderServices& services);

// The measurement rows: the profile set-up and the colour stage (no tone stage), sRGB, the
// DefaultRender tap. Positions outside the default crop under a transform or manual distortion,
// and positions the camera-data mask excludes, are white. "Invalid viewport region", "Render
// superseded".
base::Result<StagePixels> render_measurement_rows(
    const RenderPhoto& photo, const model::Recipe& recipe, const Geometry& geometry,
    const RenderRegion& region, const base::CancelFlag* cancel, const RenderServices& services);

}  // namespace trevanoke::engine
