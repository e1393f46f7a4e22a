/*
 * Gets a photo ready for a preview along two routes that share the renderer's state. The noise
 * route plans the recipe's noise reduction, drops a GPU-denoised copy whose source photo or plan
 * no longer matches, and then asks the device for a new one. Its clean-up runs before the denoise
 * because it compares with the record of the last denoise, which the new one overwrites. The HDR
 * route picks or makes a reduced copy of the file's light in a short, recently-used list and
 * renders from it through the callbacks in PreviewSteps.
 */
#include "trevanoke/engine/render/preview_prepare.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "trevanoke/engine/gpu/device_noise_reduction.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/hdr_support.h"

namespace trevanoke::engine {
namespace {

// One differing side is enough: 3000 × 2000 pixels of a 6000 × 4000 development count as reduced.
bool is_reduced(const TonePhoto& photo) {
  return photo.width() != photo.developed_width || photo.height() != photo.developed_height;
}

// The photo the clean-up stage compares and denoises: the photo itself (the retouch layer
// removes infrared dust from the photo it retouches).
base::Result<std::shared_ptr<const RenderPhoto>> dust_free(const RenderPhoto& photo,
                                                           const model::Recipe&,
                                                           const base::CancelFlag*,
                                                           const PreviewSteps&) {
  return std::make_shared<const RenderPhoto>(photo);
}

// The address of the shared tone photo stands for the photo, so copies of a RenderPhoto, such as
// the one dust_free returns, still compare equal.
const void* identity(const RenderPhoto& photo) {
  return photo.tone.get();
}

// The pyramid was built from the GPU-denoised photo being dropped.
void drop_pyramid_of_denoised(PreviewRenderer& renderer, const void* denoised) {
  // made_from needs a living source, so the caller must still hold the denoised photo when it
  // calls this.
  if (renderer.pyramid && renderer.pyramid->kind == PyramidKind::kGpuDenoised &&
      renderer.pyramid->made_from(denoised)) {
    renderer.pyramid.reset();
  }
}

}  // namespace

std::optional<color_noise::NoiseReductionPlan> preview_noise_plan(
    const model::Recipe& recipe, const RenderPhoto& photo,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised) {
  std::shared_ptr<const decode::DevelopedPhoto> copy;
  if (denoised != nullptr && photo.tone != nullptr && !is_reduced(*photo.tone) &&
      denoised->image.width == photo.tone->width() &&
      denoised->image.height == photo.tone->height()) {
    copy = denoised;
  }
  // A copy of the wrong size is not an error: the plan is then made with a null copy.
  return color_noise::noise_reduction_plan(recipe, copy);
}

bool photo_fits_denoise_limits(const TonePhoto& photo, const GpuLimits& limits) {
  if (photo.pixels == nullptr || photo.width() == 0 || photo.height() == 0) return false;
  // Widened to 64 bits before multiplying, so large sides cannot wrap. A 6000 × 4000 photo needs
  // 288,000,000 bytes and 375 × 250 workgroups.
  const uint64_t bytes = uint64_t{photo.width()} * photo.height() * 12;
  const uint64_t wg = limits.max_workgroups_per_dimension;
  return bytes <= std::min(limits.max_buffer_size, limits.max_storage_binding_size) &&
         (uint64_t{photo.width()} + 15) / 16 <= wg && (uint64_t{photo.height()} + 15) / 16 <= wg;
}

base::Status check_profile_for_photo(const model::Recipe& recipe, const RenderPhoto& photo,
                                     const PreviewSteps& steps) {
  if (!recipe.profile || steps.profiles == nullptr) return {};
  static const model::PhotoDetails kNoFacts;
  // A photo without facts is still checked, against empty details.
  return steps.profiles->check_profile_camera(*recipe.profile,
                                              photo.facts ? *photo.facts : kNoFacts);
}

base::Status preview_cleanup_stage(PreviewRenderer& renderer, const RenderPhoto& photo,
                                   const model::Recipe& recipe,
                                   const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
                                   const base::CancelFlag* cancel, const PreviewSteps& steps) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::shared_ptr<const RenderPhoto> cleaned,
                             dust_free(photo, recipe, cancel, steps));
  const auto plan = preview_noise_plan(recipe, *cleaned, denoised);
  GpuStageState& stages = renderer.gpu_stages;
  if (stages.denoised != nullptr) {
    // An expired source locks to null and so differs from a living photo. Locking also keeps a new
    // photo at a reused address from passing for the freed one.
    const bool other_photo = renderer.denoised.from.lock().get() != identity(*cleaned);
    if (other_photo || !same_noise_reduction_plan(renderer.denoised.plan, plan)) {
      drop_pyramid_of_denoised(renderer, stages.denoised.get());
      // Holding the old photo to the end of the block keeps its address valid for the device's
      // release by pointer. The pyramid was dropped first, while stages.denoised still gave that
      // pointer.
      const SharedPhoto old = std::move(stages.denoised);
      stages.denoised_settings.reset();
      stages.present_resources = nullptr;
      renderer.denoised = {};
      if (renderer.gpu.device) renderer.gpu.device->release_resident_photo(old.get());
    }
  }
  if (renderer.gpu.device) {
    PreviewGpuDevice& device = *renderer.gpu.device;
    const void* resident = device.resident_denoised_photo();
    // The plan is compared with the record as the block above left it, which may just have been
    // emptied.
    const bool stale =
        resident != nullptr &&
        (renderer.gpu.uncaptured_error.has_value() || resident != identity(*cleaned) ||
         !same_noise_reduction_plan(renderer.denoised.plan, plan));
    if (stale) {
      drop_pyramid_of_denoised(renderer, resident);
      device.evict_denoised_photo();
    }
  }
  return {};
}

