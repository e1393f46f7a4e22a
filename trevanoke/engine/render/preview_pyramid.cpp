/*
 * Keeps successively halved copies of a photo, so that a preview can be rendered from the smallest
 * one that still has enough pixels. The renderer has one pyramid slot: it holds either levels of
 * the retouched photo, averaged on the CPU, or levels of the GPU-denoised photo, halved on the
 * device and read back, and asking for one kind replaces the other. Level 0 is the source itself,
 * level k sits at levels[k - 1], and levels are made when asked for. A retouch that reports its
 * changed rectangles refreshes only those parts. The GPU path first brings the denoised host copy,
 * its record and its device token into step, then takes a level.
 */
#include "trevanoke/engine/render/preview_pyramid.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/gpu/device_noise_reduction.h"
#include "trevanoke/engine/gpu/pyramid_context.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/local/texture_pass.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/preview_prepare.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/quality_render.h"

namespace trevanoke::engine {
namespace {

// The repaired sample the halving averages; a repair that is not finite falls back to the
// channels clamped at 0.
Vec3 repaired(const Vec3& s) {
  const Vec3 r = texture::clip_at_black(s);
  if (std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2])) return r;
  // NaN fails the comparison and becomes 0 too; positive infinity passes through.
  const auto clamp0 = [](float v) { return v > 0.0f ? v : 0.0f; };
  return {clamp0(s[0]), clamp0(s[1]), clamp0(s[2])};
}

// Halving of one rectangle bound: starts round towards zero, ends (x1 + 1) ÷ 2 likewise.
int32_t half_start(int32_t v) {
  return v / 2;
}
// Together the two round outwards, so no touched pixel is lost: source columns 3 to 7 (end
// excluded) become 1 to 4, which cover source columns 2 to 8. The 64-bit sum keeps the largest
// int32_t from overflowing.
int32_t half_end(int32_t v) {
  return static_cast<int32_t>((static_cast<int64_t>(v) + 1) / 2);
}

}  // namespace

// Each step rounds up, so a side of 5 goes 3, 2, 1. The loop stops at 1, which halving no longer
// changes, and a side of 0 stays 0.
uint32_t pyramid_level_side(uint32_t long_side, uint32_t level) {
  uint64_t n = long_side;
  for (uint32_t k = 0; k < level && n > 1; ++k) n -= n / 2;
  return static_cast<uint32_t>(n);
}

// Picks the deepest level whose long side is still at least `needed` and kPyramidMinSide. Where
// the limits allow it, 6000 with 1400 needed passes 3000 and 1500, stops at 750 and gives level 2.
uint32_t preview_pyramid_level(uint32_t long_side, float needed) {
  // Comparisons with NaN are false, so without this line the loop would run on to the deepest
  // level allowed.
  if (std::isnan(needed)) return 0;
  uint32_t chosen = 0;
  uint64_t side = long_side;
  for (uint32_t k = 1; k <= kPyramidMaxLevels; ++k) {
    side -= side / 2;
    if (side < kPyramidMinSide || static_cast<float>(side) < needed) break;
    chosen = k;
  }
  return chosen;
}

// The source is held weakly: once it is freed nothing matches, even a new photo at the same
// address.
bool PreviewPyramid::made_from(const void* source_identity) const {
  const auto held = source.lock();
  return held != nullptr && held.get() == source_identity;
}

base::Result<SharedPhoto> halve_camera_image(const TonePhoto& photo) {
  if (photo.pixels == nullptr) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to reduce");
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F half, texture::halve(photo.pixels->view()));
  return photo_with_pixels(photo, std::move(half));
}

