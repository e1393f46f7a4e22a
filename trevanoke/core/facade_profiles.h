// The camera-profile services of the engine facade: the built-in "Embedded" profile of a photo,
// and empty answers for everything that needs profile files, which this build does not read.
#pragma once

#include "trevanoke/model/profile_services.h"

namespace trevanoke::core {

// Linear ProPhoto RGB to XYZ D50: the forward matrices of the "Embedded" profile, whose input is
// already the working space.
inline constexpr model::Matrix3 kProPhotoToXyzD50 = {0.79767525f, 0.13519204f, 0.03135287f,
                                                     0.28804046f, 0.71187437f, 0.00008557257f,
                                                     -0.0f,       -0.0f,       0.82520974f};

// The profile named "Embedded" of a photo: no camera matrix (the pixels are in the working space
// already), the default tone curve, no black rendering, for the photo's camera. Never fails.
model::CameraProfile embedded_camera_profile(const model::PhotoFacts& photo);

// No profile file is found, so the model falls back on its kelvin model for white balance and a
// raw photo keeps its camera matrix; a rendered photo's default recipe gets the "Embedded"
// profile, which keeps its own colours.
class FacadeProfileServices final : public model::ProfileServices {
 public:
  model::ProfileHandle camera_matrix_profile(const model::PhotoFacts&) const override;
  model::ProfileHandle embedded_profile(const model::PhotoFacts& photo) const override;
  base::Result<model::ProfileHandle> camera_profile_from_dcp(
      const model::PhotoFacts&) const override;
  base::Status check_profile_camera(const model::CameraProfile&,
                                    const model::PhotoFacts&) const override;
  std::optional<std::pair<float, float>> neutral_to_white_xy(
      const model::CameraProfile&, const model::PhotoFacts&) const override;
  std::optional<std::array<float, 3>> white_balance_from_temperature(
      const model::CameraProfile&, float, float, const model::PhotoFacts&) const override;
  float camera_baseline_exposure(const model::PhotoFacts&) const override;
  model::ProfileHandle with_look_amount(const model::CameraProfile&, float) const override;
  base::Status fit_hdr_tone_model(const std::vector<model::CurvePoint>&) const override;
};

}  // namespace trevanoke::core
