// Stage-input keys over the stage fingerprints (stage_fingerprint_recipes.h): an edit of a
// setting no stage reads leaves that stage's cached result valid.
#pragma once

#include <memory>

#include "trevanoke/engine/render/preview_render_loop.h"
#include "trevanoke/engine/tone/stage_fingerprint_recipes.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// A stage-input key over one fingerprint recipe: the `photo` fingerprint is what the stage
// inputs, the stage results and the mask weights compare.
class RecipeFingerprint final : public StageFingerprint {
 public:
  explicit RecipeFingerprint(model::Recipe recipe) : recipe_(std::move(recipe)) {}
  bool equals(const StageFingerprint& other) const override;
  const model::Recipe& recipe() const { return recipe_; }

 private:
  model::Recipe recipe_;
};

// The `photo` fingerprint of a recipe as a stage-input key (the preview services'
// `stage_fingerprint`).
std::shared_ptr<const StageFingerprint> photo_stage_fingerprint(const model::Recipe& recipe);

}  // namespace trevanoke::engine
