/*
 * Measures a photo and turns the result into Auto settings: a white balance, a set of tone values
 * or a black-and-white mix. White balance and tone first make a reduced copy, gather colours from
 * it (through the measurement grid or a small render), hand them to the tone library and write the
 * answer into a copy of the recipe, which is validated before it is returned. The black-and-white
 * mix reads statistics from the photo at its current size instead. The caller's recipe is never
 * changed, and a failed step comes back as an error in place of a recipe.
 */
#include "trevanoke/engine/render/render_auto_measure.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/pixel/white_balance_matrix.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/hdr_master.h"
#include "trevanoke/engine/render/measurement_render.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/negative_scan.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::engine {

namespace {

const model::PhotoDetails& no_facts() {
  // Static, so that a reference handed out by facts() stays valid after the call.
  static const model::PhotoDetails facts;
  return facts;
}

base::Error measurement_error(const char* text) {
  return base::make_error(base::ErrorKind::kInvalid, text);
}

bool finite3(const Vec3& c) {
  return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

// The temperature and tint from the recipe's multipliers, and the multipliers from its
// temperature and tint, through the render's camera profiles.
void render_white_balance(model::Recipe& recipe, const MeasuredPhoto& photo,
                          const RenderServices& services) {
  model::temperature_from_multipliers(recipe, photo.facts(), services.profiles);
}
void resolve_white_balance_multipliers(model::Recipe& recipe, const MeasuredPhoto& photo,
                                       const RenderServices& services) {
  model::resolve_white_balance_multipliers(recipe, photo.facts(), services.profiles);
}
// The photo's as-shot temperature and tint.
std::pair<float, float> as_shot_white_balance(const MeasuredPhoto& photo,
                                              const RenderServices& services) {
  // Starting from the default recipe keeps the caller's current balance out of the result.
  model::Recipe r = model::default_recipe();
  model::set_as_shot_white_balance(r, photo.facts(), services.profiles);
  return {r.temperature, r.tint};
}

}  // namespace

MeasuredPhoto::MeasuredPhoto(RenderPhoto photo, RenderRecipe render_recipe, const void* context)
    : photo_(std::move(photo)), render_recipe_(render_recipe), context_(context) {}

model::Recipe MeasuredPhoto::render_recipe(const model::Recipe& recipe) const {
  return render_recipe_ ? render_recipe_(context_, recipe) : model::clone_recipe(recipe);
}

std::uint32_t MeasuredPhoto::width() const {
  return photo_.tone && photo_.tone->pixels
             ? static_cast<std::uint32_t>(photo_.tone->pixels->width())
             : 0;
}

std::uint32_t MeasuredPhoto::height() const {
  return photo_.tone && photo_.tone->pixels
             ? static_cast<std::uint32_t>(photo_.tone->pixels->height())
             : 0;
}

bool MeasuredPhoto::rendered() const {
  return (photo_.tone && photo_.tone->rendered) || facts().rendered;
}

bool MeasuredPhoto::fixed_balance() const {
  return facts().fixed_white_balance;
}

// A raw photo is developed with its as-shot gains, so a channel clips at its gain.
Vec3 MeasuredPhoto::clip_levels() const {
  // The order matters: a photo flagged rendered clips at 1 in each channel even when it also
  // carries a development. The as-shot values of the facts are the fallback for a raw photo
  // without one.
  if (rendered()) return {1.0f, 1.0f, 1.0f};
  if (photo_.developed) {
    const auto& g = photo_.developed->description.gains;
    return {g[0], g[1], g[2]};
  }
  return facts().color.as_shot;
}

// Splits a row-major index: with a width of 100, index 250 is column 50 of row 2. Nothing is
// checked here, so the photo must have pixels and the index must lie below width × height. Loops
// bounded by width() and height() keep to this, since both are 0 without pixels.
Vec3 MeasuredPhoto::camera_pixel(std::size_t index) const {
  const base::Image3F& pixels = *photo_.tone->pixels;
  const std::size_t x = index % pixels.width(), y = index / pixels.width();
  return {pixels.row(0, y)[x], pixels.row(1, y)[x], pixels.row(2, y)[x]};
}

const model::PhotoDetails& MeasuredPhoto::facts() const {
  return photo_.facts ? *photo_.facts : no_facts();
}

base::Result<MeasuredPhoto> MeasuredPhoto::reduced(std::uint32_t long_edge) const {
  if (!photo_.tone || !photo_.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to measure");
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      PhotoWithLight reduced,
      reduce_camera_image_with_light({photo_.tone->pixels, nullptr}, long_edge));
  const float scale_factor = photo_.developed ? photo_.developed->image.scale_factor : 1.0f;
  // The recipe function and its context go along, so the copy resolves a recipe just as the photo
  // does.
  return MeasuredPhoto(with_pixels(photo_, reduced.pixels, scale_factor), render_recipe_, context_);
}

MeasurementGrid auto_measurement_grid(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                      std::uint32_t long_edge, const RenderServices& services) {
  MeasurementGrid g;
  const RenderPhoto& p = photo.photo();
  if (!p.tone || !p.tone->pixels) return g;
  // The geometry and the lens sampler must read the same derived recipe, or the cells would be
  // placed by one crop and corrected by another.
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  const Geometry geometry = render_geometry_for(p, *effective, long_edge);
  const GeometryView view(geometry);
  const std::optional<Sampler> sampler = render_sampler(p, *effective, services);
  const SamplingPhoto sampling = p.sampling();
  g.width = std::max<std::uint32_t>(geometry.out[0], 1);
  g.height = std::max<std::uint32_t>(geometry.out[1], 1);
  const float out_w = static_cast<float>(geometry.out[0]);
  const float out_h = static_cast<float>(geometry.out[1]);
  const float w = static_cast<float>(photo.width()), h = static_cast<float>(photo.height());
  for (std::uint32_t r = 0; r < g.height; ++r) {
    for (std::uint32_t c = 0; c < g.width; ++c) {
      // The half offset aims at the cell's centre: across four columns the positions are 0.125,
      // 0.375, 0.625 and 0.875 of the output.
      const auto position = sample_output_position(sampling, sampler ? &sampler->lens : nullptr,
                                                   view, (static_cast<float>(c) + 0.5f) / out_w,
                                                   (static_cast<float>(r) + 0.5f) / out_h);
      // A cell the render shows as outside the photo has no sample.
      if (!position) continue;
      const float x = std::round(position->corrected[0]), y = std::round(position->corrected[1]);
      // Written as a negated range test so that a NaN coordinate fails it too. The upper bounds
      // are strict because rounding can land exactly on the width or height: at width 100, 99.6
      // rounds to 100 and is dropped.
      if (!(x >= 0.0f && x < w && y >= 0.0f && y < h)) continue;
      const std::size_t index =
          static_cast<std::size_t>(y) * photo.width() + static_cast<std::size_t>(x);
      g.samples.push_back({c, r, photo.camera_pixel(index)});
    }
  }
  return g;
}

std::optional<NegativeFilm> measured_negative_film(const model::Recipe& recipe,
                                                   const MeasuredPhoto& photo) {
  if (!recipe.negative) return std::nullopt;
  return negative_film_of(*recipe.negative, photo.facts().scan_flag);
}

base::Result<std::vector<Vec3>> auto_tone_pixels(const MeasuredPhoto& photo,
                                                 const model::Recipe& recipe,
                                                 std::uint32_t long_edge,
                                                 const RenderServices& services) {
  // The copy must live until the render below has finished, because the render reads its pixels.
  TREVANOKE_ASSIGN_OR_RETURN(const MeasuredPhoto copy, photo.reduced(long_edge));
  const model::Recipe rendered = photo.render_recipe(recipe);
  TREVANOKE_ASSIGN_OR_RETURN(
      FloatRgbImage pixels,
      render_measurement_pixels(copy.photo(), rendered, 3, 0, nullptr, services));
  return std::vector<Vec3>(pixels.pixels.begin(), pixels.pixels.end());
}

Matrix3 measured_camera_to_working(const MeasuredPhoto& photo, const model::Recipe& recipe) {
  const RenderPhoto& p = photo.photo();
  if (!p.tone) return colour::kIdentity3;
  // The render recipe is resolved before the effective recipe is derived, so a profile that the
  // resolution fills in reaches the camera set-up.
  const model::Recipe rendered = photo.render_recipe(recipe);
  const model::DerivedRecipe effective = model::effective_recipe(rendered);
  return profile_render_setup(*p.tone, *effective).camera;
}

ColorStatistics color_statistics(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                 const RenderServices& services) {
  ColorAccumulator acc;
  // These levels are the divisors of the clipping test below.
  const Vec3 clip = floored_clip_levels(photo.clip_levels());
  if (const auto film = measured_negative_film(recipe, photo)) {
    const NegativeContext ctx = negative_context(*film, photo.rendered());
    const MeasurementGrid grid = auto_measurement_grid(photo, recipe, 1024, services);
    for (const GridSample& s : grid.samples) {
      // A single NaN or infinity would spoil the accumulated sums, so such samples are left out
      // before conversion.
      if (!finite3(s.color)) continue;
      if (const auto p = negative_sample_positive(ctx, s.color, photo.rendered(), clip)) {
        acc.add(*p);
      }
    }
    return acc.result();
  }
  const std::uint32_t w = photo.width(), h = photo.height();
  // Integer division, floored at 1 so the loops advance on small photos: a long side of 6000 gives
  // a step of 5 and 1200 samples along it, while anything below 2048 is read pixel by pixel.
  const std::uint32_t k = std::max<std::uint32_t>(std::max(w, h) / 1024, 1);
  for (std::uint32_t y = 0; y < h; y += k) {
    for (std::uint32_t x = 0; x < w; x += k) {
      const Vec3 c = photo.camera_pixel(std::size_t{y} * w + x);
      if (!finite3(c)) continue;
      // The channel nearest its own clip level decides. With a red level of 2.0, a red of 1.9
      // gives 0.95 and drops the pixel, while 1.8 gives 0.90 and keeps it if the other channels
      // allow. The 0 in the list makes a pixel with no positive channel count as far from
      // clipping.
      const float m = std::max({c[0] / clip[0], c[1] / clip[1], c[2] / clip[2], 0.0f});
      if (m <= 0.94f) acc.add(c);
    }
  }
  return acc.result();
}

base::Result<model::Recipe> auto_white_balance(const MeasuredPhoto& photo,
                                               const model::Recipe& recipe,
                                               const RenderServices& services) {
  if (photo.width() == 0 || photo.height() == 0) {
    return std::unexpected(measurement_error(kNoUsablePixels));
  }
  const std::uint32_t edge = measurement_long_edge(photo.width(), photo.height(), recipe.crop, 256);
  TREVANOKE_ASSIGN_OR_RETURN(const MeasuredPhoto reduced, photo.reduced(edge));
  // All later edits go to this copy, so settings that are not part of the white balance pass
  // through unchanged.
  model::Recipe p = recipe;
  const MeasurementGrid grid = auto_measurement_grid(reduced, p, 256, services);
  std::vector<Vec3> samples;
  samples.reserve(grid.samples.size());
  for (const GridSample& s : grid.samples) samples.push_back(s.color);
  std::optional<NegativeContext> negative;
  // For a negative, the context lets the grey-world step work on the film's positive values rather
  // than on the scanned colours.
  if (const auto film = measured_negative_film(p, reduced)) {
    negative = negative_context(*film, reduced.rendered());
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      const Vec3 gains,
      grey_world_gains(samples, negative, reduced.rendered(), reduced.clip_levels()));
  std::pair<float, float> pair;
  if (photo.rendered()) {
    // The relative pair that neutralises the gains (the adaptation a rendered photo's render
    // applies).
    pair = fit_relative_white_balance(gains);
    p.incremental_temperature = pair.first;
    p.incremental_tint = pair.second;
    // The balance of a rendered photo is carried by the incremental pair, so the multipliers are
    // set to neutral; leaving old ones would keep a second balance in the recipe.
    p.wb = {1.0f, 1.0f, 1.0f};
  } else {
    std::pair<float, float> start;
    if (photo.fixed_balance()) {
      // A fixed-balance photo's measured gains are not used. The move starts from the photo's
      // as-shot balance, not from the recipe's current one: starting from the current one would
      // move the balance another 23 mired warmer (and 3 tint lower) at every press of Auto.
      p.wb = {1.0f, 1.0f, 1.0f};
      start = as_shot_white_balance(photo, services);
    } else {
      p.wb = {gains[0], gains[1], gains[2]};
      // Reads the gains just stored in wb and fills in temperature and tint, so wb has to be
      // assigned first.
      render_white_balance(p, reduced, services);
      start = {p.temperature, p.tint};
    }
    pair = auto_white_balance_pair(start.first, start.second);
    p.temperature = pair.first;
    p.tint = pair.second;
    // The pair has moved on from the gains in wb, so the multipliers are worked out again from the
    // final temperature and tint. Without this the recipe would hold two balances that disagree.
    resolve_white_balance_multipliers(p, reduced, services);
  }
  // Keeps the chosen pair as the Auto result: the incremental values for a rendered photo,
  // temperature and tint otherwise.
  p.auto_white_balance = model::AutoWhiteBalance::make(pair.first, pair.second);
  TREVANOKE_TRY(model::validate_recipe(p));
  return p;
}

base::Result<model::Recipe> auto_tone(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                      const RenderServices& services) {
  if (photo.width() == 0 || photo.height() == 0) {
    return std::unexpected(measurement_error(kNothingToMeasure));
  }
  // Measuring uses this derived recipe, while the results go into a copy of the caller's own, so
  // whatever was altered for measuring does not leak into the returned settings.
  const model::Recipe n = auto_measurement_recipe(recipe);
  const std::uint32_t edge = measurement_long_edge(photo.width(), photo.height(), n.crop, 1024);
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<Vec3> pixels,
                             auto_tone_pixels(photo, n, edge, services));
  TREVANOKE_ASSIGN_OR_RETURN(const auto v, auto_tone_values(pixels));
  model::Recipe q = recipe;
  // The index alone ties a value to its slider, so this order must match the one in which
  // auto_tone_values returns them.
  q.exposure = v[0];
  q.contrast = v[1];
  q.highlights = v[2];
  q.shadows = v[3];
  q.whites = v[4];
  q.blacks = v[5];
  q.saturation = v[6];
  q.vibrance = v[7];
  TREVANOKE_TRY(model::validate_recipe(q));
  return q;
}

base::Result<model::Recipe> AutoMeasure::auto_tone(const model::Recipe& recipe) const {
  // The namespace is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return engine::auto_tone(photo_, recipe, services_);
}

base::Result<model::Recipe> AutoMeasure::auto_white_balance(const model::Recipe& recipe) const {
  return engine::auto_white_balance(photo_, recipe, services_);
}

// The statistics come from the measured photo but the camera matrix from setup_photo, so the two
// may differ. The recipe's multipliers are applied along with the matrix, as the statistics are
// gathered from camera colours.
std::array<float, 8> AutoMeasure::auto_black_white_mix(const model::Recipe& recipe,
                                                       const MeasuredPhoto& setup_photo) const {
  const ColorStatistics stats = color_statistics(photo_, recipe, services_);
  return gray_mix_from_statistics(
      working_statistics(stats, measured_camera_to_working(setup_photo, recipe), recipe.wb));
}

}  // namespace trevanoke::engine
