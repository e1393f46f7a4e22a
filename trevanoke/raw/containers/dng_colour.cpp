/*
 * Blends a DNG's two calibrations into one for a given light and applies the result to the file's
 * colour matrix and to the as-shot white. Both uses follow the same path: a temperature becomes a
 * weight in inverse kelvin, and that weight mixes the matrix pairs. The file matrix takes a fixed
 * temperature, while the neutral derives its own from the chromaticity. Without a colour matrix
 * both give nothing.
 */
#include "trevanoke/raw/containers/dng_colour.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/colour/light_source.h"

namespace trevanoke::raw {

namespace {

constexpr double kD65Kelvin = 6504.0;

// Row by row; a list shorter than nine leaves zeros at the end, and further values are dropped.
std::array<double, 9> as_matrix(const std::vector<double>& v) {
  std::array<double, 9> m{};
  for (std::size_t i = 0; i < 9 && i < v.size(); ++i) m[i] = v[i];
  return m;
}

std::array<double, 9> multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      m[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
    }
  }
  return m;
}

}  // namespace

std::optional<double> dng_illuminant_kelvin(uint32_t code) {
  if (const auto kelvin = colour::light_source_kelvin(code)) return double(*kelvin);
  return std::nullopt;
}

double dng_illuminant_weight(std::optional<uint32_t> illuminant1,
                             std::optional<uint32_t> illuminant2, double t) {
  if (!illuminant1 || !illuminant2) return 1.0;
  const auto t1 = dng_illuminant_kelvin(*illuminant1), t2 = dng_illuminant_kelvin(*illuminant2);
  if (!t1 || !t2 || *t1 == *t2) return 1.0;
  // With 2850 K and 6500 K, t = 4000 gives (0.000250 − 0.000154) / (0.000351 − 0.000154), about
  // 0.49. A t outside the two would leave 0 to 1, so the clamp picks the nearer calibration alone.
  const double w = (1.0 / t - 1.0 / *t2) / (1.0 / *t1 - 1.0 / *t2);
  return std::clamp(w, 0.0, 1.0);
}

std::optional<std::vector<double>> dng_blend_matrices(const std::optional<std::vector<double>>& m1,
                                                      const std::optional<std::vector<double>>& m2,
                                                      double w) {
  if (m1 && m2) {
    std::vector<double> out(std::min(m1->size(), m2->size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*m2)[i] * (1 - w) + (*m1)[i] * w;
    return out;
  }
  if (m1) return *m1;
  if (m2) return *m2;
  return std::nullopt;
}

std::optional<std::array<float, 9>> dng_file_color_matrix(
    const std::optional<std::vector<double>>& color_matrix1,
    const std::optional<std::vector<double>>& color_matrix2, std::optional<uint32_t> illuminant1,
    std::optional<uint32_t> illuminant2) {
  const double w = dng_illuminant_weight(illuminant1, illuminant2, kD65Kelvin);
  auto blended = dng_blend_matrices(color_matrix1, color_matrix2, w);
  if (!blended) return std::nullopt;
  std::array<float, 9> m{};
  for (std::size_t i = 0; i < 9 && i < blended->size(); ++i)
    m[i] = static_cast<float>((*blended)[i]);
  return m;
}

// For D65 (0.3127, 0.3290) n is about 0.135 and the result about 6505 K.
double dng_correlated_temperature(double x, double y) {
  const double n = (x - 0.3320) / (0.1858 - y);
  return 449.0 * n * n * n + 3525.0 * n * n + 6823.3 * n + 5520.33;
}

std::optional<std::array<double, 3>> dng_neutral_from_white_xy(const DngCalibration& c, double x,
                                                               double y) {
  // Negated so that a NaN fails too; y is a divisor below.
  if (!(y > 0) || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const double t = dng_correlated_temperature(x, y);
  const double w = dng_illuminant_weight(c.illuminant1, c.illuminant2, t);
  auto color = dng_blend_matrices(c.color_matrix1, c.color_matrix2, w);
  if (!color) return std::nullopt;
  std::array<double, 9> m = as_matrix(*color);
  // Each factor multiplies from the left, so the calibration must come before the analog balance.
  // An absent one acts as the identity.
  if (auto cal = dng_blend_matrices(c.camera_calibration1, c.camera_calibration2, w)) {
    m = multiply(as_matrix(*cal), m);
  }
  if (c.analog_balance && c.analog_balance->size() == 3) {
    const auto& ab = *c.analog_balance;
    m = multiply({ab[0], 0, 0, 0, ab[1], 0, 0, 0, ab[2]}, m);
  }
  // The chromaticity as XYZ, scaled to Y = 1.
  const double xyz[3] = {x / y, 1.0, (1 - x - y) / y};
  std::array<double, 3> neutral{};
  for (int r = 0; r < 3; ++r) {
    neutral[r] = m[r * 3] * xyz[0] + m[r * 3 + 1] * xyz[1] + m[r * 3 + 2] * xyz[2];
    if (!(neutral[r] > 0) || !std::isfinite(neutral[r])) return std::nullopt;
  }
  return neutral;
}

}  // namespace trevanoke::raw
