/*
 * Takes a scene colour through clarity, dehaze and the tone curves, one pixel at a time.
 * scene_stage runs clarity first when there is a local tone map and hands its colour and gain to
 * scene_tone_pixel_gain, which applies dehaze, then the render's global tone, then the mask's
 * Whites and Blacks. Several curves are evaluated at the pixel's smallest and largest channels,
 * with the middle one interpolated by between. Each step reads the previous one's result, so
 * changing the order changes the pixel.
 */
#include "trevanoke/engine/develop/scene_tone_stage.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/local/clarity.h"

namespace trevanoke::engine {
namespace {

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// Every channel placed between a (at the smallest channel) and b (at the largest).
Vec3 between(const Vec3& c, float lo, float hi, float a, float b) {
  // Written as a negated test so that NaN, like a near-zero spread, gives a flat grey instead of
  // reaching the division.
  if (!(hi - lo > 1e-12f)) return {a, a, a};
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = a + (b - a) * (c[k] - lo) / (hi - lo);
  return out;
}

float smallest(const Vec3& c) {
  return std::min({c[0], c[1], c[2]});
}
float largest(const Vec3& c) {
  return std::max({c[0], c[1], c[2]});
}
Vec3 non_negative(const Vec3& c) {
  return {std::max(c[0], 0.0f), std::max(c[1], 0.0f), std::max(c[2], 0.0f)};
}

Vec3 print_render(const PrintCurve& print, const Vec3& colour) {
  const Vec3 c = non_negative(colour);
  const float lo = smallest(c), hi = largest(c);
  const float b = print_curve_value(print, hi);
  Vec3 out = between(c, lo, hi, print_curve_value(print, lo), b);
  // Above 1 the channels are pulled towards the largest one's value, so bright colours lose
  // saturation. The pull starts at 0 for hi = 1, which avoids a step, and is 0.75 for hi = 2.
  if (hi > 1.0f) {
    const float f = 1.0f - 1.0f / (hi * hi);
    for (float& v : out) v = v + (b - v) * f;
  }
  return out;
}

float toe_of(const GlobalTone& tone, float x, const WhiteRowKnees& knees) {
  return x >= 0.5f ? x : white_row_value(tone, tone.white_row, x, knees);
}

float quarter_luma(const Vec3& c) {
  return 0.25f * c[0] + 0.5f * c[1] + 0.25f * c[2];
}

// The Dehaze amount of a pixel: the render's with the mask's added.
float dehaze_amount(const SceneToneRender& record, const LocalVector* local) {
  float d = local != nullptr ? (*local)[L_DEHAZE] : 0.0f;
  // In HDR a mask amount above 0.6 is boosted by up to a tenth: 0.8 becomes 0.84 and 1.0 becomes
  // 1.1. The render's own amount is not.
  if (record.hdr) d = d * (1.0f + 0.1f * clamp01((d - 0.6f) / 0.4f));
  return record.dehaze + d;
}

// True for a null local, so callers may dereference local once this has returned false.
bool no_local_tone(const LocalVector* local) {
  return local == nullptr ||
         ((*local)[L_SHADOWS] == 0.0f && (*local)[L_WHITES] == 0.0f && (*local)[L_BLACKS] == 0.0f);
}

}  // namespace

Vec3 apply_global_tone(const GlobalTone& tone, const Vec3& colour, float shadows_delta) {
  Vec3 c = tone.print ? print_render(*tone.print, colour) : colour;
  // Read before negative channels are clipped and before the toe, because the gain below depends
  // on the luminance that enters.
  const float entering_y = prophoto_luminance(c);
  c = non_negative(c);
  const float lo = smallest(c), hi = largest(c);
  const WhiteRowKnees knees = white_row_knees(tone);
  // With positive Whites one luminance gain multiplies all channels and keeps their ratios;
  // otherwise the gain is taken separately at the smallest and largest channels.
  if (tone.hdr_gain && tone.whites > 0.0f) {
    c = between(c, lo, hi, toe_of(tone, lo, knees), toe_of(tone, hi, knees));
    const float g = std::exp2(hdr_gain_value(*tone.hdr_gain, entering_y));
    for (float& v : c) v *= g;
  } else if (tone.hdr_gain) {
    const auto& gain = *tone.hdr_gain;
    c = between(c, lo, hi, toe_of(tone, lo, knees) * std::exp2(hdr_gain_value(gain, lo)),
                toe_of(tone, hi, knees) * std::exp2(hdr_gain_value(gain, hi)));
  } else if (tone.neg_whites_lut) {
    const std::span<const float> row8(tone.white_rows.data() + 8 * 113, 113);
    c = between(c, lo, hi, white_row_value(tone, row8, lo, knees),
                white_row_value(tone, row8, hi, knees));
    const std::vector<float>& lut = *tone.neg_whites_lut;
    const float l = quarter_luma(c);
    float gain;
    if (l > 1e-12f) {
      const float p = std::min(l, 1.0f) * 128.0f;
      // Capped at 127 so that lut[i + 1] stays within 129 entries. A luma of 0.3 gives p = 38.4,
      // which is 0.4 of the way from entry 38 to 39.
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(p), 127);
      gain = (lut[i] + (lut[i + 1] - lut[i]) * (p - static_cast<float>(i))) / l;
    } else {
      gain = lut[1] * 128.0f;
    }
    for (float& v : c) v = std::min(v * gain, 1.0f);
  } else {
    c = between(c, lo, hi, white_row_value(tone, tone.white_row, lo, knees),
                white_row_value(tone, tone.white_row, hi, knees));
  }

