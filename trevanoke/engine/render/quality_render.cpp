/*
 * Renders a photo with a recipe to finished output at full size, at a long edge, for a region, or
 * from a reduced copy. render_quality checks the recipe, runs the retouch layers, grows the asked
 * region by the border the finish stages need, offers the work to the GPU twice and otherwise
 * develops on the CPU and ends in finish_cpu_pixels. The reduced path tries things in the same
 * order, but takes its sizes from plan_reduced_render, which maps a zoomed view onto the source's
 * geometry. The retouch step remembers the last tone photo it made in mutex-guarded statics,
 * because caches key on that object's identity. Cancellation is polled between steps and ends a
 * render with the superseded error.
 */
#include "trevanoke/engine/render/quality_render.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/stage_render.h"
#include "trevanoke/engine/render/stages/stage.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {

namespace {

// No masks count as no detail, and one adjustment with a nonzero slot 13 or 14 is enough. The
// answer sends the finish through the planar CPU stages even when the recipe's own sharpening is
// 0.
bool sets_local_detail(const MaskWeights* masks) {
  if (masks == nullptr) return false;
  return std::any_of(masks->adjustments().begin(), masks->adjustments().end(),
                     [](const LocalVector& v) { return v[13] != 0.0f || v[14] != 0.0f; });
}

// Rows a conversion task takes at once.
constexpr std::size_t kBandRows = 16;

// The stage pixels in planar form, written into `kept` when it has their size.
base::Result<base::Image3F> planar_of(const StagePixels& stage, base::Image3F kept) {
  // A kept image of the right size still holds an earlier render's samples; that is harmless
  // because the loop below overwrites the whole of it.
  base::Image3F image = std::move(kept);
  if (image.width() != stage.width || image.height() != stage.height) {
    TREVANOKE_ASSIGN_OR_RETURN(image, base::Image3F::create(stage.width, stage.height));
  }
  (void)base::parallel_for(base::chunk_count(stage.height, kBandRows), [&](std::size_t band) {
    // The last band may be short: at height 40 the third band would end at row 48 and is cut to
    // 40.
    const std::size_t end = std::min<std::size_t>(stage.height, (band + 1) * kBandRows);
    for (std::size_t y = band * kBandRows; y < end; ++y) {
      float* row[3] = {image.row(0, y), image.row(1, y), image.row(2, y)};
      // Three floats per pixel without row padding: at width 100, row 2 starts at float 600.
      const float* in = stage.pixels.data() + 3 * y * stage.width;
      for (std::size_t x = 0; x < stage.width; ++x) {
        for (int c = 0; c < 3; ++c) row[c][x] = in[3 * x + c];
      }
    }
  });
  return image;
}

// Pixels from which a vector is worth sizing on a thread of its own (48 MiB): zeroing fewer
// takes less time than starting the thread.
constexpr std::size_t kSizedAsidePixels = std::size_t{1} << 22;

// A vector of `count` pixels, sized (and so zeroed, on one thread) on a thread of its own while
// the caller goes on, or nothing for a small one; its pixels are overwritten by interleaved_of.
std::future<std::vector<RgbF>> pixels_sized_aside(std::size_t count) {
  // A default future is not valid(), which is how the caller tells that nothing was started.
  if (count < kSizedAsidePixels) return {};
  try {
    // The async policy is needed: a deferred task would run only at get(), on the caller's thread.
    // The future's destructor waits for the thread, so a caller that returns early still waits for
    // the sizing to end.
    return std::async(std::launch::async, [count] {
      try {
        return std::vector<RgbF>(count);
      } catch (const std::bad_alloc&) {
        return std::vector<RgbF>();  // sized again where it is used
      }
    });
  } catch (const std::system_error&) {
    return {};  // no thread: sized where it is used
  }
}

// The planar pixels interleaved into `pixels` (sized to them first if it is not), each sample
// clamped as resize_to_output clamps it when `clamped` is set.
FloatRgbImage interleaved_of(const base::Image3F& image, bool clamped,
                             std::vector<RgbF> pixels = {}) {
  // The vector moves in and out, so a buffer of the right size is written without a new
  // allocation.
  FloatRgbImage out;
  out.width = static_cast<uint32_t>(image.width());
  out.height = static_cast<uint32_t>(image.height());
  out.pixels = std::move(pixels);
  // Does nothing to a vector that already has the size. An empty one, including one whose
  // allocation failed on the other thread, is sized and zeroed here.
  out.pixels.resize(image.width() * image.height());
  (void)base::parallel_for(base::chunk_count(image.height(), kBandRows), [&](std::size_t band) {
    const std::size_t end = std::min<std::size_t>(image.height(), (band + 1) * kBandRows);
    for (std::size_t y = band * kBandRows; y < end; ++y) {
      const float* row[3] = {image.row(0, y), image.row(1, y), image.row(2, y)};
      // Bands write separate rows of the output, so they need no lock.
      RgbF* to = out.pixels.data() + y * image.width();
      if (clamped) {
        for (std::size_t x = 0; x < image.width(); ++x) {
          to[x] = {clamp_to_output(row[0][x]), clamp_to_output(row[1][x]),
                   clamp_to_output(row[2][x])};
        }
      } else {
        for (std::size_t x = 0; x < image.width(); ++x) to[x] = {row[0][x], row[1][x], row[2][x]};
      }
    }
  });
  return out;
}

// Where the finish places the pixels and how it shapes them.
struct FinishPlan {
  // `inner` counts from the stage pixels' corner, `asked` and the origin from the output's. With a
  // border of 10 and a region at left 100, the stage pixels start at output column 90:
  // `inner.left` is 10, `asked.left` is 100 and `origin_x` is 90.
  RenderRegion inner;     // the asked region within the stage pixels
  RenderRegion asked;     // the asked region in the output
  uint32_t origin_x = 0;  // the stage pixels' origin in the output
  uint32_t origin_y = 0;
  uint32_t out_width = 0;  // the whole output the effects are placed on
  uint32_t out_height = 0;
  // Passed to the preview GPU's finish; the planar run is not given it.
  float radius_pixels = 0.0f;
  float scale = 1.0f;
  uint32_t long_edge = 0;  // 0: a region render (crop), else the resize
  // When set, the result is cut to `inner` and `long_edge` plays no part.
  bool crop = true;
};

// The finish stages of the table (sharpening, the masks' local noise, post-crop vignette and
// grain), then the crop or the resize. With `kept`, the planar copy and the output are written
// into its buffers where they have the size, and the stage's and the planar copy's buffers are
// left there for the next render.
base::Result<FloatRgbImage> finish_cpu_pixels(StagePixels stage, const model::Recipe& recipe,
                                              const stages::StagePlan& stage_plan,
                                              const FinishPlan& plan, const RenderPhoto& photo,
                                              const Geometry& geometry, OutputSpace space,
                                              const base::CancelFlag* cancel,
                                              RenderContext* context, KeptBuffers* kept,
                                              const RenderServices& services) {
  // Holds the masks on its own, because the stage is released or moved from before the planar
  // stages read them.
  const std::shared_ptr<const MaskWeights> masks = stage.masks;
  const bool local_detail = sets_local_detail(masks.get());
  const bool effects = recipe.effects.grain != 0.0f || recipe.effects.vignette != 0.0f;
  std::optional<FloatRgbImage> gpu_finished;
  bool cpu_sharpen = true;
  bool gpu_resize = false;
  // Three cases. Effects run on the CPU and leave at most the resize to the GPU. Without a
  // context, in another space than sRGB or with local detail, the GPU cannot take the whole
  // finish, and only local detail still asks for its resize. Otherwise the GPU is offered
  // sharpening and resize in one go.
  if (effects) {
    gpu_resize = true;
  } else if (context == nullptr || space != OutputSpace::kSrgb || local_detail) {
    gpu_resize = local_detail;
  } else if (context->gpu.on() && context->preview != nullptr) {
    // The stage is not moved from here, since the CPU route below needs its pixels when the GPU
    // declines.
    FloatRgbImage pixels =
        float_image(StagePixels{stage.pixels, stage.width, stage.height, nullptr});
    // A long edge of 0 is passed for a region, whose crop is done further down. If the GPU
    // declines, `gpu_resize` is still false, so it is not asked a second time for this render.
    gpu_finished = finish_preview_on_preview_gpu(
        *context->preview, pixels, recipe, plan.radius_pixels, plan.crop ? 0 : plan.long_edge);
    if (gpu_finished) {
      // A whole frame is complete at this point, sharpened and resized. A region still carries its
      // border and goes on to the crop.
      if (!plan.crop) {
        if (is_cancelled(cancel)) return std::unexpected(render_superseded());
        return std::move(*gpu_finished);
      }
      // The sharpening is already in the GPU's pixels and must not be applied again.
      cpu_sharpen = false;
    }
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());

  // Without a context nothing is judged; the reduced path relies on this and marks its own pixels.
  const bool judging = context != nullptr && context->is_judging();
  // The GPU resize is used for sRGB only, and only where the case above asked for it.
  const bool gpu_resizes = gpu_resize && space == OutputSpace::kSrgb && context != nullptr &&
                           context->gpu.on() && context->preview != nullptr;
  // An output the size of the stage pixels is only clamped at the end: the interleaving clamps.
  const bool clamp_only = !judging && !plan.crop && !gpu_resizes &&
                          resize_keeps_size(stage.width, stage.height, plan.long_edge);
  FloatRgbImage pixels;
  // Local detail from the masks needs the detail stage even when the recipe's sharpening is 0.
  const bool sharpen = cpu_sharpen && (recipe.sharpening != 0.0f || local_detail);
  if (gpu_finished) {
    pixels = std::move(*gpu_finished);
  } else if (sharpen || effects) {
    // Also taken for effects alone; the planar run is then told to leave out the detail stage.
    TREVANOKE_ASSIGN_OR_RETURN(
        base::Image3F image,
        planar_of(stage, kept != nullptr ? kept->take_planar(stage.width, stage.height)
                                         : base::Image3F()));
    // Released (or kept for the next render): the planar copy and the interleaved result must not
    // meet it.
    release_stage_pixels(stage, kept);
    // Counted from the planar copy, as the stage's pixels have been given up by now.
    const std::size_t count = image.width() * image.height();
    std::vector<RgbF> output = kept != nullptr ? kept->take_output(count) : std::vector<RgbF>();
    // A fresh interleaved result's vector zeroes its pixels when sized, on one thread: that is
    // done beside the planar stages rather than after them.
    std::future<std::vector<RgbF>> sized =
        output.size() == count ? std::future<std::vector<RgbF>>() : pixels_sized_aside(count);
    // Built in this scope so that the pointer handed to the planar run stays valid throughout it.
    std::optional<MaskWeightsLocal> local;
    if (masks) local.emplace(*masks);
    // The run covers the border as well as the asked pixels, so stages that read neighbours have
    // them at the region's edge. The origin and the full output size place vignette and grain in
    // the whole picture, not in the piece being rendered.
    TREVANOKE_TRY(stage_plan.run_planar({.image = image.view(),
                                         .masks = local ? &*local : nullptr,
                                         .origin_x = plan.origin_x,
                                         .origin_y = plan.origin_y,
                                         .out_width = plan.out_width,
                                         .out_height = plan.out_height,
                                         .detail = sharpen,
                                         .cancel = cancel}));
    // get() waits for the sizing thread and may return an empty vector, which the interleaving
    // then sizes itself.
    pixels = interleaved_of(image, clamp_only, sized.valid() ? sized.get() : std::move(output));
    if (kept != nullptr) {
      kept->keep_planar(std::move(image));
    } else {
      // Frees the planar copy before the crop or resize needs memory of its own.
      image = base::Image3F();
    }
    // The clamp was the last thing left to do, so these pixels are the result.
    if (clamp_only) {
      if (is_cancelled(cancel)) return std::unexpected(render_superseded());
      return pixels;
    }
  } else {
    // With no sharpening, local detail or effects, the stage pixels go on without a planar round
    // trip.
    pixels = float_image(std::move(stage), kept);
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());

  // Judged pixels are cropped and never resized, so each one still stands for one position of the
  // output.
  if (judging) {
    pixels = crop_pixels(std::move(pixels), plan.inner);
    const SamplingPhoto sampling = photo.sampling();
    const std::optional<Sampler> sampler = render_sampler(photo, recipe, services);
    const GeometryView view(geometry);
    const CoverageRender coverage{&sampling, sampler ? &sampler->lens : nullptr, &view,
                                  plan.out_width, plan.out_height};
    // Runs after the crop: the first pixel of the cropped image is the top left corner of `asked`.
    mark_outside(pixels.pixels, coverage, plan.asked);
    return pixels;
  }
  if (plan.crop) return crop_pixels(std::move(pixels), plan.inner);
  if (gpu_resizes) {
    // The pixels are already sharpened where that was wanted. The clone's 0 keeps the GPU finish,
    // here used for its resize, from sharpening them again.
    model::Recipe unsharpened = model::clone_recipe(recipe);
    unsharpened.sharpening = 0.0f;
    // If the GPU declines, the pixels are still here and the CPU resizes them.
    if (std::optional<FloatRgbImage> resized = finish_preview_on_preview_gpu(
            *context->preview, pixels, unsharpened, 0.0f, plan.long_edge)) {
      return std::move(*resized);
    }
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  return resize_to_output(std::move(pixels), plan.long_edge);
}

}  // namespace

// None without a tone photo or a development, since the crop facts come from the one and the
// buffer size from the other.
std::optional<RetouchFrame> render_retouch_frame(const RenderPhoto& photo) {
  if (!photo.tone || !photo.developed) return std::nullopt;
  const decode::PixelStore& store = photo.developed->image.pixels;
  if (!photo.window) {
    return retouch_frame(
        photo.tone->crop, photo.tone->orientation,
        {static_cast<uint32_t>(store.width()), static_cast<uint32_t>(store.height())});
  }
  // A window of the photo: the operations are placed in the whole image and moved by the
  // window's origin into its buffer.
  RetouchFrame frame = retouch_frame(photo.tone->crop, photo.tone->orientation,
                                     {photo.window->whole_width, photo.window->whole_height});
  // With a window at x 1000, an operation at column 1200 of the whole image lands at column 200 of
  // the buffer.
  frame.origin = {photo.window->x, photo.window->y};
  return frame;
}

std::vector<std::string> skipped_retouch_notes(const RenderPhoto& photo,
                                               const model::Recipe& recipe) {
  const std::vector<model::RetouchOp>& spots = rendered_spots(recipe);
  const std::vector<model::RedEyeOp>& eyes = rendered_red_eyes(recipe);
  if (!photo.developed || (spots.empty() && eyes.empty())) return {};
  // The steps are built only to collect their notes; nothing is painted. A photo without a tone
  // photo has no render frame and uses the frame of its development.
  const std::optional<RetouchFrame> frame = render_retouch_frame(photo);
  return skipped_step_notes(
      build_plain_retouch_steps(eyes, spots, frame ? *frame : retouch_frame_of(*photo.developed)));
}

// Returns the photo as it is when the layers change nothing. Otherwise the copy gets a new
// `developed` and a `tone` that carries the same pixels; the two must change together. A photo
// with a development must have a tone photo too, because it is dereferenced here without a test.
base::Result<RenderPhoto> retouched_photo(
    const RenderPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, const base::CancelFlag* cancel,
    const NoiseReductionStep& noise_reduction, SharedRetouchCache* retouch_cache,
    model::AssetStore* assets, GpuStageState* stages) {
  // Without a development there is nothing to paint on, so the retouch operations and the denoised
  // copy are passed over.
  if (!photo.developed) {
    if (is_cancelled(cancel)) return std::unexpected(render_superseded());
    return photo;
  }
  RetouchRequest request;
  request.photo = photo.developed;
  request.recipe = &recipe;
  request.ai_denoise = denoised;
  request.cancel = cancel;
  request.noise_reduction = noise_reduction;
  request.assets = assets;
  request.frame = render_retouch_frame(photo);
  // The shared cache serves one render at a time; a render that finds it busy paints afresh.
  std::unique_lock<std::mutex> cache_lock;
  if (retouch_cache != nullptr) {
    // Taken without waiting, so a render is not held up behind another one's painting.
    cache_lock = std::unique_lock(retouch_cache->mutex, std::try_to_lock);
    if (cache_lock.owns_lock()) request.cache = &retouch_cache->cache;
  }
  TREVANOKE_ASSIGN_OR_RETURN(RetouchLayers layers, apply_retouch_layers(request));
  // Released before the pixel copy below, so that another render can use the cache meanwhile.
  if (cache_lock.owns_lock()) cache_lock.unlock();
  // Compared by pointer: getting the same development object back means that nothing was changed.
  if (!layers.retouched || layers.retouched == photo.developed) return photo;
  // A changed photo: its pixels take the place of the development's, the facts stay.
  RenderPhoto out = photo;
  out.developed = layers.retouched;
  // The same photo through the same retouched development renders from the same tone photo as
  // last time, while that lives: the stage caches and the preview pyramid key on its identity.
  static std::mutex last_mutex;
  // One entry for the whole process, so photos rendered in turn replace each other. The pointers
  // are weak so that this memory keeps no photo alive.
  static std::weak_ptr<const TonePhoto> last_source, last_tone;
  static std::weak_ptr<const decode::DevelopedPhoto> last_retouched;
  {
    std::lock_guard lock(last_mutex);
    // An expired source locks to null and cannot equal the living tone photo, so a new object at a
    // reused address is not mistaken for the old one.
    if (last_source.lock() == photo.tone && last_retouched.lock() == layers.retouched) {
      // The tone photo can be gone while its source and the development still live; a new one is
      // then made below.
      if (SharedPhoto kept = last_tone.lock()) {
        out.tone = std::move(kept);
        return out;
      }
    }
  }
  if (stages != nullptr) {
    // The change against the last retouched photo, in the tone photo made from it.
    stages->retouch_previous.reset();
    stages->retouch_changed.clear();
    std::lock_guard lock(last_mutex);
    // Compared by owner, so a previous development that is gone still matches its tone photo.
    const auto same = [](const auto& a, const auto& b) {
      return !a.owner_before(b) && !b.owner_before(a);
    };
    const std::weak_ptr<const decode::DevelopedPhoto> none;
    // A change without a previous development is ruled out first, because two empty pointers
    // compare equal by owner and would match an empty record.
    if (layers.change && !same(layers.change->previous, none) &&
        same(layers.change->previous, last_retouched) && last_source.lock() == photo.tone) {
      // Together these say which tone photo the new one differs from, and in which rectangles.
      stages->retouch_previous = last_tone;
      stages->retouch_changed = layers.change->rects;
    }
  }
  // Copies the facts of the source's tone photo; its pixels are replaced in one of the two
  // branches below.
  auto tone = std::make_shared<TonePhoto>(*photo.tone);
  const decode::PixelStore& store = layers.retouched->image.pixels;
  // The retouched buffer is shared when the store can share one; otherwise its planes are copied
  // into a new image.
  if (const auto* shared = store.shared_buffer(); shared != nullptr && *shared) {
    tone->pixels = *shared;
  } else {
    const base::ImageView3<const float> view = store.base_view();
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F copy,
                               base::Image3F::create(view.width(), view.height()));
    for (std::size_t c = 0; c < 3; ++c)
      base::copy_samples<float>(view.plane(c), copy.view().plane(c));
    tone->pixels = std::make_shared<const base::Image3F>(std::move(copy));
  }
  out.tone = std::move(tone);
  // The lock is not held while pixels are copied. Two renders at once may each make a tone photo,
  // and the later one to get here is remembered.
  std::lock_guard lock(last_mutex);
  last_source = photo.tone;
  last_retouched = layers.retouched;
  last_tone = out.tone;
  return out;
}

