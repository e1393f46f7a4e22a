// The bundle through which every CPU stage render reads a photo (`MeasurementCopy`): the photo
// with its textured copy, the reduced copies and the tone-stage results the stage cache keeps
// for it, the pixel scale and the render's own copy of the recipe.
#pragma once

#include <memory>
#include <optional>

#include "trevanoke/engine/render/stage_cache.h"

namespace trevanoke::engine {

struct MeasurementCopy {
  SharedPhoto photo;
  // Present when the recipe's Texture is not 0.
  SharedPhoto texture_photo;
  SharedPhoto second_copy;
  SharedPhoto measurement_copy;
  // The stage cache's shared tone-stage list, when a cache was given.
  std::shared_ptr<ToneList> tone_results;
  float pixel_scale = 1.0f;
  model::Recipe recipe;
};

// The measurement copy of a photo for a recipe: none when the stage cache gives no reduced
// copies (the callers then fail with "CPU measurement copy unavailable"); the errors of the
// texture and reduction steps are the result.
base::Result<std::optional<MeasurementCopy>> build_measurement_copy(const SharedPhoto& photo,
                                                                    const model::Recipe& recipe,
                                                                    float pixel_scale,
                                                                    const base::CancelFlag* cancel,
                                                                    StageCache* cache);

inline constexpr std::string_view kNoMeasurementCopy = "CPU measurement copy unavailable";

}  // namespace trevanoke::engine