// Starts from the deepest level already made above the wanted one and stores each level on the
// way: with level 1 present, asking for level 3 makes 2 and 3. `source` must be the photo the
// pyramid was made from, which is not checked here.
base::Result<SharedPhoto> pyramid_level(PreviewPyramid& pyramid, const SharedPhoto& source,
                                        uint32_t level, const base::CancelFlag* cancel) {
  if (level == 0) return source;
  if (pyramid.levels.size() < level) pyramid.levels.resize(level);
  if (pyramid.levels[level - 1] != nullptr) return pyramid.levels[level - 1];
  uint32_t from = level - 1;
  while (from > 0 && pyramid.levels[from - 1] == nullptr) --from;
  SharedPhoto current = from == 0 ? source : pyramid.levels[from - 1];
  for (uint32_t k = from + 1; k <= level; ++k) {
    // Levels finished before a cancel stay in the pyramid, so the next call goes on from them.
    if (is_cancelled(cancel)) return std::unexpected(render_superseded());
    TREVANOKE_ASSIGN_OR_RETURN(current, halve_camera_image(*current));
    pyramid.levels[k - 1] = current;
  }
  return current;
}

// Each level is replaced by a changed copy, never written in place, because a render may still
// share the old one. `source` must have the size the pyramid was built for, as cpu_pyramid_level
// checks.
base::Status update_pyramid_levels(PreviewPyramid& pyramid, const SharedPhoto& source,
                                   const std::vector<RetouchRect>& rects) {
  std::vector<RetouchRect> level_rects = rects;
  SharedPhoto above = source;
  for (std::size_t k = 0; k < pyramid.levels.size(); ++k) {
    const SharedPhoto& old_level = pyramid.levels[k];
    // Halved again for each level: columns 5 to 8 of the source become 2 to 4 on level 1 and 1 to
    // 2 on level 2.
    for (RetouchRect& r : level_rects) {
      r = {half_start(r[0]), half_start(r[1]), half_end(r[2]), half_end(r[3])};
    }
    if (old_level == nullptr) break;  // deeper levels are made from this one when asked
    const base::Image3F& src = *above->pixels;
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, old_level->pixels->copy());
    const auto w = static_cast<int64_t>(pixels.width()), h = static_cast<int64_t>(pixels.height());
    const auto sw = static_cast<int64_t>(src.width()), sh = static_cast<int64_t>(src.height());
    for (const RetouchRect& r : level_rects) {
      // Rectangles may reach past the image; what is left empty after clamping is skipped.
      const int64_t x0 = std::clamp<int64_t>(r[0], 0, w), x1 = std::clamp<int64_t>(r[2], 0, w);
      const int64_t y0 = std::clamp<int64_t>(r[1], 0, h), y1 = std::clamp<int64_t>(r[3], 0, h);
      if (x0 >= x1 || y0 >= y1) continue;
      const auto at = [&](int64_t x, int64_t y) {
        // An odd side repeats its last pixel: a source 5 wide gives a level 3 wide, whose column 2
        // reads source column 4 twice.
        x = std::min(x, sw - 1);
        y = std::min(y, sh - 1);
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        return repaired({src.row(0, uy)[ux], src.row(1, uy)[ux], src.row(2, uy)[ux]});
      };
      (void)base::parallel_for(static_cast<std::size_t>(y1 - y0), [&](std::size_t i) {
        // Each task writes only its own row and the source is only read, so the rows need no
        // locking.
        const int64_t y = y0 + static_cast<int64_t>(i);
        for (int64_t x = x0; x < x1; ++x) {
          const Vec3 a = at(2 * x, 2 * y), b = at(2 * x + 1, 2 * y), c = at(2 * x, 2 * y + 1),
                     d = at(2 * x + 1, 2 * y + 1);
          for (std::size_t ch = 0; ch < 3; ++ch) {
            // The order of float additions affects the last bits, and these pixels sit beside
            // others made by texture::halve, so reordering the sum could leave a faint difference.
            pixels.row(ch, static_cast<std::size_t>(y))[static_cast<std::size_t>(x)] =
                (((a[ch] + b[ch]) + c[ch]) + d[ch]) * 0.25f;
          }
        }
      });
    }
    pyramid.levels[k] = photo_with_pixels(*old_level, std::move(pixels));
    // The next level averages this refreshed one, so the levels must be updated from large to
    // small.
    above = pyramid.levels[k];
  }
  return {};
}