  if (shadows_delta != 0.0f && tone.shadow_black) {
    float total = tone.shadow_black->shadows + shadows_delta;
    if (std::isnan(total)) total = tone.shadow_black->shadows;  // a NaN delta is no change
    // Maps the summed Shadows from -1..1 to 0..20 across 21 rows of 129 entries. A total of 0.25
    // gives 12.5, halfway between rows 12 and 13; a total of 1 gives row 19 with t = 1.
    const float f = (std::clamp(total, -1.0f, 1.0f) + 1.0f) * 10.0f;
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::max(f, 0.0f)), 19);
    const float t = f - static_cast<float>(i);
    const std::span<const float> r0(tone.shadow_black->rows.data() + i * 129, 129);
    const std::span<const float> r1(tone.shadow_black->rows.data() + (i + 1) * 129, 129);
    for (float& v : c) {
      // Channels at 1 or above bypass the table and keep their value.
      if (v < 1.0f) {
        const float a = evaluate16(r0, v);
        v = a + (evaluate16(r1, v) - a) * t;
      }
    }
  } else if (tone.default_black) {
    for (float& v : c) {
      if (v < 1.0f) v = evaluate16(*tone.default_black, v);
    }
  }

  if (tone.blacks) {
    const std::vector<float>& b = *tone.blacks;
    if (tone.hdr_gain) {
      for (float& v : c) {
        if (v < 1.0f) v = evaluate16(b, v);
      }
    } else if (tone.blacks_is_luma()) {
      // One gain from the luma scales all three channels, so hue holds until a channel is capped
      // at 1.
      const float l = quarter_luma(c);
      float gain;
      if (l >= 1.0f) {
        gain = 1.0f;
      } else if (l > 1e-12f) {
        gain = evaluate16(b, l) / l;
      } else {
        gain = b[0] * 65536.0f;
      }
      for (float& v : c) v = std::min(v * gain, 1.0f);
    } else {
      for (float& v : c) v = evaluate16(b, v);
    }
  }
  return c;
}

