/*
 * Finds or evaluates the mask weights of a render region, and applies the masks' Texture to
 * sampled pixels. look_up_mask_weights builds a key and searches the cache by it; on a miss it
 * prepares the mask set, and evaluate_looked_up_mask_weights computes the record and stores it
 * under that same key. Between the two, the caller develops the region's colours if the lookup
 * asks for them. The key's mask entries hold shapes but no adjustment vectors, so a record can be
 * reused with new vectors. cached_texture_stage reads such a record through MaskWeightsLocal.
 */
#include "trevanoke/engine/render/mask_weights_cache.h"

#include <algorithm>
#include <bit>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/texture_pass.h"
#include "trevanoke/engine/masks/mask_adjustments.h"
#include "trevanoke/engine/render/stage_fingerprint.h"

namespace trevanoke::engine {
namespace {

// The lists are walked index by index, so the same components in a different order count as
// different.
bool same_components(const std::vector<model::MaskComponent>& a,
                     const std::vector<model::MaskComponent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].op != b[i].op || a[i].invert != b[i].invert || !(a[i].opacity == b[i].opacity) ||
        a[i].invert_after != b[i].invert_after || !(a[i].shape.value == b[i].shape.value)) {
      return false;
    }
  }
  return true;
}

bool same_present(const std::optional<PresentPart>& a, const std::optional<PresentPart>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Past the first test both sides are present or both are empty, so one check settles the empty
  // case and makes the dereferences below valid.
  if (!a) return true;
  return a->values[0] == b->values[0] && a->values[1] == b->values[1] &&
         a->values[2] == b->values[2] && a->word == b->word;
}

}  // namespace

bool is_active_mask(const model::MaskGroup& group) {
  return model::mask_group_has_effect(group);
}

bool is_range_mask_set(const model::Recipe& recipe) {
  for (const model::MaskGroup& group : recipe.masks) {
    if (!is_active_mask(group)) continue;
    for (const model::MaskComponent& c : group.components) {
      // The numbers are positions among the alternatives of the shape's variant, so reordering
      // those alternatives would change which masks count as range masks.
      const std::size_t kind = c.shape.value.index();
      if (kind == 3 || kind == 4) return true;
    }
  }
  return false;
}

bool same_mask_weights_key(const MaskWeightsKey& a, const MaskWeightsKey& b) {
  if (a.sigma_bits != b.sigma_bits || a.source_kind != b.source_kind ||
      a.out_width != b.out_width || a.out_height != b.out_height || a.crop_bits != b.crop_bits ||
      a.region.x0 != b.region.x0 || a.region.y0 != b.region.y0 ||
      a.region.width != b.region.width || a.region.height != b.region.height) {
    return false;
  }
  if (!model::recipe_equals(a.photo_fingerprint, b.photo_fingerprint)) return false;
  if (a.masks.size() != b.masks.size()) return false;
  for (std::size_t i = 0; i < a.masks.size(); ++i) {
    if (a.masks[i].invert != b.masks[i].invert ||
        !same_components(a.masks[i].components, b.masks[i].components)) {
      return false;
    }
  }
  // Presence is compared first because the next line dereferences both recipes after testing only
  // a's.
  if (a.colour_recipe.has_value() != b.colour_recipe.has_value()) return false;
  if (a.colour_recipe && !model::recipe_equals(*a.colour_recipe, *b.colour_recipe)) return false;
  return same_present(a.present, b.present);
}

uint64_t mask_weights_bytes(std::size_t masks, std::size_t weight_bytes) {
  // Without masks there is no share per mask to work out, and the division below would be by zero.
  if (masks == 0) return weight_bytes;
  // One mask's share of the weights, times the mask count rounded up to a multiple of four. With 5
  // masks and 500 bytes, the share is 100 and the count becomes 8, giving 800; the total is 500 +
  // 360 + 800 = 1660.
  const uint64_t packed_bytes = uint64_t{(masks + 3) / 4 * 4} * (weight_bytes / masks);
  return uint64_t{weight_bytes} + 72 * uint64_t{masks} + packed_bytes;
}

