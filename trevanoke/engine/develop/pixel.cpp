/*
 * Develops camera samples into output colours, one pixel at a time, with helpers that feed rows
 * and groups of pixels to the lane code. process_pixel sets the order: scene colour, exposure,
 * scene tone, then either the HDR finish or the SDR path of profile, tone curves, mixer, Point
 * Color, toning and encoding. Colours pass between linear ProPhoto, linear sRGB, encoded ProPhoto
 * and OKLab, so a stage must receive the space its predecessor returns. The stages read a shared
 * PixelContext without changing it, and a tap can end the path early with an intermediate colour.
 */
#include "trevanoke/engine/develop/pixel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/hdr_finish.h"
#include "trevanoke/engine/develop/pixel_lanes.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/pixel/colour_encoding.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/contrast_curves.h"
#include "trevanoke/engine/pixel/defringe.h"
#include "trevanoke/engine/pixel/pixel_math.h"
#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/engine/pixel/raw_vibrance.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {
namespace {

// The small helpers are marked inline so the pixel loop keeps its colours in registers.
constexpr float kTwoPi = 6.28318530718f;

inline float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}
inline Vec3 clamp01(const Vec3& v) {
  return {clamp01(v[0]), clamp01(v[1]), clamp01(v[2])};
}
inline Vec3 scale(const Vec3& v, float k) {
  return {v[0] * k, v[1] * k, v[2] * k};
}
// "Not 0" counts a NaN as set.
inline bool set(float v) {
  return !(v == 0.0f);
}
// x modulo m taken into 0..m.
inline float wrap(float x, float m) {
  // fmod keeps the sign of x, so a negative remainder needs one more m: -0.5 modulo 6 becomes 5.5.
  // For a tiny negative remainder the sum can round up to m itself, which callers that derive an
  // index must allow for.
  float r = std::fmod(x, m);
  if (r < 0.0f) r += m;
  return r;
}

// The DNG RGBTone mapping with a scalar curve: the smallest and largest channels through the
// curve, the middle one kept in proportion.
template <class F>
Vec3 rgb_tone(const Vec3& c, F&& curve) {
  const float lo = std::min({c[0], c[1], c[2]});
  const float hi = std::max({c[0], c[1], c[2], 0.0f});
  const float a = curve(lo), b = curve(hi);
  // Equal channels would divide by zero, so grays leave through the single value below.
  if (hi - lo > 1e-8f) {
    Vec3 out;
    for (int k = 0; k < 3; ++k) out[k] = a + (b - a) * (c[k] - lo) / (hi - lo);
    return out;
  }
  return {a, a, a};
}

// The grading bins' encoding power over 2^-12..2 (smaller values go to std::pow).
const FixedPower& grade_power() {
  // Built on first use; the language makes the initialisation of a local static safe when several
  // worker threads arrive together.
  static const FixedPower power(1.0f / 2.2f, -12, 13);
  return power;
}

// The shadow-tint directions in linear sRGB.
constexpr Vec3 kTintPositive = {0.116f, -0.189f, -0.002f};
constexpr Vec3 kTintNegative = {-0.331f, 0.029f, -0.152f};

}  // namespace

// Linear interpolation over evenly spaced entries, with x held in 0..1. The table needs at least
// two entries. With five entries x = 0.6 gives f = 2.4, so the result lies 40% of the way from
// entry 2 to entry 3; at x = 1 the index stops at n - 1 and the fraction becomes 1.
float curve_table_value(std::span<const float> table, float x) {
  const std::size_t n = table.size() - 1;
  const float f = clamp01(x) * static_cast<float>(n);
  const std::size_t i = std::min(static_cast<std::size_t>(f), n - 1);
  return table[i] + (table[i + 1] - table[i]) * (f - static_cast<float>(i));
}

// Turns film densities into linear light. Subtracting 2^-white puts the zero of the result at the
// black density, and anything below is cut to 0. With white 2, a stretched density of 2 gives 1 -
// 0.25 = 0.75 before the scale. The clamp bounds the exponent, so extreme densities cannot
// overflow.
Vec3 invert_negative(const Vec3& d, const ProfileRenderSetup& s) {
  Vec3 out;
  for (int k = 0; k < 3; ++k) {
    const float x = std::clamp((d[k] - s.negative_black[k]) * s.negative_stretch[k], -30.0f,
                               s.negative_white[k] + 16.0f);
    const float v = std::exp2(x - s.negative_white[k]) - std::exp2(-s.negative_white[k]);
    out[k] = std::max(v, 0.0f) * s.negative_scale[k];
  }
  return out;
}