namespace {

// The measurement copy of a render of the photo: the photo's own, or for a window of a photo,
// that of its whole image.
base::Result<std::optional<MeasurementCopy>> window_measurement_copy(const RenderPhoto& photo,
                                                                     const model::Recipe& recipe,
                                                                     float pixel_scale,
                                                                     const base::CancelFlag* cancel,
                                                                     StageCache* cache) {
  if (!photo.window) return build_measurement_copy(photo.tone, recipe, pixel_scale, cancel, cache);
  // Measuring the window alone would give values of a part of the picture, so a missing whole
  // image is an error and not a reason to fall back on the window.
  if (!photo.whole || !photo.whole->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "A window of a photo has no whole image");
  }
  // The copies are the whole image's, reduced; the tone stage places its maps (dehaze, local
  // tone) in the whole image at the render's scale, which the window's description gives.
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<MeasurementCopy> copy,
      build_measurement_copy(photo.whole, recipe, pixel_scale, cancel, cache));
  // Empty means that no copy could be made; the caller turns that into its error.
  if (!copy) return copy;
  // The copy's photo becomes a description without pixels. For a window of 1000 by 800 in an image
  // of 6000 by 4000, its crop and developed sizes read 6000 by 4000, while the other facts stay
  // the window's.
  auto described = std::make_shared<TonePhoto>(*photo.tone);
  described->pixels = nullptr;
  described->crop.width = photo.window->whole_width;
  described->crop.height = photo.window->whole_height;
  described->developed_width = photo.window->whole_width;
  described->developed_height = photo.window->whole_height;
  copy->photo = std::move(described);
  return copy;
}

}  // namespace

