/*
 * Turns a relative temperature and tint into a ProPhoto matrix and, in the other direction,
 * searches for the pair that makes a measured colour grey. The inputs become a mired and a tint,
 * then a white in XYZ, then a matrix, which is combined with the inverse of a reference white's
 * matrix. The search scores its candidates through that same path, so a change to the temperature
 * or tint scale also moves the fitted values.
 */
#include "trevanoke/engine/pixel/white_balance_matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/model/profile_matrix.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {
namespace {

using colour::mat3_inverse;
using colour::mat3_mul;
using colour::mat3_mul_vec;

constexpr const Matrix3& kProPhoto = model::kXyzD50ToProPhoto;

float max3(const Vec3& v) {
  return std::max(v[0], std::max(v[1], v[2]));
}

// XYZ (Y = 1) of a chromaticity kept inside the open unit triangle.
Vec3 white_from_mired(float mired, float tint) {
  const float limited = std::min(std::max(mired, 0.0f), 600.0f);
  auto [x, y] = model::temperature_tint_to_xy(static_cast<double>(limited), tint);
  x = std::clamp(x, 0.000001f, 0.999999f);
  y = std::clamp(y, 0.000001f, 0.999999f);
  // Scaling both by one factor keeps their ratio and leaves Z above zero: (0.8, 0.6) sums to 1.4
  // and becomes about (0.571, 0.429).
  if (x + y > 0.999999f) {
    const float s = 0.999999f / (x + y);
    x *= s;
    y *= s;
  }
  return {x / y, 1.0f, (1.0f - x - y) / y};
}

// The error of a candidate adaptation for the measured colour: the spread of log2 channels.
float neutral_error(const Matrix3& m, const Vec3& c) {
  const Vec3 v = mat3_mul_vec(m, c);
  float l[3];
  for (int i = 0; i < 3; ++i) l[i] = std::log2(std::max(v[i], 0.000001f));
  // A common gain is only an offset in log2, which the mean removes: (1, 2, 4) and (2, 4, 8) both
  // score 2.
  const float mean = (l[0] + l[1] + l[2]) / 3.0f;
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) sum += (l[i] - mean) * (l[i] - mean);
  return sum;
}

float candidate_error(float t, float g, const Vec3& c) {
  const WhiteBalanceMatrix m = white_balance_matrix_for_temperature(t, g, false);
  for (float cov : m.coverage) {
    // 1/16 is where the fade factor 16 × coverage starts to drop below 1, so an accepted candidate
    // has the same matrix with or without fade.
    if (cov < 0.0625f) return std::numeric_limits<float>::infinity();
  }
  return neutral_error(m.matrix, c);
}

}  // namespace

WhiteBalanceMatrix prophoto_white_balance_matrix(const Vec3& white_xyz, bool fade) {
  const Matrix3 a = model::bradford_white_adaptation(kD50White, white_xyz);
  const Matrix3 b = mat3_mul(kProPhoto, a);
  const float n = max3(mat3_mul_vec(b, kD50White));
  Matrix3 c{};
  // With the largest component of the white scaled to 1, the inverse below sets the gain as well
  // as the hue.
  for (int i = 0; i < 9; ++i) c[i] = b[i] / n;
  WhiteBalanceMatrix out;
  out.matrix = mat3_mul(kProPhoto, mat3_inverse(c));
  const Vec3 w = mat3_mul_vec(kProPhoto, white_xyz);
  const float wmax = max3(w);
  for (int j = 0; j < 3; ++j) {
    // fmax/fmin drop a NaN, so a degenerate white gives the smallest coverage.
    out.coverage[j] = std::fmin(std::fmax(w[j] / wmax, 0.001f), 1.0f);
  }
  if (fade) {
    for (int j = 0; j < 3; ++j) {
      const float k = std::min(1.0f, 16.0f * out.coverage[j]);
      for (int i = 0; i < 3; ++i) out.matrix[3 * i + j] *= k;
    }
  }
  return out;
}

WhiteBalanceMatrix white_balance_matrix_for_temperature(float temperature, float tint, bool fade) {
  // The product below would reach the identity only up to rounding.
  if (temperature == 0.0f && tint == 0.0f) return WhiteBalanceMatrix::identity();
  const float reference_mired = model::incremental_temperature_to_mired(0.0f).second;
  const WhiteBalanceMatrix m0 =
      prophoto_white_balance_matrix(white_from_mired(reference_mired, 9.6f), false);

  const float target_mired = model::incremental_temperature_to_mired(temperature).second;
  // A NaN tint is taken as 0, like a NaN temperature in the mired scale.
  const float u = std::isnan(tint) ? 0.0f : std::clamp(tint / 100.0f, -1.0f, 1.0f);
  const float s = u * (std::fabs(u) + 1.0f) / 2.0f;
  // Tint 0 gives the reference's 9.6 and ±100 gives ±150; tint 50 gives s = 0.375 and 56.25 + 8.25
  // = 64.5.
  const float target_tint = 150.0f * s + 9.6f * (1.0f - s * s);
  const WhiteBalanceMatrix m1 =
      prophoto_white_balance_matrix(white_from_mired(target_mired, target_tint), fade);

  WhiteBalanceMatrix out;
  out.matrix = mat3_mul(m1.matrix, mat3_inverse(m0.matrix));
  out.coverage = m1.coverage;
  return out;
}

std::pair<float, float> fit_relative_white_balance(const Vec3& multipliers) {
  Vec3 c{};
  for (int i = 0; i < 3; ++i) {
    // The colour is the reciprocal of its multipliers: (2, 1, 4) stands for (0.5, 1, 0.25). The
    // floor keeps a zero or negative multiplier from dividing by zero.
    c[i] = std::isfinite(multipliers[i]) ? 1.0f / std::max(multipliers[i], 0.000001f) : 1.0f;
  }
  float best_t = 0.0f;
  float best_g = 0.0f;
  float best_error = neutral_error(WhiteBalanceMatrix::identity().matrix, c);

  for (int ti = -20; ti <= 20; ++ti) {
    for (int gi = -20; gi <= 20; ++gi) {
      const float t = static_cast<float>(5 * ti);
      const float g = static_cast<float>(5 * gi);
      const float e = candidate_error(t, g, c);
      // The strict comparison keeps the earlier pair on a tie and never accepts a NaN error.
      if (e < best_error) {
        best_t = t, best_g = g, best_error = e;
      }
    }
  }

  static constexpr float kSteps[8][2] = {{-1, 0},  {1, 0},  {0, -1}, {0, 1},
                                         {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
  float h = 2.5f;
  while (h > 0.01f) {
    const float start_t = best_t;
    const float start_g = best_g;
    for (const auto& step : kSteps) {
      const float t = std::clamp(start_t + step[0] * h, -100.0f, 100.0f);
      const float g = std::clamp(start_g + step[1] * h, -100.0f, 100.0f);
      const float e = candidate_error(t, g, c);
      if (e < best_error) {
        best_t = t, best_g = g, best_error = e;
      }
    }
    // The step halves only when no neighbour was better; eight halvings take 2.5 to about 0.0098,
    // which ends the loop.
    if (best_t == start_t && best_g == start_g) h *= 0.5f;
  }
  return {best_t, best_g};
}

}  // namespace trevanoke::engine