// Brings a camera sample to linear sRGB before exposure: optional negative inversion, clipping,
// white balance, camera matrix or profile, calibration and shadow tint. Passing a null local gives
// the colour without the mask's Temperature and Tint, which masked_clarity_luminance relies on.
Vec3 scene_color(const Vec3& sample, const PixelContext& ctx, const LocalVector* local) {
  const ProfileRenderSetup& setup = ctx.setup;
  Vec3 v = sample;
  // Mode 2 skips the inversion; mode 1 adds a scene tone step before it, and any other value
  // inverts the sample as it is.
  if (setup.negative_mode != 2) {
    if (setup.negative_mode == 1) v = apply_scene_tone_to_color(v);
    Vec3 d;
    for (int k = 0; k < 3; ++k) {
      const float vk = v[k] > 0.000001f ? v[k] : 0.000001f;  // NaN: the densest film
      d[k] = setup.negative_log_base[k] - std::log2(vk);
    }
    if (setup.negative_average != 0) {
      const float mean = (d[0] + d[1] + d[2]) / 3.0f;
      d = {mean, mean, mean};
    }
    v = invert_negative(d, setup);
  }
  Vec3 m = {1.0f, 1.0f, 1.0f};
  if (local != nullptr) {
    for (int k = 0; k < 3; ++k) {
      // The mask's white balance is a per-channel gain in stops, with the first three slopes for
      // Temperature and the next three for Tint.
      m[k] = std::exp2((*local)[L_TEMPERATURE] * ctx.wb_slopes[k] +
                       (*local)[L_TINT] * ctx.wb_slopes[3 + k]);
    }
  }
  Vec3 h;
  for (int k = 0; k < 3; ++k) {
    // Clipping comes before the white balance gains, so the limit applies to the sensor level and
    // not to the balanced value.
    const float clipped = v[k] > setup.camera_clip[k] ? setup.camera_clip[k] : v[k];
    h[k] = clipped * ctx.recipe.wb[k] * m[k];
  }
  Vec3 q;
  if (ctx.recipe.profile) {
    q = apply_matrix_with_gamut_clip(*ctx.recipe.profile, h, setup.camera, ctx.recipe.temperature,
                                     setup.open_gamut != 0);
  } else {
    q = mul(setup.camera, h);
  }
  q = mul(ctx.stages.calibration, q);
  const float t = ctx.stages.shadow_tint;
  if (set(t)) {
    float y = rec709_luminance(q);
    y = y > 0.0f ? y : 0.0f;  // a NaN luminance counts as 0
    // The strength y x exp(-6y) is 0 at black, peaks at a luminance of 1/6 and fades in the
    // highlights, which confines the tint mostly to the darker tones.
    const float a = std::fabs(t) * y * std::exp(-6.0f * y);
    const Vec3& dir = t > 0.0f ? kTintPositive : kTintNegative;
    for (int k = 0; k < 3; ++k) q[k] += a * dir[k];
  }
  return q;
}

namespace {

// Step 2 of the develop: exposure in Rec.2020 primaries with an optional mask exposure and
// colour; SDR renders take the mask colour at full strength, HDR renders fade it out above 0.25.
inline Vec3 exposure_stage(const Vec3& c, float gain, const LocalVector* local, bool hdr) {
  // The input is linear sRGB and the result linear ProPhoto, unlike most stages here, which keep
  // their space.
  Vec3 w = scale(mul(kTo2020, c), gain);
  if (local != nullptr) {
    const float e = std::exp2((*local)[L_EXPOSURE]);
    for (int k = 0; k < 3; ++k) w[k] = w[k] * e;
    float f = 1.0f;
    if (hdr) {
      // In HDR the mask colour fades out in the highlights.
      const float m = std::max({w[0], w[1], w[2], 0.0f});
      const float t = std::clamp((m - 0.25f) / 0.75f, 0.0f, 1.0f);
      // A smoothstep turned around: with the largest channel at 0.625, t is 0.5 and half of the
      // mask colour's stops remain; from 1 upwards none do. The maximum is taken after the mask's
      // exposure, so brightening a mask also weakens its colour.
      f = 1.0f - t * t * (3.0f - 2.0f * t);
    }
    for (int k = 0; k < 3; ++k) w[k] = w[k] * std::exp2((*local)[L_COLOR + k] * f);
  }
  return mul(kRgbToPro, mul(kFrom2020, w));
}

}  // namespace

// Subtracts a small black level and rescales so that 1 stays 1, with a parabola joining the flat
// and the straight part. At zero exposure the black is 0.0015 and the radius 0.00075: values up to
// 0.00075 become 0, and from 0.00225 on the line applies.
Vec3 default_exposure_ramp(const Vec3& s, const PixelContext& ctx) {
  const model::Recipe& r = ctx.recipe;
  const bool no_black = ctx.stages.no_profile_tone ||
                        (r.profile && r.profile->black_render == model::BlackRender::kNone);
  const float b = no_black ? 0.0f : 0.0015f * std::exp2(r.exposure + r.camera_exposure);
  const float bp = std::min(b, 0.5f);
  const float k = 1.0f / (1.0f - bp);
  const float r1 = 0.5f * bp, r2 = 0.0625f / k;
  // std::min with a NaN depends on the argument order, so the number is chosen explicitly when one
  // of the two is NaN.
  const float rad = std::isnan(r1) ? r2 : (std::isnan(r2) ? r1 : std::min(r1, r2));
  // Chosen so that the parabola meets the line at bp + rad in both value and slope. Without a
  // black level the radius is 0; the guard then avoids a division by zero, and the parabola branch
  // is not entered for ordinary numbers.
  const float q = rad > 0.0f ? k / (4.0f * rad) : 0.0f;
  Vec3 v = mul(kTo2020, mul(kProToRgb, s));
  for (float& x : v) {
    if (x <= bp - rad) {
      x = 0.0f;
    } else if (x >= bp + rad) {
      x = (x - bp) * k;
    } else {
      const float d = x - (bp - rad);
      x = q * d * d;
    }
  }
  return mul(kRgbToPro, mul(kFrom2020, v));
}

