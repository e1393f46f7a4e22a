// A Lensfun calibration made into one photo's lens correction: the rows interpolated for the
// photo's focal length, aperture and distance, each model rewritten in the photo's radius and
// tabulated, with the issues that say why a part is missing.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::lens {

// Interpolation over the focal length (a uniform Catmull-Rom spline, no extrapolation).
std::optional<model::DistortionModel> interpolate_distortion(
    const model::LensfunCalibration& calibration, float focal);
std::optional<model::TcaModel> interpolate_tca(const model::LensfunCalibration& calibration,
                                               float focal);

struct VignettingTerms {
  float k1 = 0.0f, k2 = 0.0f, k3 = 0.0f;
  friend bool operator==(const VignettingTerms&, const VignettingTerms&) = default;
};
// Inverse-distance weighting in normalised (focal, 4 / aperture, 0.1 / distance) space.
std::optional<VignettingTerms> interpolate_vignetting(const model::LensfunCalibration& calibration,
                                                      float focal, float aperture, float distance);

// The part of the photo a correction applies to and the photo's crop factor, all in pixels of
// the full image.
struct LensfunFrame {
  float origin_x = 0.0f, origin_y = 0.0f;
  float crop_width = 0.0f, crop_height = 0.0f;
  float full_width = 0.0f, full_height = 0.0f;
  float crop_factor = 0.0f;
  friend bool operator==(const LensfunFrame&, const LensfunFrame&) = default;
};

// Why a part of the correction (or all of it) is missing.
struct LensfunIssue {
  enum class Kind : std::uint8_t {
    kProjection,        // fatal
    kLargerCropFactor,  // fatal
    kOutsideImage,      // fatal
    kNeedsFocalLength,  // fatal
    kNeedsAperture,
    kNoVignettingNearby,
    kUnusable,
  };
  Kind kind = Kind::kUnusable;
  model::LensType projection;  // kProjection
  std::string part;            // kUnusable: "distortion", "lateral CA" or "vignetting"
};

// The message, a predicate that follows the lens's name.
std::string lensfun_issue_message(const LensfunIssue& issue);

struct LensfunOutcome {
  std::vector<LensfunIssue> issues;
  std::optional<model::LensCorrection> correction;
};

LensfunOutcome build_lensfun_correction(const model::LensfunCalibration& calibration,
                                        const LensfunFrame& frame, float focal, float aperture,
                                        float distance, const std::string& label);

// The distortion factor (distorted over undistorted radius, divided by the central term) at
// Lensfun's normalised radius x.
double lensfun_distortion_factor(const model::DistortionModel& model, double x);

}  // namespace trevanoke::lens
