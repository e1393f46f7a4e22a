// The records every quality and stage render shares: the photo a render reads, the caches a
// render workspace keeps, the per-render context the preview renderer hands to the stage
// renders, the bundle of services the render steps reach the rest of the engine through, and
// the optional GPU steps (absent: not handled, the CPU path runs).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/render/preview_render_loop.h"
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/engine/render/render_output.h"
#include "trevanoke/engine/render/stage_cache.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/engine/tone/local_tone_records.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::engine {

struct Geometry;          // render_geometry.h
struct PreviewGpu;        // stage_render.h
class LensSetupServices;  // sampler_setup.h
class MeasuredCa;         // auto_ca.h

// A photo as the render steps read it: the developed (or reduced) camera pixels with their
// default-crop facts, the opened photo's facts, its camera-data mask and the X-Trans flag. Its
// identity for every cache is that of `tone`.
struct RenderPhoto {
  SharedPhoto tone;
  std::shared_ptr<const model::PhotoDetails> facts;
  // The development `tone` was made from, which the retouch layer works on (none: the render
  // has no retouch input and renders `tone` as it is).
  std::shared_ptr<const decode::DevelopedPhoto> developed;
  std::shared_ptr<const CoverageMask> coverage;
  bool xtrans = false;
  // The photo's measured lateral colour (computed on first demand over `ca_pixels`, the full
  // developed pixels, and kept for the photo's life); none: the photo has no measurement.
  std::shared_ptr<const MeasuredCa> measured_ca;
  std::shared_ptr<const base::Image3F> ca_pixels;
  // A region of the photo developed alone: `tone` and `developed` hold only the window of the
  // whole image that the render reads, and the render places it in the whole image, whose
  // default-crop facts `tone` keeps. `whole` is the whole image developed reduced, which the
  // measurements (tone, dehaze, local tone) are taken over, so the region looks as it does in
  // the whole photo. None: `tone` is the whole image.
  struct Window {
    // The window's first pixel centre in the whole image, in current pixels (a fraction of a
    // pixel where the window was developed reduced).
    float x = 0.0f, y = 0.0f;
    std::uint32_t whole_width = 0, whole_height = 0;  // the whole image in current pixels
  };
  std::optional<Window> window;
  SharedPhoto whole;

  // The measured lateral colour (red, blue tables) when the recipe's lens_ca asks for it and the
  // photo has a measurement; computed on the first call for the photo.
  const std::pair<model::RadialTable, model::RadialTable>* lateral_colour(
      const model::Recipe& recipe) const;
  // The view the sampler reads (borrows `tone`'s pixels).
  SamplingPhoto sampling() const;
  // The view the masks read.
  MaskPhoto mask_photo() const;
  // Current long side over full long side for a reduced decode, else 1.
  float pixel_scale() const;
  // The size of the whole image in current pixels (the window's whole image where there is one).
  std::array<std::uint32_t, 2> whole_size() const;
  // The identity the caches key on.
  std::shared_ptr<const void> identity() const { return tone; }
};

// The GPU stage state of a render workspace: the GPU-denoised photo with the noise settings it
// was made with, its present resources and the retouch delta that the retouch step leaves for
// the CPU pyramid. Filled only by GPU steps; empty without a device.
struct GpuStageState {
  SharedPhoto denoised;
  std::optional<model::Recipe> denoised_settings;
  std::shared_ptr<const void> present_resources;
  std::weak_ptr<const void> retouch_previous;
  std::vector<std::array<int32_t, 4>> retouch_changed;  // x0, y0, x1, y1, end exclusive
};

// The intermediate results a render workspace keeps between renders: the stage cache's lists,
// the mask weights with their brush rasters, and the sampled regions of previews (at most four,
// 512 MiB, most recently used first).
struct RenderCaches {
  StageCache stages = new_stage_cache();
  MaskCache masks;
  SampleCache sampled_regions;
};

