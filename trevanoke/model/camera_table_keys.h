// The vocabulary of the built-in camera table texts: the keys of a camera row and of a
// camera-name row, and the values of the unit-calibration preset and value-source fields,
// matched exactly.
#pragma once

#include <cstdint>
#include <string_view>

#include "trevanoke/base/error.h"

namespace trevanoke::model {

enum class UnitCalibrationPreset : std::uint8_t { kDaylight, kShade, kD65, kFineWeather };
enum class CameraValueSource : std::uint8_t { kAdobeDng, kAdobeProfile, kFitted, kMeasured };

// The field number 0..13 of a camera row key ("make" .. "how"); any other key is refused with
// "unknown field `{key}`, expected one of `make`, ..." listing the keys in field order.
base::Result<std::uint8_t> visit_camera_field(std::string_view key);
// The field number 0..3 of a camera-name row key ("make", "model", "adobe", "why").
base::Result<std::uint8_t> visit_camera_name_field(std::string_view key);
// "daylight", "shade", "d65", "fine-weather"; else "unknown variant `{value}`, expected one of
// ...".
base::Result<UnitCalibrationPreset> visit_unit_calibration_preset(std::string_view value);
// "adobe-dng", "adobe-profile", "fitted", "measured".
base::Result<CameraValueSource> visit_camera_value_source(std::string_view value);

}  // namespace trevanoke::model
