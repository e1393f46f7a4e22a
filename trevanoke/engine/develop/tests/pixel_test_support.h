// A small render fixture for the per-pixel develop: a recipe, its prepared stages and the
// profile set-up, developed through the real colour, profile and scene-tone code.
#pragma once

#include "trevanoke/engine/develop/pixel.h"

namespace trevanoke::engine {

struct Fixture {
  model::Recipe recipe;
  PixelStages stages;
  ProfileRenderSetup setup;
  PixelContext context() const { return {recipe, stages, setup}; }
  Vec3 develop(const Vec3& s, const LocalVector* local = nullptr) const {
    return process_pixel(s, context(), 10, 10, local);
  }
};

}  // namespace trevanoke::engine
