/*
 * Works out automatic settings from lists of colours with plain arithmetic. For auto tone,
 * measurement_long_edge sizes the copy, auto_measurement_recipe supplies the settings to render it
 * with, and auto_tone_values reads the rendered pixels. Grey-world white balance averages usable
 * samples, turning those of a negative into positives first. The black-and-white mix is a chain:
 * ColorAccumulator gathers sums, working_statistics carries its result through white balance and
 * matrix, and gray_mix_from_statistics finds the main colour axis. Apart from the accumulator's
 * running sums, nothing is kept between calls.
 */
#include "trevanoke/engine/tone/auto_measure.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {
namespace {

base::Error measurement_error(const char* text) {
  return base::make_error(base::ErrorKind::kInvalid, text);
}

// Percentiles of a list of values in 0..1: the entry of rank round(q·(n − 1)) in ascending order
// for each q. For non-negative floats the order of the bit patterns is the order of the values,
// so one pass counts the values by their upper 16 bits, and only the few values in the buckets
// that hold a wanted rank are then selected among (linear time, no sort of the list).
template <std::size_t N>
std::array<float, N> percentiles(const std::vector<float>& v, const std::array<float, N>& q) {
  // The list must not be empty, because size() − 1 would wrap around; auto_tone_values returns its
  // error before calling this.
  const float last = static_cast<float>(v.size() - 1);
  std::vector<std::uint32_t> count(65536, 0);
  // Without the added zero, −0 has the bits 0x80000000 and would be counted in bucket 32768, above
  // the bucket of 1.0 (16256).
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x + 0.0f); };  // -0 → +0
  for (const float x : v) ++count[bits(x) >> 16];
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t rank = static_cast<std::size_t>(std::round(q[i] * last));
    // Walks up the buckets and takes their counts off the rank, which ends as a position inside
    // the bucket. With counts 3, 0, 5 and rank 4 it stops at bucket 2 with rank 1.
    std::size_t bucket = 0;
    while (rank >= count[bucket]) rank -= count[bucket++];
    std::vector<float> in_bucket;
    in_bucket.reserve(count[bucket]);
    for (const float x : v) {
      if ((bits(x) >> 16) == bucket) in_bucket.push_back(x + 0.0f);
    }
    std::nth_element(in_bucket.begin(), in_bucket.begin() + static_cast<std::ptrdiff_t>(rank),
                     in_bucket.end());
    out[i] = in_bucket[rank];
  }
  return out;
}

float rounded(float x) {
  return std::round(x);  // halves away from zero
}

// NaN and both infinities become 0, so the percentiles only see finite, non-negative values, as
// their bit-pattern order requires.
float clean01(float v) {
  return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

}  // namespace

Vec3 floored_clip_levels(const Vec3& clip) {
  Vec3 c = clip;
  // The floor keeps the division by the clip level in negative_sample_positive away from zero.
  for (float& v : c) v = std::max(v, 0.001f);
  return c;
}

std::optional<Vec3> negative_sample_positive(const NegativeContext& ctx, const Vec3& s,
                                             bool rendered, const Vec3& clip) {
  const Vec3 t = rendered ? apply_scene_tone_to_color(s) : s;
  // A rendered sample has been through the scene tone by now, so it is compared with 1 and not
  // with the camera's clip levels.
  const Vec3 c = rendered ? Vec3{1.0f, 1.0f, 1.0f} : clip;
  for (int k = 0; k < 3; ++k) {
    // One channel near clipping rejects the whole sample: with a clip level of 0.5, a value of
    // 0.495 gives 0.99 and fails. The negated test also rejects NaN.
    if (!(t[k] / c[k] < 0.98f)) return std::nullopt;
  }
  return invert_negative(ctx, t);
}

std::uint32_t measurement_long_edge(std::uint32_t width, std::uint32_t height,
                                    const std::array<float, 4>& crop, std::uint32_t target) {
  const std::uint32_t m = std::max(width, height);
  const std::uint32_t cap = std::min<std::uint32_t>(m, 2048);
  const float e = std::max(crop[2] - crop[0], crop[3] - crop[1]);
  // In double precision: in single precision 256 / 4000 × 6000 comes out a hair above 384 and
  // the ceiling gives 385 for the plain 6000 × 4000 photo.
  const double f = static_cast<double>(std::min(width, height)) * e;
  // The inner floor covers an empty crop, and the outer limit of 1 prevents enlargement. A 6000 ×
  // 4000 photo cropped to half its width and height with target 256 gives f = 2000, s = 0.128 and
  // a long edge of 768; at an eighth the result would be 3072, which the cap cuts to 2048.
  const double s = std::min(static_cast<double>(target) / std::max(f, 1.0), 1.0);
  const double l = std::ceil(static_cast<double>(m) * s);
  // The range is tested before the cast because converting a double that does not fit the integer
  // type is undefined; NaN fails the first test and gives 0.
  const std::uint32_t count =
      l > 0.0 ? (l < 4294967295.0 ? static_cast<std::uint32_t>(l) : 4294967295u) : 0u;
  return count == 0 ? 1 : std::min(count, cap);
}

