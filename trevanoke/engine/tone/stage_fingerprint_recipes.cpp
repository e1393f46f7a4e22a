/*
 * Copies chosen settings of a recipe onto defaults, so two recipes that differ only in a setting
 * left out give equal fingerprints. The colour recipe is built first, the tone recipe is cloned
 * from it, and the photo recipe is filled separately from fresh defaults. A setting that a stage
 * starts to read must also be copied here, or editing it would leave that stage's fingerprint
 * unchanged.
 */
#include "trevanoke/engine/tone/stage_fingerprint_recipes.h"

namespace trevanoke::engine {
namespace {

// The lens and geometry settings the photo fingerprint keeps, and the tone fingerprint keeps
// with a negative conversion (all but the lens vignetting).
void copy_geometry(const model::Recipe& from, model::Recipe& to) {
  to.upright = from.upright;
  to.lens_profile_choice = from.lens_profile_choice;
  to.crop = from.crop;
  to.lens_distortion = from.lens_distortion;
  to.lens_manual_distortion = from.lens_manual_distortion;
  to.straighten = from.straighten;
  to.transform = from.transform;
  to.lens_builtin = from.lens_builtin;
  to.lens_file_correction = from.lens_file_correction;
  to.lens_profile = from.lens_profile;
  to.lens_ca = from.lens_ca;
  to.constrain_crop = from.constrain_crop;
  to.rotation = from.rotation;
  to.flip_x = from.flip_x;
  to.flip_y = from.flip_y;
}

}  // namespace

model::Recipe color_fingerprint(const model::Recipe& recipe) {
  model::Recipe color = model::default_recipe();
  color.effects = model::default_effects();
  color.effects.calibration = recipe.effects.calibration;
  color.effects.shadow_tint = recipe.effects.shadow_tint;
  color.negative = recipe.negative;
  // Copies the pointer, so the fingerprint shares the recipe's profile object.
  color.profile = recipe.profile;
  color.profile_amount = recipe.profile_amount;
  color.camera_exposure = recipe.camera_exposure;
  color.temperature = recipe.temperature;
  color.tint = recipe.tint;
  color.incremental_temperature = recipe.incremental_temperature;
  color.incremental_tint = recipe.incremental_tint;
  color.wb = recipe.wb;
  color.auto_white_balance = recipe.auto_white_balance;
  return color;
}

StageFingerprintRecipes stage_fingerprint(const model::Recipe& recipe) {
  StageFingerprintRecipes f;
  f.color = color_fingerprint(recipe);
  f.tone = model::clone_recipe(f.color);
  // With a negative, a crop or rotation edit changes the tone fingerprint; without one, it changes
  // the photo fingerprint alone.
  if (recipe.negative) copy_geometry(recipe, f.tone);

  f.photo = model::default_recipe();
  f.photo.effects = model::default_effects();
  const model::Effects& fx = recipe.effects;
  // Effects are picked one by one, so an edit of the calibration, say, does not disturb the photo
  // fingerprint.
  f.photo.effects.lens_vignette = fx.lens_vignette;
  f.photo.effects.lens_vignette_midpoint = fx.lens_vignette_midpoint;
  f.photo.effects.luma_detail = fx.luma_detail;
  f.photo.effects.luma_contrast = fx.luma_contrast;
  f.photo.effects.chroma_detail = fx.chroma_detail;
  f.photo.effects.chroma_smoothness = fx.chroma_smoothness;
  copy_geometry(recipe, f.photo);
  f.photo.ai_denoise = recipe.ai_denoise;
  // Kept out of copy_geometry so that it never reaches the tone fingerprint, even with a negative.
  f.photo.lens_vignetting = recipe.lens_vignetting;
  f.photo.noise_luma = recipe.noise_luma;
  f.photo.noise_chroma = recipe.noise_chroma;
  return f;
}

}  // namespace trevanoke::engine
