// The develop settings an XMP profile or look carries, read from the Camera Raw attributes of
// its description element into the look's settings record.
#pragma once

#include <optional>
#include <string_view>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/xml_reader.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::interop {

// A Camera Raw attribute of the element: leading "+" signs removed, parsed as a 32-bit float
// ("Invalid profile setting {key}"), divided by the scale, finite and within lo..hi ("Profile
// setting {key} is out of range"); nothing when the attribute is absent.
base::Result<std::optional<float>> read_crs_look_number(const XmlElement& description,
                                                        std::string_view key, float scale, float lo,
                                                        float hi);

// Exposure, saturation, whites, vibrance, texture, calibration, HSL, the parametric curve and
// its splits, split toning and the post-crop vignette, checked with validate_look_settings.
base::Result<model::LookSettings> read_crs_look_settings(const XmlElement& description);

}  // namespace trevanoke::interop
