/*
 * Turns a stored recipe into the one to render, copying it only when something has to change.
 * render_recipe first resets switched-off panels, then adds the profile's look, then fits the
 * result to the photo; sdr_render_recipe runs all of that and settles the HDR fields last. A
 * borrowed result points at the caller's recipe, so that recipe must outlive it. The panel reset
 * also serves to compare two recipes when an edit may switch a panel back on.
 */
#include "trevanoke/model/effective_recipe.h"

#include <algorithm>

namespace trevanoke::model {
namespace {

float clamp_sum(float value, float add, float lo, float hi) {
  return std::clamp(value + add, lo, hi);
}

bool look_has_vignette(const LookSettings& s) {
  return s.vignette.has_value() && s.vignette->amount != 0.0f;
}

// Has to test each setting that add_look adds: apply_profile_amount borrows the recipe when this
// is true, so a setting left out here would be missing from the render.
bool look_at_rest(const Enhanced& e) {
  const LookSettings& s = e.settings;
  const auto zero = [](float v) { return v == 0.0f; };
  if (!(zero(s.exposure) && zero(e.contrast) && zero(e.highlights) && zero(e.shadows) &&
        zero(s.whites) && zero(e.blacks) && zero(s.saturation) && zero(s.vibrance) &&
        zero(e.clarity) && zero(s.texture) && zero(s.shadow_tint))) {
    return false;
  }
  for (const auto& t : s.hsl) {
    if (!std::all_of(t.begin(), t.end(), zero)) return false;
  }
  for (const auto& c : s.calibration) {
    if (!std::all_of(c.begin(), c.end(), zero)) return false;
  }
  if (e.monochrome || look_has_vignette(s)) return false;
  if (s.toning.has_value() || s.vignette.has_value()) return false;
  if (!std::all_of(s.parametric.begin(), s.parametric.end(), zero)) return false;
  // These quarters are exact in binary floating point, so the comparison needs no tolerance.
  return s.splits == std::array<float, 3>{0.25f, 0.5f, 0.75f};
}

VignetteStyle style_from_look(std::uint8_t style) {
  switch (style) {
    case 2:
      return VignetteStyle::kColorPriority;
    case 3:
      return VignetteStyle::kPaintOverlay;
    default:
      return VignetteStyle::kHighlightPriority;
  }
}

// Sums stop at the limits: contrast 0.75 plus a look's 0.5 gives 1, and exposure 7 plus 2 gives 8.
void add_look(Recipe& r, const Enhanced& e) {
  const LookSettings& s = e.settings;
  r.exposure = clamp_sum(r.exposure, s.exposure, -8, 8);
  r.contrast = clamp_sum(r.contrast, e.contrast, -1, 1);
  r.highlights = clamp_sum(r.highlights, e.highlights, -1, 1);
  r.shadows = clamp_sum(r.shadows, e.shadows, -1, 1);
  r.whites = clamp_sum(r.whites, s.whites, -1, 1);
  r.blacks = clamp_sum(r.blacks, e.blacks, -1, 1);
  r.saturation = clamp_sum(r.saturation, s.saturation, -1, 1);
  r.vibrance = clamp_sum(r.vibrance, s.vibrance, -1, 1);
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 3; ++j) r.hsl[i][j] = clamp_sum(r.hsl[i][j], s.hsl[i][j], -1, 1);
  }
  Effects& fx = r.effects;
  fx.clarity = clamp_sum(fx.clarity, e.clarity, -1, 1);
  fx.texture = clamp_sum(fx.texture, s.texture, -1, 1);
  fx.shadow_tint = clamp_sum(fx.shadow_tint, s.shadow_tint, -1, 1);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      fx.calibration[i][j] = clamp_sum(fx.calibration[i][j], s.calibration[i][j], -1, 1);
    }
  }
  if (e.monochrome) fx.monochrome = true;
  // The vignette is replaced as a whole, not summed; at amount 0 the recipe keeps its own.
  if (look_has_vignette(s)) {
    const Vignette& v = *s.vignette;
    fx.vignette = std::clamp(v.amount, -1.0f, 1.0f);
    fx.vignette_midpoint = v.midpoint;
    fx.vignette_roundness = v.roundness;
    fx.vignette_feather = v.feather;
    fx.vignette_highlights = v.highlights;
    fx.vignette_style = style_from_look(v.style);
  }
}

}  // namespace

void reset_panel_to_default(Panel panel, Recipe& r, const Recipe& d) {
  // Which fields belong to the panel, and what they reset to, is declared with the fields.
  base::json::reset_panel_fields(r, d, static_cast<int>(panel));
}

