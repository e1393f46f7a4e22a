// What the develop stage's device tests share: the parameters of a plain render and regions
// sampled on the CPU that own their samples.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/tone_records.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine::testing {

// Parameters of a plain render: identity camera, no tables but a flat scene white curve.
inline PixelParams plain_params() {
  model::Recipe recipe;
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  PixelStages stages;
  stages.scene_tables = std::make_shared<const SceneToneTables>(new_tone_tables());
  return assemble_pixel_params(recipe, stages, ProfileRenderSetup{}).value();
}

struct OwnedRegion {
  std::shared_ptr<std::vector<float>> samples = std::make_shared<std::vector<float>>();
  std::vector<float> positions;
  std::uint32_t width = 0, height = 0;
  CpuRegion view() const { return {samples, *samples, positions, width, height}; }
};
inline OwnedRegion grey_region(std::uint32_t w, std::uint32_t h, float level) {
  OwnedRegion r;
  r.width = w;
  r.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    r.samples->insert(r.samples->end(), {level, level * 0.9f, level * 1.1f});
    r.positions.insert(r.positions.end(), {static_cast<float>(i % w), static_cast<float>(i / w)});
  }
  return r;
}

}  // namespace trevanoke::engine::testing
