/*
 * Assembles the render driver's bundle from the caller's profiles and assets, falling back to the
 * default lens set-up when the pointer is null.
 */
#include "trevanoke/engine/render/engine_render_services.h"

#include <algorithm>

#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"

namespace trevanoke::engine {

RenderServices engine_render_services(const model::ProfileServices& profiles,
                                      model::AssetStore& assets,
                                      const LensSetupServices* lens_setup) {
  RenderServices services{profiles, assets};
  services.lens_setup = lens_setup != nullptr ? lens_setup : &default_lens_setup();
  services.noise_reduction = noise_reduction_step();
  // Same factory as above, with false passed instead of its default argument.
  services.noise_reduction_once = noise_reduction_step(false);
  return services;
}

}  // namespace trevanoke::engine