// Scales each channel's distance from the luminance by 0 to 2, so -1 gives gray and 1 doubles the
// distance. A setting of 0 returns the colour untouched, negative channels included, whereas any
// other setting cuts them to 0.
Vec3 apply_raw_saturation(const Vec3& s, float sat) {
  if (!set(sat)) return s;
  const Vec3 p = {std::max(s[0], 0.0f), std::max(s[1], 0.0f), std::max(s[2], 0.0f)};
  const float y = prophoto_luminance(p);
  // The limits on the distance grow with the brightest channel but do not shrink below those for
  // 1, so bright scene values keep their room.
  const float m = std::max({p[0], p[1], p[2], 1.0f});
  const float k = std::clamp(sat, -1.0f, 1.0f) + 1.0f;
  const Vec3 l = {m * 0.71195984f, m * 0.28812587f, m * 0.9999143f};
  Vec3 q;
  for (int c = 0; c < 3; ++c) q[c] = std::max(y + std::clamp(k * (p[c] - y), -l[c], l[c]), 0.0f);
  return q;
}

// Takes linear ProPhoto after the scene stage and returns linear sRGB. With a profile its tables
// come first, then the tone curve, then the enhanced curve; rendered_tone hands the whole job to
// render_profile_look_pixel, and no_profile_tone leaves out just the tone curve. The two lambdas
// dereference the profile, so they may run only inside the non-null branch.
Vec3 profile_finish(const Vec3& scene, const PixelContext& ctx) {
  const PixelStages& st = ctx.stages;
  const Vec3 q = apply_raw_saturation(scene, st.raw_saturation);
  const model::CameraProfile* profile = ctx.recipe.profile.get();
  // Steps 2.1 to 2.3: look table, enhanced table, RAW Vibrance, clamp.
  const auto tables = [&](Vec3 c) {
    if (profile->look) c = apply_faded(*profile->look, c, nullptr, 0.0f, false);
    if (profile->enhanced && profile->enhanced->table) {
      c = apply_faded(*profile->enhanced->table, clamp01(c), nullptr, 0.0f, false);
    }
    return clamp01(apply_raw_vibrance(st.raw_vibrance.get(), c));
  };
  const auto enhanced_curve = [&](Vec3 c) {
    if (profile->enhanced) c = apply_tone_curve_rgb(profile->enhanced->curve, c);
    return mul(kProToRgb, c);
  };
  if (profile != nullptr) {
    if (st.no_profile_tone) return enhanced_curve(tables(q));
    if (st.rendered_tone) return render_profile_look_pixel(*profile, q);
    const Vec3 c = rgb_tone(tables(q), [&](float x) { return tone_curve_value(profile->tone, x); });
    return enhanced_curve(c);
  }
  if (st.no_profile_tone)
    return mul(kProToRgb, clamp01(apply_raw_vibrance(st.raw_vibrance.get(), q)));
  const Vec3 e = mul(kProToRgb, apply_raw_vibrance(st.raw_vibrance.get(), q));
  const float l = rec709_luminance(e);
  const float y = l > 1e-8f ? l : 1e-8f;  // a NaN gives 1e-8
  // Without a profile a simple shoulder y / (0.82 + y) compresses luminance, and the shared gain
  // keeps the channel ratios. A luminance of 0.18 stays at 0.18, while 1 becomes about 0.55.
  const float g = (y / (0.82f + y)) / y;
  return scale(e, g);
}

// Stretches black..white to 0..1 and applies the midtone as a power. With black 0.1, white 0.9 and
// q = 0.3 the unit value is 0.25; midtone 1 keeps it and midtone 2 gives 0.5.
float levels_value(float q, float black, float white, float midtone) {
  // A range of zero or less would divide by zero (or flip the picture): it is held at 1e-6, a
  // hard step at the black point. A midtone at or below zero is held at 0.01.
  const float range = std::max(white - black, 1e-6f);
  const float mid = std::max(midtone, 0.01f);
  const float unit = clamp01((q - black) / range);
  const float x = mid == 1.0f ? unit : std::pow(unit, 1.0f / mid);  // pow(v, 1) is v
  return x / std::max(x + (1.0f - x), 1e-8f);
}

// Works on encoded ProPhoto. Without a setting the colour returns unclamped; otherwise it is held
// in 0..1 before the curve.
Vec3 mask_contrast(const Vec3& q, const PixelContext& ctx, const LocalVector& local) {
  if (!set(local[L_CONTRAST])) return q;
  const float s = local[L_CONTRAST];
  const float pivot = ctx.stages.contrast_pivot;
  return smooth_curve(clamp01(q), [&](float x) { return contrast_at(s, pivot, x); });
}