// A region counts as full size, because it is cut from the output without a resize. For an output
// of 6000 by 4000, long edges of 0, 6000 and 7000 all give true.
bool is_full_size(uint32_t out_width, uint32_t out_height, uint32_t long_edge, bool region_asked) {
  const uint32_t long_side = std::max(out_width, out_height);
  if (region_asked || long_edge == 0 || long_edge >= long_side) return true;
  const ResizeTarget t = resize_target(out_width, out_height, long_edge);
  // A long edge just below the output's may still lead to the same size, and then nothing is
  // resized. The floor of 1 keeps a very thin picture from getting a side of 0.
  return std::max<uint32_t>(t.width, 1) == out_width &&
         std::max<uint32_t>(t.height, 1) == out_height;
}

// Needs a tone photo; callers test for one first.
Geometry render_geometry_for(const RenderPhoto& photo, const model::Recipe& recipe,
                             uint32_t long_edge) {
  // A window of the photo is placed in its whole image: positions are the whole image's.
  const DefaultCropFacts& c = photo.tone->crop;
  const std::array<uint32_t, 2> size = photo.whole_size();
  const DefaultCropFrame frame =
      default_crop_frame({c.full_width, c.full_height}, {c.crop_width, c.crop_height},
                         {c.crop_x, c.crop_y}, photo.tone->orientation, size);
  return build_geometry(frame, size, recipe, long_edge);
}

