// The render driver's services bundle filled with the engine's production services.
#pragma once

#include "trevanoke/engine/render/render_context.h"

namespace trevanoke::engine {

// The bundle over the engine's production services, with the photo-level
// noise reduction in the retouch layer and the lens set-up every render samples through (the
// caller's, else default_lens_setup(): the photo's own and imported corrections, the manual lens
// vignette and the measured colour, no Lensfun). The profile services, the asset store and the
// lens set-up are the caller's and are borrowed for the bundle's lifetime.
RenderServices engine_render_services(const model::ProfileServices& profiles,
                                      model::AssetStore& assets,
                                      const LensSetupServices* lens_setup = nullptr);

}  // namespace trevanoke::engine
