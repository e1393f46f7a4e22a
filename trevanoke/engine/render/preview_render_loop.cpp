#include "trevanoke/engine/render/preview_render_loop.h"

#include <algorithm>
#include <bit>

#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {
namespace {

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

bool any_local_detail(const MaskWeights& masks) {
  for (const LocalVector& v : masks.adjustments()) {
    // Entries 13 and 14: local sharpness and local noise reduction.
    if (v[13] != 0.0f || v[14] != 0.0f) return true;
  }
  return false;
}

}  // namespace

bool same_stage_input(const StageInput& a, const StageInput& b) {
  if (!same_bits(a.spread, b.spread) || a.kind != b.kind) return false;
  if (a.photo.owner_before(b.photo) || b.photo.owner_before(a.photo)) return false;
  if (a.out_width != b.out_width || a.out_height != b.out_height) return false;
  for (int i = 0; i < 4; ++i)
    if (!same_bits(a.crop[i], b.crop[i])) return false;
  if (!(a.region == b.region)) return false;
  if (!a.fingerprint || !b.fingerprint) return a.fingerprint == b.fingerprint;
  return a.fingerprint->equals(*b.fingerprint);
}

std::shared_ptr<const RegionSamples> SampleCache::find(const StageInput& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!same_stage_input(it->key, key)) continue;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().samples;
  }
  return nullptr;
}

void SampleCache::insert(const StageInput& key, std::shared_ptr<const RegionSamples> samples) {
  const std::uint64_t pixels = std::uint64_t{samples->width} * samples->height;
  if (pixels > kMaxPixels) return;
  entries_.push_front(Entry{key, std::move(samples), 20 * pixels});
  while (entries_.size() > kEntries) entries_.pop_back();
  while (cost() > kBudget) entries_.pop_back();
}

std::uint64_t SampleCache::cost() const {
  std::uint64_t total = 0;
  for (const auto& e : entries_) total += e.cost;
  return total;
}

bool histogram_fits_gpu_limits(const PreviewGpuContext& gpu, std::uint32_t w, std::uint32_t h,
                               const PixelParams& params, const DisplayFrame& display) {
  if (!gpu.on()) return false;
  const GpuLimits l = gpu.device->limits();
  const std::uint64_t n = std::uint64_t{w} * h;
  const std::uint64_t tables =
      params.tables.size() + (params.profile_tables ? params.profile_tables->tables.size() : 0);
  const std::uint64_t groups = l.max_workgroups_per_dimension;
  return l.max_buffer_size >= 12 * n && l.max_storage_binding_size >= 12 * n &&
         44 * n <= 1'073'741'824ull && l.max_buffer_size >= 4 * tables &&
         groups >= std::max(ceil_div(display.width, 64), ceil_div(display.height, 64)) &&
         groups >= std::max(ceil_div(w, 16), ceil_div(h, 16));
}

std::optional<PreviewOutput> present_on_gpu_for_preview(
    PresentKind kind, const PreviewServices& services, PreviewState& state,
    const RegionSamples& samples, const PixelParams& params, const model::Recipe& display_recipe,
    const DisplayFrame& display, const base::CancelFlag* cancel) {
  PreviewGpuContext& gpu = state.gpu;
  const bool fits =
      kind == PresentKind::kHistogram
          ? histogram_fits_gpu_limits(gpu, samples.width, samples.height, params, display)
          : gpu.on() && services.present_fits_gpu_limits(gpu, samples.width, samples.height, params,
                                                         display);
  if (!fits) return std::nullopt;
  auto presented =
      services.present(kind, gpu, samples, params, display_recipe, display, state, cancel);
  if (presented) {
    gpu.gpu_used = 1;
    return std::move(*presented);
  }
  keep_present_failure(gpu, presented.error(), cancel);
  return std::nullopt;
}

void keep_present_failure(PreviewGpuContext& gpu, const base::Error& error,
                          const base::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) return;
  gpu.last_error = error.message;
  if (gpu.device) gpu.device->clear_caches();
  gpu.device.reset();
  gpu.off = true;
}

StageInput stage_input_for(const PreviewServices& services, const model::Recipe& recipe,
                           const PreviewRegion& region, float spread) {
  StageInput key;
  key.photo = services.photo_identity();
  key.fingerprint = services.stage_fingerprint(recipe);
  key.out_width = services.out_width();
  key.out_height = services.out_height();
  key.crop = services.geometry_crop();
  key.region = region;
  key.spread = spread;
  return key;
}

base::Result<std::optional<PreviewOutput>> render_rows(
    const PreviewServices& services, const model::Recipe& recipe,
    const model::Recipe& display_recipe, const PreviewRegion& region, float spread,
    const DisplayFrame& display, const base::CancelFlag* cancel, PreviewState& state) {
  const std::optional<PreviewOutput> decline;
  const bool histogram = state.histogram_only != 0;
  // 1-2: a display (or a histogram) and a device that can take the preview, before any work.
  if (state.display == nullptr && !histogram) return decline;
  if (!state.gpu.on() || !services.preview_fits_gpu_limits(state.gpu, region.width, region.height,
                                                           display, histogram)) {
    return decline;
  }
  // 3: the stage recipe; sharpening belongs to the presentation.
  model::Recipe stage = recipe;
  stage.sharpening = 0.0f;
  TREVANOKE_TRY(model::validate_recipe(stage));
  // 4: the pixel parameters.
  std::optional<PixelParams> params = services.build_pixel_params(stage, state.hdr, state.gpu);
  if (!params) return decline;
  params->render_space = (state.threshold_view_mode != 2 || state.stage_space_request != 0) ? 2 : 0;
  // 5-7: the samples, from the cache or sampled afresh.
  const StageInput key = stage_input_for(services, stage, region, spread);
  std::shared_ptr<const RegionSamples> samples = state.sample_cache.find(key);
  if (!samples) {
    TREVANOKE_ASSIGN_OR_RETURN(samples,
                               services.sample_viewport_region(stage, region, spread, cancel));
    state.sample_cache.insert(key, samples);
  }
  // 8-10: the masks, as far as the GPU develop carries them.
  TREVANOKE_ASSIGN_OR_RETURN(
      const std::shared_ptr<const MaskWeights> masks,
      services.cached_mask_weights(stage, region, spread, *samples, state, cancel));
  if (masks && any_local_detail(*masks)) return decline;
  if (!services.append_mask_adjustments(*params, stage, masks.get())) return decline;
  // 11: the Texture stage. The masks that reach this point carry no local Texture (step 10
  // declines them), so on this path it hands the samples back unchanged; it runs as the
  // render driver's stage so that its cache and errors stay the same on every path.
  TREVANOKE_ASSIGN_OR_RETURN(
      const std::shared_ptr<const RegionSamples> textured,
      services.cached_texture_stage(stage, samples, masks.get(), state.gpu, cancel));
  // 12: present.
  PresentKind kind = PresentKind::kSdrFrame;
  if (histogram) {
    kind = PresentKind::kHistogram;
  } else if (state.hdr) {
    kind = state.gpu.hdr_view_mode == 0   ? PresentKind::kHdrMaster
           : state.gpu.hdr_view_mode == 2 ? PresentKind::kWindowFrame
                                          : PresentKind::kThresholdView;
  }
  return present_on_gpu_for_preview(kind, services, state, *textured, *params, display_recipe,
                                    display, cancel);
}

}  // namespace trevanoke::engine