bool gpu_develop_possible(const model::Recipe& recipe, const RenderPhoto& photo, bool hdr,
                          const model::ProfileServices& profiles) {
  // Retouch and red eye replace the photo's pixels before the develop, so such a recipe is ruled
  // out whatever else it sets.
  if (!recipe.retouch.empty() || !recipe.red_eye.empty()) return false;
  // An invalid recipe answers false here; the render itself reports the error.
  const base::Result<model::ValidRecipe> unsharpened = model::ValidRecipe::unsharpened(recipe);
  if (!unsharpened) return false;
  // Tested with sharpening 0, since sharpening belongs to the finish and must not decide whether
  // the develop can run on the GPU.
  if (hdr) {
    const HdrMasterPhoto master = hdr_master_photo(photo);
    if (!hdr_master_possible(**unsharpened, master.hdr_source, master.rendered(), profiles)) {
      return false;
    }
  } else if (!sdr_develop_possible(**unsharpened)) {
    return false;
  }
  if (recipe.effects.texture != 0.0f) return false;
  return !masks_need_cpu(recipe.masks);
}

bool gpu_view_possible(const model::Recipe& recipe, const RenderPhoto& photo, bool hdr,
                       const model::ProfileServices& profiles) {
  // Auto mask strokes rule out the view but not the develop, which is why this test is kept apart
  // from gpu_develop_possible.
  if (has_auto_mask_strokes(recipe.masks)) return false;
  return gpu_develop_possible(recipe, photo, hdr, profiles);
}

