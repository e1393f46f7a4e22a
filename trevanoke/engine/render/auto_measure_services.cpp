/*
 * Answers the questions of the Auto measurements with the same geometry, lens, develop and
 * white-balance code that renders use. Each call that takes a photo casts it back to the render
 * type and reads its pixels, facts or development from there. A measurement render chains three
 * steps: the photo is reduced, the recipe goes through the photo's render rule, and the copy is
 * developed with the result. A failure in reducing or rendering is returned to the caller.
 */
#include "trevanoke/engine/render/auto_measure_services.h"

#include <limits>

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
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::engine {

namespace {

// A static object, because facts() hands out a reference that must stay valid after the call.
const model::PhotoDetails& no_facts() {
  static const model::PhotoDetails facts;
  return facts;
}

// Every photo the services see is one of theirs.
const RenderMeasuredPhoto& measured(const MeasuredPhoto& photo) {
  // The cast is not checked at run time, so passing another kind of MeasuredPhoto is undefined
  // behaviour.
  return static_cast<const RenderMeasuredPhoto&>(photo);
}

// What a grid mapping reads for as long as the grid is taken: the photo (its pixels kept alive),
// the render geometry and the sampler's lens model.
struct GridState {
  RenderPhoto photo;
  GeometryView geometry;
  std::optional<Sampler> sampler;
};

}  // namespace

RenderMeasuredPhoto::RenderMeasuredPhoto(RenderPhoto photo, RenderRecipe render_recipe)
    : photo_(std::move(photo)), render_recipe_(std::move(render_recipe)) {}

model::Recipe RenderMeasuredPhoto::render_recipe(const model::Recipe& recipe) const {
  // Without a rule the caller still gets its own recipe object, which it can change without
  // touching the argument.
  return render_recipe_ ? render_recipe_(recipe) : model::clone_recipe(recipe);
}

std::uint32_t RenderMeasuredPhoto::width() const {
  // A photo without pixels reports a size of 0 × 0, so the size can be asked before the pixels are
  // known to exist.
  return photo_.tone && photo_.tone->pixels
             ? static_cast<std::uint32_t>(photo_.tone->pixels->width())
             : 0;
}

std::uint32_t RenderMeasuredPhoto::height() const {
  return photo_.tone && photo_.tone->pixels
             ? static_cast<std::uint32_t>(photo_.tone->pixels->height())
             : 0;
}

bool RenderMeasuredPhoto::rendered() const {
  // Either source is enough: the flag on the tone photo or the one in the facts.
  return (photo_.tone && photo_.tone->rendered) || facts().rendered;
}

bool RenderMeasuredPhoto::fixed_balance() const {
  return facts().fixed_white_balance;
}

// A raw photo is developed with its as-shot gains, so a channel clips at its gain.
Vec3 RenderMeasuredPhoto::clip_levels() const {
  if (rendered()) return {1.0f, 1.0f, 1.0f};
  if (photo_.developed) {
    const auto& g = photo_.developed->description.gains;
    return {g[0], g[1], g[2]};
  }
  // With no development to read, the gains come from the facts, or from the default facts when the
  // photo has none.
  return facts().color.as_shot;
}

Vec3 RenderMeasuredPhoto::camera_pixel(std::size_t index) const {
  const base::Image3F& pixels = *photo_.tone->pixels;
  // The index counts row by row: at a width of 100, index 250 is x = 50, y = 2. Nothing is checked
  // here, so the photo must have pixels and the index must be below width × height.
  const std::size_t x = index % pixels.width(), y = index / pixels.width();
  return {pixels.row(0, y)[x], pixels.row(1, y)[x], pixels.row(2, y)[x]};
}

const model::PhotoDetails& RenderMeasuredPhoto::facts() const {
  return photo_.facts ? *photo_.facts : no_facts();
}

base::Result<std::unique_ptr<MeasuredPhoto>> RenderAutoMeasureServices::reduce(
    const MeasuredPhoto& photo, std::uint32_t long_edge) const {
  const RenderPhoto& p = measured(photo).photo();
  if (!p.tone || !p.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to measure");
  }
  TREVANOKE_ASSIGN_OR_RETURN(PhotoWithLight reduced,
                             reduce_camera_image_with_light({p.tone->pixels, nullptr}, long_edge));
  const float scale_factor = p.developed ? p.developed->image.scale_factor : 1.0f;
  // The copy takes over the render rule too, so a recipe resolves for it as it does for the full
  // photo.
  return std::make_unique<RenderMeasuredPhoto>(with_pixels(p, reduced.pixels, scale_factor),
                                               measured(photo).render_recipe_rule());
}

GridMapping RenderAutoMeasureServices::grid_mapping(const MeasuredPhoto& photo,
                                                    const model::Recipe& recipe,
                                                    std::uint32_t long_edge) const {
  const RenderPhoto& p = measured(photo).photo();
  GridMapping g;
  // Without pixels the mapping is returned as default-constructed, before any geometry is worked
  // out.
  if (!p.tone || !p.tone->pixels) return g;
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  const Geometry geometry = render_geometry_for(p, *effective, long_edge);
  // The mapping is called after this function has returned, so it shares ownership of its own
  // state instead of referring to the caller's photo or to locals. Copies of the mapping share
  // that one state.
  auto state = std::make_shared<const GridState>(
      GridState{p, GeometryView(geometry), render_sampler(p, *effective, services_)});
  g.width = geometry.out[0];
  g.height = geometry.out[1];
  const float out_w = static_cast<float>(geometry.out[0]);
  const float out_h = static_cast<float>(geometry.out[1]);
  g.to_photo = [state, out_w, out_h](float x, float y) {
    // x and y are in output pixels and are divided by the output size: x = 150 in a width of 300
    // gives 0.5. No half pixel is added here, so a caller that wants a pixel's centre passes it
    // already offset.
    const auto position = sample_output_position(state->photo.sampling(),
                                                 state->sampler ? &state->sampler->lens : nullptr,
                                                 state->geometry, x / out_w, y / out_h);
    if (!position) {
      // NaN compares false with everything, so a caller has to test for it explicitly.
      const float nan = std::numeric_limits<float>::quiet_NaN();
      return std::array<float, 2>{nan, nan};
    }
    return position->corrected;
  };
  return g;
}

std::optional<NegativeFilm> RenderAutoMeasureServices::negative_film(
    const model::Recipe& recipe, const MeasuredPhoto& photo) const {
  if (!recipe.negative) return std::nullopt;
  return negative_film_of(*recipe.negative, measured(photo).facts().scan_flag);
}

base::Result<std::vector<Vec3>> RenderAutoMeasureServices::measurement_pixels(
    const MeasuredPhoto& photo, const model::Recipe& recipe, std::uint32_t long_edge) const {
  TREVANOKE_ASSIGN_OR_RETURN(std::unique_ptr<MeasuredPhoto> copy, reduce(photo, long_edge));
  // The rule is applied here because the render call below develops with exactly the recipe it is
  // given. `copy` has to live through that call, which reads the photo by reference.
  const model::Recipe rendered = measured(photo).render_recipe(recipe);
  TREVANOKE_ASSIGN_OR_RETURN(
      FloatRgbImage pixels,
      render_measurement_pixels(measured(*copy).photo(), rendered, 3, 0, nullptr, services_));
  return std::vector<Vec3>(pixels.pixels.begin(), pixels.pixels.end());
}

void RenderAutoMeasureServices::render_white_balance(model::Recipe& recipe,
                                                     const MeasuredPhoto& photo) const {
  model::temperature_from_multipliers(recipe, measured(photo).facts(), services_.profiles);
}

void RenderAutoMeasureServices::resolve_white_balance_multipliers(
    model::Recipe& recipe, const MeasuredPhoto& photo) const {
  // The model:: qualifier is required: unqualified, the name would find this member function
  // instead.
  model::resolve_white_balance_multipliers(recipe, measured(photo).facts(), services_.profiles);
}

std::pair<float, float> RenderAutoMeasureServices::as_shot_white_balance(
    const MeasuredPhoto& photo) const {
  // The model writes its answer into a recipe, so a default one serves as scratch space and only
  // its temperature and tint are read back.
  model::Recipe r = model::default_recipe();
  model::set_as_shot_white_balance(r, measured(photo).facts(), services_.profiles);
  return {r.temperature, r.tint};
}

std::pair<float, float> RenderAutoMeasureServices::incremental_white_balance(
    const Vec3& gains) const {
  // Costly for a small answer: the grid alone tries 41 × 41 = 1681 pairs, so the result is worth
  // keeping rather than asking again per pixel.
  return fit_relative_white_balance(gains);
}

Matrix3 RenderAutoMeasureServices::camera_to_working(const MeasuredPhoto& photo,
                                                     const model::Recipe& recipe) const {
  const RenderPhoto& p = measured(photo).photo();
  if (!p.tone) return colour::kIdentity3;
  // The render rule comes before the effective recipe, since it can change the profile that the
  // set-up reads. The grid mapping, by contrast, uses the recipe as given.
  const model::Recipe rendered = measured(photo).render_recipe(recipe);
  const model::DerivedRecipe effective = model::effective_recipe(rendered);
  return profile_render_setup(*p.tone, *effective).camera;
}

}  // namespace trevanoke::engine
