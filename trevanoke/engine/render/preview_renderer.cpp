/*
 * Renders a preview by choosing among several paths and then tidies the renderer's caches.
 * render_preview_paths settles the view settings, derives the recipe and geometry, and sends
 * full-size, region and window views to a GPU present or the quality render, and smaller views to
 * a GPU or CPU pyramid level. One particular error, hdr_not_on_gpu, also works as a signal:
 * finish_hdr_fallback turns it into an HDR master for a threshold view on an HDR display. The
 * renderer holds the state shared by these steps, so the order in which they set, read and prune
 * it matters.
 */
#include "trevanoke/engine/render/preview_renderer.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/render/gpu_develop_step.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/preview_prepare.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/hdr_support.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {
namespace {

base::Error not_connected() {
  return base::make_error(base::ErrorKind::kUnsupported,
                          "The preview's render step is not connected");
}

// The display record an HDR threshold view is presented for when the caller gives none.
constexpr std::array<std::byte, 64> kZeroDisplay{};

// The shared empty record is static, so the returned reference stays valid for a photo without
// facts.
const model::PhotoDetails& facts_of(const RenderPhoto& photo) {
  static const model::PhotoDetails kNone;
  return photo.facts ? *photo.facts : kNone;
}

// Scales one side in double, so the product cannot overflow 32 bits: 3000 at long edge 1000 of
// 4000 gives 750. A thin side is held at 1 pixel: 2 × 1000 ÷ 6000 rounds to 0 and becomes 1.
// long_side must not be zero, which holds on the reduced path because a nonzero long edge is below
// it there.
uint32_t round_scaled(uint32_t side, uint32_t long_edge, uint32_t long_side) {
  const double v = std::round(static_cast<double>(side) * long_edge / long_side);
  return static_cast<uint32_t>(std::clamp(v, 1.0, 4294967295.0));
}

bool any_visualize_range(const model::Recipe& recipe) {
  return std::any_of(recipe.point_colors.begin(), recipe.point_colors.end(),
                     [](const model::PointColor& p) { return p.visualize_range; });
}

// Steps 1 to 10 of render_preview; the HDR fallback and the pruning follow in the caller.
base::Result<RenderOutput> render_preview_paths(PreviewRenderer& renderer, const RenderPhoto& photo,
                                                const model::Recipe& recipe,
                                                const PreviewView& view,
                                                const base::CancelFlag* cancel, const void* display,
                                                bool hdr, float peak, const PreviewSteps& steps) {
  // The view settings: a threshold view never renders a master the caller asked for; with an
  // HDR display it renders the HDR threshold view at peak 1.
  bool hdr_render = hdr;
  uint8_t present_mode = 2;
  if (renderer.threshold_side) {
    // This returns before the recipe is validated or cancellation is checked, which is why
    // finish_hdr_fallback does both itself.
    if (hdr) return std::unexpected(hdr_not_on_gpu());
    hdr_render = renderer.hdr_display.has_value();
    if (hdr_render) {
      peak = 1.0f;
      present_mode = display != nullptr ? 1 : 0;
      if (display == nullptr) display = kZeroDisplay.data();
    }
  }
  // Visualize Range only grays the sRGB photo shown, never the judged or threshold render.
  const model::Recipe* asked = &recipe;
  std::optional<model::Recipe> without_range;
  if (any_visualize_range(recipe) &&
      (renderer.judging || (renderer.threshold_side && !renderer.hdr_display))) {
    // The caller's recipe is const, so the flags are cleared in a copy, made only when needed. The
    // copy lives at function scope because asked points to it until the render ends.
    without_range.emplace(recipe);
    for (model::PointColor& p : without_range->point_colors) p.visualize_range = false;
    asked = &*without_range;
  }
  // The present settings the GPU steps read.
  PreviewGpu& gpu = renderer.gpu;
  gpu.present_mode = present_mode;
  gpu.threshold_side = renderer.threshold_side;
  gpu.headroom = hdr_render ? renderer.headroom : 0.0f;
  // Three cases: 0 without a threshold side, the display's own value for a threshold view on an
  // HDR display, and none for a threshold view without one.
  gpu.hdr_display_mode = !renderer.threshold_side ? std::optional<uint8_t>(0)
                         : renderer.hdr_display   ? renderer.hdr_display
                                                  : std::nullopt;
  const model::DerivedRecipe effective = model::effective_recipe(*asked);
  // Cleared before any path can return, so a value left by the previous render does not pass for
  // this one's.
  gpu.context.gpu_used = 0;
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  TREVANOKE_TRY(model::validate_recipe(*effective));
  if (hdr_render && !gpu.has_gpu()) return std::unexpected(hdr_not_on_gpu());
  // Copies of another photo must go before any later step can read them.
  reset_copies_for_photo(renderer.hdr_copies, photo);
  // The render recipe and the geometry of the photo's default crop and orientation.
  const model::PhotoDetails& facts = facts_of(photo);
  // HDR files leave here with the asked recipe, before the render recipe is derived and without
  // going through the pyramid code below.
  if (hdr_render && facts.hdr_file) {
    return prepare_preview_photo(renderer, photo, *asked, view, peak, cancel, display, steps);
  }
  const model::DerivedRecipe rendered =
      hdr_render ? model::render_recipe(*asked, facts, *steps.profiles)
                 : model::sdr_render_recipe(*asked, facts, *steps.profiles);
  if (hdr_render) {
    // A missing hdr_master_possible step counts as not possible, so HDR is refused unless the step
    // is there and agrees.
    const bool possible =
        steps.hdr_master_possible && steps.hdr_master_possible(steps, *rendered, photo);
    if (!model::check_hdr_support(*rendered, facts, *steps.profiles) || !possible) {
      return std::unexpected(hdr_not_on_gpu());
    }
  }
  const SharedPhoto& tone = photo.tone;
  const Geometry geometry = render_geometry_for(photo, *rendered, 0);
  RenderContext context = preview_render_context(renderer, display, hdr_render, peak, steps);

  // Full size (or a region) through the quality render; a smaller long edge from a pyramid level,
  // but for a window of a photo, which the levels do not place in its whole image.
  const uint32_t long_side = std::max(geometry.out[0], geometry.out[1]);
  const bool with_display = display != nullptr || renderer.present_without_display;
  // steps.render is tested before its profiles are read; the GPU present below relies on this same
  // test when it dereferences steps.render.
  const auto view_possible = [&](bool hdr_view) {
    return steps.render != nullptr &&
           gpu_view_possible(*rendered, photo, hdr_view, steps.render->profiles);
  };
  // A long edge of 0 means full size, and one at or above the output's long side is also handled
  // here, so the reduced path only ever shrinks.
  if (view.region || view.long_edge == 0 || view.long_edge >= long_side || photo.window) {
    // The GPU present of the GPU-denoised photo first; a failure falls back to the CPU.
    if (with_display && !gpu.second_marker && !has_auto_mask_strokes(rendered->masks) &&
        !photo.window && view_possible(hdr_render)) {
      TREVANOKE_ASSIGN_OR_RETURN(const std::optional<GpuDenoised> denoised,
                                 denoise_preview_on_gpu(renderer, photo, *rendered, cancel, steps));
      // The present works from the device's resident photo, so it is tried only when that is the
      // very photo just denoised; otherwise the quality render takes over.
      if (denoised && gpu.device &&
          gpu.device->resident_denoised_photo() == denoised->photo.get()) {
        // The denoised photo's host copy and present resources in the GPU stage state.
        TREVANOKE_ASSIGN_OR_RETURN(
            const bool kept,
            keep_gpu_denoised_photo(renderer, photo, *rendered, *denoised, cancel));
        if (kept) {
          auto shown =
              render_gpu_view(photo, *rendered, geometry, view, cancel, context, *steps.render);
          // The result wraps an optional: an error and an empty answer both fall through to the
          // quality render. Only a cancellation stops here, since starting the slower render would
          // be wasted work.
          if (shown && *shown) return std::move(**shown);
          if (is_cancelled(cancel)) return std::unexpected(render_superseded());
        }
      }
    }
    // The quality render.
    TREVANOKE_TRY(
        preview_cleanup_stage(renderer, photo, *rendered, renderer.denoised_copy, cancel, steps));
    if (!steps.render_quality) return std::unexpected(not_connected());
    return steps.render_quality(steps, photo, *rendered, geometry, renderer.denoised_copy, view,
                                context.stage_space(), cancel, context);
  }

  // The reduced path: the target size and the long edge it needs in photo pixels.
  const uint32_t w = round_scaled(geometry.out[0], view.long_edge, long_side);
  const uint32_t h = round_scaled(geometry.out[1], view.long_edge, long_side);
  const uint32_t photo_long = std::max(tone->width(), tone->height());
  // The view's long edge is carried from the cropped output back to the whole photo. With a
  // 6000-pixel photo, a 4000-pixel output and a 1000-pixel view, needed is 6000 × 1000 ÷ 4000 =
  // 1500, so the level of 1500 (6000 halved twice) still serves.
  const float needed = static_cast<float>(photo_long) * static_cast<float>(std::max(w, h)) /
                       static_cast<float>(long_side);
  const ReducedView reduced{0, w, h, 0, 0, RenderRegion{0, 0, w, h}};
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<RenderOutput> gpu_output,
      build_preview_pyramid(renderer, photo, *rendered, needed, reduced, cancel, context, steps));
  if (gpu_output) return std::move(*gpu_output);
  // Long side of level 1, rounded up: 5001 − 2500 = 2501. If that level is too small, no deeper
  // one can serve and the render uses the photo itself; a 6000-pixel photo with needed 3500 is
  // such a case, as 3000 falls short. Only then may auto masks go to the GPU.
  const uint32_t first_half = photo_long - photo_long / 2;
  const bool no_level = first_half < kPyramidMinSide || static_cast<float>(first_half) < needed;
  const bool gpu_auto_mask = no_level && with_display && has_auto_mask_strokes(rendered->masks) &&
                             view_possible(hdr_render);
  TREVANOKE_ASSIGN_OR_RETURN(
      const CpuPyramidLevel level,
      build_cpu_preview_pyramid(renderer, photo, *rendered, needed, gpu_auto_mask, cancel, steps));
  if (!steps.render_from_reduced_copy) return std::unexpected(not_connected());
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<RenderOutput> output,
      steps.render_from_reduced_copy(steps, *level.level, *level.retouched.photo, *rendered,
                                     reduced, cancel, context));
  if (!output) return base::fail(base::ErrorKind::kUnsupported, std::string(kNoMeasurementCopy));
  return std::move(*output);
}

}  // namespace