base::Result<MaskWeightsLookup> look_up_mask_weights(const MaskWeightsRequest& request,
                                                     const model::Recipe& recipe, MaskCache* cache,
                                                     model::AssetStore& assets) {
  using Out = std::shared_ptr<const MaskWeights>;
  MaskWeightsLookup lookup;
  std::vector<const model::MaskGroup*> active;
  for (const model::MaskGroup& group : recipe.masks) {
    if (is_active_mask(group)) active.push_back(&group);
  }
  if (active.empty()) return lookup;
  for (const model::MaskGroup* group : active) {
    // Runs before the cache search, so a raster that fails to load is returned as an error even
    // when matching weights are already cached.
    auto loaded = load_mask_rasters(group->components, assets);
    if (!loaded) return std::unexpected(base::Error(loaded.error()));
  }

  MaskWeightsKey& key = lookup.key;
  // Floats enter the key as their bits, so equality is exact: 0.0 and -0.0 give different keys,
  // while a NaN matches the same NaN.
  key.sigma_bits = std::bit_cast<uint32_t>(request.sigma);
  key.source_kind = request.source_kind;
  key.out_width = request.render.out_width;
  key.out_height = request.render.out_height;
  for (std::size_t i = 0; i < 4; ++i) key.crop_bits[i] = std::bit_cast<uint32_t>(request.crop[i]);
  key.region = request.region;
  key.photo_fingerprint = stage_fingerprint(recipe).photo;
  // Only active masks are listed, in recipe order. Hiding a mask or bringing its amount to zero
  // therefore changes the key, while moving a slider between two non-zero values leaves this list
  // as it was.
  for (const model::MaskGroup* group : active)
    key.masks.push_back({group->components, group->invert});
  const bool ranges = is_range_mask_set(recipe);
  if (ranges) {
    // Range masks select by developed colour, so the rest of the recipe decides their weights too.
    // The masks are cleared from the clone, otherwise each local slider edit would make the key
    // differ.
    key.colour_recipe = model::clone_recipe(recipe);
    key.colour_recipe->masks.clear();
  }
  // Left empty for other photos, so that a change in the presentation part does not cost them a
  // cache miss.
  if (recipe.negative) key.present = request.present;

  std::vector<LocalVector> adjustments;
  for (const model::MaskGroup* group : active) {
    adjustments.push_back(local_adjustment_vector(group->adjust, group->amount));
  }
  const auto same = [&](const MaskWeightsKey& k) { return same_mask_weights_key(k, key); };
  if (cache != nullptr) {
    if (Out hit = cache->weights.find(request.photo.get(), same)) {
      // The cached record when the vectors are unchanged keeps its packed cell for the GPU; a
      // record with new vectors takes the entry's place, so the next render with the same
      // sliders finds it.
      if (hit->adjustments() == adjustments) {
        lookup.found = std::move(hit);
        return lookup;
      }
      // The new record is built from the hit's own weights, and only the vectors differ. The
      // vectors are moved out here, which is possible because this branch returns without reading
      // them again.
      Out fresh = std::make_shared<const MaskWeights>(std::move(adjustments), hit->mask_count(),
                                                      hit->weights());
      const uint64_t bytes = mask_weights_bytes(fresh->mask_count(), fresh->weights()->size());
      cache->weights.insert(request.photo, key, same, fresh, bytes);
      lookup.found = std::move(fresh);
      return lookup;
    }
  }

  lookup.set = build_mask_set(*request.mask_photo, recipe.masks,
                              cache ? &cache->brush_masks : nullptr, request.photo, assets);
  if (ranges) {
    // Reached only after a cache miss. With no samples there are no colours to select by, so
    // evaluate stays false and found stays null, which cached_mask_weights passes on as a null
    // record without error.
    if (request.sampled == nullptr) return lookup;
    lookup.develop_colours = true;
  }
  lookup.evaluate = true;
  return lookup;
}

// Call this only for a lookup whose evaluate flag is set: the mask set is dereferenced unchecked,
// and it is filled only on the path that leads to that flag.
base::Result<std::shared_ptr<const MaskWeights>> evaluate_looked_up_mask_weights(
    const MaskWeightsLookup& lookup, const MaskWeightsRequest& request,
    const std::vector<Vec3>& colours, MaskCache* cache, const base::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) {
    return base::fail(base::ErrorKind::kCancelled, "Render superseded");
  }
  std::shared_ptr<const MaskWeights> weights =
      evaluate_mask_weights(*lookup.set, request.render, request.region, colours);
  // A null result is handed back to the caller but not stored, so a later lookup does not find an
  // empty record.
  if (cache != nullptr && weights) {
    const uint64_t bytes = mask_weights_bytes(weights->mask_count(), weights->weights()->size());
    cache->weights.insert(
        request.photo, lookup.key,
        [&](const MaskWeightsKey& k) { return same_mask_weights_key(k, lookup.key); }, weights,
        bytes);
  }
  return weights;
}

base::Result<std::shared_ptr<const RegionSamples>> cached_texture_stage(
    const SharedPhoto& photo, float pixel_scale, const model::Recipe& recipe,
    std::shared_ptr<const RegionSamples> sampled, const MaskWeights* masks, StageCache* cache,
    const base::CancelFlag* cancel) {
  if (!sampled || masks == nullptr) return sampled;
  const MaskWeightsLocal local(*masks);
  // Checked before the pyramid is requested, so a render without local Texture neither builds a
  // pyramid nor copies the region.
  if (!any_mask_sets(&local, kLocalTexture)) return sampled;
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const TexturePyramid> pyramid,
                             cached_texture_pyramid(photo, pixel_scale, cache, cancel));
  const float amount = recipe.effects.texture;
  const float g0 = texture::strength(amount);
  const std::array<std::span<const float>, 3> planes{pyramid->planes[0], pyramid->planes[1],
                                                     pyramid->planes[2]};
  // The detail has the size of the photo's pixels, which the positions address.
  const std::size_t detail_width = photo->pixels ? photo->pixels->width() : 0;
  const std::size_t detail_height = photo->pixels ? photo->pixels->height() : 0;
  // The sampled region is shared and const, so the rows are changed in a copy and other holders
  // keep their pixels.
  auto out = std::make_shared<RegionSamples>(*sampled);
  const std::size_t width = out->width;
  // Each pixel takes three floats in samples and two in positions. The row spans below are cut
  // from raw pointers without further checks, so short buffers must be refused here.
  if (out->samples.size() < 3 * width * out->height ||
      out->positions.size() < 2 * width * out->height) {
    return base::fail(base::ErrorKind::kInvalid, "The sampled region is shorter than its size");
  }
  (void)base::parallel_for(std::size_t{out->height}, [&](std::size_t y) {
    // Each row writes only its own span, so rows can run in parallel without a lock. At width 100,
    // row 2 starts at sample 600 and position 400, and its first pixel index is 200, by which the
    // mask weights are addressed.
    texture::texture_mask_rows_worker(
        std::span<float>(out->samples.data() + 3 * y * width, 3 * width),
        std::span<const float>(out->positions.data() + 2 * y * width, 2 * width), y * width, local,
        amount, g0, planes, detail_width, detail_height);
  });
  return std::shared_ptr<const RegionSamples>(std::move(out));
}

}  // namespace trevanoke::engine
