/*
 * Decides whether a photo's recipe can be rendered in HDR and words the refusal when it can't.
 * check_hdr_support lets a recipe with HDR off pass, then sends HDR files to a comparison with
 * their default recipe and raw photos to a set of value limits, and refuses other rendered files.
 * The checks run on the effective recipe and stop at the first failure, so their order decides
 * which message is shown. For raw photos the limits run again on the recipe with the look applied,
 * since a look can push a setting past a limit the photo's own edit kept.
 */
#include "trevanoke/model/hdr_support.h"

#include <cmath>

#include <fmt/format.h>

#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::model {
namespace {

base::Status refuse(std::string message) {
  return base::fail(base::ErrorKind::kUnsupported, std::move(message));
}

// Extends the curve from its last point to x = 1 along its end slope and tests the height reached
// there. A last point at (0.9, 1.0) with slope 1 reaches 1.1 and is flagged; with slope 0.5 it
// reaches 1.05 and passes. A curve with no points, or one that ends at or beyond x = 1, is not
// flagged.
bool ends_steeply_left_of_white(const Curve& c) {
  if (c.points.empty()) return false;
  const CurvePoint last = c.points.back();
  if (!(last.x < 1.0f)) return false;
  const float s = curve_end_slope(c);
  return last.y + s * (1.0f - last.x) > 1.06f;
}

bool plain_embedded(const CameraProfile& p) {
  return p.name == "Embedded" && !p.color1.has_value() && !p.look.has_value();
}

// The profile tone-fit step of the raw checks.
base::Status check_profile_tone(const Recipe& r, const ProfileServices& profiles) {
  // A profile whose dynamic range is already high skips the tone fit, as does a recipe without a
  // profile.
  if (r.profile && r.profile->dynamic_range != ProfileDynamicRange::kHigh) {
    TREVANOKE_TRY(profiles.fit_hdr_tone_model(r.profile->tone));
  }
  return {};
}

// Returns the name of the first section of r that differs from the defaults d, or nothing. The
// text becomes the subject of the refusal sentence in check_hdr_file_edits.
std::optional<std::string> flagged_section(const Recipe& r, const Recipe& d) {
  if (r.negative) return "A negative conversion";
  if (r.temperature != d.temperature || r.tint != d.tint ||
      r.incremental_temperature != d.incremental_temperature ||
      r.incremental_tint != d.incremental_tint || r.wb != d.wb ||
      r.auto_white_balance.has_value()) {
    return "White balance";
  }
  // An embedded profile without a colour table or look counts as no profile choice, so it is let
  // through.
  if (r.profile && !plain_embedded(*r.profile)) return "A profile";
  if (r.profile_amount != d.profile_amount) return "A profile";
  if (r.contrast != d.contrast || r.highlights != d.highlights || r.shadows != d.shadows ||
      r.whites != d.whites || r.blacks != d.blacks || r.black_point != d.black_point ||
      r.white_point != d.white_point || r.midtone != d.midtone) {
    return "Tone";
  }
  if (!is_identity_curve(r.curve) || r.curve_saturation != d.curve_saturation)
    return "The Tone Curve";
  if (r.saturation != d.saturation || r.vibrance != d.vibrance || r.hsl != d.hsl ||
      !r.point_colors.empty() || r.grading != d.grading) {
    return "Color";
  }
  // The channel curves are overwritten with the defaults in a copy, so a difference in them alone
  // does not count as Presence and Effects.
  Effects re = r.effects;
  re.channels = d.effects.channels;
  if (re != d.effects) return "Presence and Effects";
  if (r.sharpening != d.sharpening || r.noise_luma != d.noise_luma ||
      r.noise_chroma != d.noise_chroma) {
    return "Detail";
  }
  if (r.ai_denoise.enabled) return "AI Denoise";
  if (r.lens_builtin != d.lens_builtin || r.lens_profile != d.lens_profile ||
      r.lens_distortion != d.lens_distortion || r.lens_vignetting != d.lens_vignetting ||
      r.lens_manual_distortion != d.lens_manual_distortion || r.lens_ca != d.lens_ca) {
    return "Lens corrections";
  }
  if (r.transform != d.transform) return "Transform";
  if (r.upright.mode != UprightMode::kOff) return "Upright";
  if (!r.retouch.empty()) return "Heal and Clone";
  if (!r.red_eye.empty() || !r.red_eye_kept.empty()) return "Red Eye";
  // Masks that change nothing, such as hidden ones, don't block HDR.
  for (const MaskGroup& g : r.masks) {
    if (mask_has_effect(g)) return "Masks";
  }
  return std::nullopt;
}

}  // namespace

