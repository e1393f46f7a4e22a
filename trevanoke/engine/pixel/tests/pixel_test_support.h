// Test stand-ins for the services the per-pixel develop calls, and a small render fixture.
#pragma once

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/colour/colour_mixer.h"
#include "trevanoke/engine/pixel/pixel.h"

namespace trevanoke::engine {

// Stand-ins for the colour, local-contrast and camera-profile code: plain, predictable maths.
class PlainServices : public PixelServices {
 public:
  // The unnamed float and bool are ignored, so the result depends only on the colour, the matrix
  // and the profile's exposure.
  Vec3 profile_colour(const model::CameraProfile& p, const Vec3& c, const Matrix3& m, float,
                      bool) const override {
    // The matrix acts first, so m has to lead into ProPhoto for kProToRgb to fit its output.
    const Vec3 rgb = mul(kProToRgb, mul(m, c));
    // Exposure counts in stops: 0 gives k = 1, 1 gives 2 and -1 gives 0.5.
    const float k = std::exp2(p.exposure);
    return {rgb[0] * k, rgb[1] * k, rgb[2] * k};
  }
  Vec3 apply_hue_sat_map(const model::Table&, const Vec3& c) const override { return c; }
  // The profile's own tone points are not read: 0.4 stays 0.4, 1.5 becomes 1 and -0.2 becomes 0.
  float tone_curve_value(const model::CameraProfile&, float x) const override {
    return std::clamp(x, 0.0f, 1.0f);
  }
  Vec3 apply_tone_curve_rgb(const model::SampledCurve&, const Vec3& c) const override { return c; }
  Vec3 render_profile_look_pixel(const model::CameraProfile&, const Vec3& c) const override {
    return mul(kProToRgb, c);
  }
  Vec3 apply_rgb_table(const model::RgbTable&, const Vec3& c, float) const override { return c; }
  Vec3 default_curve_colour(const Vec3& c) const override { return c; }
  // The colour code's own mixer rule, so the develop's hand-over is tested, not a copy of it.
  Vec3 colour_mixer(const ColourMixer& m, const Vec3& c, const Vec3* scene) const override {
    return apply_colour_mixer(c, m, scene);
  }
  float black_white_gray(const MixerGrid& g, const Vec3& c) const override {
    return gray_of(c, g, false);
  }
  Vec3 raw_vibrance(const RawVibranceGrid*, const Vec3& c) const override { return c; }
  Vec3 scene_stage(const Vec3& s, float, const model::Recipe&, const PixelStages&, float, float,
                   const LocalVector*) const override {
    return s;
  }
  // Both tone arguments are ignored and nothing is clamped, so values above white stay linear:
  // doubling s doubles the result.
  Vec3 profile_finish_hdr(const model::CameraProfile&, const Vec3& s, const HdrToneRecord*,
                          const LookToneRule*) const override {
    return mul(kProToRgb, s);
  }
  Vec3 apply_rgb_table_hdr(const model::RgbTable&, const Vec3& c, float) const override {
    return c;
  }
  Vec3 defringe(const model::Recipe&, const Vec3& lab, float) const override { return lab; }
};

// Tests set the fields first, then call develop, which builds a new context each time, so a change
// between two calls takes effect in the second.
struct Fixture {
  model::Recipe recipe;
  PixelStages stages;
  ProfileRenderSetup setup;
  PlainServices services;
  PixelContext context() const { return {recipe, stages, setup, services}; }
  // Both 10s are fixed, so two calls with unchanged fields differ only through s and local.
  Vec3 develop(const Vec3& s, const LocalVector* local = nullptr) const {
    return process_pixel(s, context(), 10, 10, local);
  }
};

}  // namespace trevanoke::engine