model::Recipe auto_measurement_recipe(const model::Recipe& r) {
  // Starts from a default recipe and copies fields by name, so a setting that is not listed here
  // has no effect on the measurement. A new field that changes colour or framing has to be added
  // by hand.
  model::Recipe n;
  n.lens_builtin = r.lens_builtin;
  n.lens_file_correction = r.lens_file_correction;
  n.lens_profile = r.lens_profile;
  n.lens_profile_choice = r.lens_profile_choice;
  n.lens_ca = r.lens_ca;
  n.lens_distortion = r.lens_distortion;
  n.lens_vignetting = r.lens_vignetting;
  n.lens_manual_distortion = r.lens_manual_distortion;
  n.effects.lens_vignette = r.effects.lens_vignette;
  n.effects.lens_vignette_midpoint = r.effects.lens_vignette_midpoint;
  n.effects.defringe = r.effects.defringe;
  n.effects.defringe_ranges = r.effects.defringe_ranges;
  n.infrared_dust = r.infrared_dust;
  n.negative = r.negative;
  n.profile = r.profile;
  n.profile_amount = r.profile_amount;
  n.effects.calibration = r.effects.calibration;
  n.effects.shadow_tint = r.effects.shadow_tint;
  n.point_colors = r.point_colors;
  n.camera_exposure = r.camera_exposure;
  n.temperature = r.temperature;
  n.tint = r.tint;
  n.incremental_temperature = r.incremental_temperature;
  n.incremental_tint = r.incremental_tint;
  n.wb = r.wb;
  n.curve_saturation = r.curve_saturation;
  n.crop = r.crop;
  n.straighten = r.straighten;
  n.upright = r.upright;
  n.transform = r.transform;
  n.rotation = r.rotation;
  n.flip_x = r.flip_x;
  n.flip_y = r.flip_y;
  n.panels = r.panels;
  n.ai_denoise = r.ai_denoise;
  // Copied one by one, since assigning the whole hdr member would also bring in the SDR rendition
  // values.
  n.hdr.enabled = r.hdr.enabled;
  n.hdr.limit = r.hdr.limit;
  // The Basic tone sliders, the SDR rendition and the automatic white balance stay at their
  // defaults (0 and none).
  return n;
}

base::Result<Vec3> grey_world_gains(std::span<const Vec3> samples,
                                    const std::optional<NegativeContext>& negative, bool rendered,
                                    const Vec3& clip_levels) {
  const Vec3 clip = floored_clip_levels(clip_levels);
  double sum[3] = {0, 0, 0};
  std::size_t n = 0;
  for (const Vec3& raw : samples) {
    Vec3 s = raw;
    if (negative) {
      const auto p = negative_sample_positive(*negative, raw, rendered, clip);
      if (!p) continue;
      s = *p;
    }
    bool usable = true;
    // Tested on the positive when there is a negative, not on the raw sample. NaN fails both
    // comparisons and drops the sample.
    for (const float v : s) usable = usable && v > 0.002f && v < 0.9f;
    if (!usable) continue;
    for (int k = 0; k < 3; ++k) sum[k] += s[k];
    ++n;
  }
  // This also guards the division below: with at least 16 samples above 0.002 each sum is
  // positive. Sums of 8, 10 and 5 give the gains 1.25, 1 and 2.
  if (n < 16) return std::unexpected(measurement_error(kNoUsablePixels));
  return Vec3{static_cast<float>(sum[1] / sum[0]), 1.0f, static_cast<float>(sum[1] / sum[2])};
}

std::pair<float, float> auto_white_balance_pair(float temperature, float tint) {
  // The shift is made in mired (1e6 / kelvin): 5000 K is 200, less 23 is 177, which is about 5650
  // K. The floor of 133.33333 mired is 7500 K and keeps the divisor positive for very high
  // temperatures.
  float t = 1e6f / std::max(1e6f / temperature - 23.0f, 133.33333f);
  float n = tint - 3.0f;
  t = std::clamp(t, 2850.0f, 7500.0f);
  n = std::clamp(n, 0.0f, 30.0f);
  return {t, n};
}

