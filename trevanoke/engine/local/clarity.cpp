/*
 * Works out how many stops Shadows, Highlights and Clarity move a pixel and applies them as one
 * gain. apply_clarity calls local_tone_stops, which takes one of two paths: without mask changes
 * it reads curves already combined for the whole image, and with them it rebuilds the result from
 * rules chosen by the sign of each summed amount. When the map carries HDR highlight data, both
 * paths add HdrHighlights::change to raised highlights. The map is only read here, and a null or
 * unusable one gives zero stops.
 */
#include "trevanoke/engine/local/clarity.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {

// Returns the stops to add to the plain rule s * u, not the whole lift, so callers add it to a sum
// that already holds the rule. From the knee up the lift curve replaces the rule; in the stop
// below the knee the two are blended; lower down the rule is kept but held under a limit.
float HdrHighlights::change(float ceiling, float knee, float o, float s_in, float u) {
  // The negated comparisons also send NaN amounts and rules to zero.
  if (!(s_in > 0.0f) || !(u > 0.0f)) return 0.0f;
  const auto lift = [&](float at, float s, float w) {
    const float room = std::max(ceiling - at, 0.0f);
    if (room < 0.0001f) return 0.0f;
    // tanh keeps the lift within room, so a level plus its lift does not pass the ceiling. The
    // early return above keeps room from being a zero divisor.
    return room * std::tanh(std::min(std::pow(s, 1.0f - 0.19999999f * w) * 1.1f * u / room, 10.0f));
  };
  const float s = std::min(s_in, 1.0f);
  const float rule = s * u;
  if (o >= knee) return lift(o, s, 1.0f) - rule;
  const float start = knee - 1.0f;
  // A shortcut: top is at least knee - o, so here q would be at most 0.5, held would equal rule
  // and the change would be zero anyway.
  if (o <= start && 0.5f * (knee - o) >= rule) return 0.0f;
  const float top = knee + lift(knee, s, 1.0f) - o;
  // The cap keeps q to the 16th finite in a float: 100 gives 1e32, while an infinite value would
  // turn held into 0 instead of top.
  const float q = std::min(rule / top, 100.0f);
  float held = rule;
  // A smooth minimum of rule and top, top * q / (1 + q^16)^(1/16). At q = 1 it gives about 0.958 *
  // top, and for large q it settles at top. Up to 0.5 the correction is negligible, so the rule
  // stays as it is.
  if (q > 0.5f) {
    float q16 = q * q;
    q16 *= q16;
    q16 *= q16;
    q16 *= q16;
    held = (top * q) / std::pow(1.0f + q16, 0.0625f);
  }
  if (o <= start) return held - rule;
  const float t = std::min(o - start, 1.0f);
  // Smoothstep over the stop below the knee: 0 at start, 0.5 halfway and 1 at the knee, so the
  // result joins both neighbouring branches without a jump.
  const float w = (3.0f - 2.0f * t) * t * t;
  const float l = lift(o, s, w);
  float raised;
  // A NaN on one side gives way to the other value; std::max alone would depend on the argument
  // order.
  if (std::isnan(held)) {
    raised = l;
  } else if (std::isnan(l)) {
    raised = held;
  } else {
    raised = std::max(l, held);
  }
  return w * (raised - held) + held - rule;
}

