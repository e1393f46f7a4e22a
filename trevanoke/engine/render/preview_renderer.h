// The preview renderer: the render state of one render workspace (its pyramid, stage caches,
// GPU record, HDR copies and view settings), the upkeep of those caches, the boxing of GPU
// results, and `render_preview`, which renders a photo with a recipe for a view through the GPU
// present, the full-size quality render or a pyramid level.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/render/preview_pyramid.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/render/render_output.h"
#include "trevanoke/engine/render/stage_render.h"

namespace trevanoke::engine {

// `kHdrNotOnGpu` of the quality render: an HDR render no path can give; the renderer may still
// make the HDR master on the CPU.
base::Error hdr_not_on_gpu();
bool is_hdr_not_on_gpu(const base::Error& error);

// One reduced copy of an HDR file's light: the photo's pixel storage it was made from (weakly),
// the copy, the baseline gain and the target long edge (0: full size).
struct HdrCopy {
  std::weak_ptr<const base::Image3F> storage;
  std::shared_ptr<const RenderPhoto> copy;
  float gain = 1.0f;
  uint32_t target = 0;
};
// At most three copies, most recently used last, with the caches renders from them use.
struct HdrCopies {
  static constexpr std::size_t kEntries = 3;
  std::vector<HdrCopy> entries;
  RenderCaches stages;
  GpuStageState gpu_stages;
};

// The GPU-denoised photo the GPU stage state holds: the photo it was made from and the plan.
struct DenoisedRecord {
  std::weak_ptr<const void> from;
  std::optional<color_noise::NoiseReductionPlan> plan;
  // The token of its copy on the device (none: the copy is not on the device).
  std::shared_ptr<const void> token;
};

class PreviewRenderer {
 public:
  // `PreviewRenderer::new`: the GPU the workspace's preview finisher was made on, or the
  // error's text as the reason there is none. Every cache empty, every option at its default.
  explicit PreviewRenderer(base::Result<std::shared_ptr<PreviewGpuDevice>> gpu);
  // A CPU-only renderer.
  PreviewRenderer();

