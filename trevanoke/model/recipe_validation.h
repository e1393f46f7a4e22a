// The checks every path runs on a Recipe before acting on it: a fixed sequence whose first
// failing step gives the one message.
#pragma once

#include <memory>

#include "trevanoke/base/error.h"
#include "trevanoke/model/point_colour.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// Success, or the message of the first failing check (an error of kind kInvalid). The checks of
// curves, spots, red-eye corrections, masks, camera profiles, Lensfun calibrations and Upright
// run inside it in a fixed order and their messages pass through unchanged.
base::Status validate_recipe(const Recipe& recipe);

base::Status validate_effects(const Effects& effects);
base::Status validate_film_base(const NegativeConversion& conversion);
base::Status validate_hdr_settings(const HdrSettings& hdr);

// A recipe that has passed validate_recipe, made where a recipe enters a render; the steps past
// that point take it and do not check again. It borrows the recipe it was checked from (which
// must outlive it) or owns the copy it made.
class ValidRecipe {
 public:
  // The recipe checked; borrowed.
  static base::Result<ValidRecipe> check(const Recipe& recipe);
  // A copy of the recipe with sharpening 0, checked: what the develop stages render (the
  // sharpening is a finish stage of its own).
  static base::Result<ValidRecipe> unsharpened(const Recipe& recipe);

  const Recipe& operator*() const { return *recipe_; }
  const Recipe* operator->() const { return recipe_; }

 private:
  explicit ValidRecipe(const Recipe& recipe) : recipe_(&recipe) {}
  explicit ValidRecipe(std::shared_ptr<const Recipe> owned)
      : owned_(std::move(owned)), recipe_(owned_.get()) {}

  std::shared_ptr<const Recipe> owned_;
  const Recipe* recipe_ = nullptr;
};

}  // namespace trevanoke::model
