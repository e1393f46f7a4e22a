/*
 * Checks a recipe's values and wraps a recipe that passes in ValidRecipe. validate_recipe runs its
 * checks in a fixed sequence and stops at the first failure, so that sequence decides which
 * message a recipe with several faults reports. Single-field ranges are tested through
 * json::fields_within, while the code here adds rules that tie fields together, cap list lengths
 * or apply to optional parts.
 */
#include "trevanoke/model/recipe_validation.h"

#include <cmath>
#include <string_view>

#include "trevanoke/model/check_support.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/retouch.h"

namespace trevanoke::model {
namespace {

// Closed ranges; NaN fails every test and infinities fail every bounded range.
bool within(float v, float lo, float hi) {
  return v >= lo && v <= hi;
}

using check_support::invalid;

bool lensfun_choice_valid(const LensfunChoice& choice) {
  const LensfunLens& lens = choice.lens;
  if (lens.model.empty()) return false;
  if (!(std::isfinite(lens.crop) && lens.crop > 0.0f)) return false;
  if (!(std::isfinite(lens.aspect) && lens.aspect >= 1.0f)) return false;
  if (choice.camera) {
    const LensfunCamera& camera = *choice.camera;
    if (!(std::isfinite(camera.crop) && camera.crop > 0.0f)) return false;
    if (camera.aspect && !(std::isfinite(*camera.aspect) && *camera.aspect >= 1.0f)) return false;
  }
  // Only pass or fail is kept from the calibration check; the caller reports one Lensfun message
  // for any failure in this function.
  if (choice.calibration && !validate_lensfun_calibration(*choice.calibration)) return false;
  return true;
}

}  // namespace

base::Status validate_effects(const Effects& e) {
  for (const Curve& c : e.channels) TREVANOKE_TRY(validate_curve(c));
  if (!json::fields_within(e, kBadPresetEffect)) return invalid(kBadPresetEffect);
  // The splits must rise strictly between 0 and 1: 0.25, 0.5, 0.75 passes, but 0.25, 0.25, 0.75
  // fails on the equal pair. Negating the accepted form also rejects NaN, which fails every
  // comparison.
  if (!(0.0f < e.splits[0] && e.splits[0] < e.splits[1] && e.splits[1] < e.splits[2] &&
        e.splits[2] < 1.0f)) {
    return invalid("Invalid parametric curve splits");
  }
  if (!json::fields_within(e, kBadEffectRange)) return invalid(kBadEffectRange);
  if (!json::fields_within(e, kBadGlobalGrade)) return invalid(kBadGlobalGrade);
  return {};
}

base::Status validate_film_base(const NegativeConversion& n) {
  for (float b : n.base) {
    // Zero is refused and exactly 100 is accepted.
    if (!(b > 0.0f && b <= 100.0f)) return invalid("Invalid film base");
  }
  for (std::size_t c = 0; c < 3; ++c) {
    const float lo = n.dmin[c];
    const float hi = n.dmax[c];
    // Each channel needs dmax above dmin by at least 0.05: 0.10 and 0.14 fail with a gap of 0.04,
    // and a reversed pair fails with a negative one.
    if (!(std::isfinite(lo) && std::isfinite(hi) && within(lo, -10, 10) && within(hi, -10, 10) &&
          hi - lo >= 0.05f)) {
      return invalid("Invalid film density range");
    }
  }
  return {};
}

base::Status validate_hdr_settings(const HdrSettings& hdr) {
  if (!json::fields_within(hdr, kBadHdrLimit)) return invalid(kBadHdrLimit);
  if (!json::fields_within(hdr, kBadSdrRendition)) return invalid(kBadSdrRendition);
  return {};
}

// The checks in their order; the ranges of each come from the fields' declarations.
base::Status validate_recipe(const Recipe& r) {
  // The message does two jobs: it selects which ranges to test and becomes the error text.
  auto ranges = [&r](std::string_view message) -> base::Status {
    if (!json::fields_within(r, message)) return invalid(message);
    return {};
  };
  TREVANOKE_TRY(validate_effects(r.effects));
  if (r.negative) TREVANOKE_TRY(validate_film_base(r.negative->conversion));
  TREVANOKE_TRY(ranges(kBadInfraredDust));
  // A null pointer means there is no Lensfun choice to check, and the recipe passes this step.
  if (const LensfunChoice* choice = r.lens_profile_choice.lensfun()) {
    if (!lensfun_choice_valid(*choice)) return invalid("Invalid Lensfun lens profile");
  }
  TREVANOKE_TRY(ranges(kBadSharpening));
  if (r.profile) TREVANOKE_TRY(validate_camera_profile(*r.profile));
  TREVANOKE_TRY(ranges(kBadExposure));
  TREVANOKE_TRY(ranges(kBadWhiteBalance));
  TREVANOKE_TRY(ranges(kBadRelativeWhiteBalance));
  TREVANOKE_TRY(ranges(kBadWhiteBalanceGains));
  TREVANOKE_TRY(ranges(kBadAdjustment));
  TREVANOKE_TRY(ranges(kBadLevels));
  // The range test cannot see how the two points relate. Black 0.5 with white 0.505 fails here,
  // since the gap of 0.005 is under 0.01.
  if (!(r.white_point - r.black_point >= 0.01f)) return invalid(kBadLevels);
  TREVANOKE_TRY(validate_curve(r.curve));
  TREVANOKE_TRY(ranges(kBadColorAdjustment));
  TREVANOKE_TRY(ranges(kBadDetail));
  TREVANOKE_TRY(ranges(kBadAiDenoise));
  TREVANOKE_TRY(validate_hdr_settings(r.hdr));
  TREVANOKE_TRY(ranges(kBadCrop));
  const auto& c = r.crop;
  // Both spans, c[0] to c[2] and c[1] to c[3], must be at least 0.01, which also refuses swapped
  // edges.
  if (!(c[3] - c[1] >= 0.01f && c[2] - c[0] >= 0.01f)) return invalid(kBadCrop);
  TREVANOKE_TRY(ranges(kBadRotation));
  TREVANOKE_TRY(ranges(kBadTransform));
  if (!validate_upright(r.upright)) return invalid("Invalid Upright");
  TREVANOKE_TRY(ranges(kBadLensAmount));
  TREVANOKE_TRY(ranges(kBadRefineSaturation));
  TREVANOKE_TRY(ranges(kBadProfileAmount));
  // Each list's length is tested before its items, so an oversized list fails without a walk
  // through it. The limit itself passes: 8 swatches are accepted, 9 are not.
  if (r.point_colors.size() > 8) return invalid("More than 8 Point Color swatches");
  for (const PointColor& p : r.point_colors) {
    if (!point_color_is_valid(p)) return invalid("Invalid Point Color swatch");
  }
  if (r.retouch.size() > 1000) return invalid("Too many spot removals");
  for (const RetouchOp& op : r.retouch) TREVANOKE_TRY(validate_retouch_op(op));
  if (r.red_eye.size() > 200) return invalid("Too many red eye corrections");
  for (const RedEyeOp& op : r.red_eye) TREVANOKE_TRY(validate_red_eye(op));
  if (r.masks.size() > 16) return invalid("Too many masks");
  for (const MaskGroup& g : r.masks) TREVANOKE_TRY(validate_mask_group(g));
  return {};
}

base::Result<ValidRecipe> ValidRecipe::check(const Recipe& recipe) {
  TREVANOKE_TRY(validate_recipe(recipe));
  return ValidRecipe(recipe);
}

base::Result<ValidRecipe> ValidRecipe::unsharpened(const Recipe& recipe) {
  auto copy = std::make_shared<Recipe>(clone_recipe(recipe));
  // Set before the check, so the sharpening value of the source recipe cannot affect the outcome.
  copy->sharpening = 0.0f;
  TREVANOKE_TRY(validate_recipe(*copy));
  // The checked copy becomes const and is moved in, so what ValidRecipe receives is the very
  // object that passed.
  return ValidRecipe(std::shared_ptr<const Recipe>(std::move(copy)));
}

}  // namespace trevanoke::model
