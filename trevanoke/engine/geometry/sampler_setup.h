// The lens model and sampler of one render: which lens correction applies to a photo and a
// recipe, its radial map in image pixels with the fill that hides empty edges and its inverse,
// the vignetting (a manual lens vignette folded in) and the gain map; and the production
// sampling services (gain-map reads, the camera-data mask test).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/lens_services.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// A photo as the lens set-up reads it.
struct LensPhoto {
  // Make, default crop, orientation, stored corrections and lens-profile candidates; without
  // them no correction applies.
  const model::PhotoDetails* facts = nullptr;
  // The developed image size, in pixels.
  std::array<std::uint32_t, 2> size{0, 0};
  // The photo's own measured lateral colour (red, blue tables), when it has it.
  const std::pair<model::RadialTable, model::RadialTable>* measured_ca = nullptr;
  // The camera's stored correction frame (x0, y0, x1, y1 as fractions of the default crop);
  // none takes the facts' own (`PhotoDetails::correction_frame`).
  std::optional<std::array<float, 4>> correction_frame;
  // The owner of `facts`, when shared: the lens model then shares the photo's own corrections
  // instead of copying them.
  std::shared_ptr<const void> keep_alive;
};

// The lens set-up of renders over the lens-data code's Lensfun services (kept alive by it) and
// the rebuild of a stored correction's distortion table. The rebuild is asked only for the
// photo's own stored built-in correction (equal field for field) with a distortion table;
// without a rebuild there is no replacement.
class LensSetupServices {
 public:
  using DistortionRebuild = std::optional<model::LensCorrection> (*)(
      const LensPhoto& photo, const model::LensCorrection& correction);
  // Without Lensfun services, those of a build without a Lensfun database (NoLensfunServices).
  explicit LensSetupServices(std::shared_ptr<const model::LensfunServices> lensfun,
                             DistortionRebuild rebuild = nullptr);
  const model::LensfunServices& lensfun() const { return *lensfun_; }
  // A replacement for the photo's own stored built-in correction whose distortion table reaches
  // 1.5 times the farthest corner's radius; none when the correction is not that one or has no
  // distortion table.
  std::optional<model::LensCorrection> lens_calibration_geometry_value(
      const LensPhoto& photo, const model::LensCorrection& correction) const;

 private:
  std::shared_ptr<const model::LensfunServices> lensfun_;
  DistortionRebuild rebuild_;
};

// The Lensfun services of a build or start-up without a Lensfun database: no choice resolves,
// there is no installed database and no calibration for a recipe.
class NoLensfunServices final : public model::LensfunServices {
 public:
  model::LensfunResolution resolve_lensfun_choice(const model::LensfunChoice& choice,
                                                  const model::PhotoDetails& photo) const override;
  std::shared_ptr<const model::LensfunDatabase> installed_lensfun_database(
      std::string_view folder) const override;
  std::optional<model::LensfunChoice> lensfun_calibration_for_recipe(
      const model::LensfunLensEntry& lens, const model::LensfunDatabase& database,
      const model::PhotoDetails& photo) const override;
};

// The lens set-up over lens-data services the caller hands over (kept alive by the result);
// without Lensfun services, the default set-up's.
std::shared_ptr<const LensSetupServices> make_lens_setup(
    std::shared_ptr<const model::LensfunServices> lensfun,
    LensSetupServices::DistortionRebuild rebuild = nullptr);

// The lens set-up of renders made before any lens-data services were given (a workspace of its
// own, a test, a benchmark): the photo's own corrections, its imported-profile candidates, the
// manual lens vignette and the measured colour data, without Lensfun. Lives until exit.
const LensSetupServices& default_lens_setup();

// The zoom applied to offsets from the optical centre so that the corrected image holds no
// empty edges (the camera's own frame for a Sony built-in correction that stores one).
float lens_correction_frame(const LensPhoto& photo, const model::LensCorrection& correction,
                            float amount, bool own_correction);

// The lens model of the photo and recipe; none when no correction applies at all.
std::optional<LensModel> build_lens_model(const LensPhoto& photo, const model::Recipe& recipe,
                                          const LensSetupServices& services);

// A photo pixel position to the position the forward (distortion-only) map sends onto it.
std::array<float, 2> invert_lens_radial_map(const LensModel& lens, float px, float py);

// Everything the region sampler needs; none exactly when build_lens_model gives none.
std::optional<Sampler> build_sampler(const LensPhoto& photo, const model::Recipe& recipe,
                                     const LensSetupServices& services);

// The gains of a DNG gain map at normalised position (v down, h across): bilinear over the
// grid, (1, 1, 1) outside its area; no exponent.
Vec3 gain_map_value(const model::GainMapGrid& map, float v, float h);
// Whether the mask cell under photo position (x, y) of a width × height photo is less than half
// covered (a byte below 128); the cell is clamped into the mask.
bool camera_pixel_excluded(const CoverageMask& mask, float x, float y, float width, float height);

}  // namespace trevanoke::engine
