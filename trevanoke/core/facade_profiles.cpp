/*
 * Answers the model's profile questions by forwarding them to free functions of the model and the
 * engine. The class holds no state, so its methods can be called in any order. Profiles made by
 * value are moved into shared const handles, and a profile that can't be made comes back as an
 * empty handle, or as an error where the method returns a Result.
 */
#include "trevanoke/core/facade_profiles.h"

#include <memory>

#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/model/camera_names.h"
#include "trevanoke/model/camera_table.h"
#include "trevanoke/model/dcp.h"
#include "trevanoke/model/look_amount.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::core {

model::CameraProfile embedded_camera_profile(const model::PhotoDetails& photo) {
  return model::embedded_profile(photo);
}

// The handle is empty when the photo yields no matrix profile, so callers test it before use;
// embedded_profile's handle is never empty.
model::ProfileHandle FacadeProfileServices::camera_matrix_profile(
    const model::PhotoDetails& photo) const {
  auto p = model::camera_matrix_profile(photo);
  if (!p) return {};
  return std::make_shared<const model::CameraProfile>(std::move(*p));
}

model::ProfileHandle FacadeProfileServices::embedded_profile(
    const model::PhotoDetails& photo) const {
  return std::make_shared<const model::CameraProfile>(embedded_camera_profile(photo));
}

// Two failures stay apart: a photo without a DCP gives kInvalid, while a DCP that can't be read
// gives the reader's error with its context.
base::Result<model::ProfileHandle> FacadeProfileServices::camera_profile_from_dcp(
    const model::PhotoDetails& photo) const {
  const auto bytes = model::photo_dcp_bytes(photo);
  if (!bytes)
    return base::fail(base::ErrorKind::kInvalid, "The photo has no camera profile of its own");
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(model::CameraProfile p, model::camera_profile_from_dcp(*bytes),
                                     "Could not read the photo's camera profile");
  return std::make_shared<const model::CameraProfile>(std::move(p));
}

base::Status FacadeProfileServices::check_profile_camera(const model::CameraProfile& profile,
                                                         const model::PhotoDetails& photo) const {
  // The comparison uses what profile_camera_photo makes of the photo, not the photo as passed in.
  return model::check_profile_camera(profile, model::profile_camera_photo(photo));
}

std::optional<std::pair<float, float>> FacadeProfileServices::neutral_to_white_xy(
    const model::CameraProfile& profile, const model::PhotoDetails& photo) const {
  return model::neutral_to_white_xy(profile, photo);
}

std::optional<std::array<float, 3>> FacadeProfileServices::white_balance_from_temperature(
    const model::CameraProfile& profile, float temperature, float tint,
    const model::PhotoDetails& photo) const {
  return model::white_balance_from_temperature(profile, temperature, tint, photo);
}

float FacadeProfileServices::camera_baseline_exposure(const model::PhotoDetails& photo) const {
  return model::camera_baseline_exposure(photo);
}

// The profile passed in stays as it is; the scaled one is a new object, or an empty handle if
// scaling gives none.
model::ProfileHandle FacadeProfileServices::with_look_amount(const model::CameraProfile& profile,
                                                             float amount) const {
  auto scaled = model::with_look_amount(profile, amount);
  if (!scaled) return {};
  return std::make_shared<const model::CameraProfile>(std::move(*scaled));
}

base::Status FacadeProfileServices::fit_hdr_tone_model(
    const std::vector<model::CurvePoint>& tone) const {
  // Only whether the fit succeeds is reported; the fitted model itself is not handed back.
  TREVANOKE_TRY(engine::fit_hdr_tone_model(tone));
  return {};
}

}  // namespace trevanoke::core
