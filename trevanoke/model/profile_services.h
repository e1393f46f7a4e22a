// The camera-profile operations the develop settings model calls (matrix profiles of a photo,
// DCP profiles, white-balance conversions through a profile, look scaling, the HDR tone fit).
// The camera-profile code implements this interface; the model never builds profiles itself.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

class ProfileServices {
 public:
  virtual ~ProfileServices() = default;

  // The profile named "Camera Matrix" built from the camera's own matrix; none when the photo
  // has no usable matrix.
  virtual ProfileHandle camera_matrix_profile(const PhotoDetails& photo) const = 0;
  // The profile named "Embedded", from the file's own colour data.
  virtual ProfileHandle embedded_profile(const PhotoDetails& photo) const = 0;
  // The profile of the photo's own DCP data; the caller drops a failure without a message.
  virtual base::Result<ProfileHandle> camera_profile_from_dcp(const PhotoDetails& photo) const = 0;
  // Nothing when the profile's camera fits the photo's, else the refusal.
  virtual base::Status check_profile_camera(const CameraProfile& profile,
                                            const PhotoDetails& photo) const = 0;
  // The temperature (K) and tint of the photo's as-shot neutral through the profile.
  virtual std::optional<std::pair<float, float>> neutral_to_white_xy(
      const CameraProfile& profile, const PhotoDetails& photo) const = 0;
  // Multipliers relative to the photo's as-shot multipliers for a temperature and tint.
  virtual std::optional<std::array<float, 3>> white_balance_from_temperature(
      const CameraProfile& profile, float temperature, float tint,
      const PhotoDetails& photo) const = 0;
  // The baseline exposure in EV: the file's own, else the camera table's.
  virtual float camera_baseline_exposure(const PhotoDetails& photo) const = 0;
  // A copy of the profile whose Enhanced look is scaled to the amount.
  virtual ProfileHandle with_look_amount(const CameraProfile& profile, float amount) const = 0;
  // Nothing when the tone curve extends to HDR, else "This profile's tone curve is unlike the
  // curves HDR rendering was measured with".
  virtual base::Status fit_hdr_tone_model(const std::vector<CurvePoint>& tone) const = 0;
};

}  // namespace trevanoke::model