// A pyramid of this very photo is reused. One made from the photo before the last retouch, at the
// same size, is patched in the changed rectangles; any other is started afresh with no levels.
base::Result<SharedPhoto> cpu_pyramid_level(std::optional<PreviewPyramid>& cache,
                                            const SharedPhoto& photo, const SharedPhoto& retouched,
                                            const RetouchDelta* delta, float needed,
                                            const base::CancelFlag* cancel) {
  const auto fresh = [&] {
    PreviewPyramid p;
    p.kind = PyramidKind::kRetouched;
    p.photo = photo;
    p.source = retouched;
    // `source` does not keep its photo alive, so a retouched photo that is separate from `photo`
    // is held here as well.
    if (retouched != photo) p.held_source = retouched;
    p.width = retouched->width();
    p.height = retouched->height();
    return p;
  };
  if (!cache || cache->kind != PyramidKind::kRetouched) {
    cache = fresh();
  } else if (!cache->made_from(retouched.get())) {
    const bool from_cached = delta != nullptr && !delta->previous.expired() &&
                             cache->made_from(delta->previous.lock().get()) &&
                             cache->width == retouched->width() &&
                             cache->height == retouched->height();
    if (from_cached) {
      TREVANOKE_TRY(update_pyramid_levels(*cache, retouched, delta->rects));
      cache->photo = photo;
      cache->source = retouched;
      cache->held_source = retouched != photo ? retouched : nullptr;
    } else {
      cache = fresh();
    }
  }
  const uint32_t level =
      preview_pyramid_level(std::max(retouched->width(), retouched->height()), needed);
  return pyramid_level(*cache, retouched, level, cancel);
}

}  // namespace trevanoke::engine

namespace trevanoke::engine {

base::Result<CpuPyramidLevel> build_cpu_preview_pyramid(
    PreviewRenderer& renderer, const RenderPhoto& photo, const model::Recipe& recipe, float needed,
    bool gpu_auto_mask, const base::CancelFlag* cancel, const PreviewSteps& steps) {
  TREVANOKE_TRY(
      preview_cleanup_stage(renderer, photo, recipe, renderer.denoised_copy, cancel, steps));
  TREVANOKE_TRY(check_profile_for_photo(recipe, photo, steps));
  RetouchedPhoto retouched{std::make_shared<const RenderPhoto>(photo)};
  if (const RenderServices* services = steps.render.get()) {
    // The retouch layer (dust, noise, spots and red-eye) of the services.
    TREVANOKE_ASSIGN_OR_RETURN(
        RenderPhoto painted,
        retouched_photo(photo, recipe, renderer.denoised_copy, cancel, services->noise_reduction,
                        services->retouch_cache.get(), &services->assets, &renderer.gpu_stages));
    retouched.photo = std::make_shared<const RenderPhoto>(std::move(painted));
  }
  const GpuStageState& stages = renderer.gpu_stages;
  // Read after the retouch above, which is handed the stage state and can change these fields.
  const RetouchDelta delta{stages.retouch_previous, stages.retouch_changed};
  TREVANOKE_ASSIGN_OR_RETURN(const SharedPhoto level,
                             cpu_pyramid_level(renderer.pyramid, photo.tone, retouched.photo->tone,
                                               &delta, needed, cancel));
  // Level 0 returns the same pointer, so both results can share one photo. Otherwise only the tone
  // photo is exchanged, in a copy, since the retouched photo is const and shared.
  if (level == retouched.photo->tone) return CpuPyramidLevel{retouched.photo, retouched};
  auto copy = std::make_shared<RenderPhoto>(*retouched.photo);
  copy->tone = level;
  return CpuPyramidLevel{std::move(copy), retouched};
}

namespace {

// The kept GPU-denoised photo dropped (with its pyramid), so that the next render denoises the
// photo on the device again.
void drop_gpu_denoised(PreviewRenderer& renderer) {
  // The device is not told to release anything: keep_gpu_denoised_photo calls this while the new
  // device copy is in use.
  GpuStageState& stages = renderer.gpu_stages;
  if (renderer.pyramid && renderer.pyramid->kind == PyramidKind::kGpuDenoised) {
    renderer.pyramid.reset();
  }
  stages.denoised = nullptr;
  stages.denoised_settings.reset();
  stages.present_resources = nullptr;
  renderer.denoised = {};
}

// A GPU step's failure as the pyramid's failure record.
GpuPyramidFailure pyramid_failure(const base::Error& error) {
  return {error.message, gpu::is_pyramid_out_of_memory(error)};
}

// RGB floats read back from the device as a photo described by `description`.
base::Result<SharedPhoto> photo_from_device(GpuContext& context, const gpu::Buffer& buffer,
                                            uint32_t width, uint32_t height,
                                            const TonePhoto& description,
                                            const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<float> packed,
                             gpu::read_back_rgb_f32(context.device(), buffer, width, height, cancel,
                                                    context.serialized()));
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, gpu::unpack_rgb(packed, width, height));
  auto out = std::make_shared<TonePhoto>(description);
  out->pixels = std::make_shared<const base::Image3F>(std::move(pixels));
  return SharedPhoto(std::move(out));
}

