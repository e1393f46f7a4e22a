/*
 * Renders the HDR master on the CPU, either whole, as a region or as a reduced preview. The main
 * render checks the request, swaps in an HDR file's own light, retouches, and develops the region
 * plus a margin without sharpening. It then runs the passes that need neighbouring pixels or
 * output positions, crops the margin away, resizes, and rolls values off to the peak. The preview
 * shrinks photo, light and denoised pixels first and then calls the same render. Errors and
 * cancellation end the work early through the returned result.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/pixel/defringe.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/stages/stage.h"
#include "trevanoke/engine/tone/hdr_master_tone.h"
#include "trevanoke/model/effective_recipe.h"

namespace trevanoke::engine {
namespace {

// The developed pixels as one shared image: a shared store's own buffer, else a copy (with a
// highlight-recovered store's developed values at their pixels).
base::Result<std::shared_ptr<const base::Image3F>> shared_pixels_of(
    const decode::DevelopedPhoto& photo) {
  const decode::PixelStore& store = photo.image.pixels;
  // A shared store gives out its buffer without a copy; other stores are read pixel by pixel
  // below, by row-major index.
  if (store.is_shared()) return *store.shared_buffer();
  const std::size_t w = store.width(), h = store.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F copy, base::Image3F::create(w, h));
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const decode::Rgb p = store.pixel_at(y * w + x);
      for (int c = 0; c < 3; ++c) copy.row(c, y)[x] = p[c];
    }
  }
  return std::make_shared<const base::Image3F>(std::move(copy));
}

// The tone stage's inputs of the master's tone pass: the measurement copy's photo and copies,
// and the render's lens set-up.
ToneRequest tone_request_of(const MeasurementCopy& copy, const LensSetupServices* lens_setup) {
  ToneRequest request;
  request.lens_setup = lens_setup;
  request.photo = copy.photo;
  request.measurement_copy = copy.second_copy;
  request.second_copy = copy.second_copy;
  request.small_copy = copy.measurement_copy;
  request.tone_list = copy.tone_results;
  return request;
}

// Whether the stage render's local vectors ask for local Sharpness or Noise.
bool has_local_detail(const MaskWeights* masks) {
  // No masks means no local detail. One non-zero value in a vector is enough to send the render
  // through the detail passes.
  if (masks == nullptr) return false;
  for (const LocalVector& v : masks->adjustments()) {
    if (v[kLocalSharpness] != 0.0f || v[kLocalNoise] != 0.0f) return true;
  }
  return false;
}

// The image's pixels in planes, for the detail passes, and back.
base::Result<base::Image3F> planar_image(const FloatRgbImage& image) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F planar,
                             base::Image3F::create(image.width, image.height));
  (void)base::parallel_for(std::size_t{image.height}, [&](std::size_t y) {
    const RgbF* in = image.pixels.data() + y * image.width;
    for (int c = 0; c < 3; ++c) {
      float* out = planar.row(c, y);
      for (std::size_t x = 0; x < image.width; ++x) out[x] = in[x][c];
    }
  });
  return planar;
}

// The image must already have the planar image's size, since pixels are overwritten in place and
// not resized.
void copy_planar_into(const base::Image3F& planar, FloatRgbImage& image) {
  (void)base::parallel_for(std::size_t{image.height}, [&](std::size_t y) {
    RgbF* out = image.pixels.data() + y * image.width;
    for (int c = 0; c < 3; ++c) {
      const float* in = planar.row(c, y);
      for (std::size_t x = 0; x < image.width; ++x) out[x][c] = in[x];
    }
  });
}

std::span<float> samples_of(FloatRgbImage& image) {
  // Calling front() on an empty vector is undefined, hence the null pointer with length 0. The
  // span views the image's own storage, so it is valid only until the pixels are resized or
  // replaced.
  return {image.pixels.empty() ? nullptr : image.pixels.front().data(), image.pixels.size() * 3};
}

}  // namespace

base::Result<HdrMasterPixels> render_hdr_defringe(const HdrMasterPhoto& source,
                                                  const model::Recipe& recipe,
                                                  const SharedDevelopedPhoto& denoised,
                                                  const HdrView& view, bool mark_outside,
                                                  const base::CancelFlag* cancel,
                                                  const RenderServices& services) {
  const RenderServices& rs = services;
  const model::ProfileServices& profiles = rs.profiles;
  TREVANOKE_TRY(check_hdr_master_request(source, recipe, profiles));
  // A region is given in full-size output pixels, so it overrides the long edge and is not
  // resized.
  const std::uint32_t long_edge = view.region ? 0 : view.long_edge;
  model::DerivedRecipe render = model::render_recipe(recipe, source.facts(), profiles);

  // An HDR file renders its own light, already tone-rendered, with the edit's exposure as gain.
  HdrMasterPhoto own;
  // Points at the caller's photo or at the replacement held in `own`, which is declared outside
  // the branch so that it lives as long as this pointer.
  const HdrMasterPhoto* photo = &source;
  SharedDevelopedPhoto ai_denoise = denoised;
  if (source.hdr_source) {
    const float gain = resolve_profile_and_baseline_gain(render.mutate(), source, profiles);
    TREVANOKE_ASSIGN_OR_RETURN(own, use_hdr_file_light(source, gain, rendered_tone_inverse()));
    photo = &own;
    // The denoised development does not hold the light just put in place, so the retouch step must
    // not be handed it.
    ai_denoise = nullptr;
  }
  const model::Recipe& r = render.get();

  const Geometry geometry = render_geometry_for(photo->photo, r, 0);
  const std::uint32_t out_w = geometry.out[0];
  const std::uint32_t out_h = geometry.out[1];
  const RenderRegion region = view.region ? *view.region : RenderRegion{0, 0, out_w, out_h};
  TREVANOKE_TRY(check_viewport_region(geometry, region));

  if (r.profile) TREVANOKE_TRY(profiles.check_profile_camera(*r.profile, photo->facts()));
  // The stage render gets a recipe without sharpening, while r keeps the amount for the planar
  // passes further down; otherwise the image would be sharpened twice.
  TREVANOKE_ASSIGN_OR_RETURN(const model::ValidRecipe unsharpened,
                             model::ValidRecipe::unsharpened(r));

  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  TREVANOKE_ASSIGN_OR_RETURN(RenderPhoto retouched, retouched_photo(photo->photo, r, ai_denoise,
                                                                    cancel, rs.noise_reduction));

  const float scale = photo->photo.pixel_scale();
  // The master's finish works on linear ProPhoto values.
  const stages::StagePlan stage_plan(r, stages::RenderKind::kHdrMaster, scale,
                                     static_cast<std::uint8_t>(OutputSpace::kProPhoto));
  // The margin gives the later passes real neighbours at the region's edges; without it a region
  // would differ from the same area of a full render.
  const RenderRegion expanded = expand_region(region, stage_plan.border(), out_w, out_h);

  TREVANOKE_ASSIGN_OR_RETURN(std::optional<MeasurementCopy> copy,
                             build_measurement_copy(retouched.tone, r, scale, cancel, nullptr));
  // The call can succeed and still yield no copy, which is turned into a refusal here because the
  // stage render dereferences it.
  if (!copy) return base::fail(base::ErrorKind::kUnsupported, std::string(kNoMeasurementCopy));
  TREVANOKE_ASSIGN_OR_RETURN(
      StagePixels stage, render_cpu_stages(retouched, *copy, unsharpened, geometry, expanded, 0.0f,
                                           cancel, nullptr, OutputSpace::kSrgb, rs));
  // Taken before the stage is moved from on the next line; the shared pointer keeps the weights
  // alive for the detail passes.
  const std::shared_ptr<const MaskWeights> masks = stage.masks;
  FloatRgbImage image = float_image(std::move(stage));

  const std::array<float, 2>& defringe = r.effects.defringe;
  // A monochrome edit skips defringe, and so does an image without pixels.
  if ((defringe[0] != 0.0f || defringe[1] != 0.0f) && !image.pixels.empty() &&
      !r.effects.monochrome) {
    hdr_defringe_pass(image.pixels, image.width, r, stage_plan.border_of("defringe"));
  }
  const bool local_detail = has_local_detail(masks.get());
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());

  // The limit is in stops above white: a limit of 2 gives a peak of 4.
  const float peak = std::exp2(r.hdr.limit);
  const bool effects = r.effects.grain != 0.0f || r.effects.vignette != 0.0f;
  HdrMasterJob job;
  job.request = tone_request_of(*copy, rs.lens_setup);
  job.tone_recipe = &r;
  job.effects_recipe = &r;
  // The origin is that of the expanded region but the size is that of the whole output, so the
  // tone pass can place its effects by output position rather than by region. It must therefore
  // run before the crop.
  job.origin_x = expanded.left;
  job.origin_y = expanded.top;
  job.width = out_w;
  job.height = out_h;
  job.scale = scale;
  // The asked region in the expanded image's own coordinates: a region starting at 100 inside one
  // starting at 84 begins at column 16.
  const RenderRegion inner{region.left - expanded.left, region.top - expanded.top, region.width,
                           region.height};
  // The image is made smaller but not larger: a 6000 × 4000 region with a long edge of 2000 is
  // resized, with one of 8000 it is not.
  const bool resizes = long_edge != 0 && long_edge < std::max(region.width, region.height);
  if (local_detail || r.sharpening > 0.0f || resizes) {
    // Sharpening and resizing work on sRGB-curve values without a clip, so detail above white
    // survives; the light is made linear again before the roll-off.
    encode_srgb_in_place(image.pixels);
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F planar, planar_image(image));
    // Kept in an optional at this level so that the pointer passed below stays valid through the
    // whole run.
    std::optional<MaskWeightsLocal> local;
    if (masks) local.emplace(*masks);
    TREVANOKE_TRY(stage_plan.run_planar({.image = planar.view(),
                                         .masks = local ? &*local : nullptr,
                                         .origin_x = expanded.left,
                                         .origin_y = expanded.top,
                                         .out_width = out_w,
                                         .out_height = out_h,
                                         .detail = true,
                                         .cancel = cancel}));
    copy_planar_into(planar, image);
    // The tone pass works on linear light, so the curve is taken off and put back around it,
    // leaving the resize with encoded values.
    if (effects) {
      decode_srgb_in_place(image.pixels);
      TREVANOKE_TRY(hdr_master_tone_pass(job, samples_of(image), image.width));
      encode_srgb_in_place(image.pixels);
    }
    // Cropped after the passes that read the margin and before the resize, so that the long edge
    // is measured on the asked region.
    image = crop_pixels(std::move(image), inner);
    image = resize_keep_highlights(std::move(image), long_edge);
    decode_srgb_in_place(image.pixels);
  } else {
    // Without detail or resizing the pixels stay linear throughout, which spares the round trip
    // through the curve.
    if (effects) TREVANOKE_TRY(hdr_master_tone_pass(job, samples_of(image), image.width));
    image = crop_pixels(std::move(image), inner);
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());

  // Comes after the resize, so that a value raised by resampling is also held to the peak, and
  // before the marking, because the roll-off would turn the NaN marks into 0.
  image.pixels = roll_off_to_peak(image.pixels, peak);
  if (mark_outside) {
    const SamplingPhoto sampling = retouched.sampling();
    const std::optional<Sampler> sampler = render_sampler(retouched, r, rs);
    const GeometryView geometry_view(geometry);
    CoverageRender coverage;
    coverage.photo = &sampling;
    coverage.lens = sampler ? &sampler->lens : nullptr;
    coverage.geometry = &geometry_view;
    // A region's pixels are located in the full-size output. A full view may have been resized, so
    // its coverage is worked out at the image's present size.
    if (view.region) {
      coverage.out_width = out_w;
      coverage.out_height = out_h;
      // The qualifier is needed because the bool parameter of the same name hides the function.
      engine::mark_outside(image.pixels, coverage, region);
    } else {
      coverage.out_width = image.width;
      coverage.out_height = image.height;
      engine::mark_outside(image.pixels, coverage, RenderRegion{0, 0, image.width, image.height});
    }
  }
  return HdrMasterPixels{std::move(image), peak};
}

base::Result<HdrMasterPixels> render_hdr_master_preview(
    const HdrMasterPhoto& photo, const model::Recipe& recipe, const SharedDevelopedPhoto& denoised,
    std::int32_t long_edge, const base::CancelFlag* cancel, const RenderServices& services) {
  // A long edge of 0 asks for the full size, like a negative one: a copy reduced to 2 × 0 would
  // be a single pixel.
  const std::uint32_t reduced_edge =
      long_edge > 0 ? 2 * static_cast<std::uint32_t>(long_edge) : UINT32_MAX;
  // A long edge of 1000 renders from a copy reduced to 2000 and is then resized to 1000. The cast
  // to unsigned before doubling keeps even the largest edge from overflowing.
  const std::uint32_t view_edge = long_edge > 0 ? static_cast<std::uint32_t>(long_edge) : 0;
  if (!photo.photo.tone || !photo.photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels");
  }
  // Pixels and light are reduced in one call because an HDR file is refused later if their sizes
  // differ.
  TREVANOKE_ASSIGN_OR_RETURN(
      PhotoWithLight reduced,
      reduce_camera_image_with_light({photo.photo.tone->pixels, photo.light}, reduced_edge));
  HdrMasterPhoto copy;
  copy.photo =
      with_pixels(photo.photo, reduced.pixels,
                  photo.photo.developed ? photo.photo.developed->image.scale_factor : 1.0f);
  copy.hdr_source = photo.hdr_source;
  copy.light = reduced.light;

  SharedDevelopedPhoto reduced_denoise;
  // Denoised pixels are used if they match an unreduced photo's size; otherwise they are dropped
  // without an error and the preview renders without them.
  if (denoised && denoised->image.width == photo.width() &&
      denoised->image.height == photo.height() && !photo.reduced()) {
    TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const base::Image3F> pixels,
                               shared_pixels_of(*denoised));
    TREVANOKE_ASSIGN_OR_RETURN(pixels, reduced_shared_image(pixels, reduced_edge));
    // An unchanged size means nothing was reduced, so the original development is passed on
    // instead of being rebuilt.
    if (pixels->width() == denoised->image.width && pixels->height() == denoised->image.height) {
      reduced_denoise = denoised;
    } else {
      reduced_denoise =
          development_with_pixels(*denoised, std::move(pixels), denoised->image.scale_factor);
    }
  }
  return render_hdr_defringe(copy, recipe, reduced_denoise, HdrView{view_edge, std::nullopt}, true,
                             cancel, services);
}

}  // namespace trevanoke::engine