// Linear sRGB goes in and encoded ProPhoto comes out, which remaining_tone_curves expects. The
// global contrast runs before the mask's, and Levels close the step because they act on the
// contrasted values.
Vec3 first_tone_curves(const Vec3& rgb, const PixelContext& ctx, const LocalVector* local) {
  const PixelStages& st = ctx.stages;
  const Vec3 pro = clamp01(mul(kRgbToPro, rgb));
  Vec3 q = {srgb_encode(pro[0]), srgb_encode(pro[1]), srgb_encode(pro[2])};
  if (st.contrast_table) {
    const std::span<const float> t(*st.contrast_table);
    q = smooth_curve(q, [&](float x) { return curve_table_value(t, x); });
  }
  if (local != nullptr) q = mask_contrast(q, ctx, *local);
  const model::Recipe& r = ctx.recipe;
  if (r.black_point == 0.0f && r.white_point == 1.0f && r.midtone == 1.0f) {
    // The neutral Levels map v to clamp01(v) / (x + (1 - x)), and x + (1 - x) rounds to exactly 1
    // for every x in 0..1 (1 - x is off by at most 2^-25, a tie the sum rounds to 1).
    return clamp01(q);
  }
  for (float& v : q) v = levels_value(v, r.black_point, r.white_point, r.midtone);
  return q;
}

