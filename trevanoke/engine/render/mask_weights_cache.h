// Cached mask weights and the masks' local Texture: the weights of a render region evaluated
// once and kept in the stage cache while the mask shapes and everything else that decides them
// compare equal, so a slider edit inside a mask costs no re-evaluation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/masks/mask_set.h"
#include "trevanoke/engine/masks/mask_weights.h"
#include "trevanoke/engine/render/preview_render_loop.h"
#include "trevanoke/engine/render/stage_cache.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// A mask group that is not hidden, has components, a positive amount and a non-zero local
// adjustment (of the tint only its strength counts).
bool is_active_mask(const model::MaskGroup& group);
// Some active mask has a colour-range or luminance-range component.
bool is_range_mask_set(const model::Recipe& recipe);

// The measurement copy's second presentation part (three floats and a word).
struct PresentPart {
  std::array<float, 3> values{};
  uint32_t word = 0;
};

// One active mask's shape as the key keeps it.
struct KeyedMask {
  std::vector<model::MaskComponent> components;
  bool invert = false;
};

// What a cached record is found by, besides the photo's identity.
struct MaskWeightsKey {
  uint32_t sigma_bits = 0;
  uint32_t source_kind = 0;
  uint32_t out_width = 0, out_height = 0;
  std::array<uint32_t, 4> crop_bits{};
  MaskRegion region;
  model::Recipe photo_fingerprint;
  std::vector<KeyedMask> masks;
  // A clone of the recipe without its masks, for a range mask set only.
  std::optional<model::Recipe> colour_recipe;
  // With a negative conversion only.
  std::optional<PresentPart> present;
};
bool same_mask_weights_key(const MaskWeightsKey& a, const MaskWeightsKey& b);

// The bytes an entry counts: W + 72 M + ((M + 3) rounded down to a multiple of 4) × (W ÷ M).
uint64_t mask_weights_bytes(std::size_t masks, std::size_t weight_bytes);

// The stage cache's mask lists: the evaluated weights and the brush rasters.
struct MaskCache {
  StageList<MaskWeightsKey, MaskWeights> weights;
  BrushRasterCache brush_masks;
};

// One render region's masks request.
struct MaskWeightsRequest {
  uint32_t source_kind = 0;
  std::shared_ptr<const void> photo;  // the identity the cache keys
  const MaskPhoto* mask_photo = nullptr;
  MaskRender render;
  std::array<float, 4> crop{};
  MaskRegion region;
  float sigma = 0.0f;
  // The render's sampled region (none for the GPU stage render).
  const RegionSamples* sampled = nullptr;
  std::optional<PresentPart> present;
};

// The two halves of cached_mask_weights. The lookup: the record found (none without an active
// mask, or for a range mask set without a sampled region) unless the weights are to be
// evaluated; then the key and mask set they are evaluated from, and for a range mask set
// whether the sampled region is to be developed for its colours (with the key's recipe without
// masks).
struct MaskWeightsLookup {
  std::shared_ptr<const MaskWeights> found;
  bool evaluate = false;
  MaskWeightsKey key;
  std::optional<MaskSet> set;
  bool develop_colours = false;
};
base::Result<MaskWeightsLookup> look_up_mask_weights(const MaskWeightsRequest& request,
                                                     const model::Recipe& recipe, MaskCache* cache,
                                                     model::AssetStore& assets);
// The evaluation of a lookup's weights from the region's developed colours (none without range
// masks), kept in the cache.
base::Result<std::shared_ptr<const MaskWeights>> evaluate_looked_up_mask_weights(
    const MaskWeightsLookup& lookup, const MaskWeightsRequest& request,
    const std::vector<Vec3>& colours, MaskCache* cache, const base::CancelFlag* cancel);

// None without an active mask, or for a range mask set without a sampled region; else the
// record of the region's weights with the masks' current adjustment vectors. Loads every active
// mask's stored pixel data first (its error names the mask); "Render superseded" when cancelled
// before the evaluation. A range mask reads the colours of the sampled region developed with the
// recipe without masks, which `develop(without_masks, sampled)` gives as a
// base::Result<std::vector<Vec3>> (the GPU develop first, else the CPU tone rows: sRGB-encoded,
// one a region pixel).
template <class DevelopRegionColours>
base::Result<std::shared_ptr<const MaskWeights>> cached_mask_weights(
    const MaskWeightsRequest& request, const model::Recipe& recipe, MaskCache* cache,
    model::AssetStore& assets, DevelopRegionColours&& develop, const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(MaskWeightsLookup lookup,
                             look_up_mask_weights(request, recipe, cache, assets));
  if (!lookup.evaluate) return std::move(lookup.found);
  std::vector<Vec3> colours;
  if (lookup.develop_colours) {
    TREVANOKE_ASSIGN_OR_RETURN(colours, develop(*lookup.key.colour_recipe, *request.sampled));
  }
  return evaluate_looked_up_mask_weights(lookup, request, colours, cache, cancel);
}

// A record's weights and adjustment vectors as the detail passes (local Texture, masked
// sharpening and noise) read them.
class MaskWeightsLocal final : public LocalMasks {
 public:
  explicit MaskWeightsLocal(const MaskWeights& masks)
      : LocalMasks({std::span<const uint8_t>(*masks.weights()),
                    std::span<const LocalVector>(masks.adjustments()),
                    masks::set_entries(masks.adjustments())}) {}
};

// The sampled region with the masks' local Texture applied through the cached pyramid of the
// photo at the pixel scale (the change from the global Texture strength to that of the global
// amount plus each pixel's local delta, read at the pixel's photo position); the same shared
// region when no mask has a local Texture. The pyramid's errors ("Render superseded" when
// cancelled) are the result.
base::Result<std::shared_ptr<const RegionSamples>> cached_texture_stage(
    const SharedPhoto& photo, float pixel_scale, const model::Recipe& recipe,
    std::shared_ptr<const RegionSamples> sampled, const MaskWeights* masks, StageCache* cache,
    const base::CancelFlag* cancel);

}  // namespace trevanoke::engine
