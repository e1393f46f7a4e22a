/*
 * Renders a photo to float RGB at a chosen point of the pipeline, picked by mode. The recipe is
 * first made effective, validated and turned into its SDR form, which everything after reads. Mode
 * 0 returns white-balanced camera samples directly; the other modes retouch the photo, then run
 * either the measurement rows or the sampled stages over a measurement copy.
 */
#include "trevanoke/engine/render/measurement_render.h"

#include <algorithm>
#include <limits>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/stages/stage.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {

namespace {

// The whole output, widened by the border of the measurement render's stages (the table gives
// it no finish stage, so none).
RenderRegion whole(const Geometry& geometry, const model::Recipe& recipe) {
  const stages::StagePlan plan(recipe, stages::RenderKind::kMeasurement, 1.0f, 0);
  return expand_region({0, 0, geometry.out[0], geometry.out[1]}, plan.border(), geometry.out[0],
                       geometry.out[1]);
}

}  // namespace

base::Result<FloatRgbImage> render_measurement_pixels(const RenderPhoto& photo,
                                                      const model::Recipe& recipe, uint8_t mode,
                                                      uint32_t long_edge,
                                                      const base::CancelFlag* cancel,
                                                      const RenderServices& services) {
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  TREVANOKE_TRY(model::validate_recipe(*effective));
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to render");
  }
  // Stands in for the photo's details when it carries none, so the SDR recipe can still be
  // derived.
  const model::PhotoDetails no_facts;
  const model::DerivedRecipe sdr = model::sdr_render_recipe(
      *effective, photo.facts ? *photo.facts : no_facts, services.profiles);
  // A reference into sdr, which must therefore outlive each use of r below.
  const model::Recipe& r = *sdr;

  if (mode == 0) {
    // The camera samples under the white-balance multipliers alone.
    const Geometry geometry = render_geometry_for(photo, r, long_edge);
    TREVANOKE_ASSIGN_OR_RETURN(
        std::shared_ptr<const RegionSamples> samples,
        sample_viewport_region(photo, r, geometry, whole(geometry, r), 0.0f, cancel, services));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FloatRgbImage out;
    out.width = samples->width;
    out.height = samples->height;
    out.pixels.resize(std::size_t{samples->width} * samples->height);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      // Only the first coordinate is tested. Such a pixel becomes NaN in all three channels, so it
      // can be told apart from a black one. Pixel 5 reads positions[10] and samples[15] to
      // samples[17].
      if (std::isnan(samples->positions[2 * i])) {
        out.pixels[i] = {nan, nan, nan};
        continue;
      }
      for (int c = 0; c < 3; ++c) out.pixels[i][c] = samples->samples[3 * i + c] * r.wb[c];
    }
    return out;
  }

  TREVANOKE_ASSIGN_OR_RETURN(const RenderPhoto retouched,
                             retouched_photo(photo, r, nullptr, cancel, services.noise_reduction,
                                             nullptr, &services.assets));
  const Geometry geometry = render_geometry_for(retouched, r, long_edge);
  const bool masked = std::any_of(r.masks.begin(), r.masks.end(),
                                  [](const model::MaskGroup& g) { return is_active_mask(g); });
  // The short path builds no measurement copy, so it is taken only when Texture, active masks and
  // contrast are all absent; any one of them sends mode 3 through the sampled stages below.
  if (mode == 3 && r.effects.texture == 0.0f && !masked && r.contrast == 0.0f) {
    TREVANOKE_ASSIGN_OR_RETURN(
        StagePixels rows,
        render_measurement_rows(retouched, r, geometry, whole(geometry, r), cancel, services));
    return float_image(std::move(rows));
  }
  // No stage cache is passed, so the copy's tone_results stays null. The scale of 1 is fixed,
  // whatever long_edge asks for.
  TREVANOKE_ASSIGN_OR_RETURN(std::optional<MeasurementCopy> copy,
                             build_measurement_copy(retouched.tone, r, 1.0f, cancel, nullptr));
  if (!copy) return base::fail(base::ErrorKind::kOther, std::string(kNoMeasurementCopy));
  // The taps of the developed modes: 1 exposure, 2 scene, 3 the default render.
  const PixelTap tap = mode <= 3 ? static_cast<PixelTap>(mode + 4) : PixelTap::kFinished;
  TREVANOKE_ASSIGN_OR_RETURN(
      StagePixels rows, render_sampled_stages(retouched, *copy, r, geometry, whole(geometry, r),
                                              0.0f, cancel, tap, OutputSpace::kSrgb, services));
  return float_image(std::move(rows));
}

}  // namespace trevanoke::engine
