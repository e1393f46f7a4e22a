#include "trevanoke/engine/render/engine_render_services.h"

#include <algorithm>

#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/local/texture_detail.h"
#include "trevanoke/engine/retouch/noise_reduction.h"

namespace trevanoke::engine {

bool EngineStageCacheServices::lens_profile_keeps_stored_corrections(const model::Recipe&,
                                                                     const TonePhoto&) const {
  return false;
}

base::Result<std::shared_ptr<const TexturePyramid>> EngineTextureServices::texture_pyramid_photo(
    const TonePhoto& photo, float scale, const base::CancelFlag* cancel) const {
  TREVANOKE_TRY(superseded_if(cancel));
  auto pyramid = std::make_shared<TexturePyramid>();
  if (!photo.pixels) return std::shared_ptr<const TexturePyramid>(std::move(pyramid));
  const base::Image3F& pixels = *photo.pixels;
  const auto long_edge = static_cast<std::uint32_t>(std::max(pixels.width(), pixels.height()));
  const std::uint32_t full = std::max(photo.crop.full_width, photo.crop.full_height);
  TREVANOKE_ASSIGN_OR_RETURN(
      texture::TextureDetail detail,
      texture::texture_detail_photo(pixels.view(),
                                    texture::first_detail_octave(long_edge, full, scale), cancel));
  for (std::size_t c = 0; c < 3; ++c) {
    pyramid->planes[c].assign(detail.planes[c].begin(), detail.planes[c].end());
  }
  return std::shared_ptr<const TexturePyramid>(std::move(pyramid));
}

base::Result<SharedPhoto> EngineTextureServices::texture_photo(
    const TonePhoto& photo, const TexturePyramid& pyramid, float amount, float,
    const base::CancelFlag* cancel) const {
  TREVANOKE_TRY(superseded_if(cancel));
  auto out = std::make_shared<TonePhoto>(photo);
  if (!photo.pixels) return SharedPhoto(std::move(out));
  texture::TextureDetail detail;
  detail.width = photo.pixels->width();
  detail.height = photo.pixels->height();
  for (std::size_t c = 0; c < 3; ++c) {
    detail.planes[c].reserve(pyramid.planes[c].size());
    for (const float v : pyramid.planes[c])
      detail.planes[c].push_back(static_cast<std::int16_t>(v));
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, photo.pixels->copy());
  const float k = texture::strength(std::clamp(amount, -1.0f, 1.0f)) * texture::DETAIL_STEP;
  // A pyramid of another photo's size is refused by the texture code; the copy stays as it was.
  (void)texture::apply(detail, pixels.view(), k);
  out->pixels = std::make_shared<const base::Image3F>(std::move(pixels));
  return SharedPhoto(std::move(out));
}

void NoLocalTextureServices::texture_mask_rows_worker(std::span<float>, uint32_t,
                                                      const model::Recipe&, float,
                                                      const TexturePyramid&, const MaskWeights&,
                                                      uint32_t, uint32_t,
                                                      const RegionSamples&) const {}

RenderServices engine_render_services(const model::ProfileServices& profiles,
                                      model::AssetStore& assets,
                                      const LensSetupServices* lens_setup) {
  const EngineServices& s = engine_services();
  static const EngineStageCacheServices stage_cache(s.sampling());
  static const EngineTextureServices texture;
  static const NoLocalTextureServices local_texture;
  RenderServices services{s.tone(), stage_cache, texture, local_texture, profiles, assets};
  services.lens_setup = lens_setup != nullptr ? lens_setup : &default_lens_setup();
  services.noise_reduction = noise_reduction_step();
  return services;
}

}  // namespace trevanoke::engine
