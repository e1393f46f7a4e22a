#include "trevanoke/model/recipe_validation.h"

#include <cmath>
#include <initializer_list>

#include "trevanoke/model/check_support.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/retouch.h"

namespace trevanoke::model {
namespace {

// Closed ranges; NaN fails every test and infinities fail every bounded range.
bool within(float v, float lo, float hi) {
  return v >= lo && v <= hi;
}

bool all_within(std::initializer_list<float> values, float lo, float hi) {
  for (float v : values) {
    if (!within(v, lo, hi)) return false;
  }
  return true;
}

template <class Array>
bool array_within(const Array& values, float lo, float hi) {
  for (float v : values) {
    if (!within(v, lo, hi)) return false;
  }
  return true;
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
  if (choice.calibration && !validate_lensfun_calibration(*choice.calibration)) return false;
  return true;
}

}  // namespace

base::Status validate_effects(const Effects& e) {
  for (const Curve& c : e.channels) TREVANOKE_TRY(validate_curve(c));
  bool signed_ok = array_within(e.parametric, -1, 1);
  for (const auto& pair : e.calibration) signed_ok = signed_ok && array_within(pair, -1, 1);
  signed_ok = signed_ok && array_within(e.gray_mix, -1, 1) &&
              all_within({e.shadow_tint, e.balance, e.clarity, e.texture, e.dehaze, e.vignette,
                          e.vignette_roundness, e.lens_vignette},
                         -1, 1);
  if (!signed_ok) return invalid("Invalid preset effect");
  if (!(0.0f < e.splits[0] && e.splits[0] < e.splits[1] && e.splits[1] < e.splits[2] &&
        e.splits[2] < 1.0f)) {
    return invalid("Invalid parametric curve splits");
  }
  bool unit_ok =
      all_within({e.blending, e.grain, e.grain_size, e.grain_roughness, e.vignette_midpoint,
                  e.vignette_feather, e.vignette_highlights, e.lens_vignette_midpoint,
                  e.luma_detail, e.luma_contrast, e.chroma_detail, e.chroma_smoothness},
                 0, 1) &&
      array_within(e.defringe, 0, 1);
  for (const auto& range : e.defringe_ranges) unit_ok = unit_ok && array_within(range, 0, 1);
  if (!unit_ok) return invalid("Invalid effect range");
  if (!array_within(e.global_grade, -1, 1)) return invalid("Invalid global grade");
  return {};
}

base::Status validate_film_base(const NegativeConversion& n) {
  for (float b : n.base) {
    if (!(b > 0.0f && b <= 100.0f)) return invalid("Invalid film base");
  }
  for (int c = 0; c < 3; ++c) {
    const float lo = n.dmin[c];
    const float hi = n.dmax[c];
    if (!(std::isfinite(lo) && std::isfinite(hi) && within(lo, -10, 10) && within(hi, -10, 10) &&
          hi - lo >= 0.05f)) {
      return invalid("Invalid film density range");
    }
  }
  return {};
}

base::Status validate_hdr_settings(const HdrSettings& hdr) {
  if (!within(hdr.limit, 1, 8)) return invalid("HDR limit out of bounds");
  if (!array_within(hdr.sdr.values(), -1, 1)) return invalid("Invalid SDR rendition adjustment");
  return {};
}

base::Status validate_recipe(const Recipe& r) {
  TREVANOKE_TRY(validate_effects(r.effects));
  if (r.negative) TREVANOKE_TRY(validate_film_base(r.negative->conversion));
  if (!within(r.infrared_dust.sensitivity, 0, 100)) {
    return invalid("Infrared dust sensitivity out of bounds");
  }
  if (const LensfunChoice* choice = r.lens_profile_choice.lensfun()) {
    if (!lensfun_choice_valid(*choice)) return invalid("Invalid Lensfun lens profile");
  }
  if (!within(r.sharpening_radius, 0.5f, 3) || !within(r.sharpening_detail, 0, 1) ||
      !within(r.sharpening_masking, 0, 1)) {
    return invalid("Invalid sharpening controls");
  }
  if (r.profile) TREVANOKE_TRY(validate_camera_profile(*r.profile));
  if (!within(r.exposure, -8, 8) || !within(r.camera_exposure, -5, 5)) {
    return invalid("Exposure out of bounds");
  }
  if (!within(r.temperature, 2000, 50000) || !within(r.tint, -150, 150)) {
    return invalid("White balance out of bounds");
  }
  if (!within(r.incremental_temperature, -100, 100) || !within(r.incremental_tint, -100, 100)) {
    return invalid("Relative white balance out of bounds");
  }
  if (!array_within(r.wb, 0.01f, 100)) return invalid("Invalid white balance");
  if (!all_within(
          {r.contrast, r.highlights, r.shadows, r.whites, r.blacks, r.saturation, r.vibrance}, -1,
          1)) {
    return invalid("Adjustment out of bounds");
  }
  if (!(r.black_point >= 0.0f && r.white_point <= 1.0f && r.white_point - r.black_point >= 0.01f &&
        within(r.midtone, 0.1f, 4))) {
    return invalid("Invalid levels");
  }
  TREVANOKE_TRY(validate_curve(r.curve));
  bool color_ok = true;
  for (const auto& triple : r.hsl) color_ok = color_ok && array_within(triple, -1, 1);
  for (const auto& triple : r.grading) color_ok = color_ok && array_within(triple, -1, 1);
  if (!color_ok) return invalid("Invalid color adjustment");
  if (!all_within({r.noise_luma, r.noise_chroma, r.sharpening}, 0, 1)) {
    return invalid("Invalid detail adjustment");
  }
  if (!within(r.ai_denoise.amount, 0, 1)) return invalid("Invalid AI Denoise Amount");
  TREVANOKE_TRY(validate_hdr_settings(r.hdr));
  const auto& c = r.crop;
  if (!(within(c[0], -1, 2) && within(c[1], -1, 2) && within(c[2], -1, 2) && c[3] - c[1] >= 0.01f &&
        c[2] - c[0] >= 0.01f && within(c[3], -1, 2))) {
    return invalid("Invalid crop");
  }
  if (r.rotation > 3 || !within(r.straighten, -45, 45)) return invalid("Invalid rotation");
  const Transform& t = r.transform;
  if (!all_within({t.vertical, t.horizontal, t.aspect, t.offset_x, t.offset_y}, -1, 1) ||
      !within(t.rotate, -10, 10) || !within(t.scale, 0.5f, 1.5f)) {
    return invalid("Invalid transform");
  }
  if (!validate_upright(r.upright)) return invalid("Invalid Upright");
  if (!within(r.lens_distortion, 0, 2) || !within(r.lens_vignetting, 0, 2) ||
      !within(r.lens_manual_distortion, -1, 1)) {
    return invalid("Invalid lens correction amount");
  }
  if (!within(r.curve_saturation, 0, 2)) return invalid("Invalid Refine Saturation");
  if (!within(r.profile_amount, 0, 2)) return invalid("Invalid Profile Amount");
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

}  // namespace trevanoke::model