// What the stage render on the GPU is asked for (see render_stages in stage_render.h).
struct StageRenderRequest {
  const RenderPhoto* source = nullptr;  // the photo or reduced copy rendered
  const RenderPhoto* photo = nullptr;   // the retouched photo
  const Geometry* geometry = nullptr;
  RenderRegion expanded;                    // the developed region
  float spread = 0.0f;                      // the pre-blur sigma
  RenderRegion inner;                       // where the asked region lies inside the expanded one
  uint32_t expanded_x = 0, expanded_y = 0;  // the expanded region's origin in the output
  uint32_t out_width = 0, out_height = 0;
  float radius_pixels = 0.0f;
  float pixel_scale = 1.0f;
  const model::Recipe* recipe = nullptr;
  const base::CancelFlag* cancel = nullptr;
};
// What the GPU develop of a sampled region reads: the samples and the shared object holding
// them (by which the device keeps their buffers between renders), the render's stages and
// camera set-up as the CPU develop would use them, the recipe, the masks with their
// white-balance slopes, the output space and the cancel flag.
struct GpuDevelopRequest {
  const RegionSamples* samples = nullptr;
  std::shared_ptr<const void> owner;
  const PixelStages* stages = nullptr;
  const ProfileRenderSetup* setup = nullptr;
  const model::Recipe* recipe = nullptr;
  const MaskWeights* masks = nullptr;
  std::array<float, 6> wb_slopes{};
  OutputSpace space = OutputSpace::kSrgb;
  const base::CancelFlag* cancel = nullptr;
};
// The GPU develop of sampled region samples: the pixels, or none when the GPU declines.
using GpuDevelopStep = std::function<std::optional<FloatRgbImage>(const GpuDevelopRequest&)>;
// The GPU steps of a render beside the stage render: the develop of regions sampled on the CPU.
struct GpuRenderSteps {
  GpuDevelopStep develop_region;  // `develop_region_on_gpu`
};

// The per-render record the preview renderer builds for each preview render and the stage
// renders read. Every reference outlives the render.
struct RenderContext {
  bool hdr = false;  // the preview renders an HDR master
  float peak = 1.0f;
  // The renderer's first presentation setting, handed unchanged to the HDR window present.
  const HdrPresentOptions* present_options = nullptr;
  RenderCaches& stages;
  GpuStageState& gpu_stages;
  PreviewGpuContext& gpu;
  const void* display = nullptr;  // the window display a frame is presented on
  // The second presentation part, handed unchanged to the stage renders.
  std::optional<PresentPart> stage_present;
  bool judging = false;  // the ProPhoto render the histogram and clipping warnings judge
  bool present_without_display = false;
  bool judge = true;  // the present also judges (the renderer's skip_judging inverted)
  std::optional<ClipSide> threshold_side;
  // The renderer's GPU record: the stage render and the quality render's finish run on it; none
  // without a GPU (the CPU path runs).
  PreviewGpu* preview = nullptr;
  GpuRenderSteps gpu_steps;
  // The render's intermediate results stay in the caches for the next render of the workspace;
  // off for a workspace that renders once: its render keeps nothing it no longer reads.
  bool keep_results = true;

  // A judging render shows the threshold view or is judged.
  bool is_judging() const { return threshold_side.has_value() || judging; }
  // ProPhoto for a judging render, else sRGB.
  OutputSpace stage_space() const {
    return is_judging() ? OutputSpace::kProPhoto : OutputSpace::kSrgb;
  }
};

// The services the render steps reach the rest of the engine through; the production bundle is
// built from the engine's own implementations, tests hand in their own. Every entry point of
// the render driver takes one.
struct RenderServices {
  const model::ProfileServices& profiles;
  model::AssetStore& assets;
  // The tone stage's local-tone accelerator (none: the CPU filter).
  const LocalToneAccelerator* accelerator = nullptr;
  // The lens set-up of the sampler (none: the lens model of the photo's facts under the default
  // set-up alone). The production bundle sets it.
  const LensSetupServices* lens_setup = nullptr;
  // The retouch layer's noise reduction (empty: the layer reduces no noise).
  NoiseReductionStep noise_reduction;
  // The same noise reduction for a render that keeps nothing: it uses a result kept by an
  // earlier render but keeps none of its own (empty: `noise_reduction`).
  NoiseReductionStep noise_reduction_once;
  // The retouched photo kept between renders for incremental updates (none: painted afresh).
  std::shared_ptr<SharedRetouchCache> retouch_cache;
};

}  // namespace trevanoke::engine