base::Error hdr_not_on_gpu() {
  return base::make_error(base::ErrorKind::kUnsupported, std::string(kHdrNotOnGpu));
}

// Both kind and text must match, since kUnsupported is also used for other errors here. Rewording
// or wrapping the message elsewhere would switch the fallback off.
bool is_hdr_not_on_gpu(const base::Error& error) {
  return error.kind == base::ErrorKind::kUnsupported && error.message == kHdrNotOnGpu;
}

PreviewRenderer::PreviewRenderer(base::Result<std::shared_ptr<PreviewGpuDevice>> gpu_device)
    : gpu(gpu_device ? make_preview_gpu(std::move(*gpu_device), "")
                     : make_preview_gpu(nullptr, gpu_device.error().message)) {
  // The pyramid filters and the local Laplacian run on the Vulkan device's context.
  if (const auto vulkan = std::dynamic_pointer_cast<VulkanPreviewDevice>(gpu.device)) {
    // This pointer addresses the context but shares ownership of the whole device, so the context
    // stays valid even after a failed present releases the present path's own reference.
    gpu.context.filters = std::shared_ptr<GpuContext>(vulkan, &vulkan->context());
  }
}

PreviewRenderer::PreviewRenderer() : gpu(make_preview_gpu(nullptr, "")) {}