bool mask_has_effect(const MaskGroup& g) {
  return correction_has_effect(g);
}

std::optional<std::string> first_hdr_unsupported_setting(const Recipe& r) {
  if (r.negative) return "A negative conversion";
  // Slider values are stored as fractions, so 0.5 is +50. The limit itself is allowed here and in
  // the Clarity and Dehaze tests below.
  if (r.whites > 0.5f) return "Whites above +50";
  if (ends_steeply_left_of_white(r.curve) || ends_steeply_left_of_white(r.effects.channels[0]) ||
      ends_steeply_left_of_white(r.effects.channels[1]) ||
      ends_steeply_left_of_white(r.effects.channels[2])) {
    return "A point curve that ends steeply left of white";
  }
  // Refine Saturation acts with the curve, so a low value is refused only when the curve does
  // something.
  if (r.curve_saturation < 0.5f && !is_identity_curve(r.curve))
    return "Refine Saturation below 50%";
  if (std::fabs(r.effects.clarity) > 0.5f) return "Clarity beyond ±50";
  if (r.effects.dehaze < -0.5f) return "Dehaze below −50";
  if (r.effects.vignette < 0.0f && r.effects.vignette_highlights > 0.0f &&
      r.effects.vignette_style != VignetteStyle::kPaintOverlay) {
    return "The vignette's Highlights";
  }
  return std::nullopt;
}

// Positive and negative mask Clarity are summed apart, because masks may or may not overlap: the
// photo's own value plus each sum gives the two extremes. With own Clarity 0.2 and mask
// contributions of +0.2 and -0.1, the range is 0.1 to 0.4 and fits.
bool mask_clarity_fits_hdr(const Recipe& r) {
  float positive = 0.0f;
  float negative = 0.0f;
  bool any = false;
  for (const MaskGroup& g : r.masks) {
    if (!mask_has_effect(g) || g.adjust.clarity == 0.0f) continue;
    any = true;
    const float c = g.amount * g.adjust.clarity;
    if (c > 0.0f) positive += c;
    if (c < 0.0f) negative += c;
  }
  // Without mask Clarity the photo's own value isn't judged here; first_hdr_unsupported_setting
  // limits it.
  if (!any) return true;
  const float high = r.effects.clarity + positive;
  const float low = r.effects.clarity + negative;
  return low >= 0.0f && high <= 0.5f;
}

bool mask_dehaze_fits_hdr(const Recipe& r) {
  float sum = 0.0f;
  bool any = false;
  for (const MaskGroup& g : r.masks) {
    if (!mask_has_effect(g) || g.adjust.dehaze == 0.0f) continue;
    any = true;
    const float c = g.amount * g.adjust.dehaze;
    // One negative contribution is enough to refuse, even if other masks would outweigh it. The
    // negated test also refuses NaN.
    if (!(c >= 0.0f)) return false;
    sum += c;
  }
  if (!any) return true;
  // The photo's own Dehaze may be negative and then makes room: masks adding up to 1.2 with an own
  // value of -0.3 give 0.9, which fits.
  return sum + r.effects.dehaze <= 1.0f;
}

