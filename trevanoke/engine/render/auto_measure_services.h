// The Auto measurements' services answered through the render driver: a render photo as the
// measurements read it, its box-reduced copies, the measurement grid through the render
// geometry and lens model, negatives through their film values, Auto tone's measurement render,
// the white-balance model and the camera-profile set-up's camera-to-working matrix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/tone/auto_measure.h"

namespace trevanoke::engine {

// A render photo (the photo or a reduced copy of it) as the measurements read it: its current
// pixels, its rendered and fixed-balance flags, the as-shot gains of its development as the
// clip levels of a raw photo, and the recipe its renders develop with for a given recipe.
class RenderMeasuredPhoto final : public MeasuredPhoto {
 public:
  // The recipe the photo's renders develop with for a recipe (for example with the profile a
  // render takes when the recipe names none); empty: the recipe itself.
  using RenderRecipe = std::function<model::Recipe(const model::Recipe&)>;
  explicit RenderMeasuredPhoto(RenderPhoto photo, RenderRecipe render_recipe = {});

  std::uint32_t width() const override;
  std::uint32_t height() const override;
  bool rendered() const override;
  bool fixed_balance() const override;
  Vec3 clip_levels() const override;
  Vec3 camera_pixel(std::size_t index) const override;

  const RenderPhoto& photo() const { return photo_; }
  // The photo's facts, or defaults when it has none.
  const model::PhotoDetails& facts() const;
  model::Recipe render_recipe(const model::Recipe& recipe) const;
  const RenderRecipe& render_recipe_rule() const { return render_recipe_; }

 private:
  RenderPhoto photo_;
  RenderRecipe render_recipe_;
};

// The measurement services over the render driver's code. Every photo they are handed must be a
// RenderMeasuredPhoto (the measured photo itself or a copy `reduce` made). The services bundle
// is borrowed and outlives this object.
class RenderAutoMeasureServices final : public AutoMeasureServices {
 public:
  explicit RenderAutoMeasureServices(const RenderServices& services) : services_(services) {}

  // The pixels and any HDR light box-reduced together; the copy keeps the photo's facts,
  // default crop and development.
  base::Result<std::unique_ptr<MeasuredPhoto>> reduce(const MeasuredPhoto& photo,
                                                      std::uint32_t long_edge) const override;
  // The render geometry of the effective recipe at the long edge, then the lens model's radial
  // map, exactly as the region sampler places an output pixel; a cell the render shows as
  // outside the photo maps to NaN.
  GridMapping grid_mapping(const MeasuredPhoto& photo, const model::Recipe& recipe,
                           std::uint32_t long_edge) const override;
  // The recipe's negative conversion as the colour stage uses it for this photo.
  std::optional<NegativeFilm> negative_film(const model::Recipe& recipe,
                                            const MeasuredPhoto& photo) const override;
  // The photo reduced to the long edge, then render_measurement_pixels in mode 3 over the
  // copy's whole output with the photo's render recipe of `recipe`.
  base::Result<std::vector<Vec3>> measurement_pixels(const MeasuredPhoto& photo,
                                                     const model::Recipe& recipe,
                                                     std::uint32_t long_edge) const override;
  void render_white_balance(model::Recipe& recipe, const MeasuredPhoto& photo) const override;
  void resolve_white_balance_multipliers(model::Recipe& recipe,
                                         const MeasuredPhoto& photo) const override;
  std::pair<float, float> as_shot_white_balance(const MeasuredPhoto& photo) const override;
  // The relative temperature and tint that neutralise the gains (the adaptation a rendered
  // photo's render applies).
  std::pair<float, float> incremental_white_balance(const Vec3& gains) const override;
  // The camera matrix of the render's camera-profile set-up for the photo and its render recipe.
  Matrix3 camera_to_working(const MeasuredPhoto& photo, const model::Recipe& recipe) const override;

 private:
  RenderServices services_;
};

}  // namespace trevanoke::engine
