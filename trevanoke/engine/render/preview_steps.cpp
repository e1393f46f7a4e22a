/*
 * Connects the preview renderer's table of steps to the engine's render code. engine_preview_steps
 * copies the given services into one shared block, fills in what they lack and hands out function
 * pointers that find the services again through the PreviewSteps they are called with. The quality
 * and reduced steps wrap those services once per call, so the tone stage can run its local
 * Laplacian on the workspace's GPU context. The HDR steps first turn the photo into its HDR master
 * form, and the two that copy or render HDR light are connected only when HDR services were given.
 */
#include "trevanoke/engine/render/preview_steps.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "trevanoke/engine/gpu/local_laplacian.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"

namespace trevanoke::engine {

namespace {

// The services the steps hold on to: the given ones with the photo-level noise reduction in the
// retouch layer where they bring none, so every preview and quality render reduces noise.
struct DenoisingServices {
  // Both sets of services sit in one block, so a pointer to either keeps the two alive.
  RenderServices render;
  // Empty when no HDR services were given; the copy and master steps then stay null.
  std::optional<RenderServices> hdr;
};

RenderServices with_noise_reduction(const RenderServices& services) {
  RenderServices out = services;
  // The two steps are filled in as a pair. Services with their own noise reduction keep their
  // `noise_reduction_once` even when it is empty, and the quality render then falls back to
  // `noise_reduction`.
  if (!out.noise_reduction) {
    out.noise_reduction = noise_reduction_step();
    out.noise_reduction_once = noise_reduction_step(false);
  }
  if (!out.retouch_cache) out.retouch_cache = shared_retouch_cache();
  return out;
}

// The local Laplacian on the workspace's GPU context, as the tone stage calls it: a run that
// gives values marks the preview as rendered with the GPU.
class PreviewLaplacianHook final : public LocalToneAccelerator {
 public:
  // The base holds a plain function pointer, not a virtual method, so on_device gets the hook back
  // from the base reference it is called with.
  PreviewLaplacianHook(GpuContext& context, PreviewGpuContext& preview)
      : LocalToneAccelerator{&PreviewLaplacianHook::on_device},
        hook_(context),
        preview_(&preview) {}

 private:
  static std::optional<std::vector<float>> on_device(const LocalToneAccelerator& self,
                                                     std::span<const float> levels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t depth, bool flag) {
    // The cast holds because on_device is private and only this class's constructor installs it.
    const auto& hook = static_cast<const PreviewLaplacianHook&>(self);
    std::optional<std::vector<float>> values =
        hook.hook_.filter(levels, width, height, depth, flag);
    // The mark is only ever set here; a run that gives nothing leaves it as it was, so an earlier
    // GPU step of the same preview still counts.
    if (values) hook.preview_->gpu_used = 1;
    return values;
  }

  gpu::GpuLaplacianHook hook_;
  // Borrowed: the preview context must outlive the hook, which lives for one step call.
  PreviewGpuContext* preview_;
};

// The services of one render: the workspace's, with the local Laplacian on the workspace's GPU
// context as the tone stage's accelerator while that context is On. Not copied or moved (the
// services point at the hook).
class RenderCallServices {
 public:
  RenderCallServices(const RenderServices& base, PreviewGpuContext& gpu) : services_(base) {
    // With no GPU context, or one that is not on, the accelerator the base services brought stays
    // in place.
    if (gpu.filters != nullptr && gpu.filters->on()) {
      services_.accelerator = &hook_.emplace(*gpu.filters, gpu);
    }
  }
  RenderCallServices(const RenderCallServices&) = delete;
  RenderCallServices& operator=(const RenderCallServices&) = delete;
  const RenderServices& get() const { return services_; }

