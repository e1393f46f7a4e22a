// A ProfileServices double for tests: fixed answers that each test sets.
#pragma once

#include <functional>
#include <memory>

#include "trevanoke/model/profile_services.h"

namespace trevanoke::model::testing {

inline CameraProfile named_profile(std::string name, std::string camera = "Camera") {
  CameraProfile p;
  p.name = std::move(name);
  p.camera = std::move(camera);
  p.forward1 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  p.forward2 = p.forward1;
  p.kelvin1 = 2856;
  p.kelvin2 = 6504;
  p.tone = {{0, 0}, {1, 1}};
  return p;
}

class FakeProfileServices : public ProfileServices {
 public:
  ProfileHandle matrix_profile;
  ProfileHandle embedded;
  // Starts as a failure, so a test that needs a DCP profile must assign one first.
  base::Result<ProfileHandle> dcp = base::fail(base::ErrorKind::kUnsupported, "no DCP");
  std::function<base::Status(const CameraProfile&, const PhotoDetails&)> camera_check;
  std::function<std::optional<std::pair<float, float>>(const CameraProfile&, const PhotoDetails&)>
      neutral;
  std::function<std::optional<std::array<float, 3>>(const CameraProfile&, float, float,
                                                    const PhotoDetails&)>
      wb;
  float baseline_exposure = 0.0f;
  std::function<ProfileHandle(const CameraProfile&, float)> scale_look;
  base::Status tone_fit;
  // Mutable because the override that counts is const; the plain int has no synchronisation, so
  // keep such calls on one thread.
  mutable int matrix_profile_calls = 0;

  ProfileHandle camera_matrix_profile(const PhotoDetails&) const override {
    ++matrix_profile_calls;
    return matrix_profile;
  }
  ProfileHandle embedded_profile(const PhotoDetails&) const override { return embedded; }
  base::Result<ProfileHandle> camera_profile_from_dcp(const PhotoDetails&) const override {
    return dcp;
  }
  base::Status check_profile_camera(const CameraProfile& p,
                                    const PhotoDetails& photo) const override {
    // Calling an empty std::function throws, so an unset one falls back to a default status.
    return camera_check ? camera_check(p, photo) : base::Status{};
  }
  std::optional<std::pair<float, float>> neutral_to_white_xy(
      const CameraProfile& p, const PhotoDetails& photo) const override {
    return neutral ? neutral(p, photo) : std::nullopt;
  }
  std::optional<std::array<float, 3>> white_balance_from_temperature(
      const CameraProfile& p, float t, float tint, const PhotoDetails& photo) const override {
    return wb ? wb(p, t, tint, photo) : std::nullopt;
  }
  float camera_baseline_exposure(const PhotoDetails&) const override { return baseline_exposure; }
  ProfileHandle with_look_amount(const CameraProfile& p, float amount) const override {
    // An unset scale_look gives an empty handle, not the unscaled profile.
    return scale_look ? scale_look(p, amount) : ProfileHandle();
  }
  base::Status fit_hdr_tone_model(const std::vector<CurvePoint>&) const override {
    return tone_fit;
  }
};

}  // namespace trevanoke::model::testing
