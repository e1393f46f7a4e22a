#include "trevanoke/model/white_balance_math.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::model {
namespace {

using colour::mat3_inverse;
using colour::mat3_mul_vec;

constexpr Matrix3 kXyzToSrgb = {3.2404542f, -1.5371385f, -0.4985314f, -0.969266f, 1.8760108f,
                                0.041556f,  0.0556434f,  -0.2040259f, 1.0572252f};

}  // namespace

Vec3 kelvin_multipliers(float kelvin, const PhotoColorData& photo) {
  // A NaN temperature is taken as the lowest, like every value below the range.
  const float t = std::isnan(kelvin) ? 2000.0f : std::clamp(kelvin, 2000.0f, 15000.0f);
  const float t2 = t * t;
  const float t3 = t2 * t;
  float x = 0.0f;
  if (t <= 4000.0f) {
    x = -2.661239e8f / t3 - 234358.0f / t2 + 877.6956f / t + 0.17991f;
  } else {
    x = -3.0258468e9f / t3 + 2107038.0f / t2 + 222.6347f / t + 0.24039f;
  }
  const float x2 = x * x;
  const float x3 = x2 * x;
  float y = 0.0f;
  if (t <= 2222.0f) {
    y = -1.1063814f * x3 - 1.3481102f * x2 + 2.1855583f * x - 0.2021968f;
  } else if (t <= 4000.0f) {
    y = -0.9549476f * x3 - 1.3741859f * x2 + 2.09137f * x - 0.1674887f;
  } else {
    y = 3.081758f * x3 - 5.873387f * x2 + 3.75113f * x - 0.3700148f;
  }
  const Vec3 xyz = {x / y, 1.0f, (1.0f - x - y) / y};
  const Vec3 srgb = mat3_mul_vec(kXyzToSrgb, xyz);
  const Vec3 camera = mat3_mul_vec(mat3_inverse(photo.camera_matrix), srgb);
  Vec3 out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A scale read from a file that is not a positive number is taken as 1, never a divisor 0.
    const float s = photo.scale[i];
    out[i] = camera[i] / (std::isfinite(s) && s > 0.0f ? s : 1.0f);
  }
  return out;
}

std::pair<float, float> as_shot_temperature(const PhotoColorData& photo) {
  auto error = [&](float t) {
    const Vec3 w = kelvin_multipliers(t, photo);
    float sum = 0.0f;
    for (std::size_t i = 0; i < 3; ++i) {
      const float l = std::log((w[1] / std::max(w[i], 0.01f)) / photo.as_shot[i]);
      sum += l * l;
    }
    return sum;
  };
  float best = 2000.0f;
  float best_error = error(best);
  for (int k = 2050; k <= 15000; k += 50) {
    const float t = static_cast<float>(k);
    const float e = error(t);
    // A NaN best error is replaced by the first comparable candidate.
    if (e < best_error || (std::isnan(best_error) && !std::isnan(e))) {
      best = t;
      best_error = e;
    }
  }
  return {best, 0.0f};
}

}  // namespace trevanoke::model