// Level `level` of the GPU-denoised photo, halved on the device from the denoised copy and read
// back; its device copy is made the resident photo under the level when it fits.
base::Result<SharedPhoto> gpu_pyramid_level(GpuContext& context, const gpu::Buffer& denoised,
                                            const TonePhoto& source, uint32_t level,
                                            const base::CancelFlag* cancel) {
  base::Result<SharedPhoto> made = base::fail(base::ErrorKind::kOther, "");
  // Declared outside the block because its buffer is still needed for the resident slot once the
  // error scopes are closed.
  gpu::RgbLevel halved;
  {
    gpu::PyramidErrorScopes scopes(context);
    // The steps run in a lambda so that an early return on error leaves only the lambda and the
    // scopes are still popped. An error caught there replaces even a result that looked
    // successful.
    made = [&]() -> base::Result<SharedPhoto> {
      TREVANOKE_ASSIGN_OR_RETURN(const std::shared_ptr<const PyramidPipelines> pipelines,
                                 gpu::pyramid_pipelines(context));
      // The development's own size, which the tone photo's pixels have.
      const auto w = static_cast<uint32_t>(source.pixels->width());
      const auto h = static_cast<uint32_t>(source.pixels->height());
      TREVANOKE_ASSIGN_OR_RETURN(
          halved, gpu::halve_rgb_levels(*pipelines, context.device(), denoised, w, h, level, cancel,
                                        context.serialized()));
      TREVANOKE_ASSIGN_OR_RETURN(
          const std::vector<float> packed,
          gpu::read_back_rgb_f32(context.device(), halved.buffer, halved.width, halved.height,
                                 cancel, context.serialized()));
      TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels,
                                 gpu::unpack_rgb(packed, halved.width, halved.height));
      return photo_with_pixels(source, std::move(pixels));
    }();
    if (std::optional<base::Error> caught = scopes.pop()) made = std::unexpected(*caught);
  }
  // A level too large for the device is still returned; it just gets no resident copy.
  if (made &&
      photo_fits_device(context.device().limits(), uint64_t{halved.width} * halved.height, 0)) {
    (void)resident_slot_for_photo(context, *made, halved.buffer);
  }
  return made;
}

}  // namespace

