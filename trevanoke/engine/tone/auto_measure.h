// The automatic measurements behind the Auto buttons and imported automatic settings: the
// neutral measurement recipe and grid, auto white balance (grey world), auto tone (eight
// percentiles and fixed linear rules), the automatic black-and-white mix (the first principal
// axis of the photo's colours) and the `AutoMeasure` interface that offers them for one photo.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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

// An opened photo as the measurements read it. Implemented over the photo record by the
// caller; a reduced copy is a photo of its own.
class MeasuredPhoto {
 public:
  virtual ~MeasuredPhoto() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual bool rendered() const = 0;
  // A camera photo whose render white balance is always neutral.
  virtual bool fixed_balance() const = 0;
  // The as-shot channel multipliers (the clip level of each developed channel).
  virtual Vec3 clip_levels() const = 0;
  // The camera colour of pixel x + y·width (below width × height).
  virtual Vec3 camera_pixel(std::size_t index) const = 0;
};

// The render's output-to-photo mapping for a measurement of a given long edge.
struct GridMapping {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Photo position (before rounding) of an output position, as the CPU render maps pixels.
  std::function<std::array<float, 2>(float x, float y)> to_photo;
};

// What the measurements call in the neighbouring subsystems (geometry, photo reduction, the
// render driver, the white-balance model, the camera-profile set-up).
class AutoMeasureServices {
 public:
  virtual ~AutoMeasureServices() = default;
  // The photo (and its HDR light) box-reduced to a long edge.
  virtual base::Result<std::unique_ptr<MeasuredPhoto>> reduce(const MeasuredPhoto& photo,
                                                              std::uint32_t long_edge) const = 0;
  // The geometry of the effective recipe for an output of `long_edge` pixels.
  virtual GridMapping grid_mapping(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                   std::uint32_t long_edge) const = 0;
  // The resolved film values of the recipe's negative conversion, or none without one.
  virtual std::optional<NegativeFilm> negative_film(const model::Recipe& recipe,
                                                    const MeasuredPhoto& photo) const = 0;
  // Auto tone's measurement copy: the photo with its recovered light reduced to `long_edge`,
  // rendered under `recipe` (effective, SDR) in measurement mode 3; sRGB-encoded colours.
  virtual base::Result<std::vector<Vec3>> measurement_pixels(const MeasuredPhoto& photo,
                                                             const model::Recipe& recipe,
                                                             std::uint32_t long_edge) const = 0;
  // Temperature and tint from wb (render_white_balance), and wb from temperature and tint.
  virtual void render_white_balance(model::Recipe& recipe, const MeasuredPhoto& photo) const = 0;
  virtual void resolve_white_balance_multipliers(model::Recipe& recipe,
                                                 const MeasuredPhoto& photo) const = 0;
  // The photo's as-shot temperature and tint.
  virtual std::pair<float, float> as_shot_white_balance(const MeasuredPhoto& photo) const = 0;
  // The incremental temperature and tint that best neutralise three gains.
  virtual std::pair<float, float> incremental_white_balance(const Vec3& gains) const = 0;
  // The camera-to-working matrix of the render's camera-profile set-up (row-major).
  virtual Matrix3 camera_to_working(const MeasuredPhoto& photo,
                                    const model::Recipe& recipe) const = 0;
};

// The long edge of a measurement copy that spans about `target` pixels over the crop.
std::uint32_t measurement_long_edge(std::uint32_t width, std::uint32_t height,
                                    const std::array<float, 4>& crop, std::uint32_t target);

// The neutral recipe auto tone measures under: the photo's colour, white balance and framing,
// every tone setting at its default.
model::Recipe auto_measurement_recipe(const model::Recipe& recipe);

struct GridSample {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  Vec3 color{};
};
struct MeasurementGrid {
  std::vector<GridSample> samples;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
// The camera colours of the grid cells that land inside the photo, row by row.
MeasurementGrid auto_measurement_grid(const MeasuredPhoto& photo, const GridMapping& mapping);

// Grey-world gains (G/R, 1, G/B) of the usable samples (each channel strictly inside
// 0.002..0.9); "No usable pixels for automatic white balance" below 16 of them. With a negative
// the samples are turned into positives first.
base::Result<Vec3> grey_world_gains(std::span<const Vec3> samples,
                                    const std::optional<NegativeContext>& negative,
                                    const MeasuredPhoto& photo);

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
ColorStatistics color_statistics(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                 const AutoMeasureServices& services);
ColorStatistics working_statistics(const ColorStatistics& stats, const Matrix3& camera_to_working,
                                   const std::array<float, 3>& wb);
std::array<float, 8> gray_mix_from_statistics(const ColorStatistics& working);

base::Result<model::Recipe> auto_white_balance(const MeasuredPhoto& photo,
                                               const model::Recipe& recipe,
                                               const AutoMeasureServices& services);
base::Result<model::Recipe> auto_tone(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                      const AutoMeasureServices& services);

// The measurements of one photo, borrowed (the photo and services outlive it).
class AutoMeasure {
 public:
  AutoMeasure(const MeasuredPhoto& photo, const AutoMeasureServices& services)
      : photo_(photo), services_(services) {}
  base::Result<model::Recipe> auto_tone(const model::Recipe& recipe) const;
  base::Result<model::Recipe> auto_white_balance(const model::Recipe& recipe) const;
  // `setup_photo` is the photo whose colour set-up moves the statistics into the working space.
  std::array<float, 8> auto_black_white_mix(const model::Recipe& recipe,
                                            const MeasuredPhoto& setup_photo) const;

 private:
  const MeasuredPhoto& photo_;
  const AutoMeasureServices& services_;
};

}  // namespace trevanoke::engine
