// The Auto measurements of a render photo, through the render driver: Auto white balance (grey
// world over the measurement grid, which follows the render geometry and lens model), Auto tone
// (the neutral measurement render of a reduced copy) and the automatic black-and-white mix (the
// photo's colour statistics in the render's working colour), with film negatives measured
// through their film values and the white-balance model of the render's camera profiles.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/tone/auto_measure.h"

namespace trevanoke::engine {

// A render photo (the photo or a reduced copy of it) as the measurements read it: its current
// pixels, its rendered and fixed-balance flags, the as-shot gains of its development as the
// clip levels of a raw photo, and the recipe its renders develop with for a given recipe.
class MeasuredPhoto {
 public:
  // The recipe the photo's renders develop with for a recipe (for example with the profile a
  // render takes when the recipe names none), given the context handed over with it (which must
  // outlive the photo and its copies); none: the recipe itself.
  using RenderRecipe = model::Recipe (*)(const void* context, const model::Recipe& recipe);
  explicit MeasuredPhoto(RenderPhoto photo, RenderRecipe render_recipe = nullptr,
                         const void* context = nullptr);

  std::uint32_t width() const;
  std::uint32_t height() const;
  bool rendered() const;
  // A camera photo whose render white balance is always neutral.
  bool fixed_balance() const;
  // The as-shot channel multipliers (the clip level of each developed channel).
  Vec3 clip_levels() const;
  // The camera colour of pixel x + y·width (below width × height).
  Vec3 camera_pixel(std::size_t index) const;

  const RenderPhoto& photo() const { return photo_; }
  // The photo's facts, or defaults when it has none.
  const model::PhotoDetails& facts() const;
  model::Recipe render_recipe(const model::Recipe& recipe) const;
  // The pixels and any HDR light box-reduced together to a long edge; the copy keeps the
  // photo's facts, default crop, development and render recipe.
  base::Result<MeasuredPhoto> reduced(std::uint32_t long_edge) const;

 private:
  RenderPhoto photo_;
  RenderRecipe render_recipe_;
  const void* context_;
};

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
// The camera colours of the cells of an output of `long_edge` pixels that land inside the
// photo, row by row: each cell's centre placed by the render geometry of the effective recipe,
// then the lens model's radial map, exactly as the region sampler places an output pixel, and
// rounded to the nearest photo pixel.
MeasurementGrid auto_measurement_grid(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                      std::uint32_t long_edge, const RenderServices& services);

// The recipe's negative conversion as the colour stage uses it for the photo; none without one.
std::optional<NegativeFilm> measured_negative_film(const model::Recipe& recipe,
                                                   const MeasuredPhoto& photo);

// Auto tone's measurement copy: the photo reduced to `long_edge`, rendered in measurement mode 3
// over the copy's whole output with the photo's render recipe of `recipe`; sRGB-encoded colours.
base::Result<std::vector<Vec3>> auto_tone_pixels(const MeasuredPhoto& photo,
                                                 const model::Recipe& recipe,
                                                 std::uint32_t long_edge,
                                                 const RenderServices& services);

// The camera matrix of the render's camera-profile set-up for the photo and its render recipe.
Matrix3 measured_camera_to_working(const MeasuredPhoto& photo, const model::Recipe& recipe);

// The photo's colour statistics: a negative's positives over the 1024 grid, else every k-th
// camera pixel of each k-th row (k the long side over 1024) that is not near clipping.
ColorStatistics color_statistics(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                 const RenderServices& services);

base::Result<model::Recipe> auto_white_balance(const MeasuredPhoto& photo,
                                               const model::Recipe& recipe,
                                               const RenderServices& services);
base::Result<model::Recipe> auto_tone(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                      const RenderServices& services);

// The measurements of one photo, borrowed (the photo and services outlive it).
class AutoMeasure {
 public:
  AutoMeasure(const MeasuredPhoto& photo, const RenderServices& services)
      : photo_(photo), services_(services) {}
  base::Result<model::Recipe> auto_tone(const model::Recipe& recipe) const;
  base::Result<model::Recipe> auto_white_balance(const model::Recipe& recipe) const;
  // `setup_photo` is the photo whose colour set-up moves the statistics into the working space.
  std::array<float, 8> auto_black_white_mix(const model::Recipe& recipe,
                                            const MeasuredPhoto& setup_photo) const;

 private:
  const MeasuredPhoto& photo_;
  const RenderServices& services_;
};

}  // namespace trevanoke::engine
