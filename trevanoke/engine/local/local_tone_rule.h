// The local tone rule: from a photo's grid of log2 luminances and its edge-preserving base, the
// samples of the four unit curves of Shadows and Highlights (learned networks over per-level
// statistics), the Pair table that says how the two sliders combine, and the monotone fits and
// order statistics the local tone and Clarity rules share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/pixel/level_curve.h"

namespace trevanoke::engine::local_tone_rule {

inline constexpr float PAIR_SAME_POWER = 1.7f;
inline constexpr float PAIR_OPPOSITE_RATE = 2.4f;

// The 16 pair parameters: fraction_S and fraction_H of rules 0..3 (interleaved), the four unit
// curves' values at the photo's extremes, and one shift per rule.
struct Pair {
  std::array<float, 8> fraction{};
  std::array<float, 4> target{};
  std::array<float, 4> shift{};

  struct Blend {
    float fraction = 0.0f;
    float target = 0.0f;
  };
  struct Combined {
    Blend shadows;
    Blend highlights;
    float shift = 0.0f;
  };
  // The blends for slider values s and h, both non-zero.
  Combined at(float s, float h) const;
};

// The rule of two slider signs: 0 both positive, 1 neither, 2 only Shadows, 3 only Highlights.
int rule_for(float s, float h);
// The Shadows and Highlights curve numbers each rule pairs.
inline constexpr std::array<std::uint8_t, 8> kRuleCurves = {0, 3, 2, 1, 0, 1, 2, 3};

// The share of a pair fraction that applies at ratio r (clamped to 0..1).
float ramp(float r, bool same);

struct LocalToneRule {
  std::vector<float> base_sorted;
  std::vector<float> smooth_sorted;
  std::vector<float> detail_fine;
  std::vector<float> detail_coarse;
  // 48 points × the four unit curves (Shadows +100, Highlights -100, Shadows -100,
  // Highlights +100).
  std::array<std::array<float, 4>, 48> base_points{};
  std::array<std::array<float, 4>, 48> pixel_points{};
  float max = 0.0f;
  std::array<float, 8> q{};  // percentiles 0.001, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99
  float mean = 0.0f;
  float lme = 0.0f;
  float hi1 = 0.0f, hi2 = 0.0f;
  float rms = 0.0f, rms_hl = 0.0f;
  float med_fine = 0.0f, med_coarse = 0.0f;
  float lo_b = 0.0f, hi_b = 1.0f, lo_p = 0.0f, hi_p = 1.0f;
  float exposure = 0.0f;  // the local tone stage's reference level
  bool flag = false;

  // The Pair table, computed once from the four unit base curves on first use.
  const Pair& pairs(const std::array<LevelCurve, 4>& base_curves) const;

 private:
  mutable std::once_flag pairs_once_;
  mutable Pair pairs_{};
};

// Runs the rule on the grid's logs L and base B (n = width × height each, n at least 1).
// Unusable input (n = 0, planes of another length) gives a rule of zero curves.
std::unique_ptr<LocalToneRule> local_tone_rule(std::span<const float> logs,
                                               std::span<const float> base, std::size_t width,
                                               std::size_t height, bool flag, float exposure);

// The pixel curve t from the pixel points and base curve t, made monotone about the base
// curve's allowed rise.
LevelCurve rule_pixel_curve(const LocalToneRule& rule, int t, const LevelCurve& base_curve);

// Pool-adjacent-violators (equal weights, single precision) on y[k] + k w, returned as offsets.
void monotone_fit(std::array<float, 48>& y, float w);
// The same about any 48 base values.
void monotone_fit_about(std::array<float, 48>& y, const std::array<float, 48>& base);

// The median by IEEE total order (the mean of the two middle values for an even count), 0 for
// none. Works on a copy.
float slice_median(std::span<const float> values);
// Sorts ascending by IEEE total order.
void sort_total(std::vector<float>& values);
// The number of entries of a sorted array at or below v (none for a NaN v).
std::size_t count_at_or_below(std::span<const float> sorted, float v);
std::size_t count_below(std::span<const float> sorted, float v);

// Ensemble evaluation: `members` networks of n_in -> 64 -> 64 -> n_out with SiLU stored in one
// block (b1, b2, b3, W1, W2, W3 of every member in turn); returns the sum of the members'
// outputs (the caller scales it).
void ensemble_sum(std::span<const float> block, int members, int n_in, int n_out,
                  std::span<const float> x, std::span<float> out);

// The built-in network data: the 60 (mean, scale) pairs and the four sets.
std::span<const float> rule_networks();

}  // namespace trevanoke::engine::local_tone_rule
