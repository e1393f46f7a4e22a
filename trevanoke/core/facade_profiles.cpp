#include "trevanoke/core/facade_profiles.h"

#include <memory>

#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::core {

model::CameraProfile embedded_camera_profile(const model::PhotoFacts& photo) {
  model::CameraProfile p;
  p.name = "Embedded";
  p.camera = photo.make + " " + photo.model;
  p.forward1 = kProPhotoToXyzD50;
  p.forward2 = kProPhotoToXyzD50;
  p.kelvin1 = 6504.0f;
  p.kelvin2 = 6504.0f;
  p.tone = model::default_tone_curve();
  p.black_render = model::BlackRender::kNone;
  return p;
}

model::ProfileHandle FacadeProfileServices::camera_matrix_profile(const model::PhotoFacts&) const {
  return {};
}

model::ProfileHandle FacadeProfileServices::embedded_profile(const model::PhotoFacts& photo) const {
  return std::make_shared<const model::CameraProfile>(embedded_camera_profile(photo));
}

base::Result<model::ProfileHandle> FacadeProfileServices::camera_profile_from_dcp(
    const model::PhotoFacts&) const {
  return base::fail(base::ErrorKind::kUnsupported, "Camera profiles are not read yet");
}

base::Status FacadeProfileServices::check_profile_camera(const model::CameraProfile&,
                                                         const model::PhotoFacts&) const {
  return {};
}

std::optional<std::pair<float, float>> FacadeProfileServices::neutral_to_white_xy(
    const model::CameraProfile&, const model::PhotoFacts&) const {
  return std::nullopt;
}

std::optional<std::array<float, 3>> FacadeProfileServices::white_balance_from_temperature(
    const model::CameraProfile&, float, float, const model::PhotoFacts&) const {
  return std::nullopt;
}

float FacadeProfileServices::camera_baseline_exposure(const model::PhotoFacts&) const {
  return 0.0f;
}

model::ProfileHandle FacadeProfileServices::with_look_amount(const model::CameraProfile&,
                                                             float) const {
  return {};
}

base::Status FacadeProfileServices::fit_hdr_tone_model(
    const std::vector<model::CurvePoint>&) const {
  return {};
}

}  // namespace trevanoke::core