base::Result<bool> keep_gpu_denoised_photo(PreviewRenderer& renderer, const RenderPhoto& photo,
                                           const model::Recipe& recipe, const GpuDenoised& denoised,
                                           const base::CancelFlag* cancel) {
  PreviewGpu& gpu = renderer.gpu;
  const std::shared_ptr<GpuContext> filters = gpu.context.filters;
  if (filters == nullptr) return false;
  const std::optional<gpu::Buffer> buffer =
      gpu::denoised_buffer_for_token(*filters, denoised.handle);
  const gpu::DenoisedRecord* record = gpu::denoised_record(*filters);
  if (!buffer || record == nullptr) return false;
  base::Result<SharedPhoto> host = base::fail(base::ErrorKind::kOther, "");
  {
    gpu::PyramidErrorScopes scopes(*filters);
    host = photo_from_device(*filters, *buffer, record->width, record->height, *denoised.photo,
                             cancel);
    if (std::optional<base::Error> caught = scopes.pop()) host = std::unexpected(*caught);
  }
  if (!host) {
    // Asked first, so that a read-back stopped by a cancel is not recorded as a GPU failure.
    if (is_cancelled(cancel)) return std::unexpected(render_superseded());
    (void)record_gpu_error_message(gpu, cancel, std::unexpected(pyramid_failure(host.error())));
    return false;
  }
  // The old copy goes only once the new one is read back, so a failure above leaves it in place.
  drop_gpu_denoised(renderer);
  GpuStageState& stages = renderer.gpu_stages;
  stages.denoised = std::move(*host);
  stages.denoised_settings = recipe;
  stages.present_resources = denoised.handle;
  // Written anew because the drop above cleared the record, now with the token that later calls
  // use to find the device buffer.
  renderer.denoised = {denoised.photo, preview_noise_plan(recipe, photo, renderer.denoised_copy),
                       denoised.handle};
  // The device copy is the resident photo under the host copy, so a sampling of the host copy
  // reads it without an upload.
  const uint64_t pixels = uint64_t{record->width} * record->height;
  const uint64_t mask_bytes = photo.coverage ? photo.coverage->cells.size() : 0;
  if (photo_fits_device(filters->device().limits(), pixels, mask_bytes)) {
    (void)resident_slot_for_photo(*filters, stages.denoised, *buffer);
  }
  return true;
}

