/*
 * Takes one region of a preview to a GPU present. Samples come from a small most-recently-used
 * cache or are sampled on the CPU, pass the mask and Texture stages, and go to the device with the
 * develop's pixel parameters. An empty answer declines the render, while a returned error ends it.
 * The samples are shared read-only, so the cache and a running render can hold the same ones.
 */
#include "trevanoke/engine/render/preview_render_loop.h"

#include <algorithm>
#include <bit>

#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/gpu_develop_step.h"
#include "trevanoke/engine/render/stage_render.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {
namespace {

// Comparing bits lets a NaN match an identical NaN, which == would refuse, so such a key can still
// hit the cache; in return 0.0 and -0.0 count as different.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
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
  // Two weak pointers match when neither orders before the other, meaning they share one control
  // block. This still works once the photo is gone, and a new photo at a reused address does not
  // match.
  if (a.photo.owner_before(b.photo) || b.photo.owner_before(a.photo)) return false;
  if (a.out_width != b.out_width || a.out_height != b.out_height) return false;
  for (int i = 0; i < 4; ++i)
    if (!same_bits(a.crop[i], b.crop[i])) return false;
  if (!(a.region == b.region)) return false;
  // A missing fingerprint equals only another missing one; past this line both can be
  // dereferenced.
  if (!a.fingerprint || !b.fingerprint) return a.fingerprint == b.fingerprint;
  return a.fingerprint->equals(*b.fingerprint);
}

std::shared_ptr<const RegionSamples> SampleCache::find(const StageInput& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!same_stage_input(it->key, key)) continue;
    // Splicing relinks the hit to the front without copying it, so what insert drops from the back
    // is the least recently used.
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().samples;
  }
  return nullptr;
}

// Does not look for an entry with the same key; render_rows inserts only after find has missed.
void SampleCache::insert(const StageInput& key, std::shared_ptr<const RegionSamples> samples) {
  const std::uint64_t pixels = std::uint64_t{samples->width} * samples->height;
  if (pixels > kMaxPixels) return;
  // A pixel costs 20 bytes: three sample floats (12) and two position floats (8). The largest
  // region let through costs 26,843,545 × 20 = 536,870,900 bytes, just under kBudget, so trimming
  // stops before it reaches the new entry.
  entries_.push_front(Entry{key, std::move(samples), 20 * pixels});
  while (entries_.size() > kEntries) entries_.pop_back();
  while (cost() > kBudget) entries_.pop_back();
}

std::uint64_t SampleCache::cost() const {
  std::uint64_t total = 0;
  for (const auto& e : entries_) total += e.cost;
  return total;
}

void keep_present_failure(PreviewGpuContext& gpu, const base::Error& error,
                          const base::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) return;
  gpu.last_error = error.message;
  // The caches are cleared first because the next line gives up this context's reference, and
  // another owner may keep the device alive.
  if (gpu.device) gpu.device->clear_caches();
  gpu.device.reset();
  gpu.off = true;
}

base::Result<std::optional<RenderOutput>> render_rows(RenderContext& context,
                                                      const StageRenderRequest& request,
                                                      const MeasurementCopy& copy,
                                                      const RenderServices& services) {
  using Answer = std::optional<RenderOutput>;
  // The device and the recipe may take the render, before any work.
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<model::ValidRecipe> unsharpened,
                             stage_render_gate(context, request, services));
  // HDR masters present the region sampled on the device only (the stage render's path).
  if (!unsharpened || context.hdr) return Answer();
  const model::Recipe& stage = **unsharpened;
  const RenderPhoto& photo = request.source != nullptr ? *request.source : *request.photo;
  const Geometry& geometry = *request.geometry;
  const RenderRegion& region = request.expanded;
  // The samples, from the workspace's cache or sampled afresh (from the Texture-applied photo
  // when the recipe has Texture, whose identity keys them).
  RenderPhoto sampled_photo = photo;
  if (copy.texture_photo) sampled_photo.tone = copy.texture_photo;
  const StageInput key = stage_input_for(sampled_photo, stage, geometry, region, request.spread);
  std::shared_ptr<const RegionSamples> samples = context.stages.sampled_regions.find(key);
  if (!samples) {
    TREVANOKE_ASSIGN_OR_RETURN(
        samples, sample_viewport_region(photo, stage, geometry, region, request.spread,
                                        request.cancel, services, copy.texture_photo.get()));
    context.stages.sampled_regions.insert(key, samples);
  }
  // The masks and the Texture stage as the CPU render makes them; local detail masks are the
  // CPU finish's.
  TREVANOKE_ASSIGN_OR_RETURN(
      const MaskedSamples masked,
      sampled_masks_and_texture(photo, copy, stage, geometry, region, request.spread,
                                std::move(samples), request.cancel, &context, services));
  if (masked.masks && any_local_detail(*masked.masks)) return Answer();
  // The pixel parameters of the CPU develop's stages.
  const base::Result<RegionDevelop> develop =
      region_develop(photo, &copy, stage, masked.masks.get(), PixelTap::kFinished,
                     context.stage_space(), services);
  // A failure here becomes a decline, not an error, so the region can still be rendered on the
  // CPU.
  if (!develop) return Answer();
  const std::optional<PixelParams> params =
      gpu_pixel_params(stage, develop->stages, develop->setup, context.stage_space(),
                       masked.masks.get(), develop->wb_slopes);
  if (!params) return Answer();
  return present_stage(context, request, *params, masked.samples);
}

}  // namespace trevanoke::engine