// The order is fixed: the retouch must precede the measurement copy, which measures the retouched
// pixels, and the copy must precede the row render and the CPU stages, which take it as input. An
// empty GPU result means declined and leads to the next way; an error ends the render.
base::Result<RenderOutput> render_quality(const QualityRequest& request,
                                          const RenderServices& services) {
  const RenderPhoto& photo = request.photo;
  const model::Recipe& recipe = request.recipe;
  const Geometry& geometry = request.geometry;
  const std::shared_ptr<const decode::DevelopedPhoto>& denoised = request.denoised;
  const uint32_t long_edge = request.long_edge;
  const std::optional<RenderRegion>& region = request.region;
  const OutputSpace space = request.space;
  const base::CancelFlag* const cancel = request.cancel;
  RenderContext* const context = request.context;
  // The context's stages work in one output space, so a request for another is refused before
  // anything is rendered.
  if (context != nullptr && context->stage_space() != space) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kStageSpaceMismatch));
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to render");
  }
  // The recipe is checked here, once; the develop stages render it with sharpening 0.
  TREVANOKE_ASSIGN_OR_RETURN(const model::ValidRecipe unsharpened,
                             model::ValidRecipe::unsharpened(recipe));
  const uint32_t out_w = geometry.out[0], out_h = geometry.out[1];
  const bool full_size = is_full_size(out_w, out_h, long_edge, region.has_value());
  // The match between profile and camera is tested only when the recipe names a profile and the
  // photo brings its facts.
  if (recipe.profile && photo.facts) {
    TREVANOKE_TRY(services.profiles.check_profile_camera(*recipe.profile, *photo.facts));
  }
  // The photo's measured lateral colour is made ready (once per photo) before the retouch.
  (void)photo.lateral_colour(recipe);
  // A render that keeps nothing reduces noise without keeping the result and leaves the shared
  // retouch cache alone: the noise-reduced photo goes as soon as the develop has read it.
  const bool keeps = context != nullptr ? context->keep_results : request.keep_results;
  // Whether results are kept is the context's choice when there is one, and the request's
  // otherwise. Services without a one-time step use the keeping one.
  const NoiseReductionStep& noise_reduction = keeps || !services.noise_reduction_once
                                                  ? services.noise_reduction
                                                  : services.noise_reduction_once;
  // A null cache makes the layers paint afresh and leaves the shared cache as it is.
  TREVANOKE_ASSIGN_OR_RETURN(
      RenderPhoto retouched,
      retouched_photo(photo, recipe, denoised, cancel, noise_reduction,
                      keeps ? services.retouch_cache.get() : nullptr, &services.assets));

  // Planned from the full recipe, so the border has room for the sharpening that the develop
  // leaves out.
  const stages::StagePlan stage_plan(recipe, stages::RenderKind::kQuality, retouched.pixel_scale(),
                                     static_cast<uint8_t>(space));
  FinishPlan plan;
  plan.scale = stage_plan.setup().pixel_scale;
  plan.radius_pixels = stage_plan.setup().radius_pixels;
  const uint32_t margin = stage_plan.border();
  // Without a region the whole output is asked for.
  plan.asked = region.value_or(RenderRegion{0, 0, out_w, out_h});
  // Checked before the region is grown: the subtractions below are unsigned and need a valid
  // region inside the expanded one.
  TREVANOKE_TRY(check_viewport_region(geometry, plan.asked));
  const RenderRegion expanded = expand_region(plan.asked, margin, out_w, out_h);
  // With `expanded.left` at 88 and `asked.left` at 100, `inner.left` is 12. Where the output's
  // edge stops the border, for example `expanded.left` 0 and `asked.left` 5, it is 5.
  plan.inner = {plan.asked.left - expanded.left, plan.asked.top - expanded.top, plan.asked.width,
                plan.asked.height};
  plan.origin_x = expanded.left;
  plan.origin_y = expanded.top;
  plan.out_width = out_w;
  plan.out_height = out_h;
  plan.crop = region.has_value();
  plan.long_edge = plan.crop ? 0 : long_edge;
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());

  StageRenderRequest stage_request;
  // Source and photo are the same here; they differ when a reduced copy or a pyramid level
  // supplies the pixels.
  stage_request.source = &retouched;
  stage_request.photo = &retouched;
  stage_request.geometry = &geometry;
  stage_request.expanded = expanded;
  stage_request.inner = plan.inner;
  stage_request.expanded_x = expanded.left;
  stage_request.expanded_y = expanded.top;
  stage_request.out_width = out_w;
  stage_request.out_height = out_h;
  stage_request.radius_pixels = plan.radius_pixels;
  stage_request.pixel_scale = plan.scale;
  stage_request.recipe = &recipe;
  stage_request.cancel = cancel;
  // The GPU stages get full-size renders of whole photos. A reduced size or a window goes on to
  // the CPU.
  if (context != nullptr && full_size && !photo.window) {
    TREVANOKE_ASSIGN_OR_RETURN(std::optional<RenderOutput> gpu,
                               render_stages(*context, stage_request, services));
    if (gpu) return std::move(*gpu);
  }
  // Uses the context's stage cache when there is one, so later renders can find its results again.
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<MeasurementCopy> copy,
      window_measurement_copy(retouched, recipe, plan.scale, cancel,
                              context != nullptr ? &context->stages.stages : nullptr));
  if (!copy) return base::fail(base::ErrorKind::kOther, std::string(kNoMeasurementCopy));
  // The second GPU attempt differs from the first in that it is given the measurement copy.
  if (context != nullptr && full_size && !retouched.window) {
    TREVANOKE_ASSIGN_OR_RETURN(std::optional<RenderOutput> gpu,
                               render_rows(*context, stage_request, *copy, services));
    if (gpu) return std::move(*gpu);
  }
  // The CPU stages below give no HDR result. This particular error is the one the preview
  // renderer's HDR fallback looks for.
  if (context != nullptr && context->hdr) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kHdrNotOnGpu));
  }
  // Develops the expanded region, border included, with sharpening 0; the finish sharpens it
  // afterwards.
  TREVANOKE_ASSIGN_OR_RETURN(
      StagePixels stage, render_cpu_stages(retouched, *copy, unsharpened, geometry, expanded, 0.0f,
                                           cancel, context, space, services));
  // Frees the photo before the finish allocates its buffers. A judging finish samples the photo
  // again, so it must still find it.
  if (!keeps && (context == nullptr || !context->is_judging())) {
    // Only a judging finish reads the photo again.
    copy.reset();
    retouched = RenderPhoto{};
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      FloatRgbImage pixels,
      finish_cpu_pixels(std::move(stage), recipe, stage_plan, plan, retouched, geometry, space,
                        cancel, context,
                        context != nullptr ? &context->stages.stages.buffers : nullptr, services));
  return RenderOutput(OutputPixels{std::move(pixels)});
}

