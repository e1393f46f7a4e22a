#include "trevanoke/engine/render/engine_render_services.h"

#include <algorithm>

#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/retouch/noise_reduction.h"

namespace trevanoke::engine {

bool EngineStageCacheServices::lens_profile_keeps_stored_corrections(const model::Recipe&,
                                                                     const TonePhoto&) const {
  return false;
}

RenderServices engine_render_services(const model::ProfileServices& profiles,
                                      model::AssetStore& assets,
                                      const LensSetupServices* lens_setup) {
  static const EngineStageCacheServices stage_cache;
  RenderServices services{stage_cache, profiles, assets};
  services.lens_setup = lens_setup != nullptr ? lens_setup : &default_lens_setup();
  services.noise_reduction = noise_reduction_step();
  return services;
}

}  // namespace trevanoke::engine