  std::optional<PreviewPyramid> pyramid;
  PreviewGpu gpu;
  RenderCaches stages;
  GpuStageState gpu_stages;
  DenoisedRecord denoised;
  HdrCopies hdr_copies;
  // An AI Denoise copy of the photo; the facade never provides one.
  std::shared_ptr<const decode::DevelopedPhoto> denoised_copy;
  // The two presentation settings handed unchanged to the stage renders.
  const HdrPresentOptions* present_options = nullptr;
  std::optional<PresentPart> stage_present;
  std::optional<ClipSide> threshold_side;
  // The HDR display mode, none for an SDR display; bit 0 is Visualize HDR.
  std::optional<uint8_t> hdr_display;
  float headroom = 0.0f;
  bool judging = false;
  bool present_without_display = false;
  bool skip_judging = false;
  // Off for a workspace that renders once (its renders keep no intermediate results).
  bool keep_results = true;
};

// Everything of photos no longer alive dropped: the GPU stage state, the pyramid (also one of a
// GPU-denoised photo the stage state no longer holds), the stage caches and the HDR copies;
// with a GPU, the device's dead entries (the device settled when anything went).
void prune_dead_entries(PreviewRenderer& renderer);

// The HDR copies emptied (with their stage caches) unless they were all made from this photo's
// pixel storage at its size.
void reset_copies_for_photo(HdrCopies& copies, const RenderPhoto& photo);

RenderOutput box_gpu_frame_output(PresentedFrame frame);
RenderOutput box_gpu_hdr_output(PresentedFrame handle_and_value);

// The neighbouring render code the preview renderer calls: the render services, and the render
// steps, plain functions that engine_preview_steps() joins to the engine's render code and that
// tests may stand in for (a stand-in reads its own state through `context`). Each step is given
// the steps it was called through. An absent render is the error "The preview's render step is
// not connected"; absent HDR steps decline.
struct PreviewSteps {
  // The camera-profile code (render recipes, profile checks); required.
  const model::ProfileServices* profiles = nullptr;
  // The render services the engine's own steps render through (with the retouch layer's noise
  // reduction and retouch cache filled in): with them the develop shader's and the reduced
  // render's recipe tests and the retouch layer are direct calls into the render code; without
  // them the tests decline and no retouch layer runs (the photo renders as it is).
  std::shared_ptr<const RenderServices> render;
  // The render services of the CPU HDR master; none: the HDR file copies and the CPU HDR master
  // are not connected.
  std::shared_ptr<const RenderServices> hdr;
  // What a stand-in step reads (a test's recorder); the engine's own steps read nothing here.
  void* context = nullptr;
  // The quality render at full size or for a region (denoised copy, space, context).
  base::Result<RenderOutput> (*render_quality)(
      const PreviewSteps& steps, const RenderPhoto& photo, const model::Recipe& recipe,
      const Geometry& geometry, const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
      const PreviewView& view, OutputSpace space, const base::CancelFlag* cancel,
      RenderContext& context) = nullptr;
  // A view rendered from a reduced copy; none when no reduced render is possible.
  base::Result<std::optional<RenderOutput>> (*render_from_reduced_copy)(
      const PreviewSteps& steps, const RenderPhoto& copy, const RenderPhoto& photo,
      const model::Recipe& recipe, const ReducedView& view, const base::CancelFlag* cancel,
      RenderContext& context) = nullptr;
  bool (*hdr_master_possible)(const PreviewSteps& steps, const model::Recipe& recipe,
                              const RenderPhoto& photo) = nullptr;
  // The CPU HDR master at a long edge, or for the full size or a region with defringe.
  base::Result<FloatRgbImage> (*render_hdr_master)(
      const PreviewSteps& steps, const RenderPhoto& photo, const model::Recipe& recipe,
      const PreviewView& view, const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
      float peak, const base::CancelFlag* cancel) = nullptr;
  // The baseline gain of an HDR file: 2 to the power of the recipe's exposure; the recipe's
  // exposure becomes 0 and its camera profile gets a linear tone curve.
  base::Result<float> (*resolve_profile_and_baseline_gain)(const PreviewSteps& steps,
                                                           model::Recipe& recipe,
                                                           const RenderPhoto& photo) = nullptr;
  // The HDR file's light as a photo with gain H: reduced to long edge t first when t > 0.
  base::Result<std::shared_ptr<const RenderPhoto>> (*make_hdr_copy)(
      const PreviewSteps& steps, const RenderPhoto& photo, uint32_t target, float gain,
      const base::CancelFlag* cancel) = nullptr;
};

// The render context of a preview render: the renderer's caches, GPU and settings, with the
// GPU stage render of this renderer as its stage step.
RenderContext preview_render_context(PreviewRenderer& renderer, const void* display, bool hdr,
                                     float peak, const PreviewSteps& steps);

// One preview of the photo with the recipe for the view. "Render superseded" when cancelled;
// `kHdrNotOnGpu` for an HDR render with a threshold view, without GPU, or that cannot give an
// HDR master (turned into a CPU master when a threshold view and an HDR display are on);
// "CPU measurement copy unavailable" when the reduced path finds nothing to render from.
base::Result<RenderOutput> render_preview(PreviewRenderer& renderer, const RenderPhoto& photo,
                                          const model::Recipe& recipe, const PreviewView& view,
                                          const base::CancelFlag* cancel, const void* display,
                                          bool hdr, float peak, const PreviewSteps& steps);

// The HDR fallback run on every result: `kHdrNotOnGpu` with a threshold view and an HDR display
// on becomes the CPU HDR master's pixels; any other result passes unchanged.
base::Result<RenderOutput> finish_hdr_fallback(PreviewRenderer& renderer,
                                               base::Result<RenderOutput> result,
                                               const RenderPhoto& photo,
                                               const model::Recipe& recipe, const PreviewView& view,
                                               float peak, const base::CancelFlag* cancel,
                                               const PreviewSteps& steps);

}  // namespace trevanoke::engine