namespace {

// The cases follow the order of the alternatives in RenderOutput and must change with it: 0 is
// pixels, 1 a frame, 4 a histogram, and what remains is an HDR master.
base::Result<FloatRgbImage> pixels_of(RenderOutput output) {
  switch (output.index()) {
    case 0:
      return std::move(std::get<OutputPixels>(output).image);
    case 1:
      return base::fail(base::ErrorKind::kInvalid, "A render without a display gave a frame");
    case 4:
      return base::fail(base::ErrorKind::kInvalid, "A pixel render gave a histogram");
    default:
      return base::fail(base::ErrorKind::kInvalid, "An SDR render gave an HDR master");
  }
}

}  // namespace

// Runs without a render context, so no GPU stage, workspace cache or judging takes part.
base::Result<FloatRgbImage> render_pixels(const RenderPhoto& photo, const model::Recipe& recipe,
                                          uint32_t long_edge,
                                          const std::optional<RenderRegion>& region,
                                          const base::CancelFlag* cancel,
                                          const RenderServices& services) {
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to render");
  }
  // Stands in for a photo without facts, so the SDR recipe can be derived in either case.
  const model::PhotoDetails no_facts;
  const model::DerivedRecipe sdr =
      model::sdr_render_recipe(recipe, photo.facts ? *photo.facts : no_facts, services.profiles);
  // Built from the derived recipe, the same one that is rendered, so geometry and pixels agree.
  const Geometry geometry = render_geometry_for(photo, *sdr, long_edge);
  TREVANOKE_ASSIGN_OR_RETURN(RenderOutput output, render_quality({.photo = photo,
                                                                  .recipe = *sdr,
                                                                  .geometry = geometry,
                                                                  .long_edge = long_edge,
                                                                  .region = region,
                                                                  .space = OutputSpace::kSrgb,
                                                                  .cancel = cancel},
                                                                 services));
  return pixels_of(std::move(output));
}

base::Result<Rendered> render_pixels_with_masks(
    const RenderPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    OutputSpace space, const base::CancelFlag* cancel, const RenderServices& services) {
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to render");
  }
  std::optional<model::Recipe> unvisualized;
  // A range being visualised would colour the result, so it is switched off in a clone; the
  // caller's recipe is not touched.
  const bool visualized = std::any_of(recipe.point_colors.begin(), recipe.point_colors.end(),
                                      [](const model::PointColor& p) { return p.visualize_range; });
  if (visualized) {
    unvisualized = model::clone_recipe(recipe);
    for (model::PointColor& p : unvisualized->point_colors) p.visualize_range = false;
    TREVANOKE_TRY(model::validate_recipe(*unvisualized));
  }
  // Refers either to the clone or to the caller's recipe, which avoids a clone when nothing is
  // visualised.
  const model::Recipe& base = unvisualized ? *unvisualized : recipe;
  const model::PhotoDetails no_facts;
  const model::DerivedRecipe sdr =
      model::sdr_render_recipe(base, photo.facts ? *photo.facts : no_facts, services.profiles);
  const Geometry geometry = render_geometry_for(photo, *sdr, long_edge);
  // Nothing is kept from this render, so the shared retouch cache holds what it held before.
  TREVANOKE_ASSIGN_OR_RETURN(RenderOutput output, render_quality({.photo = photo,
                                                                  .recipe = *sdr,
                                                                  .geometry = geometry,
                                                                  .denoised = denoised,
                                                                  .long_edge = long_edge,
                                                                  .space = space,
                                                                  .cancel = cancel,
                                                                  .keep_results = false},
                                                                 services));
  TREVANOKE_ASSIGN_OR_RETURN(FloatRgbImage pixels, pixels_of(std::move(output)));
  Rendered rendered;
  rendered.width = pixels.width;
  rendered.height = pixels.height;
  rendered.space = space;
  rendered.samples = std::move(pixels.pixels);
  return rendered;
}