// An empty result means that this path cannot serve the view and another should; errors are kept
// for cancellation and for failed steps.
base::Result<std::optional<RenderOutput>> build_preview_pyramid(
    PreviewRenderer& renderer, const RenderPhoto& photo, const model::Recipe& recipe, float needed,
    const ReducedView& view, const base::CancelFlag* cancel, RenderContext& context,
    const PreviewSteps& steps) {
  PreviewGpu& gpu = renderer.gpu;
  const std::shared_ptr<GpuContext> filters = gpu.context.filters;
  // The denoised copy is made from the photo as it is: a recipe whose retouch layer changes
  // more than the noise (spots, red-eye, infrared dust) renders from the CPU pyramid.
  if (filters == nullptr || !gpu.has_gpu() || gpu.uncaptured_error || !recipe.retouch.empty() ||
      !recipe.red_eye.empty() || recipe.infrared_dust.enabled || !steps.render_from_reduced_copy) {
    return std::nullopt;
  }
  const auto plan = preview_noise_plan(recipe, photo, renderer.denoised_copy);
  if (!plan || (!plan->chroma && !plan->luma)) return std::nullopt;
  GpuStageState& stages = renderer.gpu_stages;
  // A kept copy whose device record went (evicted, or the caches cleared) is made again.
  if (stages.denoised != nullptr &&
      !gpu::denoised_buffer_for_token(*filters, renderer.denoised.token)) {
    // Without this, denoise_preview_on_gpu would find a matching record and make nothing, and no
    // device buffer would be found below.
    drop_gpu_denoised(renderer);
  }
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<GpuDenoised> denoised,
                             denoise_preview_on_gpu(renderer, photo, recipe, cancel, steps));
  if (denoised) {
    TREVANOKE_ASSIGN_OR_RETURN(const bool kept,
                               keep_gpu_denoised_photo(renderer, photo, recipe, *denoised, cancel));
    if (!kept) return std::nullopt;
  } else {
    // A kept copy of another photo or plan goes.
    TREVANOKE_TRY(
        preview_cleanup_stage(renderer, photo, recipe, renderer.denoised_copy, cancel, steps));
  }
  // An empty denoise result can mean that the kept copy is current, so the stage state and its
  // token decide whether there is anything to render.
  const std::optional<gpu::Buffer> buffer =
      stages.denoised != nullptr ? gpu::denoised_buffer_for_token(*filters, renderer.denoised.token)
                                 : std::nullopt;
  if (!buffer) return std::nullopt;
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());

  // The level, from the renderer's pyramid of the denoised photo or halved on the device.
  const SharedPhoto source = stages.denoised;
  if (!renderer.pyramid || renderer.pyramid->kind != PyramidKind::kGpuDenoised ||
      !renderer.pyramid->made_from(source.get())) {
    // No held_source is set: stages.denoised owns this source, and once that is replaced the
    // pyramid no longer matches.
    PreviewPyramid fresh;
    fresh.kind = PyramidKind::kGpuDenoised;
    fresh.photo = photo.tone;
    fresh.source = source;
    fresh.width = source->width();
    fresh.height = source->height();
    renderer.pyramid = std::move(fresh);
  }
  PreviewPyramid& pyramid = *renderer.pyramid;
  const uint32_t level = preview_pyramid_level(std::max(source->width(), source->height()), needed);
  SharedPhoto tone = source;
  if (level > 0) {
    if (pyramid.levels.size() < level) pyramid.levels.resize(level);
    if (pyramid.levels[level - 1] == nullptr) {
      base::Result<SharedPhoto> made = gpu_pyramid_level(*filters, *buffer, *source, level, cancel);
      if (!made) {
        if (is_cancelled(cancel)) return std::unexpected(render_superseded());
        (void)record_gpu_error_message(gpu, cancel, std::unexpected(pyramid_failure(made.error())));
        return std::nullopt;
      }
      // Only the wanted level is stored. The device halves from the full denoised copy, so
      // shallower levels may stay empty.
      pyramid.levels[level - 1] = std::move(*made);
    }
    tone = pyramid.levels[level - 1];
  }
  // The view from the level, as the CPU pyramid's levels are rendered.
  RenderPhoto denoised_photo = photo;
  // The renderer gets both: the full-size denoised photo as the original and the chosen level as
  // the copy to sample.
  denoised_photo.tone = source;
  RenderPhoto copy = photo;
  copy.tone = tone;
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<RenderOutput> output,
      steps.render_from_reduced_copy(steps, copy, denoised_photo, recipe, view, cancel, context));
  if (!output) return base::fail(base::ErrorKind::kUnsupported, std::string(kNoMeasurementCopy));
  // The view was rendered from the device's copy.
  gpu.context.gpu_used = 1;
  return output;
}

// A success passes through and a cancel records nothing. Running out of memory fails only this
// attempt, as a smaller request may still fit. Any other failure is kept in uncaptured_error,
// which turns away later GPU denoise and pyramid calls, and the device's denoised photo is
// evicted.
std::optional<SharedPhoto> record_gpu_error_message(
    PreviewGpu& gpu, const base::CancelFlag* cancel,
    std::expected<SharedPhoto, GpuPyramidFailure> outcome) {
  if (outcome) return std::move(*outcome);
  if (is_cancelled(cancel)) return std::nullopt;
  if (!outcome.error().out_of_memory) {
    gpu.uncaptured_error = outcome.error().message;
    if (gpu.device) gpu.device->evict_denoised_photo();
  }
  return std::nullopt;
}

}  // namespace trevanoke::engine
