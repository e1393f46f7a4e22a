// The camera-profile services of the engine facade: the built-in profiles made from a photo's
// own colour data, the photo's own DCP, and the profile matrices and white-balance conversions.
#pragma once

#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/profile_services.h"

namespace trevanoke::core {

using model::kProPhotoToXyzD50;

// The profile named "Embedded" of a photo: no camera matrix (the pixels are in the working space
// already), the default tone curve, no black rendering, for the photo's camera. Never fails.
model::CameraProfile embedded_camera_profile(const model::PhotoDetails& photo);

// The facade's answers: "Camera Matrix" from the photo's colour matrix, the photo's own DCP,
// temperature and tint through a profile's colour matrices, looks scaled to an amount and the
// check of a profile's camera against the photo's names.
class FacadeProfileServices final : public model::ProfileServices {
 public:
  model::ProfileHandle camera_matrix_profile(const model::PhotoDetails& photo) const override;
  model::ProfileHandle embedded_profile(const model::PhotoDetails& photo) const override;
  base::Result<model::ProfileHandle> camera_profile_from_dcp(
      const model::PhotoDetails& photo) const override;
  base::Status check_profile_camera(const model::CameraProfile&,
                                    const model::PhotoDetails&) const override;
  std::optional<std::pair<float, float>> neutral_to_white_xy(
      const model::CameraProfile& profile, const model::PhotoDetails& photo) const override;
  std::optional<std::array<float, 3>> white_balance_from_temperature(
      const model::CameraProfile& profile, float temperature, float tint,
      const model::PhotoDetails& photo) const override;
  // The file's own baseline exposure, else the camera table's (camera_table.h).
  float camera_baseline_exposure(const model::PhotoDetails& photo) const override;
  model::ProfileHandle with_look_amount(const model::CameraProfile&, float) const override;
  base::Status fit_hdr_tone_model(const std::vector<model::CurvePoint>&) const override;
};

}  // namespace trevanoke::core
