/*
 * Turns four grading wheels into one gain curve per channel, sampled at 64 levels. Wheels multiply
 * their luminance gains into one shared curve and their colour gains into a curve per channel. The
 * last step reads the colour gains at the level that the luminance gain has moved each sample to,
 * then multiplies the two. Blending and balance reshape the tonal weights of the first three
 * wheels; wheel 3 ignores both.
 */
#include "trevanoke/engine/colour/colour_grading.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/parametric_curve.h"

namespace trevanoke::engine {
namespace {

#include "trevanoke/engine/colour/colour_grading_tables.inc"

constexpr std::array<float, 9> kLuminanceKnots = {-1.0f, -0.75f, -0.5f, -0.25f, 0.0f,
                                                  0.25f, 0.5f,   0.75f, 1.0f};
constexpr std::array<float, 5> kBlendingKnots = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
constexpr std::array<float, 17> kBalanceKnots = {-1.0f,  -0.88f, -0.75f, -0.62f, -0.5f, -0.38f,
                                                 -0.25f, -0.12f, 0.0f,   0.12f,  0.25f, 0.38f,
                                                 0.5f,   0.62f,  0.75f,  0.88f,  1.0f};
constexpr std::array<float, 5> kSaturationKnots = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
using Weights = std::array<std::array<float, 3>, 64>;

// The table is laid out as wheel, 5 blending knots, 17 balance knots, 64 bins and 2 components,
// with the component varying fastest.
float weight_at(int wheel, std::size_t e, std::size_t j, int bin, int comp) {
  return kTonalWeights[((((static_cast<std::size_t>(wheel) * 5 + e) * 17 + j) * 64 +
                         static_cast<std::size_t>(bin)) *
                        2) +
                       static_cast<std::size_t>(comp)];
}

// log2 of a luminance row (all zeros at the knot 0).
std::array<float, 64> log_row(int wheel, std::size_t knot) {
  std::array<float, 64> r{};
  if (kLuminanceKnots[knot] == 0.0f) return r;
  // The table has eight rows for nine knots because the zero knot is not stored, so knot 5 reads
  // row 4.
  const std::size_t g = knot < 4 ? knot : knot - 1;
  for (int k = 0; k < 64; ++k) {
    r[k] = std::log2(kLuminanceGains[(static_cast<std::size_t>(wheel) * 8 + g) * 64 + k]);
  }
  return r;
}

// A curve divided by its value of largest magnitude (earliest on ties).
std::array<float, 64> normalised(const Weights& w) {
  int best = 0;
  for (int k = 1; k < 64; ++k) {
    if (std::fabs(w[k][0]) > std::fabs(w[best][0])) best = k;
  }
  std::array<float, 64> n{};
  // Keeps its sign, so the peak becomes +1 even for a negative curve. An all-zero curve is
  // returned as zeros instead of being divided by zero.
  const float m = w[best][0];
  if (m == 0.0f) return n;
  for (int k = 0; k < 64; ++k) n[k] = w[k][0] / m;
  return n;
}

int first_max(const std::array<float, 64>& n) {
  int best = 0;
  for (int k = 1; k < 64; ++k) {
    if (n[k] > n[best]) best = k;
  }
  return best;
}

// For each bin, finds where the reference curve (blending 0.5, balance 0) has the same normalised
// weight. The luminance gains can then be read at that position to follow the reshaped weights.
std::array<float, 64> warp_positions(int wheel, float blending, float balance) {
  const std::array<float, 64> n1 = normalised(grade_wheel_weights(wheel, blending, balance));
  const std::array<float, 64> n0 = normalised(grade_wheel_weights(wheel, 0.5f, 0.0f));
  const int p1 = first_max(n1), p0 = first_max(n0);
  std::array<float, 64> pos{};
  for (int k = 0; k < 64; ++k) {
    const float x = n1[k];
    // A weight can occur on both sides of the peak, so bins up to the peak search the reference
    // only up to its peak, and later bins only from there on.
    const int lo = k <= p1 ? 0 : p0;
    const int hi = k <= p1 ? p0 : 63;
    int chosen = lo;
    for (int c = lo + 1; c <= hi; ++c) {
      if (std::fabs(n0[c] - x) < std::fabs(n0[chosen] - x)) chosen = c;
    }
    const auto brackets = [&](int a, int b) {
      // Unequal ends rule out a division by zero below, and a product of at most zero means x lies
      // between them.
      return n0[a] != n0[b] && (n0[a] - x) * (n0[b] - x) <= 0.0f;
    };
    // Stays on the nearest whole bin when neither neighbour brackets x.
    float p = static_cast<float>(chosen);
    if (chosen - 1 >= lo && brackets(chosen - 1, chosen)) {
      p = static_cast<float>(chosen - 1) + (x - n0[chosen - 1]) / (n0[chosen] - n0[chosen - 1]);
    } else if (chosen + 1 <= hi && brackets(chosen, chosen + 1)) {
      // With 0.4 at bin 10, 0.6 at bin 11 and x = 0.45, the position is 10 + 0.05 / 0.2 = 10.25.
      p = static_cast<float>(chosen) + (x - n0[chosen]) / (n0[chosen + 1] - n0[chosen]);
    }
    pos[k] = p;
  }
  return pos;
}

void position(float p_raw, int& i, float& f) {
  const float p = std::clamp(p_raw, 0.0f, 63.0f);
  // Stops at 62 so that i + 1 is a valid bin; position 63 becomes i = 62 with f = 1.
  i = std::min(static_cast<int>(std::floor(p)), 62);
  f = p - static_cast<float>(i);
}

}  // namespace

std::span<const float> grade_luminance_gains() {
  return kLuminanceGains;
}
std::span<const float> grade_tonal_weights() {
  return kTonalWeights;
}
std::span<const float> grade_global_weights() {
  return kGlobalWeights;
}
std::span<const float> grade_colour_matrices() {
  return kColourMatrices;
}

Weights grade_wheel_weights(int wheel, float blending, float balance) {
  Weights w{};
  if (wheel == 3) {
    for (int k = 0; k < 64; ++k) {
      for (int c = 0; c < 3; ++c) w[k][c] = kGlobalWeights[static_cast<std::size_t>(k * 3 + c)];
    }
    return w;
  }
  const KnotLocation e = locate_knot(kBlendingKnots, blending);
  const KnotLocation j = locate_knot(kBalanceKnots, balance);
  const float te = e.t, tb = j.t;
  for (int k = 0; k < 64; ++k) {
    for (int c = 0; c < 2; ++c) {
      // Blends the four surrounding knots; the factors add up to 1.
      w[k][c] = (1.0f - te) * (1.0f - tb) * weight_at(wheel, e.j, j.j, k, c) +
                (1.0f - te) * tb * weight_at(wheel, e.j, j.j + 1, k, c) +
                te * (1.0f - tb) * weight_at(wheel, e.j + 1, j.j, k, c) +
                te * tb * weight_at(wheel, e.j + 1, j.j + 1, k, c);
    }
    w[k][2] = 0.0f;
  }
  return w;
}

std::optional<ChannelCurves> color_grade_curves(const std::array<GradeWheel, 4>& wheels,
                                                float blending, float balance) {
  bool any = false;
  // Hue alone does not count, because it is only used when saturation is non-zero.
  for (const GradeWheel& w : wheels) any = any || w.saturation != 0.0f || w.luminance != 0.0f;
  if (!any) return std::nullopt;
  std::array<float, 64> a;
  a.fill(1.0f);
  ChannelCurves b;
  for (auto& row : b) row = {1.0f, 1.0f, 1.0f};

  for (int w = 0; w < 4; ++w) {
    const GradeWheel& wheel = wheels[static_cast<std::size_t>(w)];
    if (wheel.luminance != 0.0f) {
      const KnotLocation m = locate_knot(kLuminanceKnots, wheel.luminance);
      const std::array<float, 64> r0 = log_row(w, m.j), r1 = log_row(w, m.j + 1);
      std::array<float, 64> ll;
      // Mixing logarithms blends the gains by ratio: halfway between 1 and 4 is 2.
      for (int k = 0; k < 64; ++k) ll[k] = (1.0f - m.t) * r0[k] + m.t * r1[k];
      std::array<float, 64> g;
      // At the reference settings the curve needs no warping, and wheel 3 has none to follow.
      const bool neutral =
          (std::fabs(blending - 0.5f) < 0.0001f && std::fabs(balance) < 0.0001f) || w == 3;
      if (neutral) {
        for (int k = 0; k < 64; ++k) g[k] = std::exp2(ll[k]);
      } else {
        const std::array<float, 64> pos = warp_positions(w, blending, balance);
        if (wheel.luminance < 0.0f) {
          for (int k = 0; k < 64; ++k) {
            int i;
            float f;
            position(pos[k], i, f);
            g[k] = std::exp2((1.0f - f) * ll[i] + f * ll[i + 1]);
          }
        } else {
          std::array<float, 64> d;
          for (int j = 0; j < 64; ++j) {
            // Brightening is warped as an amount added to the level in gamma 2.2 terms, not as a
            // gain. If the positions did not move, the power below would give back exp2(ll[k]).
            d[j] = (static_cast<float>(j) / 63.0f) * (std::exp2(ll[j] / 2.2f) - 1.0f);
          }
          // Bin 0 has level zero, which the formula below would divide by, so it takes its gain
          // unwarped.
          g[0] = std::exp2(ll[0]);
          for (int k = 1; k < 64; ++k) {
            int i;
            float f;
            position(pos[k], i, f);
            const float dk = (1.0f - f) * d[i] + f * d[i + 1];
            const float x = static_cast<float>(k) / 63.0f;
            g[k] = std::pow((x + dk) / x, 2.2f);
          }
        }
      }
      for (int k = 0; k < 64; ++k) a[k] *= g[k];
    }
    if (wheel.saturation != 0.0f) {
      const Weights wt = grade_wheel_weights(w, blending, balance);
      float h = std::fmod(wheel.hue, 1.0f);
      // fmod keeps the sign, so a hue of -0.25 turns becomes 0.75.
      if (h < 0.0f) h += 1.0f;
      const float sector = std::floor(12.0f * h);
      // Adding 1 to a tiny negative hue can round to exactly 1, giving sector 12; the remainder
      // takes it back to 0.
      const int q = static_cast<int>(sector) % 12;
      const float u = 12.0f * h - sector;
      // The hue circle closes: h = 0.98 gives 11.76, so sector 11 is mixed with sector 0 at u =
      // 0.76.
      const int q1 = q == 11 ? 0 : q + 1;
      const KnotLocation n = locate_knot(kSaturationKnots, wheel.saturation);
      const auto entry = [&](int s, std::size_t knot, int i) {
        // Saturation 0 has no stored matrix and counts as zeros, so the colour shift fades in from
        // nothing.
        if (knot == 0) return 0.0f;
        return kColourMatrices
            [((static_cast<std::size_t>(w) * 12 + static_cast<std::size_t>(s)) * 4 + (knot - 1)) *
                 9 +
             static_cast<std::size_t>(i)];
      };
      std::array<float, 9> mat;
      for (int i = 0; i < 9; ++i) {
        mat[i] = (1.0f - n.t) * ((1.0f - u) * entry(q, n.j, i) + u * entry(q1, n.j, i)) +
                 n.t * ((1.0f - u) * entry(q, n.j + 1, i) + u * entry(q1, n.j + 1, i));
      }
      for (int k = 0; k < 64; ++k) {
        for (int c = 0; c < 3; ++c) {
          // Each matrix row belongs to a channel and each column to a weight component. Where the
          // weights are zero the factor is 1.
          b[k][c] *=
              1.0f + mat[c * 3] * wt[k][0] + mat[c * 3 + 1] * wt[k][1] + mat[c * 3 + 2] * wt[k][2];
        }
      }
    }
  }
  ChannelCurves out;
  for (int k = 0; k < 64; ++k) {
    const float level = std::pow(static_cast<float>(k) / 63.0f, 2.2f) * a[k];
    // Back to a bin position after the gain is applied in linear light: bin 21 with a gain of 4
    // reads the colour curve at about 39.4. Levels above 1 use the last bin.
    const float pos = 63.0f * std::pow(std::clamp(level, 0.0f, 1.0f), 0.454545438f);
    const int i = std::min(static_cast<int>(std::floor(pos)), 62);
    const float f = pos - static_cast<float>(i);
    for (int c = 0; c < 3; ++c) {
      // A strong colour shift may make the interpolated factor negative, so it is cut at zero
      // before the luminance gain is applied.
      out[k][c] = std::max((1.0f - f) * b[i][c] + f * b[i + 1][c], 0.0f) * a[k];
    }
  }
  return out;
}

}  // namespace trevanoke::engine
