// The arithmetic of the automatic measurements behind the Auto buttons and imported automatic
// settings: the measurement copy's size, the neutral measurement recipe, auto white balance's
// grey world, auto tone's eight percentiles and fixed linear rules, and the automatic
// black-and-white mix from the first principal axis of the photo's colours. The measurements of
// a render photo, which call the render driver, are in render/render_auto_measure.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/tone/sdr_rendition.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// The long edge of a measurement copy that spans about `target` pixels over the crop.
std::uint32_t measurement_long_edge(std::uint32_t width, std::uint32_t height,
                                    const std::array<float, 4>& crop, std::uint32_t target);

// The neutral recipe auto tone measures under: the photo's colour, white balance and framing,
// every tone setting at its default.
model::Recipe auto_measurement_recipe(const model::Recipe& recipe);

// A photo's clip levels (its as-shot channel multipliers, each at least 0.001).
Vec3 floored_clip_levels(const Vec3& clip);
// The positive of a negative's camera sample (a rendered photo's through the scene tone first),
// or none when the sample is within 2 % of clipping.
std::optional<Vec3> negative_sample_positive(const NegativeContext& negative, const Vec3& sample,
                                             bool rendered, const Vec3& clip);

// Grey-world gains (G/R, 1, G/B) of the usable samples (each channel strictly inside
// 0.002..0.9); "No usable pixels for automatic white balance" below 16 of them. With a negative
// the samples are turned into positives first (with the photo's rendered flag and clip levels).
base::Result<Vec3> grey_world_gains(std::span<const Vec3> samples,
                                    const std::optional<NegativeContext>& negative, bool rendered,
                                    const Vec3& clip);

// The messages of measurements that find nothing to measure.
inline constexpr const char* kNoUsablePixels = "No usable pixels for automatic white balance";
inline constexpr const char* kNothingToMeasure = "Nothing to measure for Auto";

// The temperature and tint an automatic white balance lands on from a starting pair: 23 mired
// warmer and 3 tint lower, held to 2850..7500 K and 0..30.
std::pair<float, float> auto_white_balance_pair(float temperature, float tint);

// The eight Basic tone values from a measurement render (sRGB-encoded colours), in the order
// exposure, contrast, highlights, shadows, whites, blacks, saturation, vibrance;
// "Nothing to measure for Auto" without pixels.
base::Result<std::array<float, 8>> auto_tone_values(std::span<const Vec3> pixels);

struct ColorStatistics {
  std::array<double, 3> mean{};
  std::array<double, 9> covariance{};  // row-major, symmetric
};
// Accumulates colours into statistics (the count floored at 1 when the mean is taken).
class ColorAccumulator {
 public:
  void add(const Vec3& c);
  ColorStatistics result() const;

 private:
  double n_ = 0;
  std::array<double, 3> sum_{};
  std::array<double, 6> products_{};  // RR RG RB GG GB BB
};
ColorStatistics working_statistics(const ColorStatistics& stats, const Matrix3& camera_to_working,
                                   const std::array<float, 3>& wb);
std::array<float, 8> gray_mix_from_statistics(const ColorStatistics& working);

}  // namespace trevanoke::engine
