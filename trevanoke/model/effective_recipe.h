// The recipes derived from a stored Recipe for rendering: switched-off panels reset, the
// profile's look amount applied, white balance, built-in lens correction and profile fitted to
// one photo, and the SDR form. Unchanged recipes are borrowed, never copied.
#pragma once

#include <optional>
#include <utility>

#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// Either the caller's recipe itself (borrowed; it must outlive this value) or an owned copy.
// Callers read both alike; `mutate` copies once, on the first change.
class DerivedRecipe {
 public:
  static DerivedRecipe borrow(const Recipe& recipe) {
    DerivedRecipe d;
    d.borrowed_ = &recipe;
    return d;
  }
  static DerivedRecipe own(Recipe&& recipe) {
    DerivedRecipe d;
    d.owned_.emplace(std::move(recipe));
    return d;
  }

  const Recipe& get() const { return owned_ ? *owned_ : *borrowed_; }
  const Recipe& operator*() const { return get(); }
  const Recipe* operator->() const { return &get(); }
  bool is_owned() const { return owned_.has_value(); }
  // True when this is the given recipe itself, not a copy.
  bool is(const Recipe& r) const { return !owned_ && borrowed_ == &r; }

  Recipe& mutate() {
    if (!owned_) owned_.emplace(*borrowed_);
    return *owned_;
  }
  // An owned recipe (a copy when borrowed).
  Recipe take() && { return owned_ ? std::move(*owned_) : *borrowed_; }

 private:
  DerivedRecipe() = default;
  const Recipe* borrowed_ = nullptr;
  std::optional<Recipe> owned_;
};

// The recipe itself when no panel is switched off; else a copy with each switched-off panel
// reset from the default recipe (the `panels` set stays).
DerivedRecipe effective_recipe(const Recipe& recipe);

// Writes the panel's settings of `defaults` into `recipe` (some fields are set to fixed values:
// detail sets sharpening and noise reduction to 0, lens corrections switch the profile and
// chromatic aberration off).
void reset_panel_to_default(Panel panel, Recipe& recipe, const Recipe& defaults);

// True when a and b are unequal but equal once the panel is reset in both.
bool differs_only_in_panel(Panel panel, const Recipe& a, const Recipe& b);

// For each panel switched off in both recipes, in code order: when they differ only in that
// panel, switch it back on in `changed` and stop. At most one panel changes.
void reenable_edited_panel(const Recipe& previous, Recipe& changed);

// The camera profile's look scaled by profile_amount, its develop settings added into the
// recipe's values (each sum clamped), its vignette taken over.
DerivedRecipe apply_profile_amount(const Recipe& recipe, const ProfileServices& profiles);

// The effective recipe with the look amount applied, fitted to the photo.
DerivedRecipe render_recipe(const Recipe& recipe, const PhotoDetails& photo,
                            const ProfileServices& profiles);

// The render recipe for an SDR output: HDR switched off (its SDR rendition kept), or leftover
// SDR rendition values of an SDR edit zeroed.
DerivedRecipe sdr_render_recipe(const Recipe& recipe, const PhotoDetails& photo,
                                const ProfileServices& profiles);

}  // namespace trevanoke::model
