/*
 * Checks masks before use and tells whether a group would change anything. validate_mask_group
 * tests the group's own limits, then sends each component's shape through validate_mask_shape,
 * where std::visit picks the matching ShapeChecker overload, and ends with
 * validate_mask_adjustment. Each check returns at the first failure with a fixed sentence.
 * correction_has_effect is separate: it validates nothing and gives a plain yes or no.
 */
#include "trevanoke/model/mask.h"

#include <cmath>

#include "trevanoke/model/check_support.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::model {
namespace {

using namespace check_support;

bool brush_stroke_ok(const BrushStroke& s) {
  // A stroke needs at least one point; 4096 points pass and 4097 do not.
  if (s.points.empty() || s.points.size() > 4096) return false;
  for (const MaskPoint& p : s.points) {
    if (!point_within(p, 4.0f)) return false;
  }
  return in_range(s.radius, 0.0001f, 0.5f) && in_range(s.feather, 0.0f, 1.0f) &&
         in_range(s.flow, 0.0f, 1.0f) && in_range(s.density, 0.0f, 1.0f);
}

bool color_ok(const OklabColor& c) {
  return magnitude_at_most(c[0], 2.0f) && magnitude_at_most(c[1], 2.0f) &&
         magnitude_at_most(c[2], 2.0f);
}

bool color_range_ok(const MaskShape::ColorRange& r) {
  if (r.samples.empty() || r.samples.size() > 5) return false;
  for (const StoredSample& sample : r.samples) {
    if (const auto* color = std::get_if<OklabColor>(&sample.value)) {
      if (!color_ok(*color)) return false;
    } else {
      // The variant has two alternatives, so a sample that is not a bare colour is an area. With
      // five samples of four colours each, a range holds at most 20 colours.
      const auto& area = std::get<StoredSample::Area>(sample.value);
      if (area.colors.empty() || area.colors.size() > 4) return false;
      for (const OklabColor& c : area.colors) {
        if (!color_ok(c)) return false;
      }
    }
  }
  return in_range(r.amount, 0.0f, 1.0f);
}

// std::visit needs a call for every alternative of the variant, so a new shape must get its
// overload here.
struct ShapeChecker {
  base::Status operator()(const MaskShape::Brush& b) const {
    // An empty stroke list passes, unlike a stroke without points.
    if (b.strokes.size() > 2000) return invalid("Too many brush strokes");
    for (const BrushStroke& s : b.strokes) {
      if (!brush_stroke_ok(s)) return invalid("Invalid brush stroke");
    }
    return {};
  }
  base::Status operator()(const MaskShape::Linear& l) const {
    if (!point_within(l.from, 4.0f) || !point_within(l.to, 4.0f)) {
      return invalid("Invalid linear gradient");
    }
    return {};
  }
  base::Status operator()(const MaskShape::Radial& r) const {
    // The lower bound keeps both semi-axes above zero; the angle may have either sign.
    if (!point_within(r.center, 4.0f) || !in_range(r.radii[0], 0.0001f, 4.0f) ||
        !in_range(r.radii[1], 0.0001f, 4.0f) || !magnitude_at_most(r.angle, 360.0f) ||
        !in_range(r.feather, 0.0f, 1.0f)) {
      return invalid("Invalid radial gradient");
    }
    return {};
  }
  base::Status operator()(const MaskShape::ColorRange& r) const {
    if (!color_range_ok(r)) return invalid("Invalid color range");
    return {};
  }
  // Equal low and high pass. Each falloff is checked alone, so low 0.1 with a falloff of 0.5 is
  // accepted although the fade reaches below 0.
  base::Status operator()(const MaskShape::LuminanceRange& r) const {
    // `high >= low` is tested after `low` is known finite; a NaN high fails in_range.
    if (!in_range(r.low, 0.0f, 1.0f) || !in_range(r.high, 0.0f, 1.0f) || r.high < r.low ||
        !in_range(r.falloff[0], 0.0f, 1.0f) || !in_range(r.falloff[1], 0.0f, 1.0f)) {
      return invalid("Invalid luminance range");
    }
    return {};
  }
  base::Status operator()(const BitmapMask& b) const {
    if (!is_valid_asset_id(b.id) || b.width < 1 || b.width > 4096 || b.height < 1 ||
        b.height > 4096 || b.sampling != 1) {
      return invalid("Invalid bitmap mask");
    }
    return {};
  }
};

}  // namespace

std::string_view MaskShape::variant_name() const {
  // Indexed by the variant's position, so the order must match MaskShape::Variant. A new
  // alternative needs its name at the same place.
  static constexpr std::string_view kNames[] = {"Brush",      "Linear",         "Radial",
                                                "ColorRange", "LuminanceRange", "Bitmap"};
  return kNames[value.index()];
}

base::Status validate_mask_shape(const MaskShape& shape) {
  return std::visit(ShapeChecker{}, shape.value);
}

base::Status validate_mask_group(const MaskGroup& group) {
  // A group without components is valid; correction_has_effect is what reports it as doing
  // nothing.
  if (group.components.size() > 32) return invalid("Too many mask components");
  if (!in_range(group.amount, 0.0f, 2.0f)) return invalid("Invalid mask amount");
  if (group.name.size() > 256) return invalid("Mask name too long");
  // Opacity and shape are checked per component, so a bad shape in the first is reported before a
  // bad opacity in the second.
  for (const MaskComponent& c : group.components) {
    if (!in_range(c.opacity, 0.0f, 1.0f)) return invalid("Invalid mask opacity");
    TREVANOKE_TRY(validate_mask_shape(c.shape));
  }
  return validate_mask_adjustment(group.adjust);
}

base::Status validate_mask_adjustment(const LocalAdjust& a) {
  // The thirteen values that share the range -1 to 1. Exposure, hue and the tint colour have
  // ranges of their own below, and a new field of LocalAdjust has to be added by hand.
  const float unit[] = {a.temperature, a.tint,      a.contrast, a.highlights, a.shadows,
                        a.whites,      a.blacks,    a.texture,  a.clarity,    a.dehaze,
                        a.saturation,  a.sharpness, a.noise};
  bool ok = true;
  for (float x : unit) ok = ok && magnitude_at_most(x, 1.0f);
  ok = ok && magnitude_at_most(a.exposure, 4.0f) && magnitude_at_most(a.hue, 180.0f) &&
       in_range(a.color[0], 0.0f, 1.0f) && in_range(a.color[1], 0.0f, 1.0f);
  if (!ok) return invalid("Invalid mask adjustment");
  return {};
}

bool correction_has_effect(const MaskGroup& group) {
  // Written as !(amount > 0) so that a NaN amount also counts as no effect; amount <= 0 would let
  // it through.
  if (group.hidden || group.components.empty() || !(group.amount > 0.0f)) return false;
  const LocalAdjust& a = group.adjust;
  // color[0] is left out because a tint hue without strength changes nothing: a color of {0.3, 0}
  // with all else zero gives false.
  const float values[] = {a.color[1], a.temperature, a.tint,      a.exposure,
                          a.contrast, a.highlights,  a.shadows,   a.whites,
                          a.blacks,   a.texture,     a.clarity,   a.dehaze,
                          a.hue,      a.saturation,  a.sharpness, a.noise};
  for (float x : values) {
    if (x != 0.0f) return true;  // NaN compares unequal and counts as an effect
  }
  return false;
}

}  // namespace trevanoke::model