// The denoised photo is handled before the pyramid, because the pyramid's staleness test reads
// stages.denoised. With the order reversed, a GPU pyramid could outlast its source until the next
// prune.
void prune_dead_entries(PreviewRenderer& renderer) {
  GpuStageState& stages = renderer.gpu_stages;
  const bool denoised_dead = renderer.denoised.from.expired() && stages.denoised != nullptr;
  if (denoised_dead) {
    stages.denoised = nullptr;
    stages.denoised_settings.reset();
    stages.present_resources = nullptr;
    renderer.denoised = {};
  }
  // The rectangles mean nothing without the photo they were changed from.
  if (stages.retouch_previous.expired()) stages.retouch_changed.clear();
  if (renderer.pyramid) {
    // A GPU pyramid is also dropped when the denoised photo was replaced by another one, even if
    // its old source is still alive.
    const bool stale_gpu =
        renderer.pyramid->kind == PyramidKind::kGpuDenoised &&
        (stages.denoised == nullptr || !renderer.pyramid->made_from(stages.denoised.get()));
    if (renderer.pyramid->dead() || stale_gpu) renderer.pyramid.reset();
  }
  renderer.stages.stages.prune();
  renderer.stages.masks.weights.prune();
  // The HDR copies hold their copy shared: a photo gone takes its copies with it.
  HdrCopies& copies = renderer.hdr_copies;
  std::erase_if(copies.entries, [](const HdrCopy& e) { return e.storage.expired(); });
  copies.stages.stages.prune();
  copies.stages.masks.weights.prune();
  // The device releases its resident slots and settles itself when anything went.
  if (renderer.gpu.device != nullptr) (void)renderer.gpu.device->drop_dead_entries();
}