// Works out sizes without rendering. In form 0 the region is cut from an output of W by H at its
// own scale. In the other form the region is shown in a view of its own size, and the geometry is
// narrowed to that piece.
base::Result<ReducedRenderPlan> plan_reduced_render(const RenderPhoto& source,
                                                    const model::Recipe& recipe, float scale,
                                                    const ReducedView& view) {
  const auto invalid = [] {
    return base::fail(base::ErrorKind::kInvalid, std::string(kInvalidViewportRegion));
  };
  if (!source.tone || !source.tone->pixels) return invalid();
  const RenderRegion& r = view.region;
  const uint32_t W = view.out_width, H = view.out_height;
  // Added in 64 bits: a left of 4294967295 and a width of 2 would wrap to 1 in 32 bits and pass
  // the test.
  const uint64_t right = uint64_t{r.left} + r.width, bottom = uint64_t{r.top} + r.height;
  if (r.width == 0 || r.height == 0 || right > W || bottom > H) return invalid();
  // The view's sides are divisors further down, so 0 is refused here.
  if (view.form == 1 && (view.view_width == 0 || view.view_height == 0)) return invalid();

  // Long edge 0 gives the source's own size, against which the zoom is measured.
  Geometry geometry = render_geometry_for(source, recipe, 0);
  const float geometry_long = static_cast<float>(std::max(geometry.out[0], geometry.out[1]));
  // The stages' border at the render's pixel scale, from the table.
  const auto planned = [&](float pixel_scale) {
    return stages::StagePlan(recipe, stages::RenderKind::kReduced, pixel_scale, 0);
  };
  ReducedRenderPlan plan;
  float v = 1.0f;
  if (view.form == 0) {
    // Source pixels per output pixel: a source of 3000 for an output of 1500 gives 2, and a
    // `scale` of 0.5 becomes 0.25.
    v = geometry_long / static_cast<float>(std::max(W, H));
    plan.scale = scale / v;
    const stages::StagePlan stage_plan = planned(plan.scale);
    plan.radius_pixels = stage_plan.setup().radius_pixels;
    const uint32_t margin = stage_plan.border();
    plan.region = r;
    plan.expanded = expand_region(r, margin, W, H);
    plan.inner = {r.left - plan.expanded.left, r.top - plan.expanded.top, r.width, r.height};
    plan.expanded_x = plan.expanded.left;
    plan.expanded_y = plan.expanded.top;
    plan.out_width = W;
    plan.out_height = H;
    // The geometry covers the whole output, and the expanded region picks its part.
    geometry.out = {W, H};
  } else {
    const uint32_t vw = view.view_width, vh = view.view_height;
    // The width the whole output would have at this zoom. With W 6000, a region 1500 wide and a
    // view 1000 wide it is 4000. It is never less than the view itself.
    const float C =
        std::max(static_cast<float>(W) * static_cast<float>(vw) / static_cast<float>(r.width),
                 static_cast<float>(vw));
    const float E =
        std::max(static_cast<float>(H) * static_cast<float>(vh) / static_cast<float>(r.height),
                 static_cast<float>(vh));
    // A zoom whose full size or developed region leaves 32 bits is no view of this output.
    constexpr float kMaxSide = 4'294'967'040.0f;
    if (!(C <= kMaxSide) || !(E <= kMaxSide) || uint64_t{vw} + 2 * 1024 > kMaxSide ||
        uint64_t{vh} + 2 * 1024 > kMaxSide) {
      return invalid();
    }
    // Below 1 the view enlarges the source: a source of 3000 against a zoomed output of 4000 gives
    // 0.75.
    v = geometry_long / std::max(C, E);
    plan.scale = scale / v;
    const stages::StagePlan stage_plan = planned(plan.scale);
    plan.radius_pixels = stage_plan.setup().radius_pixels;
    const uint64_t k = stage_plan.border();
    // Margins are in view pixels and stop at the output's edge. With a border of 32, a region at
    // left 30 and 1500 wide, and a view 1000 wide, only 30 * 1000 / 1500 = 20 columns exist to the
    // left, so `ml` is 20.
    const uint64_t ml = std::min<uint64_t>(k, uint64_t{r.left} * vw / r.width);
    const uint64_t mr = std::min<uint64_t>(k, (uint64_t{W} - right) * vw / r.width);
    const uint64_t mt = std::min<uint64_t>(k, uint64_t{r.top} * vh / r.height);
    const uint64_t mb = std::min<uint64_t>(k, (uint64_t{H} - bottom) * vh / r.height);
    // Output pixels per view pixel, 1500 / 1000 = 1.5 in that example.
    const double sx = static_cast<double>(r.width) / vw, sy = static_cast<double>(r.height) / vh;
    // The expanded region's edges as fractions of the output. Continuing the example, 30 / 6000
    // less 20 * 1.5 / 6000 is 0, the output's left edge.
    const double fl = double(r.left) / W - double(ml) * sx / W;
    const double fr = double(right) / W + double(mr) * sx / W;
    const double ft = double(r.top) / H - double(mt) * sy / H;
    const double fb = double(bottom) / H + double(mb) * sy / H;
    // Copied first, because the new crop is computed from all four old values. The fractions apply
    // within the existing crop: from 0.1 to 0.9, a fraction of 0.25 gives 0.3.
    const std::array<float, 4> c = geometry.crop;
    geometry.crop = {static_cast<float>(c[0] + (c[2] - c[0]) * fl),
                     static_cast<float>(c[1] + (c[3] - c[1]) * ft),
                     static_cast<float>(c[0] + (c[2] - c[0]) * fr),
                     static_cast<float>(c[1] + (c[3] - c[1]) * fb)};
    const uint32_t ew = static_cast<uint32_t>(vw + ml + mr);
    const uint32_t eh = static_cast<uint32_t>(vh + mt + mb);
    // The narrowed crop makes the expanded region the entire geometry, so it starts at 0 and the
    // view lies inside it at the margins.
    plan.expanded = {0, 0, ew, eh};
    plan.region = {static_cast<uint32_t>(ml), static_cast<uint32_t>(mt), vw, vh};
    plan.inner = plan.region;
    const auto rounded = [](double x) { return static_cast<int64_t>(std::llround(x)); };
    // Where the expanded region lies in the zoomed output: a region at left 3000 gives 2000 less a
    // margin of 32, so 1968. The floor at 0 keeps a negative difference from turning into a huge
    // unsigned number.
    plan.expanded_x = static_cast<uint32_t>(
        std::max<int64_t>(rounded(double(r.left) * vw / r.width) - int64_t(ml), 0));
    plan.expanded_y = static_cast<uint32_t>(
        std::max<int64_t>(rounded(double(r.top) * vh / r.height) - int64_t(mt), 0));
    // At least as wide as the expanded region's right end, so rounding cannot leave a part of it
    // outside the picture the effects are placed on.
    plan.out_width =
        static_cast<uint32_t>(std::max<int64_t>(int64_t{ew} + plan.expanded_x, rounded(C)));
    plan.out_height =
        static_cast<uint32_t>(std::max<int64_t>(int64_t{eh} + plan.expanded_y, rounded(E)));
    geometry.out = {ew, eh};
  }
  // Zero until a reduction by the square root of 2, as the term under the root is negative below
  // that. For v 2 it is 4 / 12 - 1 / 6 = 1 / 6, a spread of about 0.41.
  plan.spread = std::sqrt(std::max(v * v / 12.0f - 1.0f / 6.0f, 0.0f));
  plan.geometry = std::make_shared<const Geometry>(geometry);
  return plan;
}