base::Result<std::array<float, 8>> auto_tone_values(std::span<const Vec3> pixels) {
  if (pixels.empty()) return std::unexpected(measurement_error(kNothingToMeasure));
  const std::size_t n = pixels.size();
  std::vector<float> luma(n), top(n), sat(n);
  constexpr std::size_t kRun = 16384;
  // The run count is rounded up, so 40000 pixels make 3 runs and the last one stops at 40000. Each
  // run writes only its own indices, so the three lists need no lock.
  static_cast<void>(base::parallel_for((n + kRun - 1) / kRun, [&](std::size_t run) {
    const std::size_t end = std::min(n, (run + 1) * kRun);
    for (std::size_t i = run * kRun; i < end; ++i) {
      const float r = clean01(pixels[i][0]), g = clean01(pixels[i][1]), b = clean01(pixels[i][2]);
      luma[i] = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      const float hi = std::max({r, g, b});
      top[i] = hi;
      // Near-black colours count as unsaturated: their ratio would be mostly noise, and black
      // would divide by zero.
      sat[i] = hi > 0.02f ? (hi - std::min({r, g, b})) / hi : 0.0f;
    }
  }));
  std::array<float, 4> l{};
  std::array<float, 3> t{};
  std::array<float, 1> s{};
  // Each arm writes a different result array, so the three selections can run at the same time.
  static_cast<void>(base::parallel_for(3, [&](std::size_t arm) {
    if (arm == 0) l = percentiles<4>(luma, {0.01f, 0.40f, 0.90f, 0.99f});
    if (arm == 1) t = percentiles<3>(top, {0.10f, 0.25f, 0.998f});
    if (arm == 2) s = percentiles<1>(sat, {0.35f});
  }));
  const float s0 = l[0];
  // Decodes the 1st percentile of luma from sRGB to linear light, because the blacks rule works on
  // its base-2 logarithm. The floor of 0.0001 stops that at about −13.3, so a fully black
  // percentile gives blacks of −0.13.
  const float lin = s0 <= 0.04045f ? s0 / 12.92f : std::pow((s0 + 0.055f) / 1.055f, 2.4f);
  const float j = std::log2(std::max(lin, 0.0001f));
  std::array<float, 8> v;
  // Exposure is rounded to two decimals in its own unit: percentiles of 0.2 and 0.7 give 2.22 −
  // 0.426 − 1.064 = 0.73.
  v[0] = rounded(std::clamp(2.22f - 2.13f * l[1] - 1.52f * l[3], -5.0f, 5.0f) * 100.0f) / 100.0f;
  // Contrast, like vibrance in the last slot, is a constant that no measured value enters.
  v[1] = 0.06f;
  // This and the measured values after it are rounded to whole slider steps and then divided by
  // 100. With l[2] = 0.8 and t[1] = 0.2 the rule gives −72.14, stored as −0.72.
  v[2] = rounded(std::clamp(-36.0f - 51.9f * l[2] + 26.9f * t[1], -100.0f, 0.0f)) / 100.0f;
  v[3] = rounded(std::clamp(54.4f - 41.5f * t[0], 0.0f, 100.0f)) / 100.0f;
  v[4] = rounded(std::clamp(67.5f - 52.2f * t[2], -100.0f, 100.0f)) / 100.0f;
  v[5] = rounded(std::clamp(-38.0f - 1.86f * j, -100.0f, 0.0f)) / 100.0f;
  v[6] = rounded(std::clamp(2.07f - 10.2f * s[0], -100.0f, 100.0f)) / 100.0f;
  v[7] = 0.15f;
  return v;
}

void ColorAccumulator::add(const Vec3& c) {
  // Widened to double before multiplying, so long sums of squares keep the small differences the
  // covariance depends on.
  const double r = c[0], g = c[1], b = c[2];
  n_ += 1;
  sum_[0] += r;
  sum_[1] += g;
  sum_[2] += b;
  products_[0] += r * r;
  products_[1] += r * g;
  products_[2] += r * b;
  products_[3] += g * g;
  products_[4] += g * b;
  products_[5] += b * b;
}

ColorStatistics ColorAccumulator::result() const {
  const double n = std::max(n_, 1.0);
  ColorStatistics s;
  for (int i = 0; i < 3; ++i) s.mean[i] = sum_[i] / n;
  // Maps (i, j) and (j, i) to the same one of the six stored products, which makes the covariance
  // exactly symmetric.
  const int index[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Mean of the products less the product of the means, divided by n and not n − 1. Values 1
      // and 3 in one channel give 10 / 2 − 2 · 2 = 1; with no samples all entries are 0.
      s.covariance[3 * i + j] = products_[index[i][j]] / n - s.mean[i] * s.mean[j];
    }
  }
  return s;
}

