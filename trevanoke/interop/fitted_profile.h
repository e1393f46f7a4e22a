// Fitted camera profiles: "Camera Matrix (fitted)" and "Camera Look (fitted)" built from a fit
// against the camera's own preview, the self-contained "v1:" text that carries a fitted look in
// caches and XMP, and the content UUID that tells a fitted look changed after fitting.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::interop {

inline constexpr std::string_view kFittedMatrixName = "Camera Matrix (fitted)";
inline constexpr std::string_view kFittedLookName = "Camera Look (fitted)";
// The engine's own prefix of the content UUID (28 ASCII bytes).
inline constexpr std::string_view kFittedUuidPrefix = "Trevanoke fitted look v1 uid";
static_assert(kFittedUuidPrefix.size() == 28);
// 52 characters: who made the profile and from what.
inline constexpr std::string_view kFittedCopyright =
    "Fitted by Trevanoke to the camera's embedded preview";
static_assert(kFittedCopyright.size() == 52);

// What the look solver hands over: 72 × 8 × 8 HSV entries, 4097 curve samples, the camera's
// picture style and whether the look is black and white.
struct CameraLookFit {
  std::vector<model::HsvEntry> table;
  model::SampledCurve curve;
  std::optional<std::string> camera_look;
  bool monochrome = false;
};

std::string encode_fitted_profile(const model::CameraProfile& profile);
base::Result<model::CameraProfile> decode_fitted_profile(std::string_view text,
                                                         const model::PhotoDetails& photo);
std::string fitted_profile_uuid(const model::CameraProfile& profile);

base::Result<model::Matrix3> invert_fit_matrix(const model::Matrix3& m);
base::Result<model::CameraProfile> build_fitted_matrix_profile(const model::PhotoDetails& photo,
                                                               const model::Matrix3& forward);
base::Result<model::CameraProfile> build_fitted_camera_look(const model::CameraProfile& base,
                                                            const CameraLookFit& fit);
model::CameraProfile fitted_look_colour_helper(const model::CameraProfile& profile,
                                               const std::array<float, 3>& gains);

}  // namespace trevanoke::interop