namespace {

// The stage render's request for a planned reduced render of `source`.
StageRenderRequest planned_stage_request(const RenderPhoto& source, const RenderPhoto& photo,
                                         const model::Recipe& recipe, const ReducedRenderPlan& plan,
                                         const base::CancelFlag* cancel) {
  // Holds pointers only: source, photo, recipe and plan must outlive the request, and the plan
  // keeps the geometry alive.
  StageRenderRequest request;
  request.source = &source;
  request.photo = &photo;
  request.geometry = plan.geometry.get();
  request.expanded = plan.expanded;
  request.spread = plan.spread;
  request.inner = plan.inner;
  request.expanded_x = plan.expanded_x;
  request.expanded_y = plan.expanded_y;
  request.out_width = plan.out_width;
  request.out_height = plan.out_height;
  request.radius_pixels = plan.radius_pixels;
  request.pixel_scale = plan.scale;
  request.recipe = &recipe;
  request.cancel = cancel;
  return request;
}

}  // namespace

// An empty answer means that the copy cannot be measured and the caller has to render in another
// way; an error ends the preview.
base::Result<std::optional<RenderOutput>> render_from_reduced_copy(
    const RenderPhoto& copy, const RenderPhoto& photo, const model::Recipe& recipe,
    const ReducedView& view, const base::CancelFlag* cancel, RenderContext& context,
    const RenderServices& services) {
  using Answer = std::optional<RenderOutput>;
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  if (!copy.tone || !photo.tone) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to render");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const model::ValidRecipe unsharpened,
                             model::ValidRecipe::unsharpened(recipe));
  const float copy_long =
      static_cast<float>(std::max(copy.tone->crop.width, copy.tone->crop.height));
  const float photo_long =
      static_cast<float>(std::max(photo.tone->crop.width, photo.tone->crop.height));
  // The copy's size against the photo's: 1500 of 6000 at a pixel scale of 1 gives 0.25. A photo
  // without a size counts as 1 and avoids the division by 0.
  const float scale = photo_long > 0.0f ? copy_long / photo_long * photo.pixel_scale() : 1.0f;
  TREVANOKE_ASSIGN_OR_RETURN(const ReducedRenderPlan plan,
                             plan_reduced_render(copy, recipe, scale, view));
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  const StageRenderRequest request = planned_stage_request(copy, photo, recipe, plan, cancel);
  TREVANOKE_ASSIGN_OR_RETURN(Answer gpu, render_stages(context, request, services));
  if (gpu) return gpu;
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<MeasurementCopy> measured,
      build_measurement_copy(copy.tone, recipe, plan.scale, cancel, &context.stages.stages));
  if (!measured) return Answer();
  TREVANOKE_ASSIGN_OR_RETURN(Answer rows, render_rows(context, request, *measured, services));
  if (rows) return rows;
  // As in the quality render, HDR ends here because the CPU stages give no HDR result.
  if (context.hdr) return base::fail(base::ErrorKind::kUnsupported, std::string(kHdrNotOnGpu));
  const OutputSpace space = context.stage_space();
  TREVANOKE_ASSIGN_OR_RETURN(
      StagePixels stage,
      render_cpu_stages(copy, *measured, unsharpened, *plan.geometry, plan.expanded, plan.spread,
                        cancel, &context, space, services));
  FinishPlan finish;
  finish.inner = plan.inner;
  // In the coordinates of the plan's geometry, which the coverage marking below uses. The origin
  // and output size that follow belong to the whole zoomed output, where the effects are placed.
  finish.asked = {plan.expanded.left + plan.inner.left, plan.expanded.top + plan.inner.top,
                  plan.inner.width, plan.inner.height};
  finish.origin_x = plan.expanded_x;
  finish.origin_y = plan.expanded_y;
  finish.out_width = plan.out_width;
  finish.out_height = plan.out_height;
  finish.radius_pixels = plan.radius_pixels;
  finish.scale = plan.scale;
  finish.crop = true;
  // The finish's GPU step belongs to the full-size path; this path finishes on the CPU.
  RenderContext* no_gpu_finish = nullptr;
  // Planned with the context's output space, while plan_reduced_render used space 0 to find the
  // border.
  const stages::StagePlan stage_plan(recipe, stages::RenderKind::kReduced, plan.scale,
                                     static_cast<uint8_t>(space));
  // Gets no context but still the context's kept buffers, so a series of previews of one size can
  // reuse them.
  TREVANOKE_ASSIGN_OR_RETURN(
      FloatRgbImage pixels,
      finish_cpu_pixels(std::move(stage), recipe, stage_plan, finish, copy, *plan.geometry, space,
                        cancel, no_gpu_finish, &context.stages.stages.buffers, services));
  // The finish had no context and so could not judge; its result is already cropped, and the marks
  // are set on it here.
  if (context.is_judging()) {
    const SamplingPhoto sampling = copy.sampling();
    const std::optional<Sampler> sampler = render_sampler(copy, recipe, services);
    const GeometryView geometry_view(*plan.geometry);
    const CoverageRender coverage{&sampling, sampler ? &sampler->lens : nullptr, &geometry_view,
                                  plan.geometry->out[0], plan.geometry->out[1]};
    mark_outside(pixels.pixels, coverage, finish.asked);
  }
  return Answer(RenderOutput(OutputPixels{std::move(pixels)}));
}

base::Result<std::optional<RenderOutput>> render_pyramid_level_on_gpu(
    const RenderPhoto& photo, const RenderPhoto& level, const model::Recipe& recipe,
    const ReducedView& view, const base::CancelFlag* cancel, RenderContext& context,
    const RenderServices& services) {
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  // Planned from the full photo and not from the level, so scale, border and spread are the same
  // whichever level is chosen.
  TREVANOKE_ASSIGN_OR_RETURN(const ReducedRenderPlan plan,
                             plan_reduced_render(photo, recipe, photo.pixel_scale(), view));
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  // The level supplies the pixels as the source, while the photo stays the one being rendered.
  const StageRenderRequest request = planned_stage_request(level, photo, recipe, plan, cancel);
  // Empty when the GPU declines; there is no CPU way here, so the caller has to choose another.
  return render_stages(context, request, services);
}

}  // namespace trevanoke::engine