// An empty result means only that nothing new was made: the photo may be unsuited, or a matching
// copy may already be kept. Callers look at the stage state to tell which.
base::Result<std::optional<GpuDenoised>> denoise_preview_on_gpu(PreviewRenderer& renderer,
                                                                const RenderPhoto& photo,
                                                                const model::Recipe& recipe,
                                                                const base::CancelFlag* cancel,
                                                                const PreviewSteps& steps) {
  // The GPU denoise needs a device operation that this build's GPU interface does not offer
  // yet; the checks before it run so that their errors and refusals stand as they will.
  if (!renderer.gpu.has_gpu() || renderer.gpu.uncaptured_error || !recipe.retouch.empty() ||
      !recipe.red_eye.empty()) {
    return std::nullopt;
  }
  const auto plan = preview_noise_plan(recipe, photo, renderer.denoised_copy);
  if (!plan || (!plan->chroma && !plan->luma)) return std::nullopt;
  TREVANOKE_ASSIGN_OR_RETURN(const std::shared_ptr<const RenderPhoto> cleaned,
                             dust_free(photo, recipe, cancel, steps));
  if (renderer.gpu_stages.denoised != nullptr &&
      renderer.denoised.from.lock().get() == identity(*cleaned) &&
      same_noise_reduction_plan(renderer.denoised.plan, plan)) {
    return std::nullopt;
  }
  // This and the profile check come before the clean-up, so a refusal here leaves the kept copies
  // untouched.
  if (!photo_fits_denoise_limits(*cleaned->tone, renderer.gpu.device->limits())) {
    return std::nullopt;
  }
  TREVANOKE_TRY(check_profile_for_photo(recipe, photo, steps));
  TREVANOKE_TRY(
      preview_cleanup_stage(renderer, photo, recipe, renderer.denoised_copy, cancel, steps));
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  // The pyramids run on the workspace's Vulkan GPU context; other devices offer none.
  auto* vulkan = dynamic_cast<VulkanPreviewDevice*>(renderer.gpu.device.get());
  if (vulkan == nullptr || cleaned->developed == nullptr) return std::nullopt;
  GpuContext* pyramid = &vulkan->context();
  const std::optional<std::shared_ptr<const void>> token = gpu::denoise_resident_photo(
      *pyramid, cancel, {cleaned->developed, *plan, cleaned->tone, gpu::NoiseForm::kLinear});
  if (!token) {
    // A kept failure closes the GPU denoise and pyramid paths of the renderer too.
    if (pyramid->pyramid_error) renderer.gpu.uncaptured_error = pyramid->pyramid_error;
    // Asked after the failure is copied, so a cancelled render does not hide a kept GPU error.
    if (is_cancelled(cancel)) return std::unexpected(render_superseded());
    return std::nullopt;
  }
  // The next call compares with this record. It has no device token yet; keep_gpu_denoised_photo
  // writes the record again with one.
  renderer.denoised = {cleaned->tone, plan};
  return GpuDenoised{cleaned->tone, *token};
}

HdrCopyPlan hdr_copy_plan(std::array<uint32_t, 2> out, uint32_t photo_long,
                          const PreviewView& view) {
  HdrCopyPlan plan;
  const uint32_t long_side = std::max(out[0], out[1]);
  const uint32_t y = view.long_edge;
  uint32_t c = 0;
  if (!view.region && y > 0 && y < long_side) {
    const auto scaled = [&](uint32_t side) {
      // Being above y, long_side is not zero here. The clamp keeps a thin side alive: 6000 × 1 at
      // a long edge of 1500 gives 0.25, rounded to 0 and raised to 1.
      const double v = std::round(static_cast<double>(side) * y / long_side);
      return static_cast<uint32_t>(std::clamp(v, 1.0, 4294967295.0));
    };
    plan.width = scaled(out[0]);
    plan.height = scaled(out[1]);
    const uint64_t twice = uint64_t{y} * 2;
    // Doubling saturates instead of wrapping, and the saturated value is never below photo_long,
    // so it ends as a full-size copy.
    c = twice < (uint64_t{1} << 31) ? static_cast<uint32_t>(twice) : 4294967295u;
  } else if (view.region) {
    plan.width = view.region->width;
    plan.height = view.region->height;
  } else {
    plan.width = out[0];
    plan.height = out[1];
  }
  // The copy has twice the view's long edge when that is still smaller than the photo. For a
  // 6000-pixel photo, a view of 1500 gives 3000, while a view of 3000 gives 6000 and so 0. Regions
  // and unscaled views leave c at 0.
  plan.target = c < photo_long ? c : 0;
  return plan;
}

