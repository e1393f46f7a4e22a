/*
 * Bundles the services a render runs on: the engine's tone service, a stage cache built over its
 * sampling, and texture services that do no texture work. The photo-level texture calls still
 * honour cancellation, then hand back an empty pyramid or a copy of the photo, while the mask-row
 * worker leaves its span as it was.
 */
#include "trevanoke/engine/engine_render_services.h"

namespace trevanoke::engine {

bool EngineStageCacheServices::lens_profile_keeps_stored_corrections(const model::Recipe&,
                                                                     const TonePhoto&) const {
  return false;
}

base::Result<std::shared_ptr<const TexturePyramid>> NoTextureServices::texture_pyramid_photo(
    const TonePhoto&, float, const base::CancelFlag* cancel) const {
  // A null flag means the call cannot be cancelled; a raised one yields kCancelled instead of a
  // pyramid.
  if (cancel != nullptr && cancel->is_cancelled()) {
    return base::fail(base::ErrorKind::kCancelled, "Render superseded");
  }
  return std::make_shared<const TexturePyramid>();
}

base::Result<SharedPhoto> NoTextureServices::texture_photo(const TonePhoto& photo,
                                                           const TexturePyramid&, float, float,
                                                           const base::CancelFlag* cancel) const {
  if (cancel != nullptr && cancel->is_cancelled()) {
    return base::fail(base::ErrorKind::kCancelled, "Render superseded");
  }
  return std::make_shared<const TonePhoto>(photo);
}

void NoLocalTextureServices::texture_mask_rows_worker(std::span<float>, uint32_t,
                                                      const model::Recipe&, float,
                                                      const TexturePyramid&, const MaskWeights&,
                                                      uint32_t, uint32_t,
                                                      const RegionSamples&) const {}

RenderServices engine_render_services(const model::ProfileServices& profiles,
                                      model::AssetStore& assets) {
  const EngineServices& s = engine_services();
  // These statics are built once, on the first call and even under concurrent callers; later calls
  // pass the same three objects.
  static const EngineStageCacheServices stage_cache(s.sampling());
  static const NoTextureServices texture;
  static const NoLocalTextureServices local_texture;
  return RenderServices{s.tone(), stage_cache, texture, local_texture, profiles, assets};
}

}  // namespace trevanoke::engine
