/*
 * Builds stage-input keys that each own a fingerprint recipe and compare by its value.
 */
#include "trevanoke/engine/render/stage_fingerprint.h"

namespace trevanoke::engine {
bool RecipeFingerprint::equals(const StageFingerprint& other) const {
  // Null for a key of another class, which then compares unequal.
  const auto* o = dynamic_cast<const RecipeFingerprint*>(&other);
  return o != nullptr && model::recipe_equals(recipe_, o->recipe_);
}

std::shared_ptr<const StageFingerprint> photo_stage_fingerprint(const model::Recipe& recipe) {
  return std::make_shared<const RecipeFingerprint>(stage_fingerprint(recipe).photo);
}

}  // namespace trevanoke::engine