base::Status check_hdr_mask_limits(const Recipe& r) {
  for (const MaskGroup& g : r.masks) {
    if (!mask_has_effect(g)) continue;
    if (g.adjust.blacks != 0.0f) return refuse("A mask's Blacks is not supported in HDR yet");
    if (g.adjust.hue != 0.0f) return refuse("A mask's Hue is not supported in HDR yet");
  }
  // Positive contributions are added over the masks as if they all overlapped, and negative ones
  // don't offset them. Amounts 0.8 and 0.5 with Saturation 0.4 and 0.5 give 0.32 + 0.25 = 0.57,
  // which is refused.
  float saturation = 0.0f;
  for (const MaskGroup& g : r.masks) {
    if (mask_has_effect(g) && g.adjust.saturation > 0.0f)
      saturation += g.amount * g.adjust.saturation;
  }
  if (saturation > 0.5f) return refuse("A mask's Saturation above +50 is not supported in HDR yet");
  if (!mask_clarity_fits_hdr(r)) {
    return refuse(
        "A mask's Clarity outside 0 to +50, with the photo's own, is not supported in HDR yet");
  }
  if (!mask_dehaze_fits_hdr(r)) {
    return refuse(
        "A mask's Dehaze below 0, or above +100 with the photo's own, is not supported in HDR yet");
  }
  return {};
}

base::Status check_hdr_raw_edit(const Recipe& recipe, bool check_look,
                                const ProfileServices& profiles) {
  // r refers into effective, so effective has to stay alive for the whole function.
  const DerivedRecipe effective = effective_recipe(recipe);
  const Recipe& r = effective.get();
  if (!r.hdr.enabled) return {};
  TREVANOKE_TRY(check_profile_tone(r, profiles));
  if (auto text = first_hdr_unsupported_setting(r))
    return refuse(fmt::format("{} is not supported in HDR yet", *text));
  TREVANOKE_TRY(check_hdr_mask_limits(r));
  if (!check_look) return {};
  const DerivedRecipe looked = apply_profile_amount(r, profiles);
  // When the look leaves the recipe as it was, the checks above already cover it.
  if (looked.is(r)) return {};
  const Recipe& l = looked.get();
  TREVANOKE_TRY(check_profile_tone(l, profiles));
  if (auto text = first_hdr_unsupported_setting(l)) {
    return refuse(fmt::format("{}, which the look sets, is not supported in HDR yet", *text));
  }
  // Only the Clarity and Dehaze mask limits depend on the recipe's own values, so only these two
  // are repeated for the look.
  if (!mask_clarity_fits_hdr(l)) {
    return refuse(
        "A mask's Clarity outside 0 to +50, with the photo's and the look's own, is not supported "
        "in HDR yet");
  }
  if (!mask_dehaze_fits_hdr(l)) {
    return refuse(
        "A mask's Dehaze above +100 with the photo's and the look's own is not supported in HDR "
        "yet");
  }
  return {};
}

// Unlike check_hdr_raw_edit, this doesn't test whether HDR is on; check_hdr_support does so before
// calling it.
base::Status check_hdr_file_edits(const Recipe& recipe, const PhotoDetails& photo,
                                  const ProfileServices& profiles) {
  const DerivedRecipe effective = effective_recipe(recipe);
  const Recipe defaults = rendered_default_recipe(photo, profiles);
  if (auto section = flagged_section(effective.get(), defaults)) {
    return refuse(fmt::format("{} is not supported in HDR for HDR files yet", *section));
  }
  return {};
}

base::Status check_hdr_support(const Recipe& recipe, const PhotoDetails& photo,
                               const ProfileServices& profiles) {
  {
    const DerivedRecipe effective = effective_recipe(recipe);
    if (!effective->hdr.enabled) return {};
  }
  // Tested before the rendered flag, so an HDR file that is also marked as rendered gets the
  // HDR-file checks instead of the refusal below.
  if (photo.hdr_file) return check_hdr_file_edits(recipe, photo, profiles);
  if (photo.rendered)
    return refuse("HDR editing of SDR JPEG, PNG, TIFF and other rendered files is not supported");
  return check_hdr_raw_edit(recipe, true, profiles);
}

}  // namespace trevanoke::model
