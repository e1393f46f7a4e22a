/*
 * Carries a scene pixel to an HDR master without clipping it at white. hdr_finish drives the rest:
 * profile rendering or a plain matrix, then Contrast, the mask's Contrast and the curves on
 * ProPhoto values, then the mixer, Point Color, black and white, grading and the mask's Hue and
 * Saturation. Curves work on encoded values and continue past their tables by straight lines,
 * while tables made for 0..1 are reached by squeezing 0..16 into that range and expanding again
 * afterwards. The functions keep no state between pixels.
 */
#include "trevanoke/engine/develop/hdr_finish.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/contrast_curves.h"
#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/pixel/profile_pixel.h"

namespace trevanoke::engine {
namespace {

// Written as a negation so that a NaN counts as set; negative zero counts as not set.
bool set(float v) {
  return !(v == 0.0f);
}
Vec3 max0(const Vec3& v) {
  return {std::max(v[0], 0.0f), std::max(v[1], 0.0f), std::max(v[2], 0.0f)};
}

// DNG RGBTone with a curve F: the extremes through F, the middle channel in proportion.
template <class F>
Vec3 rgb_tone_unbounded(const Vec3& e, F&& curve) {
  // The 0 in hi keeps the upper end from falling below black when all channels are negative. The
  // two curve values are then the ends of a line on which each channel keeps its relative place.
  const float lo = std::min({e[0], e[1], e[2]});
  const float hi = std::max({e[0], e[1], e[2], 0.0f});
  const float a = curve(lo), b = curve(hi);
  if (hi - lo > 1e-8f) {
    Vec3 out;
    for (int k = 0; k < 3; ++k) out[k] = a + (b - a) * (e[k] - lo) / (hi - lo);
    return out;
  }
  return {b, b, b};
}

// A soft shoulder: up to the knee the value passes unchanged, above it the curve leaves with slope
// 1 and flattens towards knee plus room, about 2.2723. The negated test also returns a NaN
// unchanged instead of sending it through the exponential.
float hold(float m) {
  if (!(m > HDR_CURVE_KNEE)) return m;
  return HDR_CURVE_KNEE +
         HDR_CURVE_ROOM * (1.0f - std::exp(-(m - HDR_CURVE_KNEE) / HDR_CURVE_ROOM));
}

// The table serves values up to c.start; beyond it the curve goes on as a line from c.value. The
// shoulder comes last, so it bounds the extended line as well.
float master_value(const HdrPointCurve& c, float e) {
  float m = e <= c.start ? curve_table_value(*c.table, e) : c.value + c.slope * (e - c.start);
  if (c.hold) m = hold(m);
  return m;
}

// Takes linear ProPhoto, works on look-encoded values and returns linear ProPhoto. The order is
// Levels, parametric, master, channel curves, look curves; each step reads the result of the one
// before, so they cannot be swapped.
Vec3 hdr_curves(const Vec3& q, const HdrCurves& cv) {
  Vec3 e = {look_encode(q[0]), look_encode(q[1]), look_encode(q[2])};
  if (cv.levels) {
    const HdrLevels& l = *cv.levels;
    const float range = std::max(l.white - l.black, 1e-6f);  // as the SDR Levels
    const float mid = std::max(l.midtone, 0.01f);
    // Above 1 Levels continue with the slope that the power curve has at 1 when white is 1. With
    // black 0.2, white 1 and midtone 1 the slope is 1.25, so 1.4 becomes 1 + 1.25 x 0.4 = 1.5. A
    // white point below 1 has already reached its maximum there, hence slope 0.
    const float slope = l.white >= 1.0f ? 1.0f / (mid * (1.0f - l.black)) : 0.0f;
    for (float& v : e) {
      const float sdr =
          std::pow(std::clamp((std::min(v, 1.0f) - l.black) / range, 0.0f, 1.0f), 1.0f / mid);
      v = v <= 1.0f ? sdr : sdr + slope * (v - 1.0f);
    }
  }
  if (cv.parametric) {
    const std::span<const float> t(*cv.parametric);
    e = rgb_tone_unbounded(e, [&](float x) {
      // The table spans 0 to the encoded top and is addressed by the fraction of that top; higher
      // values pass through unchanged.
      if (x >= HDR_CONTRAST_TOP_ENCODED) return x;
      return curve_table_value(t, std::max(x, 0.0f) / HDR_CONTRAST_TOP_ENCODED) *
             HDR_CONTRAST_TOP_ENCODED;
    });
  }
  if (cv.master) {
    const HdrPointCurve& mc = *cv.master;
    const auto m = [&](float x) { return master_value(mc, x); };
    const float lo = std::min({e[0], e[1], e[2]});
    const float hi = std::max({e[0], e[1], e[2]});
    const float d = hi - lo;
    Vec3 curved;
    if (d <= 1e-8f) {
      const float v = std::max(m(lo), 0.0f);
      curved = {v, v, v};
    } else {
      const float mid = std::clamp(e[0] + e[1] + e[2] - lo - hi, lo, hi);
      const float h = (mid - lo) / d;
      // The curve is sampled slightly inside the two extremes, by an amount that depends on where
      // the middle channel lies. When the middle equals an extreme u is 0 and this is the plain
      // two-point mapping; at h = 0.5 it is 0.125, its maximum, so 1 - u below stays well away
      // from zero.
      const float u = h * (1.0f - h) / 2.0f;
      const float fa = m(lo + u * (hi - mid));
      const float fb = m(hi - u * (mid - lo));
      const float g = (fb - fa) / (1.0f - u);
      // Extrapolates from the inner samples back to the extremes. For a straight-line curve this
      // restores exactly m(lo) and m(hi), so the inner sampling makes a difference just where the
      // curve bends.
      const float a = std::max(fa - (1.0f - h) * u * g, 0.0f);
      const float b = std::max(fb + h * u * g, 0.0f);
      for (int k = 0; k < 3; ++k) curved[k] = a + (b - a) * (e[k] - lo) / d;
    }
    const float r = std::clamp(cv.refine_saturation, 0.0f, 1.0f);
    if (r != 1.0f) {
      const Vec3 p = {std::max(m(e[0]), 0.0f), std::max(m(e[1]), 0.0f), std::max(m(e[2]), 0.0f)};
      const float goal = 0.30f * p[0] + 0.59f * p[1] + 0.11f * p[2];
      const float luma = 0.30f * e[0] + 0.59f * e[1] + 0.11f * e[2];
      Vec3 o;
      float low = 0.0f;
      for (int k = 0; k < 3; ++k) {
        o[k] = e[k] - luma;
        low = std::min(low, o[k]);
      }
      float sc = 1.0f;
      // Shrinks the colour offsets until the lowest channel reaches 0: goal 0.2 with low -0.4
      // gives 0.5, and 0.2 - 0.4 x 0.5 = 0. There is no limit at the top, since HDR values may
      // pass 1.
      if (low < -1e-6f) sc = std::min(1.0f, goal / (-low));
      for (int k = 0; k < 3; ++k) {
        const float kept = goal + o[k] * std::max(sc, 0.0f);
        curved[k] = kept + (curved[k] - kept) * r;
      }
    }
    e = curved;
  }
  Vec3 out;
  for (int k = 0; k < 3; ++k) {
    if (cv.channels[k]) {
      const HdrChannelCurve& c = *cv.channels[k];
      const float v = e[k] <= c.start ? curve_table_value(*c.table, e[k])
                                      : c.value + c.slope * (e[k] - c.start);
      out[k] = std::min(look_decode(v), LOOK_PEAK);
    } else {
      out[k] = std::min(look_decode(e[k]), HDR_CURVE_CEILING);
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (!cv.look_channels[k]) continue;
    const LookChannelCurve& l = *cv.look_channels[k];
    const float x = look_encode(out[k]);
    float y;
    if (l.hold_lift) {
      y = x <= l.end ? curve_table_value(*l.table, x) : std::min(x + l.lift, HDR_CURVE_KNEE);
    } else {
      y = x <= 1.0f ? curve_table_value(*l.table, x)
                    : curve_table_value(*l.table, 1.0f) + l.slope * (x - 1.0f);
    }
    out[k] = look_decode(y);
  }
  return out;
}

}  // namespace

// Interpolates in a table of 2048 steps up to the encoded top, and beyond it follows a line in
// linear light measured from 16. The index stops at 2047 so that the top itself still has a
// right-hand neighbour in the table.
float hdr_contrast_evaluate(const HdrContrast& c, float e) {
  if (e > HDR_CONTRAST_TOP_ENCODED) {
    const float x = look_decode(e);
    const float y = c.value_at_16 + c.slope * (x - 16.0f);
    return y <= 1.0f ? srgb_encode(std::max(y, 0.0f)) : look_encode(y);
  }
  const float f = std::max(e, 0.0f) / HDR_CONTRAST_TOP_ENCODED * 2048.0f;
  const std::size_t i = std::min(static_cast<std::size_t>(f), std::size_t{2047});
  return c.table[i] + (c.table[i + 1] - c.table[i]) * (f - static_cast<float>(i));
}

Vec3 hdr_contrast_colour(const Vec3& q, const HdrContrast& contrast) {
  const Vec3 e = {look_encode(std::max(q[0], 0.0f)), look_encode(std::max(q[1], 0.0f)),
                  look_encode(std::max(q[2], 0.0f))};
  const float lo = std::min({e[0], e[1], e[2]});
  const float hi = std::max({e[0], e[1], e[2], 0.0f});
  const float a = hdr_contrast_evaluate(contrast, lo);
  const float b = hdr_contrast_evaluate(contrast, hi);
  Vec3 out;
  for (int k = 0; k < 3; ++k) {
    const float c =
        std::isfinite(hi) && hi - lo > 1e-8f ? a + (b - a) * (e[k] - lo) / (hi - lo) : b;
    out[k] = std::max(look_decode(c), 0.0f);
  }
  return out;
}

Vec3 toning_hdr(const Vec3& rgb_in, const PixelContext& ctx) {
  const PixelStages& st = ctx.stages;
  Vec3 rgb = rgb_in;
  if (st.rgb_table && st.rgb_table->table) {
    rgb = apply_rgb_table_hdr(*st.rgb_table->table, rgb, st.rgb_table->amount);
  }
  if (st.grade) {
    const std::vector<float>& g = *st.grade;
    // With this constant x / (1 + kx) maps 0..16 onto 0..1 (16 / 16 = 1), and up / (1 - k up)
    // undoes it. The divisor stays at 1/16 or more because up is clamped to 1.
    const float k = 15.0f / 16.0f;
    const auto gain_at = [&](float u, int c) {
      const float f = std::pow(std::min(u, 1.0f), 1.0f / 2.2f) * 63.0f;
      const int i = std::min(static_cast<int>(f), 62);
      const float t = f - static_cast<float>(i);
      return g[i * 3 + c] * (1.0f - t) + g[(i + 1) * 3 + c] * t;
    };
    Vec3 p = mul(kRgbToPro, rgb);
    for (int c = 0; c < 3; ++c) {
      const float x = std::max(p[c], 0.0f);
      if (x <= 16.0f) {
        const float u = x / (1.0f + k * x);
        const float up = std::clamp(u * gain_at(u, c), 0.0f, 1.0f);
        float v = up / (1.0f - k * up);
        if (x > 1.0f && v > 0.0f) {
          // Above 1 the change made by the grade is strengthened gradually: its ratio is raised to
          // a power that grows from 1 to 1.1 at x = 8 and then stays there.
          v = x * std::pow(v / x, 1.0f + 0.1f * std::min(std::log2(x) / 3.0f, 1.0f));
        }
        p[c] = v;
      } else {
        // Past 16 the last bin's change at 16 is applied as a constant ratio, with the full 1.1
        // power, so the two branches meet at 16.
        const float up = std::clamp(g[63 * 3 + c], 0.0f, 1.0f);
        float v = up / (1.0f - k * up);
        if (v > 0.0f) v = 16.0f * std::pow(v / 16.0f, 1.1f);
        p[c] = x * v / 16.0f;
      }
    }
    rgb = mul(kProToRgb, p);
  }
  return rgb;
}

Vec3 local_hue_saturation_hdr(const LocalVector* local, const Vec3& rgb_in) {
  if (local == nullptr) return rgb_in;
  Vec3 rgb = rgb_in;
  const float s = (*local)[L_SATURATION];
  if (s > 0.0f) {
    Vec3 p = mul(kRgbToPro, rgb);
    const float hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    if (hi > 0.0f && hi > lo) {
      const float sigma = 1.0f - std::max(lo, 0.0f) / hi;
      if (sigma > 1e-6f) {
        // Raises the saturation to a power below 1 while the largest channel stays put. At s = 1
        // the power is 0.26, so a saturation of 0.5 becomes about 0.835; pale colours gain
        // proportionally more than strong ones.
        const float f = std::pow(sigma, 1.0f - 0.74f * std::pow(std::min(s, 1.0f), 1.4f)) / sigma;
        for (float& v : p) v = hi - (hi - v) * f;
      }
    }
    rgb = mul(kProToRgb, p);
  } else if (s < 0.0f) {
    Vec3 p = max0(mul(kRgbToPro, rgb));
    // Lowering saturation pulls the channels towards the midpoint of the smallest and largest, so
    // s = -1 gives a gray at that midpoint.
    const float c = (std::min({p[0], p[1], p[2]}) + std::max({p[0], p[1], p[2]})) / 2.0f;
    for (float& v : p) v = c + (v - c) * std::max(s + 1.0f, 0.0f);
    rgb = mul(kProToRgb, p);
  }
  const float h = (*local)[L_HUE];
  if (set(h)) {
    Vec3 lab = oklab_from_linear_srgb(max0(rgb));
    const float theta = h * 0.0174532924f;
    const float c = std::cos(theta), sn = std::sin(theta);
    lab = {lab[0], lab[1] * c - lab[2] * sn, lab[1] * sn + lab[2] * c};
    rgb = linear_srgb_from_oklab(lab);
  }
  return rgb;
}

// The scene colour s is kept beside the working colour because the mixer needs both. Linear
// ProPhoto goes in and comes out; the colour steps in between run in linear sRGB.
Vec3 hdr_finish(const Vec3& s, const HdrFinish& record, const PixelContext& ctx,
                const LocalVector* local) {
  const PixelStages& st = ctx.stages;
  const Vec3 rgb0 = ctx.recipe.profile ? render_profile_pixel_hdr(
                                             *ctx.recipe.profile, max0(s),
                                             record.hdr_tone ? record.hdr_tone->fit : HdrToneFit{},
                                             record.look_tone ? &record.look_tone->rule : nullptr)
                                       : mul(kProToRgb, s);
  Vec3 q = mul(kRgbToPro, rgb0);
  q = record.contrast ? hdr_contrast_colour(q, *record.contrast) : max0(q);
  if (local != nullptr && set((*local)[L_CONTRAST])) {
    const Vec3 e = {srgb_encode(q[0]), srgb_encode(q[1]), srgb_encode(q[2])};
    const float lo = std::min({e[0], e[1], e[2]});
    const float hi = std::max({e[0], e[1], e[2], 0.0f});
    const float amount = (*local)[L_CONTRAST];
    // Mask contrast is defined up to white here: an extreme at or above 1 keeps its value, and the
    // channels between follow in proportion.
    const float fa = lo >= 1.0f ? lo : contrast_at(amount, st.contrast_pivot, lo);
    const float fb = hi >= 1.0f ? hi : contrast_at(amount, st.contrast_pivot, hi);
    for (int k = 0; k < 3; ++k) {
      const float c = hi - lo > 1e-8f ? fa + (fb - fa) * (e[k] - lo) / (hi - lo) : fb;
      q[k] = srgb_decode(std::max(c, 0.0f));
    }
  }
  if (record.curves) q = hdr_curves(q, *record.curves);

  const bool hue_sat = local != nullptr && (set((*local)[L_HUE]) || set((*local)[L_SATURATION]));
  // With no colour step to run, returning here spares the round trip through linear sRGB.
  if (!hue_sat && !st.mixer && st.point_swatches.empty() && !st.rgb_table && !st.grade &&
      !st.gray_grid) {
    return q;
  }
  Vec3 rgb = mul(kProToRgb, q);
  if (st.mixer) rgb = mixer_stage(rgb, ctx, &s);
  if (!st.point_swatches.empty()) {
    Vec3 p = mul(kRgbToPro, rgb);
    // A pixel brighter than 16 is first divided down so that its largest channel is 16, which the
    // squeeze then maps to 1: a maximum of 32 gives m = 2. The same m is multiplied back
    // afterwards. Negative channels skip the squeeze and its inverse.
    const float m = std::max({p[0], p[1], p[2], 16.0f}) / 16.0f;
    const float k = 15.0f / 16.0f;
    for (float& x : p) {
      x = x / m;
      if (x > 0.0f) x = x / (1.0f + x * k);
    }
    Vec3 v = point_colors(p, st.point_swatches).colour;
    for (float& x : v) {
      if (x > 0.0f) {
        const float c = std::min(x, 1.0f);
        x = c / (1.0f - c * k);
      }
      x = x * m;
    }
    rgb = mul(kProToRgb, v);
  }
  if (st.gray_grid) {
    // Hue and Saturation of the mask run before the gray lookup, which depends on colour; on the
    // finished gray they would have no hue to turn. Grading follows, so that it can tint the gray.
    rgb = max0(local_hue_saturation_hdr(local, rgb));
    const float gray = whole_grid_gray(*st.gray_grid, rgb);
    rgb = toning_hdr({gray, gray, gray}, ctx);
  } else {
    rgb = local_hue_saturation_hdr(local, toning_hdr(rgb, ctx));
  }
  return max0(mul(kRgbToPro, rgb));
}

}  // namespace trevanoke::engine