base::Result<std::shared_ptr<const RenderPhoto>> cached_hdr_copy(HdrCopies& copies,
                                                                 const RenderPhoto& photo,
                                                                 float gain, uint32_t target,
                                                                 const PreviewSteps& steps,
                                                                 const base::CancelFlag* cancel) {
  auto& list = copies.entries;
  const auto hit = std::find_if(list.begin(), list.end(), [&](const HdrCopy& e) {
    // Comparing bits lets a NaN gain match itself, and keeps 0 and -0 apart.
    return std::bit_cast<uint32_t>(e.gain) == std::bit_cast<uint32_t>(gain) && e.target == target;
  });
  if (hit != list.end()) {
    // The front of the list is the least recently used: a hit on A turns A, B, C into B, C, A.
    std::rotate(hit, hit + 1, list.end());
    return list.back().copy;
  }
  // Room is made before the new copy, so fewer full copies are in memory at once. If making it
  // fails or is cancelled, the dropped entries stay gone.
  std::erase_if(list, [&](const HdrCopy& e) { return e.target == target; });
  while (list.size() > HdrCopies::kEntries - 1) list.erase(list.begin());
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const RenderPhoto> copy,
                             steps.make_hdr_copy(steps, photo, target, gain, cancel));
  list.push_back(HdrCopy{photo.tone->pixels, copy, gain, target});
  return copy;
}

base::Result<RenderOutput> prepare_preview_photo(PreviewRenderer& renderer,
                                                 const RenderPhoto& photo,
                                                 const model::Recipe& recipe,
                                                 const PreviewView& view, float peak,
                                                 const base::CancelFlag* cancel,
                                                 const void* display, const PreviewSteps& steps) {
  static const model::PhotoDetails kNoFacts;
  const model::PhotoDetails& facts = photo.facts ? *photo.facts : kNoFacts;
  model::Recipe owned = model::render_recipe(recipe, facts, *steps.profiles).take();
  if (!steps.resolve_profile_and_baseline_gain || !steps.make_hdr_copy ||
      !steps.render_from_reduced_copy) {
    return base::fail(base::ErrorKind::kUnsupported, "The preview's render step is not connected");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const float gain,
                             steps.resolve_profile_and_baseline_gain(steps, owned, photo));
  // An unconnected hdr_master_possible counts as no, unlike the three callbacks above, whose
  // absence is an error of its own.
  const bool possible = steps.hdr_master_possible && steps.hdr_master_possible(steps, owned, photo);
  if (!model::check_hdr_support(owned, facts, *steps.profiles) || !possible) {
    return std::unexpected(hdr_not_on_gpu());
  }
  const SharedPhoto& tone = photo.tone;
  const Geometry geometry = render_geometry_for(photo, owned, 0);
  const HdrCopyPlan plan =
      hdr_copy_plan(geometry.out, std::max(tone->width(), tone->height()), view);
  if (tone->pixels == nullptr || tone->pixels->width() != tone->width() ||
      tone->pixels->height() != tone->height()) {
    return base::fail(base::ErrorKind::kInvalid, "This HDR file's light was not decoded");
  }
  // Must come before the lookup, which matches on gain and target alone and cannot tell one
  // photo's copies from another's.
  reset_copies_for_photo(renderer.hdr_copies, photo);
  TREVANOKE_ASSIGN_OR_RETURN(
      const std::shared_ptr<const RenderPhoto> copy,
      cached_hdr_copy(renderer.hdr_copies, photo, gain, plan.target, steps, cancel));
  // The stage states are those kept with the HDR copies, apart from renderer.gpu_stages, which the
  // denoise checks rely on.
  RenderContext context{
      .hdr = true,
      .peak = peak,
      .present_options = renderer.present_options,
      .stages = renderer.hdr_copies.stages,
      .gpu_stages = renderer.hdr_copies.gpu_stages,
      .gpu = renderer.gpu.context,
      .display = display,
      .stage_present = std::nullopt,
      .judging = false,
      .present_without_display = false,
      .judge = true,
      .threshold_side = std::nullopt,
      .gpu_steps = {},
  };
  // With a region, the sizes are the whole output's and the region cuts its part from it. Without
  // one, the output is already scaled and the region covers it all: a view of 1500 on 6000 × 4000
  // gives 1500 × 1000 and the region 0, 0, 1500, 1000.
  const ReducedView reduced{0,
                            view.region ? geometry.out[0] : plan.width,
                            view.region ? geometry.out[1] : plan.height,
                            0,
                            0,
                            view.region.value_or(RenderRegion{0, 0, plan.width, plan.height})};
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<RenderOutput> output,
      steps.render_from_reduced_copy(steps, *copy, photo, owned, reduced, cancel, context));
  if (!output) return base::fail(base::ErrorKind::kUnsupported, std::string(kNoMeasurementCopy));
  return std::move(*output);
}

}  // namespace trevanoke::engine
