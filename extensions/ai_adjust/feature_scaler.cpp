/*
 * Fits a mean and deviation for each position and uses them to standardise single vectors. Fitting
 * takes two passes per position, since the squares need the finished mean. Applying starts from
 * zeros and fills in only the positions it can compute.
 */
#include "extensions/ai_adjust/feature_scaler.h"

#include <algorithm>
#include <cmath>

namespace pelquora::ai_adjust {

// Deviations below this (just under 1e-4) carry no scale: they become 1.
constexpr double kMinDeviation = 9.999999383580872e-5;

FeatureScaler fit_feature_scaler(std::span<const std::vector<float>> vectors) {
  FeatureScaler scaler;
  if (vectors.empty()) return scaler;
  const std::size_t d = vectors.front().size();
  const double n = static_cast<double>(vectors.size());
  scaler.mean.resize(d);
  scaler.std.resize(d);
  for (std::size_t j = 0; j < d; ++j) {
    double sum = 0.0;
    for (const auto& v : vectors) {
      // Skipped values still count in n: 2, NaN and 4 give a mean of 6 / 3 = 2, not 3.
      if (j < v.size() && std::isfinite(v[j])) sum += v[j];
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (const auto& v : vectors) {
      if (j < v.size() && std::isfinite(v[j])) {
        const double delta = v[j] - mean;
        squares += delta * delta;
      }
    }
    const double deviation = std::sqrt(squares / n);
    scaler.mean[j] = static_cast<float>(mean);
    scaler.std[j] = deviation < kMinDeviation ? 1.0f : static_cast<float>(deviation);
  }
  return scaler;
}

std::vector<float> standardize_features(const FeatureScaler& scaler, std::span<const float> x) {
  const std::size_t m = std::min(scaler.mean.size(), scaler.std.size());
  std::vector<float> z(m, 0.0f);
  for (std::size_t j = 0; j < m; ++j) {
    const float value = j < x.size() ? x[j] : 0.0f;
    const float mean = scaler.mean[j];
    const float deviation = scaler.std[j];
    // The negated comparison also catches a NaN deviation, for which >= is false.
    if (!(std::fabs(deviation) >= 0.000001f) || !std::isfinite(value) || !std::isfinite(mean) ||
        !std::isfinite(deviation)) {
      continue;
    }
    float q = (value - mean) / deviation;
    // A quotient that overflows becomes 0, not 6, so this check must precede the clamp.
    if (!std::isfinite(q)) q = 0.0f;
    z[j] = std::clamp(q, -6.0f, 6.0f);
  }
  return z;
}

}  // namespace pelquora::ai_adjust