namespace clarity {
namespace {

// The four corner indices and spatial weights of an image position.
struct Corners {
  std::array<std::size_t, 4> index{};
  std::array<float, 4> spatial{};
};

Corners corners(const LocalToneMap& map, float x, float y) {
  const CellPosition c = cell_position(map.width, map.height, map.sx, map.sy, x, y);
  Corners k;
  k.index = {c.iy * map.width + c.ix, c.iy * map.width + c.jx, c.jy * map.width + c.ix,
             c.jy * map.width + c.jx};
  k.spatial = {(1.0f - c.tx) * (1.0f - c.ty), c.tx * (1.0f - c.ty), (1.0f - c.tx) * c.ty,
               c.tx * c.ty};
  return k;
}

// The guided sum of corner values value(k) with the guide plane at own level o.
template <class Value>
float guided_sum(const Corners& k, const std::vector<float>& guide, float o, Value&& value) {
  std::array<float, 4> w;
  for (std::size_t i = 0; i < 4; ++i) {
    const float d = 4.0f * (guide[k.index[i]] - o);
    // A corner whose guide equals o keeps its full spatial weight, while one a whole stop away
    // keeps 1/17 of it (d = 4). Dividing by the sum of the weights below makes up for what was
    // taken away.
    w[i] = k.spatial[i] / (1.0f + d * d);
  }
  const float num = ((value(0) * w[0] + value(1) * w[1]) + value(2) * w[2]) + value(3) * w[3];
  const float den = ((w[0] + w[1]) + w[2]) + w[3];
  return num / den;
}

float clarity_base_at(const LocalToneMap& map, float x, float y, float o) {
  if (map.grid == nullptr || map.clarity_map == nullptr) return o;
  const float b = sample_grid_bilinear(map.grid->logs, map.width, map.height, map.sx, map.sy, x, y);
  const float c =
      sample_grid_bilinear(*map.clarity_map, map.width, map.height, map.sx, map.sy, x, y);
  const float d = (o - b) / 1.5f;
  // The Clarity base counts fully where the pixel's level matches the smoothed grid. At 1.5 stops
  // apart g is about 0.61, and far from the grid the result returns to o.
  const float g = std::exp((-0.5f * d) * d);
  return (c - o) * g + o;
}

bool usable(const LocalToneMap& map) {
  return map.grid != nullptr && map.width > 0 && map.height > 0;
}

}  // namespace

float clarity_term(const LocalToneMap& map, float x, float y, float cb, float o) {
  float v = 0.0f;
  if (map.negative_clarity.has_value() && usable(map)) {
    const GuidedPlanes& p = *map.negative_clarity;
    const Corners k = corners(map, x, y);
    v = guided_sum(k, *p.guide, o, [&](std::size_t i) { return p.planes[0][k.index[i]]; });
  }
  if (map.clarity.has_value()) v += map.clarity->pixel_curve.at(o) + map.clarity->base_curve.at(cb);
  return v;
}

float local_tone_stops(const LocalToneMap* map, float luminance, float shadows, float highlights,
                       float clarity_amount, float x, float y, const LocalVector* deltas) {
  if (map == nullptr || !usable(*map)) return 0.0f;
  const LocalToneMap& m = *map;
  const float o = own_level(luminance);
  const bool masked =
      deltas != nullptr && ((*deltas)[L_SHADOWS] != 0.0f || (*deltas)[L_HIGHLIGHTS] != 0.0f ||
                            (*deltas)[kLocalClarity] != 0.0f);
  const auto rule_at = [&](const std::array<std::optional<LevelCurve>, 4>* curves, std::size_t i,
                           float level) {
    return curves == nullptr ? 0.0f : curve_at((*curves)[i], level);
  };
  const std::array<std::optional<LevelCurve>, 4>* rule_base = m.rule ? &m.rule->base : nullptr;
  const std::array<std::optional<LevelCurve>, 4>* rule_pix = m.rule ? &m.rule->pixel : nullptr;
  const auto has_rule = [&](std::size_t i) {
    return rule_base != nullptr && (*rule_base)[i].has_value();
  };

  // With no mask change the combined curves already include the recipe's amounts, so the shadows,
  // highlights and clarity_amount arguments are not used on this path.
  if (!masked) {
    float v = 0.0f;
    if (m.shadows || m.highlights) {
      const float base = m.base_at_level(x, y, o);
      v = curve_at(m.shadows, base) + curve_at(m.highlights, base);
      if (m.hdr_highlights && has_rule(3) && m.highlights_value > 0.0f) {
        const float u = rule_at(rule_base, 3, base) + rule_at(rule_pix, 3, o);
        v = v + HdrHighlights::change(m.hdr_highlights->ceiling, m.hdr_highlights->knee, o,
                                      m.highlights_value, u);
      }
    }
    if (m.pixel) v = v + m.pixel->at(o);
    const float cb = m.clarity ? clarity_base_at(m, x, y, o) : o;
    return clarity_term(m, x, y, cb, o) + v;
  }

  const float s = shadows + (*deltas)[L_SHADOWS];
  const float h = highlights + (*deltas)[L_HIGHLIGHTS];
  const float c = clarity_amount + (*deltas)[kLocalClarity];
  float p = 0.0f;
  // Without Clarity data for masks, the pixel gets the image-wide Clarity term whatever the summed
  // amount c is.
  if (!m.raw_clarity && !m.mask_clarity) {
    const float cb = m.clarity ? clarity_base_at(m, x, y, o) : o;
    p = clarity_term(m, x, y, cb, o);
  } else if (c > 0.0f) {
    if (m.raw_clarity) {
      const float cb = clarity_base_at(m, x, y, o);
      p = std::min(c, 1.0f) * (m.raw_clarity->pixel_curve.at(o) + m.raw_clarity->base_curve.at(cb));
    }
  } else if (c < 0.0f && m.mask_clarity) {
    const GuidedPlanes& planes = *m.mask_clarity;
    // planes[0] holds the result for an amount of -0.5 and planes[1] for -1. At c = -0.75, k is
    // 1.5 and the two are mixed half and half; at c = -0.25, k is 0.5 and half of planes[0] is
    // used.
    const float k = 2.0f * std::fabs(std::clamp(c, -1.0f, 1.0f));
    const Corners corner = corners(m, x, y);
    p = guided_sum(corner, *planes.guide, o, [&](std::size_t i) {
      const float half = planes.planes[0][corner.index[i]];
      const float full = planes.planes[1][corner.index[i]];
      return k <= 1.0f ? k * half : (2.0f - k) * half + (k - 1.0f) * full;
    });
  }
  if (s == 0.0f && h == 0.0f) return p;

  const float base = m.base_at_level(x, y, o);
  // Both amounts must be nonzero, which also keeps the divisions by a and b below from dividing by
  // zero.
  const bool paired = m.pair.has_value() && s != 0.0f && h != 0.0f;
  float blend_s = 0.0f, blend_h = 0.0f, ext_s = 0.0f, ext_h = 0.0f, shift = 0.0f;
  if (paired) {
    const local_tone_rule::Pair& pr = *m.pair;
    const auto k = static_cast<std::size_t>(local_tone_rule::rule_for(s, h));
    const bool same = k <= 1;
    const float a = std::min(std::fabs(s), 1.0f), b = std::min(std::fabs(h), 1.0f);
    const float lo = std::min(a, b), hi = std::max(a, b);
    // Each ratio is capped at 1, so only the side with the larger amount is ramped down. With s =
    // 0.4 and h = -0.8, Shadows uses ramp(1) and Highlights uses ramp(0.5).
    blend_s = pr.fraction[2 * k] * local_tone_rule::ramp(std::min(b / a, 1.0f), same);
    blend_h = pr.fraction[2 * k + 1] * local_tone_rule::ramp(std::min(a / b, 1.0f), same);
    ext_s = s > 0.0f ? pr.target[0] : pr.target[2];
    ext_h = h > 0.0f ? pr.target[3] : pr.target[1];
    shift = (pr.shift[k] * lo) * local_tone_rule::ramp(std::min(lo / hi, 1.0f), same);
  }
  float sg = 0.0f, hg = 0.0f;
  bool have_s = false, have_h = false;
  // Rule slots: 0 for raised shadows, 1 for lowered highlights, 2 for lowered shadows and 3 for
  // raised highlights. The targets above use the same order.
  const std::size_t si = s > 0.0f ? 0 : 2;
  if (s != 0.0f && has_rule(si)) {
    float g = rule_at(rule_base, si, base);
    if (paired) g = blend_s * (ext_s - g) + g;
    sg = std::min(std::fabs(s), 1.0f) * (g + rule_at(rule_pix, si, o));
    have_s = true;
  }
  const std::size_t hi_index = h > 0.0f ? 3 : 1;
  if (h != 0.0f && has_rule(hi_index)) {
    float g = rule_at(rule_base, hi_index, base);
    if (paired) g = blend_h * (ext_h - g) + g;
    const float u = g + rule_at(rule_pix, hi_index, o);
    // change subtracts min(h, 1) * u itself, so adding it to that same product leaves the lifted
    // total. For a negative h it returns 0.
    const float hdr = m.hdr_highlights ? HdrHighlights::change(m.hdr_highlights->ceiling,
                                                               m.hdr_highlights->knee, o, h, u)
                                       : 0.0f;
    hg = std::min(std::fabs(h), 1.0f) * u + hdr;
    have_h = true;
  }
  // The joint shift belongs to the pair, so it is dropped unless both sides found a rule.
  if (!(paired && have_s && have_h)) shift = 0.0f;
  return p + (shift + (sg + hg));
}

ScaledPixel apply_clarity(const Vec3& rgb, float luminance, const model::Recipe& recipe,
                          const LocalToneMap* map, float x, float y, const LocalVector* deltas) {
  if (map == nullptr) return {rgb, 1.0f};
  const float v = local_tone_stops(map, luminance, recipe.shadows, recipe.highlights,
                                   recipe.effects.clarity, x, y, deltas);
  // Stops are log2 units: v = 1 doubles all three channels. One factor for all of them keeps their
  // ratios.
  const float gain = std::exp2(v);
  return {{rgb[0] * gain, rgb[1] * gain, rgb[2] * gain}, gain};
}

}  // namespace clarity
}  // namespace trevanoke::engine