ColorStatistics working_statistics(const ColorStatistics& stats, const Matrix3& m,
                                   const std::array<float, 3>& wb) {
  double a[9];
  for (int i = 0; i < 3; ++i) {
    // White balance scales the columns, so the gains act on the camera channels before the matrix
    // mixes them.
    for (int j = 0; j < 3; ++j) a[3 * i + j] = static_cast<double>(m[3 * i + j]) * wb[j];
  }
  ColorStatistics out;
  for (int i = 0; i < 3; ++i) {
    double s = 0;
    for (int j = 0; j < 3; ++j) s += a[3 * i + j] * stats.mean[j];
    out.mean[i] = s;
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int p = 0; p < 3; ++p) {
        // Computes A·C·Aᵀ, the covariance the colours would have after the transform, without
        // visiting the pixels again.
        for (int q = 0; q < 3; ++q) s += a[3 * i + p] * stats.covariance[3 * p + q] * a[3 * j + q];
      }
      out.covariance[3 * i + j] = s;
    }
  }
  return out;
}

std::array<float, 8> gray_mix_from_statistics(const ColorStatistics& working) {
  // One row for each output band: three weights for the axis components, then an offset.
  static constexpr double rules[8][4] = {
      {26.96, -20.48, -24.99, 3.48}, {17.88, -5.86, -27.05, -8.34},  {13.31, 4.09, -24.71, -17.09},
      {3.65, 10.99, -12.52, -27.00}, {-14.04, 10.16, 15.47, -24.55}, {-8.61, -11.82, 43.57, -3.27},
      {8.10, -29.83, 27.02, 13.51},  {26.27, -31.56, 2.93, 6.84}};
  const double third = 0.57735027;
  // The grey axis is the fallback when the colours hardly vary or the statistics are NaN. For the
  // first band it gives −18.51 · 0.57735 + 3.48 = −7.2, stored as −0.07.
  std::array<double, 3> v = {third, third, third};
  double a[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[i][j] = working.covariance[3 * i + j];
  }
  const double t = a[0][0] + a[1][1] + a[2][2];
  if (!std::isnan(t) && t > 1e-12) {
    double vm[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    static constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    // Jacobi iteration: each rotation zeroes one off-diagonal pair, until the diagonal holds the
    // variances along the axes and the columns of vm hold the axes.
    for (int sweep = 0; sweep < 50; ++sweep) {
      const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
      // Measured against the squared trace, so the stopping point does not depend on how bright
      // the photo is.
      if (off <= 1e-30 * t * t) break;
      for (const auto& pq : pairs) {
        const int p = pq[0], q = pq[1];
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // Takes the smaller of the two possible rotations, at most 45°. Equal diagonal entries
        // make theta 0 and tt 1, so c = s = 0.7071.
        const double tt = theta != 0.0 ? (theta > 0 ? 1.0 : -1.0) /
                                             (std::fabs(theta) + std::sqrt(theta * theta + 1.0))
                                       : 1.0;
        const double c = 1.0 / std::sqrt(tt * tt + 1.0);
        const double s = tt * c;
        double j[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        j[p][p] = c;
        j[q][q] = c;
        j[p][q] = s;
        j[q][p] = -s;
        double aj[3][3], na[3][3], nv[3][3];
        for (int r = 0; r < 3; ++r) {
          for (int k = 0; k < 3; ++k) {
            aj[r][k] = a[r][0] * j[0][k] + a[r][1] * j[1][k] + a[r][2] * j[2][k];
            nv[r][k] = vm[r][0] * j[0][k] + vm[r][1] * j[1][k] + vm[r][2] * j[2][k];
          }
        }
        for (int r = 0; r < 3; ++r) {
          for (int k = 0; k < 3; ++k) {
            na[r][k] = j[0][r] * aj[0][k] + j[1][r] * aj[1][k] + j[2][r] * aj[2][k];
          }
        }
        // Zero in theory; setting it removes the rounding residue.
        na[p][q] = na[q][p] = 0.0;
        std::copy(&na[0][0], &na[0][0] + 9, &a[0][0]);
        std::copy(&nv[0][0], &nv[0][0] + 9, &vm[0][0]);
      }
    }
    int i = a[1][1] > a[0][0] ? 1 : 0;
    if (a[2][2] > a[i][i]) i = 2;
    v = {vm[0][i], vm[1][i], vm[2][i]};
    if (std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2])) {
      v = {third, third, third};
    } else if (v[0] + v[1] + v[2] < 0) {
      // An axis is equally valid with either sign, but the rules are not symmetric, so the sign
      // with a non-negative sum is used.
      v = {-v[0], -v[1], -v[2]};
    }
  }
  std::array<float, 8> out;
  for (int b = 0; b < 8; ++b) {
    const double x = rules[b][0] * v[0] + rules[b][1] * v[1] + rules[b][2] * v[2] + rules[b][3];
    out[b] = static_cast<float>(std::clamp(std::round(x), -100.0, 100.0) / 100.0);
  }
  return out;
}

}  // namespace trevanoke::engine