 private:
  std::optional<PreviewLaplacianHook> hook_;
  RenderServices services_;
};

// The steps of engine_preview_steps().

base::Result<RenderOutput> quality_step(
    const PreviewSteps& steps, const RenderPhoto& photo, const model::Recipe& recipe,
    const Geometry& geometry, const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
    const PreviewView& view, OutputSpace space, const base::CancelFlag* cancel,
    RenderContext& context) {
  // A named local, because the services hold a pointer to the hook inside it and must stay valid
  // until the render returns.
  const RenderCallServices call(*steps.render, context.gpu);
  return render_quality({.photo = photo,
                         .recipe = recipe,
                         .geometry = geometry,
                         .denoised = denoised,
                         .long_edge = view.long_edge,
                         .region = view.region,
                         .space = space,
                         .cancel = cancel,
                         .context = &context},
                        call.get());
}

base::Result<std::optional<RenderOutput>> reduced_step(
    const PreviewSteps& steps, const RenderPhoto& copy, const RenderPhoto& photo,
    const model::Recipe& recipe, const ReducedView& view, const base::CancelFlag* cancel,
    RenderContext& context) {
  const RenderCallServices call(*steps.render, context.gpu);
  return render_from_reduced_copy(copy, photo, recipe, view, cancel, context, call.get());
}

bool hdr_master_possible_step(const PreviewSteps& steps, const model::Recipe& recipe,
                              const RenderPhoto& photo) {
  const HdrMasterPhoto master = hdr_master_photo(photo);
  // The rule reads the profile services, not the HDR services, so it can answer when the latter
  // are absent.
  return hdr_master_possible(recipe, master.hdr_source, master.rendered(), *steps.profiles);
}

base::Result<float> baseline_gain_step(const PreviewSteps& steps, model::Recipe& recipe,
                                       const RenderPhoto& photo) {
  return base::Result<float>(
      resolve_profile_and_baseline_gain(recipe, hdr_master_photo(photo), *steps.profiles));
}

base::Result<std::shared_ptr<const RenderPhoto>> hdr_copy_step(const PreviewSteps&,
                                                               const RenderPhoto& photo,
                                                               uint32_t target, float gain,
                                                               const base::CancelFlag*) {
  HdrMasterPhoto master = hdr_master_photo(photo);
  // A target of 0, or a photo without pixels, skips the reduction and goes on with the master as
  // it is.
  if (target > 0 && master.photo.tone != nullptr && master.photo.tone->pixels != nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(
        const PhotoWithLight reduced,
        reduce_camera_image_with_light({master.photo.tone->pixels, master.light}, target));
    const float scale = photo.developed ? photo.developed->image.scale_factor : 1.0f;
    // Pixels and light are replaced together, since both must come from the same reduction. A
    // photo without a development counts as scale 1.
    master.photo = with_pixels(photo, reduced.pixels, scale);
    master.light = reduced.light;
  }
  // The gain is applied after the reduction, so with a target the light is worked out on the small
  // image.
  TREVANOKE_ASSIGN_OR_RETURN(HdrMasterPhoto lit,
                             use_hdr_file_light(master, gain, rendered_tone_inverse()));
  return std::make_shared<const RenderPhoto>(std::move(lit.photo));
}

base::Result<FloatRgbImage> hdr_master_step(
    const PreviewSteps& steps, const RenderPhoto& photo, const model::Recipe& recipe,
    const PreviewView& view, const std::shared_ptr<const decode::DevelopedPhoto>& denoised, float,
    const base::CancelFlag* cancel) {
  const HdrMasterPhoto master = hdr_master_photo(photo);
  // A region wins over a long edge: a view with both takes the first branch. The long edge is
  // capped before the signed cast, so 3000000000 becomes 2147483647 and not a negative number.
  base::Result<HdrMasterPixels> pixels =
      view.region || view.long_edge == 0
          ? render_hdr_defringe(master, recipe, denoised, HdrView{0, view.region}, true, cancel,
                                *steps.hdr)
          : render_hdr_master_preview(master, recipe, denoised,
                                      static_cast<int32_t>(std::min<uint32_t>(
                                          view.long_edge, std::numeric_limits<int32_t>::max())),
                                      cancel, *steps.hdr);
  if (!pixels) return std::unexpected(std::move(pixels).error());
  return std::move(pixels->image);
}

}  // namespace

PreviewSteps engine_preview_steps(const RenderServices& given, const RenderServices* given_hdr) {
  // Held through a non-const pointer only while it is being filled; the steps see it as const.
  auto held = std::make_shared<DenoisingServices>(DenoisingServices{with_noise_reduction(given)});
  if (given_hdr != nullptr) held->hdr.emplace(with_noise_reduction(*given_hdr));
  const std::shared_ptr<const DenoisingServices> services = held;
  PreviewSteps steps;
  // An aliasing pointer: it points at the member but owns the whole block, so copies of the steps
  // can outlive this call.
  steps.render = std::shared_ptr<const RenderServices>(services, &services->render);
  // A raw pointer into the same block, valid as long as `steps.render` or a copy of it lives.
  steps.profiles = &steps.render->profiles;
  steps.render_quality = &quality_step;
  steps.render_from_reduced_copy = &reduced_step;
  steps.hdr_master_possible = &hdr_master_possible_step;
  steps.resolve_profile_and_baseline_gain = &baseline_gain_step;
  if (!services->hdr) return steps;
  steps.hdr = std::shared_ptr<const RenderServices>(services, &*services->hdr);
  steps.make_hdr_copy = &hdr_copy_step;
  steps.render_hdr_master = &hdr_master_step;
  return steps;
}

}  // namespace trevanoke::engine