// Continues from the encoded values of first_tone_curves and returns linear sRGB. The parametric
// curve comes first, then the master curve, then the separate channel curves.
Vec3 remaining_tone_curves(const Vec3& q_in, const PixelContext& ctx) {
  const PixelStages& st = ctx.stages;
  Vec3 q = q_in;
  if (st.parametric) {
    const std::span<const float> t(*st.parametric);
    q = rgb_tone(clamp01(q), [&](float x) { return curve_table_value(t, x); });
  }
  if (st.master) {
    const std::span<const float> t(*st.master);
    const auto curve = [&](float x) { return curve_table_value(t, x); };
    const Vec3 m = smooth_curve(q, curve);
    const float r = clamp01(ctx.recipe.curve_saturation);
    // At full curve saturation the master result stands. Below it, a version is mixed in that has
    // the curved brightness but keeps the colour offsets from before the curve; at r = 0 this
    // version is used alone.
    if (r != 1.0f) {
      const Vec3 p = {clamp01(curve(q[0])), clamp01(curve(q[1])), clamp01(curve(q[2]))};
      const float goal = 0.30f * p[0] + 0.59f * p[1] + 0.11f * p[2];
      const float luma = 0.30f * q[0] + 0.59f * q[1] + 0.11f * q[2];
      Vec3 o;
      float high = 0.0f, low = 0.0f;
      for (int k = 0; k < 3; ++k) {
        o[k] = q[k] - luma;
        high = std::max(high, o[k]);
        low = std::min(low, o[k]);
      }
      float sc = 1.0f;
      // Shrinks the offsets until both ends fit in 0..1. With goal 0.7 and a highest offset of 0.6
      // the scale is 0.5, which puts that channel exactly at 1.
      if (high > 1e-6f) sc = std::min(sc, (1.0f - goal) / high);
      if (low < -1e-6f) sc = std::min(sc, goal / (-low));
      for (int k = 0; k < 3; ++k) {
        const float kept = goal + o[k] * std::max(sc, 0.0f);
        q[k] = kept + (m[k] - kept) * r;
      }
    } else {
      q = m;
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (st.channels[k]) q[k] = curve_table_value(*st.channels[k], q[k]);
  }
  return mul(kProToRgb, {srgb_decode(q[0]), srgb_decode(q[1]), srgb_decode(q[2])});
}

// A scene colour asks for the HDR form of the mixer; the SDR path passes none.
Vec3 mixer_stage(const Vec3& rgb, const PixelContext& ctx, const Vec3* scene) {
  if (!ctx.stages.mixer) return rgb;
  return apply_whole_colour_mixer(*ctx.stages.mixer, rgb, scene);
}

namespace {

inline float smoothstep01(float t) {
  return t * t * (3.0f - 2.0f * t);
}
// A trapezoid over four ascending points: 0 outside p[0]..p[3], 1 between p[1] and p[2], and
// smooth flanks shaped by the two powers. The plateau and outside tests come before the divisions,
// so two equal points make a hard step instead of dividing by zero.
float ramp(float x, const std::array<float, 4>& p, float rise, float fall) {
  float up;
  if (x >= p[1]) {
    up = 1.0f;
  } else if (x <= p[0]) {
    up = 0.0f;
  } else {
    up = std::pow(smoothstep01((x - p[0]) / (p[1] - p[0])), rise);
  }
  float down;
  if (x <= p[2]) {
    down = 1.0f;
  } else if (x >= p[3]) {
    down = 0.0f;
  } else {
    down = std::pow(smoothstep01((p[3] - x) / (p[3] - p[2])), fall);
  }
  return std::min(up, down);
}

}  // namespace

// Measures how strongly a swatch claims a colour, and returns the hue, saturation and value that
// point_colors needs to rebuild it. The input must not be negative. A black or NaN maximum returns
// early, without marking the weight as valid.
PointColorWeight point_color_weight(const Vec3& q, const PointSwatch& sw) {
  PointColorWeight w;
  const float v = std::max({q[0], q[1], q[2]});
  if (!(v > 1e-6f)) return w;
  const float c = v - std::min({q[0], q[1], q[2]});
  float h = 0.0f;
  if (c > 0.0f) {
    if (q[0] == v) {
      h = wrap((q[1] - q[2]) / c, 6.0f);
    } else if (q[1] == v) {
      h = (q[2] - q[0]) / c + 2.0f;
    } else {
      h = (q[0] - q[1]) / c + 4.0f;
    }
  }
  const float s = v > 0.0f ? c / v : 0.0f;
  const float e = srgb_encode(std::min(v, 1.0f));
  const float hue = h / 6.0f * kTwoPi;
  const float pi = std::numbers::pi_v<float>;
  // The signed shortest way round the hue circle, in -pi..pi. Hue 6.2 against a swatch at 0.1
  // gives about -0.183 instead of 6.1, so reds on both sides of 0 count as neighbours.
  const float d = wrap(hue - sw.hue + pi, kTwoPi) - pi;
  w.valid = true;
  w.hue = hue;
  w.saturation = s;
  w.value = v;
  w.encoded = e;
  w.distance = d;
  // The weight is a product, so a single zero factor excludes the pixel. The first factor fades
  // out near-grays, whose hue is unreliable: a saturation of 0.0289 counts half. A blend of 0
  // moves the pixel's value onto the swatch centre, which switches that criterion's selectivity
  // off.
  w.weight = std::min(s / 0.0578f, 1.0f) * ramp(sw.hue_scale * d, sw.hue_ramp, 1.0282f, 1.0282f) *
             ramp(sw.saturation + (s - sw.saturation) * sw.saturation_blend, sw.saturation_ramp,
                  1.8348f, 0.9897f) *
             ramp(sw.luminance + (e - sw.luminance) * sw.luminance_blend, sw.luminance_ramp,
                  2.7765f, 1.1354f);
  return w;
}

// Applies the swatches one after another, each measuring the colour the previous one left, so
// their order matters. Colours are linear ProPhoto.
PointColorResult point_colors(const Vec3& pro, std::span<const PointSwatch> swatches) {
  PointColorResult out{pro};
  Vec3& p = out.colour;
  for (const PointSwatch& sw : swatches) {
    const Vec3 q = {std::max(p[0], 0.0f), std::max(p[1], 0.0f), std::max(p[2], 0.0f)};
    const PointColorWeight w = point_color_weight(q, sw);
    if (sw.visualize) {
      out.selection = true;
      // Recorded even for pixels the swatch does not reach, so that they can be shown gray. When
      // several swatches ask for it, the last one determines the weight.
      out.selection_weight = w.valid ? w.weight : 0.0f;
    }
    if (!w.valid || !(w.weight > 0.0f)) continue;
    float ss = w.weight * sw.saturation_shift;
    float sv = w.weight * sw.luminance_shift;
    if (set(sw.variance)) {
      // Variance spreads saturation and brightness away from the swatch centre or draws them
      // towards it. The change is expressed in stops, so it adds to the ordinary shifts and is
      // weighted like them; the floors keep the logarithms finite.
      const float s2 = std::clamp(
          sw.saturation + (w.saturation - sw.saturation) * std::exp2(0.7904f * sw.variance),
          0.0001f, 1.0f);
      const float e2 =
          std::clamp(sw.luminance + (w.encoded - sw.luminance) * std::exp2(0.2123f * sw.variance),
                     0.0001f, 1.0f);
      ss += w.weight * std::log2(s2 / std::max(w.saturation, 0.0001f));
      sv += w.weight * std::log2(srgb_decode(e2) / std::max(srgb_decode(w.encoded), 0.000001f));
    }
    const float hp =
        wrap((w.hue + w.weight * (sw.hue_shift + sw.variance * w.distance)) / kTwoPi, 1.0f) * 6.0f;
    const float vv = w.value * std::exp2(sv);
    const float c = clamp01(w.saturation * std::exp2(ss)) * vv;
    const float x = c * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
    Vec3 rgb;
    // The wrapped hue can round up to exactly 6, so the sector is held at 5; there x is 0 and the
    // result is the same red as sector 0.
    switch (std::min(static_cast<int>(hp), 5)) {
      case 0:
        rgb = {c, x, 0};
        break;
      case 1:
        rgb = {x, c, 0};
        break;
      case 2:
        rgb = {0, c, x};
        break;
      case 3:
        rgb = {0, x, c};
        break;
      case 4:
        rgb = {x, 0, c};
        break;
      default:
        rgb = {c, 0, x};
        break;
    }
    for (int k = 0; k < 3; ++k) {
      const float r = rgb[k] + (vv - c);
      // A shift may not lift a channel above 1 unless it was already higher, in which case its old
      // value is the limit. The added difference restores the negative part that was cut off
      // before the measurement.
      p[k] = std::min(r, std::max(p[k], 1.0f)) + (p[k] - q[k]);
    }
  }
  return out;
}

// Linear sRGB in and out: the RGB table, then the grade, then the SDR rendition's response.
// process_pixel calls it on colours, or on a finished gray to tint it.
Vec3 toning(const Vec3& rgb_in, const PixelContext& ctx) {
  const PixelStages& st = ctx.stages;
  Vec3 rgb = rgb_in;
  if (st.rgb_table && st.rgb_table->table) {
    rgb = apply_rgb_table(*st.rgb_table->table, rgb, st.rgb_table->amount);
  }
  if (st.grade) {
    const std::vector<float>& g = *st.grade;
    Vec3 q = mul(kRgbToPro, rgb);
    for (int k = 0; k < 3; ++k) {
      const float f = grade_power()(clamp01(q[k])) * 63.0f;
      // The grade holds 64 rows of three gains. The index stops at 62 so that full white, f = 63,
      // reads the last row with t = 1. The bin comes from the clamped value, but the gain
      // multiplies the unclamped one.
      const int i = std::min(static_cast<int>(f), 62);
      const float t = f - static_cast<float>(i);
      const float gain = g[i * 3 + k] * (1.0f - t) + g[(i + 1) * 3 + k] * t;
      q[k] = q[k] * gain;
    }
    rgb = mul(kProToRgb, q);
  }
  if (st.tone_response) {
    const std::array<float, 49>& r = *st.tone_response;
    const float y = rec709_luminance(rgb);
    if (y > 0.0f) {
      // The 49 entries cover 12 stops below white in quarter stops. A luminance of 0.25 is -2
      // stops and lands on entry 40. Entries are gains in stops, and darker or brighter pixels use
      // the end entries. Luminance at or below 0 is skipped because it has no logarithm.
      const float u = std::clamp((std::log2(y) + 12.0f) * 4.0f, 0.0f, 48.0f);
      const int i = std::min(static_cast<int>(u), 47);
      const float g = r[i] + (r[i + 1] - r[i]) * (u - static_cast<float>(i));
      rgb = scale(rgb, std::exp2(g));
    }
  }
  return rgb;
}

// Turns the a and b axes by the mask's hue in degrees and scales them by 1 + saturation, held at 0
// so that a strong negative setting cannot flip colours to their complement. Lightness is not
// touched.
Vec3 mask_hue_saturation(const Vec3& lab, const LocalVector* local) {
  if (local == nullptr || !(set((*local)[L_HUE]) || set((*local)[L_SATURATION]))) return lab;
  const float theta = (*local)[L_HUE] * 0.0174532924f;
  const float k = std::max(1.0f + (*local)[L_SATURATION], 0.0f);
  const float c = std::cos(theta), s = std::sin(theta);
  return {lab[0], (lab[1] * c - lab[2] * s) * k, (lab[1] * s + lab[2] * c) * k};
}

Vec3 oklab_adjust(const Vec3& lab, const PixelContext& ctx) {
  const float chroma = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
  // The angle is expressed in turns, 0 to 1, the form in which defringe receives it beside the
  // colour.
  const float phi = wrap(std::atan2(lab[2], lab[1]), kTwoPi) / kTwoPi;
  const Vec3 round = {clamp01(lab[0]), chroma * std::cos(kTwoPi * phi),
                      chroma * std::sin(kTwoPi * phi)};
  return defringe(ctx.recipe, round, phi);
}

Vec3 encode_output(const Vec3& lab, std::uint8_t space) {
  return convert_colour_value(space, linear_srgb_from_oklab(lab));
}

// Fades an encoded colour towards its own gray: weight 1 shows the colour, weight 0 a gray of the
// same luminance.
Vec3 visualize(const Vec3& v, float w) {
  const float y = rec709_luminance({srgb_decode(v[0]), srgb_decode(v[1]), srgb_decode(v[2])});
  const float gray = srgb_encode(y);
  return {gray + (v[0] - gray) * w, gray + (v[1] - gray) * w, gray + (v[2] - gray) * w};
}

// Gives the local tone map the luminance the pixel would have without its mask, so a mask's edge
// does not disturb the comparison with the surroundings. Changed white balance means starting
// again from the sample; changed exposure or colour can reuse c, and otherwise the scene colour
// already is the answer.
float masked_clarity_luminance(const Vec3& sample, const Vec3& c, const Vec3& scene,
                               const PixelContext& ctx, const LocalVector& l) {
  const PixelStages& st = ctx.stages;
  const bool hdr = st.hdr.has_value();
  if (set(l[L_TEMPERATURE]) || set(l[L_TINT])) {
    return prophoto_luminance(
        exposure_stage(scene_color(sample, ctx, nullptr), st.exposure_gain, nullptr, hdr));
  }
  if (set(l[L_EXPOSURE]) || set(l[L_COLOR]) || set(l[L_COLOR + 1]) || set(l[L_COLOR + 2])) {
    return prophoto_luminance(exposure_stage(c, st.exposure_gain, nullptr, hdr));
  }
  return prophoto_luminance(scene);
}

// Flattened: every stage of this file is inlined into the one per-pixel function, so colours
// stay in registers between the stages.
[[gnu::flatten]] Vec3 process_pixel(const Vec3& sample, const PixelContext& ctx, float x, float y,
                                    const LocalVector* local) {
  // The taps are tested in path order, and each returns the space its stage works in: ProPhoto for
  // exposure and scene, encoded ProPhoto for the basic tone, linear ProPhoto for curves and
  // colour, OKLab for kOklab.
  const PixelStages& st = ctx.stages;
  const Vec3 c = scene_color(sample, ctx, local);
  const bool hdr = st.hdr.has_value();
  const Vec3 scene = exposure_stage(c, st.exposure_gain, local, hdr);
  const float clarity_luminance = local != nullptr && st.local_tone_map
                                      ? masked_clarity_luminance(sample, c, scene, ctx, *local)
                                      : prophoto_luminance(scene);
  if (st.tap == PixelTap::kExposure) return scene;
  const Vec3 staged = st.tap == PixelTap::kDefaultRender
                          ? default_exposure_ramp(scene, ctx)
                          : scene_stage(scene, clarity_luminance, ctx.recipe, st, x, y, local);
  if (st.tap == PixelTap::kScene) return staged;
  // HDR leaves here, so the later taps, the SDR curves and the output encoding do not apply to it.
  if (hdr) return hdr_finish(staged, *st.hdr, ctx, local);

  const Vec3 rgb = profile_finish(staged, ctx);
  const Vec3 basic = first_tone_curves(rgb, ctx, local);
  if (st.tap == PixelTap::kBasicTone) return basic;
  const Vec3 curved = remaining_tone_curves(basic, ctx);
  if (st.tap == PixelTap::kCurves) return mul(kRgbToPro, curved);

  Vec3 mixed = mixer_stage(curved, ctx);
  // Starts with no selection, so the visualisation at the end runs only when a swatch asked for
  // it.
  PointColorResult pc{mixed};
  if (!st.point_swatches.empty()) {
    pc = point_colors(mul(kRgbToPro, mixed), st.point_swatches);
    pc.colour = mul(kProToRgb, pc.colour);
  }
  if (st.tap == PixelTap::kColor) return mul(kRgbToPro, pc.colour);

  Vec3 lab;
  if (!st.gray_grid) {
    lab = mask_hue_saturation(oklab_from_linear_srgb(toning(pc.colour, ctx)), local);
    if (st.tap == PixelTap::kOklab) return lab;
    if (st.adjust) {
      lab = oklab_adjust(lab, ctx);
    } else {
      // oklab_adjust clamps lightness itself, so the plain branch must do it here to give the
      // encoding the same range.
      lab[0] = clamp01(lab[0]);
    }
  } else {
    // In black and white the mask and the adjustment act on the colour first, since the gray grid
    // looks up the gray from hue and saturation. The toning comes after the gray for the same
    // reason.
    lab = mask_hue_saturation(oklab_from_linear_srgb(pc.colour), local);
    if (st.tap == PixelTap::kOklab) return lab;
    lab = oklab_adjust(lab, ctx);
    const Vec3 back = linear_srgb_from_oklab(lab);
    const Vec3 pos = {std::max(back[0], 0.0f), std::max(back[1], 0.0f), std::max(back[2], 0.0f)};
    const float gray = clamp01(whole_grid_gray(*st.gray_grid, pos));
    if (st.rgb_table || st.grade || st.tone_response) {
      lab = oklab_from_linear_srgb(toning({gray, gray, gray}, ctx));
      lab[0] = clamp01(lab[0]);
    } else {
      // For a neutral colour OKLab lightness is the cube root of the linear gray and both colour
      // axes are 0, so the matrix conversion can be skipped.
      lab = {cube_root(gray), 0.0f, 0.0f};
    }
  }
  Vec3 out = encode_output(lab, st.output_space);
  if (pc.selection) out = visualize(out, pc.selection_weight);
  return out;
}

// Develops one worker's share of the pixels. out covers just that share, while the arrays in env
// cover the full set, so env is indexed by first + n and out by n. A NaN x position marks a pixel
// outside the photo, which becomes white.
void process_rows_worker(const RowsEnvironment& env, std::span<float> out, std::size_t first) {
  const std::size_t count = out.size() / 3;
  const bool from = env.staged_in != nullptr, to = env.staged_out != nullptr;
  const auto outside = [&](std::size_t n) { return std::isnan(env.positions[2 * (first + n)]); };
  const auto cancelled = [&] { return env.cancel && env.cancel->is_cancelled(); };
  if (!env.masks || !env.mask_switch) {
    // No masks: each run of pixels inside the photo is developed where it lies, some tens of
    // groups at a time (the cancel flag read between runs).
    constexpr std::size_t kRun = 512;
    for (std::size_t n = 0; n < count && !cancelled();) {
      if (outside(n)) {
        float* o = out.data() + 3 * n;
        o[0] = o[1] = o[2] = 1.0f;
        ++n;
        continue;
      }
      std::size_t end = n + 1;
      while (end < count && end - n < kRun && !outside(end)) ++end;
      const std::size_t i = first + n;
      process_pixels(*env.context, env.samples.data() + 3 * i, env.positions.data() + 2 * i,
                     out.data() + 3 * n, end - n, nullptr,
                     {from ? env.staged_in + 3 * i : nullptr, to ? env.staged_out + 3 * i : nullptr,
                      env.profiled_in != nullptr ? env.profiled_in + 3 * i : nullptr,
                      env.profiled_out != nullptr ? env.profiled_out + 3 * i : nullptr});
      n = end;
    }
    return;
  }
  // Masked and unmasked pixels are gathered in separate batches, so the two kinds do not share a
  // group.
  PixelBatch batch(*env.context, false, from, to), masked(*env.context, true, from, to);
  const std::size_t mask_count = env.masks->adjustments.size();
  // Earlier results can be reused only if the change flags match the current mask list one for
  // one; a different count would pair flags with the wrong masks.
  const bool kept = env.kept_in != nullptr && env.changed_masks.size() == mask_count;
  const auto reached_by_changed = [&](std::size_t i) {
    // Weights lie pixel by pixel, one byte per mask. A changed mask with weight 0 at this pixel
    // cannot have altered it.
    const std::uint8_t* w = env.masks->weights.data() + i * mask_count;
    for (std::size_t j = 0; j < mask_count; ++j) {
      if (w[j] != 0 && env.changed_masks[j] != 0) return true;
    }
    return false;
  };
  bool stopped = false;
  for (std::size_t n = 0; n < count; ++n) {
    if (cancelled()) {
      stopped = true;
      // The loop runs out without further work, and the batches are dropped after it.
      continue;
    }
    const std::size_t i = first + n;
    const float x = env.positions[2 * i], y = env.positions[2 * i + 1];
    float* o = out.data() + 3 * n;
    if (std::isnan(x)) {
      o[0] = o[1] = o[2] = 1.0f;
      continue;
    }
    if (kept && !reached_by_changed(i)) {
      std::copy_n(env.kept_in + 3 * i, 3, o);
      if (to) std::copy_n(env.kept_staged + 3 * i, 3, env.staged_out + 3 * i);
      continue;
    }
    const std::optional<LocalVector> l = masks::local(*env.masks, i);
    const float* staged_from = from ? env.staged_in + 3 * i : nullptr;
    float* staged_to = to ? env.staged_out + 3 * i : nullptr;
    if (l) {
      masked.add(env.samples.data() + 3 * i, x, y, o, &*l, staged_from, staged_to);
    } else {
      batch.add(env.samples.data() + 3 * i, x, y, o, nullptr, staged_from, staged_to);
    }
  }
  // Pixels still waiting when the render was superseded are left as they are.
  if (stopped || cancelled()) {
    batch.drop();
    masked.drop();
  } else {
    batch.flush();
    masked.flush();
  }
}

// Develops a whole planar image without masks, spreading the rows over the pool. A size mismatch
// is refused before any output is written.
base::Status develop_image(base::ImageView3<const float> camera, const PixelContext& ctx,
                           base::ImageView3<float> out, std::size_t threads) {
  if (camera.width() != out.width() || camera.height() != out.height()) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The develop output does not have the size of its input");
  }
  base::PoolOptions<base::Error> options;
  options.threads = threads;
  return base::parallel_for(
      camera.height(),
      [&](std::size_t y) {
        const float* r = camera.row(0, y);
        const float* g = camera.row(1, y);
        const float* b = camera.row(2, y);
        float* o[3] = {out.row(0, y), out.row(1, y), out.row(2, y)};
        constexpr std::size_t kGroup = 64;
        std::array<float, 3 * kGroup> samples, results;
        std::array<float, 2 * kGroup> positions;
        for (std::size_t x0 = 0; x0 < camera.width(); x0 += kGroup) {
          // Planar rows are interleaved in stack buffers of 64 pixels, and the last group takes
          // what is left: a row of 100 runs as 64 and 36.
          const std::size_t n = std::min(kGroup, camera.width() - x0);
          for (std::size_t i = 0; i < n; ++i) {
            samples[3 * i] = r[x0 + i];
            samples[3 * i + 1] = g[x0 + i];
            samples[3 * i + 2] = b[x0 + i];
            positions[2 * i] = static_cast<float>(x0 + i);
            positions[2 * i + 1] = static_cast<float>(y);
          }
          process_pixels(ctx, samples.data(), positions.data(), results.data(), n);
          for (std::size_t i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) o[c][x0 + i] = results[3 * i + c];
          }
        }
      },
      options);
}

}  // namespace trevanoke::engine