void reset_copies_for_photo(HdrCopies& copies, const RenderPhoto& photo) {
  if (copies.entries.empty()) return;
  // A photo without tone yields a null storage, which matches nothing and so clears the copies.
  const std::shared_ptr<const base::Image3F>& storage = photo.tone ? photo.tone->pixels : nullptr;
  const bool same = storage != nullptr && storage->width() == photo.tone->width() &&
                    storage->height() == photo.tone->height() &&
                    std::all_of(copies.entries.begin(), copies.entries.end(),
                                [&](const HdrCopy& e) { return e.storage.lock() == storage; });
  // One entry from another storage is enough to drop them all, along with the caches built beside
  // them.
  if (same) return;
  copies.entries.clear();
  copies.stages = RenderCaches();
  copies.gpu_stages = GpuStageState{};
}

RenderOutput box_gpu_frame_output(PresentedFrame frame) {
  return OutputFrame{std::make_unique<PresentedFrame>(std::move(frame))};
}

RenderOutput box_gpu_hdr_output(PresentedFrame handle_and_value) {
  return OutputHdrMaster{std::make_unique<PresentedFrame>(std::move(handle_and_value))};
}

RenderContext preview_render_context(PreviewRenderer& renderer, const void* display, bool hdr,
                                     float peak, const PreviewSteps& steps) {
  // Without a GPU, develop_region stays unset.
  GpuRenderSteps gpu_steps;
  // Regions sampled on the CPU develop on the device.
  if (renderer.gpu.has_gpu()) gpu_steps.develop_region = gpu_develop_step(renderer.gpu);
  // With an HDR display the context carries no threshold side; the side remains readable in the
  // renderer's GPU settings. The preview pointer is null unless both a GPU and the render step
  // exist.
  return RenderContext{
      .hdr = hdr,
      .peak = peak,
      .present_options = renderer.present_options,
      .stages = renderer.stages,
      .gpu_stages = renderer.gpu_stages,
      .gpu = renderer.gpu.context,
      .display = display,
      .stage_present = renderer.stage_present,
      .judging = renderer.judging,
      .present_without_display = renderer.present_without_display,
      .judge = !renderer.skip_judging,
      .threshold_side = renderer.hdr_display ? std::nullopt : renderer.threshold_side,
      .preview = renderer.gpu.has_gpu() && steps.render != nullptr ? &renderer.gpu : nullptr,
      .gpu_steps = std::move(gpu_steps),
      .keep_results = renderer.keep_results,
  };
}

base::Result<RenderOutput> finish_hdr_fallback(PreviewRenderer& renderer,
                                               base::Result<RenderOutput> result,
                                               const RenderPhoto& photo,
                                               const model::Recipe& recipe, const PreviewView& view,
                                               float peak, const base::CancelFlag* cancel,
                                               const PreviewSteps& steps) {
  // The success test comes first because error() may only be read on a failed result. Every other
  // error, and this one outside an HDR threshold view, goes back unchanged.
  if (result || !is_hdr_not_on_gpu(result.error()) || !renderer.threshold_side ||
      !renderer.hdr_display) {
    return result;
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  TREVANOKE_TRY(model::validate_recipe(recipe));
  if (!steps.render_hdr_master) return std::unexpected(not_connected());
  TREVANOKE_ASSIGN_OR_RETURN(
      FloatRgbImage master,
      steps.render_hdr_master(steps, photo, recipe, view, renderer.denoised_copy, peak, cancel));
  return OutputHdrPixels{std::move(master)};
}

base::Result<RenderOutput> render_preview(PreviewRenderer& renderer, const RenderPhoto& photo,
                                          const model::Recipe& recipe, const PreviewView& view,
                                          const base::CancelFlag* cancel, const void* display,
                                          bool hdr, float peak, const PreviewSteps& steps) {
  // Profiles are checked here because the paths dereference them without a test of their own.
  base::Result<RenderOutput> result =
      steps.profiles == nullptr
          ? std::unexpected(not_connected())
          : render_preview_paths(renderer, photo, recipe, view, cancel, display, hdr, peak, steps);
  result =
      finish_hdr_fallback(renderer, std::move(result), photo, recipe, view, peak, cancel, steps);
  // Runs after success and failure alike, once the fallback has finished with the renderer's
  // state.
  prune_dead_entries(renderer);
  return result;
}

}  // namespace trevanoke::engine