Vec3 scene_tone_pixel_gain(const SceneToneRender& record, const Vec3& colour, float x, float y,
                           float tone_gain, const LocalVector* local) {
  const float s = dehaze_amount(record, local);
  // This gain is passed to the dehaze as the pixel's exposure; it is not multiplied into the
  // colour here.
  const float k = local != nullptr ? tone_gain * std::exp2((*local)[L_EXPOSURE]) : tone_gain;
  Vec3 c = colour;
  // Both comparisons are false for NaN, so a NaN amount skips dehaze just as zero does.
  if (record.haze && (s > 0.0f || s < 0.0f)) {
    HazePixel px;
    px.scale = record.haze_scale;
    px.position = {x, y};
    px.air = record.haze_air;
    px.exposure = k;
    px.hdr = record.hdr;
    c = s > 0.0f ? dehaze_remove(c, *record.haze, px, s) : dehaze_add(c, *record.haze, px, s);
  }
  if (no_local_tone(local)) return apply_global_tone(record.tone, c, 0.0f);
  // The mask's Shadows are added to the render's inside the global tone, while its Whites and
  // Blacks act on the toned result.
  Vec3 t = apply_global_tone(record.tone, c, (*local)[L_SHADOWS]);
  const float whites = (*local)[L_WHITES];
  if (whites != 0.0f && !std::isnan(whites)) {
    if (record.tone.hdr_gain) {
      float o = std::clamp(std::log2(std::max(prophoto_luminance(t), 1e-9f)) + 10.0f, 0.0f, 14.0f);
      // Converting NaN to an integer is undefined, so it reads the first weight instead.
      if (std::isnan(o)) o = 0.0f;
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(o), 13);
      const float fo = o - static_cast<float>(i);
      const float w = kHdrMaskWhitesWeight[i] * (1.0f - fo) + kHdrMaskWhitesWeight[i + 1] * fo;
      // Maps Whites from -1..1 to 0..128: 0.5 gives 96. The index stops at 127 so that the entry
      // after it exists.
      const float h = std::min((std::clamp(whites, -1.0f, 1.0f) + 1.0f) * 64.0f, 128.0f);
      const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(h), 127);
      const auto& bounds = mask_whites_gain_bounds();
      const float fh = h - static_cast<float>(j);
      const float b = bounds[j] * (1.0f - fh) + bounds[j + 1] * fh;
      const float g = std::exp2(b * 0.874f * w);
      for (float& v : t) v *= g;
    } else {
      const Vec3 cc = non_negative(t);
      const float lo = smallest(cc), hi = largest(cc);
      t = between(cc, lo, hi, mask_curve(0, whites, lo), mask_curve(0, whites, hi));
    }
  }
  const float blacks = (*local)[L_BLACKS];
  if (blacks != 0.0f) {
    for (float& v : t) v = mask_curve(1, blacks, v);
  }
  return t;
}

// Repeats the dehaze and local tone tests of scene_tone_pixel_gain and must change with them: when
// true, that function returns the global tone with no Shadows change. The render's own Dehaze
// counts too, so a mask without any can still give false.
bool mask_keeps_global_tone(const SceneToneRender& record, const LocalVector& local) {
  const float s = dehaze_amount(record, &local);
  return !(record.haze && (s > 0.0f || s < 0.0f)) && no_local_tone(&local);
}

Vec3 scene_stage_without_local_tone(const Vec3& scene, const PixelStages& stages, float x, float y,
                                    const LocalVector* local) {
  if (!stages.scene_render) return scene;
  return scene_tone_pixel_gain(*stages.scene_render, scene, x, y, 1.0f, local);
}

Vec3 scene_stage(const Vec3& scene, float clarity_luminance, const model::Recipe& recipe,
                 const PixelStages& stages, float x, float y, const LocalVector* local) {
  if (!stages.local_tone_map) return scene_stage_without_local_tone(scene, stages, x, y, local);
  const clarity::ScaledPixel scaled = clarity::apply_clarity(
      scene, clarity_luminance, recipe, stages.local_tone_map.get(), x, y, local);
  if (!stages.scene_render) return scaled.rgb;
  return scene_tone_pixel_gain(*stages.scene_render, scaled.rgb, x, y, scaled.gain, local);
}

}  // namespace trevanoke::engine