DerivedRecipe effective_recipe(const Recipe& recipe) {
  if (recipe.panels.empty()) return DerivedRecipe::borrow(recipe);
  const Recipe defaults = default_recipe();
  Recipe copy = clone_recipe(recipe);
  for (Panel p : recipe.panels.panels()) reset_panel_to_default(p, copy, defaults);
  return DerivedRecipe::own(std::move(copy));
}

bool differs_only_in_panel(Panel panel, const Recipe& a, const Recipe& b) {
  // Equal recipes would also match after the reset, so they are ruled out first.
  if (recipe_equals(a, b)) return false;
  Recipe ca = clone_recipe(a);
  Recipe cb = clone_recipe(b);
  const Recipe defaults = default_recipe();
  reset_panel_to_default(panel, ca, defaults);
  reset_panel_to_default(panel, cb, defaults);
  // Evened out by hand so that a change of lens_builtin alone still counts as an edit of this
  // panel.
  if (panel == Panel::kLensCorrections) ca.lens_builtin = cb.lens_builtin;
  return recipe_equals(ca, cb);
}

void reenable_edited_panel(const Recipe& previous, Recipe& changed) {
  for (int code = 0; code < kPanelCount; ++code) {
    const Panel p = static_cast<Panel>(code);
    if (!previous.panels.contains(p) || !changed.panels.contains(p)) continue;
    // An edit that touches two switched-off panels at once matches neither: resetting one leaves
    // the other's difference, so both stay off.
    if (differs_only_in_panel(p, previous, changed)) {
      changed.panels.erase(p);
      return;
    }
  }
}

DerivedRecipe apply_profile_amount(const Recipe& recipe, const ProfileServices& profiles) {
  if (!recipe.profile || !recipe.profile->enhanced) return DerivedRecipe::borrow(recipe);
  const Enhanced& look = *recipe.profile->enhanced;
  // A look without an amount of its own applies in full, whatever profile_amount says.
  const float amount = look.amount.has_value() ? recipe.profile_amount : 1.0f;
  if (amount == 1.0f && look_at_rest(look)) return DerivedRecipe::borrow(recipe);
  Recipe copy = clone_recipe(recipe);
  const Enhanced* to_add = &look;
  if (amount != 1.0f) {
    ProfileHandle scaled = profiles.with_look_amount(*recipe.profile, amount);
    if (scaled) {
      copy.profile = scaled;
      // The scaled look already contains the amount, so it goes back to 1 to keep a later pass
      // from scaling twice.
      copy.profile_amount = 1.0f;
      to_add = scaled->enhanced ? &*scaled->enhanced : nullptr;
    }
  }
  // `copy.profile` keeps the scaled profile alive while its look is added.
  if (to_add) add_look(copy, *to_add);
  return DerivedRecipe::own(std::move(copy));
}

DerivedRecipe render_recipe(const Recipe& recipe, const PhotoDetails& photo,
                            const ProfileServices& profiles) {
  DerivedRecipe effective = effective_recipe(recipe);
  DerivedRecipe looked = apply_profile_amount(effective.get(), profiles);
  // When the look changed nothing, `looked` only points into `effective`, a local that may own its
  // recipe. Returning `looked` would then leave a dangling pointer, so `effective` itself is moved
  // out.
  DerivedRecipe result = looked.is(effective.get()) ? std::move(effective) : std::move(looked);
  if (photo.fixed_white_balance && result->wb != std::array<float, 3>{1.0f, 1.0f, 1.0f}) {
    result.mutate().wb = {1.0f, 1.0f, 1.0f};
  }
  if (result->panels.contains(Panel::kLensCorrections) && result->lens_builtin &&
      photo.builtin_correction && !photo.builtin_correction->stored_in_file) {
    result.mutate().lens_builtin = false;
  }
  // Filled in after the look step, so a profile supplied here adds no look settings to the recipe;
  // an empty handle leaves the recipe without a profile.
  if (!result->profile) {
    if (ProfileHandle matrix = profiles.camera_matrix_profile(photo))
      result.mutate().profile = matrix;
  }
  return result;
}

DerivedRecipe sdr_render_recipe(const Recipe& recipe, const PhotoDetails& photo,
                                const ProfileServices& profiles) {
  DerivedRecipe result = render_recipe(recipe, photo, profiles);
  if (result->hdr.enabled) {
    result.mutate().hdr.enabled = false;
  } else {
    const auto v = result->hdr.sdr.values();
    if (std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f; }))
      result.mutate().hdr.sdr = SdrRendition{};
  }
  return result;
}

}  // namespace trevanoke::model
