// The global scene tone of a render (`GlobalTone`: white rows, tail, toe removal, default black
// point, Blacks, the negative-Whites table and the HDR Whites gain), its builders from the
// built-in response and black-end tables, its scalar evaluators, the local (mask) Whites and
// Blacks curves, and the process-wide default curves with their dense tables.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {

// Shadows-dependent black curves for masked areas: 21 rows of 129 short-grid samples, row i for
// total Shadows -1 + i/10.
struct ShadowBlack {
  float shadows = 0.0f;
  std::vector<float> rows;
};

// The print (paper) curve: toe lift, upper-mid lift and shoulder; its toe end, pivot and knee
// are fixed. `present` is the scene tone record's flag (a curve is made for film negatives).
struct PrintCurve {
  float black = 0.006f, lift = 0.0f, curvature = 0.0f;
  bool present = false;
  static constexpr float kToeEnd = 0.12f, kPivot = 0.18f, kKnee = 0.8f;
  float apply(float x) const;
};

struct GlobalTone {
  std::optional<ShadowBlack> shadow_black;
  std::optional<PrintCurve> print;
  std::vector<float> white_rows;                     // 17 rows × 113, row r for Whites -1 + r/8
  std::vector<float> tail;                           // 177, tail grid
  std::optional<std::vector<float>> toe_removal;     // 177, without a black point
  std::optional<std::vector<float>> neg_whites_lut;  // 129, over output levels j/128
  std::optional<std::vector<float>> default_black;   // 129, short grid
  std::optional<std::vector<float>> blacks;          // 129, short grid
  std::optional<std::vector<float>> hdr_gain;        // 85, HDR-gain grid, stops
  float top = 0.0f;
  float shadow_level = 0.0f;
  float whites = 0.0f;
  float blacks_amount = 0.0f;
  std::array<float, 113> white_row{};
  float linear_below = 0.0f;
  bool black_point = false;
  bool measured_rows = false;

  // The Blacks table is a gain on a luminance rather than a per-channel curve.
  bool blacks_is_luma() const {
    return (black_point && blacks_amount > 0.25f) ||
           (!black_point && !measured_rows && blacks_amount > 0.0f);
  }
};

// The sampled-curve rule: samples at log2 x = first + k·step, the straight line through 0
// below the first, constant above the last.
float evaluate(std::span<const float> samples, float first, float step, float x);
// The same, inline, so the per-pixel callers' constant grids fold into it.
inline float evaluate_inline(std::span<const float> s, float first, float step, float x) {
  const float x0 = std::exp2(first);
  if (x <= x0) return s[0] * x / x0;
  const float f = (std::log2(x) - first) / step;
  const float last = static_cast<float>(s.size() - 1);
  if (f >= last) return s.back();
  if (!(f >= 0.0f)) return f;  // NaN in, NaN out
  const std::size_t i = static_cast<std::size_t>(f);
  const float t = f - static_cast<float>(i);
  return s[i] * (1.0f - t) + s[i + 1] * t;
}
// The same on the tail and short grids (first -16, step 1/8).
inline float evaluate16(std::span<const float> samples, float x) {
  return evaluate_inline(samples, -16.0f, 0.125f, x);
}

// One 113-sample white row of the record at x, with its tail and linear continuation.
float white_row_value(const GlobalTone& tone, std::span<const float> row, float x);
// The two knees of a tone's white rows, 2^top and 2^(top - 14), taken once for many values.
struct WhiteRowKnees {
  float top_x = 1.0f;
  float low_x = 0.0f;
};
WhiteRowKnees white_row_knees(const GlobalTone& tone);
float white_row_value(const GlobalTone& tone, std::span<const float> row, float x,
                      const WhiteRowKnees& knees);
// The scalar print curve at x.
float print_curve_value(const PrintCurve& print, float x);
// The HDR Whites gain (stops) at x: gain[0] at and below 0.
float hdr_gain_value(std::span<const float> gain, float x);
// The global scene curve at linear x.
float scene_curve_value(const GlobalTone& tone, float x);

// Local Whites (kind 0) and Blacks (kind 1) curves on an output level y. A slider that is not a
// number is no change.
float mask_row(int kind, int row, float y);
float mask_curve(int kind, float s, float y);
// Entry i: the signed log2 gain of largest magnitude of the local Whites curve at -1 + i/64.
const std::array<float, 129>& mask_whites_gain_bounds();
// The weight of an HDR master's local Whites gain at the levels 2^-10 ... 2^4 (one a stop).
inline constexpr std::array<float, 15> kHdrMaskWhitesWeight = {
    0.5356f, 0.5601f, 0.596f,  0.6445f, 0.7025f, 0.7617f, 0.8171f, 0.8647f,
    0.9029f, 0.9329f, 0.9552f, 0.9724f, 0.9844f, 0.993f,  1.0f};

// The four scene levels a curve is built from.
struct SceneToneKeys {
  float white = 0.0f;
  float top = 0.0f;
  float whites_top = 0.0f;
  float tail_key = 0.0f;
};

// The SDR curve. Levels that are not finite numbers are refused (the clamps that keep every
// table index in range need finite bounds).
base::Result<GlobalTone> build_scene_tone_curve(const SceneToneKeys& keys, float whites,
                                                float blacks, float shadow_level, float black_level,
                                                bool black_point, bool measured_rows);
// The HDR curve: the SDR curve at Whites 0 and an HDR Whites gain table.
base::Result<GlobalTone> scene_tone_curve_for_sliders(float hdr_whites, float headroom,
                                                      float blacks, float shadow_level,
                                                      float black_level, bool black_point);
// The tail at a key (177 samples).
std::vector<float> tail_table(float key);

// Black-end operations (129-sample short-grid curves).
std::pair<std::size_t, float> bracket(std::span<const float> keys, float x);
float evaluate_inverse(std::span<const float> table, float x);
std::vector<float> scene_tone_table_for(float key);
std::vector<float> blend_scene_tone_tables(float black_level, float key);
std::vector<float> fit_scene_tone_table(float blacks, float black_level, float key);
// The derived rows the builders read.
std::array<float, 129> stored_toe_row(float key);
std::array<float, 129> luma_blacks_row(float blacks);
std::array<float, 129> channel_blacks_row(float shadow_level, float blacks);

// The process-wide defaults, built once on first use.
const GlobalTone& default_scene_tone_curve();
const GlobalTone& default_hdr_scene_tone_curve();
const std::vector<float>& scene_tone_table_4097();
const std::vector<float>& scene_tone_log_table();

// A linear RGB colour through the default SDR scene curve and the default profile tone curve,
// hue kept; the result lies in 0..1.
Vec3 apply_scene_tone_to_color(const Vec3& rgb);

}  // namespace trevanoke::engine
