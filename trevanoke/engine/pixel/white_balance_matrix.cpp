#include "trevanoke/engine/pixel/white_balance_matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {
namespace {

using colour::mat3_inverse;
using colour::mat3_mul;
using colour::mat3_mul_vec;

constexpr Matrix3 kProPhoto = {1.345943f, -0.255608f, -0.051111f, -0.544599f, 1.508167f,
                               0.020535f, 0.0f,       0.0f,       1.211813f};
constexpr Matrix3 kBradford = {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f,
                               0.0367f, 0.0389f, -0.0685f, 1.0296f};
constexpr Matrix3 kBradfordInverse = {0.9869929f,     -0.14705427f, 0.15996265f,
                                      0.43230528f,    0.51836026f,  0.049291223f,
                                      -0.0085286675f, 0.04004282f,  0.96848667f};

// Robertson's isotemperature lines (1968), as the DNG reference code tabulates them:
// reciprocal megakelvin, u, v (CIE 1960) and the slope of the line.
struct RobertsonRow {
  double r, u, v, t;
};
constexpr RobertsonRow kRobertson[31] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},
    {20, 0.18133, 0.26846, -0.26876},  {30, 0.18208, 0.27119, -0.28539},
    {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},
    {80, 0.18740, 0.28668, -0.40955},  {90, 0.18880, 0.28997, -0.44278},
    {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901},
    {200, 0.21142, 0.32312, -1.0182},  {225, 0.21807, 0.32909, -1.2168},
    {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24792, 0.34655, -2.4681},
    {350, 0.25591, 0.34951, -2.9641},  {375, 0.26400, 0.35200, -3.5814},
    {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},
    {500, 0.30505, 0.35907, -11.324},  {525, 0.31320, 0.35968, -15.628},
    {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};

float max3(const Vec3& v) {
  return std::max(v[0], std::max(v[1], v[2]));
}

// XYZ (Y = 1) of a chromaticity kept inside the open unit triangle.
Vec3 white_from_mired(float mired, float tint) {
  const float limited = std::min(std::max(mired, 0.0f), 600.0f);
  auto [x, y] = temperature_tint_to_xy(static_cast<double>(limited), tint);
  x = std::clamp(x, 0.000001f, 0.999999f);
  y = std::clamp(y, 0.000001f, 0.999999f);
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
  const float mean = (l[0] + l[1] + l[2]) / 3.0f;
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) sum += (l[i] - mean) * (l[i] - mean);
  return sum;
}

float candidate_error(float t, float g, const Vec3& c) {
  const WhiteBalanceMatrix m = white_balance_matrix_for_temperature(t, g, false);
  for (float cov : m.coverage) {
    if (cov < 0.0625f) return std::numeric_limits<float>::infinity();
  }
  return neutral_error(m.matrix, c);
}

}  // namespace

std::pair<float, float> temperature_tint_to_xy(double mired, float tint) {
  std::size_t c = 0;
  if (!(mired < 10.0)) {
    for (std::size_t i = 0; i < 31 && kRobertson[i].r <= mired; ++i) c = i;
    c = std::min<std::size_t>(c, 29);
  }
  const RobertsonRow& a = kRobertson[c];
  const RobertsonRow& b = kRobertson[c + 1];
  const double f = (b.r - mired) / (b.r - a.r);
  double u = a.u * f + b.u * (1.0 - f);
  double v = a.v * f + b.v * (1.0 - f);
  const double la = std::sqrt(1.0 + a.t * a.t);
  const double lb = std::sqrt(1.0 + b.t * b.t);
  double du = (1.0 / la) * f + (1.0 / lb) * (1.0 - f);
  double dv = (a.t / la) * f + (b.t / lb) * (1.0 - f);
  const double len = std::sqrt(du * du + dv * dv);
  du /= len;
  dv /= len;
  const double shift = static_cast<double>(tint) / -3000.0;
  u += du * shift;
  v += dv * shift;
  const double d = u - 4.0 * v + 2.0;
  return {static_cast<float>(1.5 * u / d), static_cast<float>(v / d)};
}

Matrix3 bradford_adaptation(const Vec3& source_xyz, const Vec3& destination_xyz) {
  const Vec3 s = mat3_mul_vec(kBradford, source_xyz);
  const Vec3 d = mat3_mul_vec(kBradford, destination_xyz);
  Matrix3 diag{};
  for (int i = 0; i < 3; ++i) {
    const float src = std::max(s[i], 0.0f);
    const float dst = std::max(d[i], 0.0f);
    const float ratio = src > 0.0f ? dst / src : 10.0f;
    diag[4 * i] = std::clamp(ratio, 0.1f, 10.0f);
  }
  return mat3_mul(mat3_mul(kBradfordInverse, diag), kBradford);
}

WhiteBalanceMatrix prophoto_white_balance_matrix(const Vec3& white_xyz, bool fade) {
  const Matrix3 a = bradford_adaptation(kD50White, white_xyz);
  const Matrix3 b = mat3_mul(kProPhoto, a);
  const float n = max3(mat3_mul_vec(b, kD50White));
  Matrix3 c{};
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
  if (temperature == 0.0f && tint == 0.0f) return WhiteBalanceMatrix::identity();
  const float reference_mired = model::incremental_temperature_to_mired(0.0f).second;
  const WhiteBalanceMatrix m0 =
      prophoto_white_balance_matrix(white_from_mired(reference_mired, 9.6f), false);

  const float target_mired = model::incremental_temperature_to_mired(temperature).second;
  // A NaN tint is taken as 0, like a NaN temperature in the mired scale.
  const float u = std::isnan(tint) ? 0.0f : std::clamp(tint / 100.0f, -1.0f, 1.0f);
  const float s = u * (std::fabs(u) + 1.0f) / 2.0f;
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
    if (best_t == start_t && best_g == start_g) h *= 0.5f;
  }
  return {best_t, best_g};
}

}  // namespace trevanoke::engine
