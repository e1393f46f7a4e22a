/*
 * Turns the key and value texts of camera tables into small numbers by exact, case-sensitive
 * search of fixed lists. The public functions each pass their own list to one shared matcher, and
 * the position found is the result. The two enum versions cast that position to their type, and a
 * refusal passes through them unchanged.
 */
#include "trevanoke/model/camera_table_keys.h"

#include <span>
#include <string>

namespace trevanoke::model {
namespace {

// Position is the field number, so "aliases" is 2 and "how" is 13; a key inserted in the middle
// renumbers those after it.
constexpr std::string_view kCameraFields[] = {"make",
                                              "model",
                                              "aliases",
                                              "baseline_exposure",
                                              "unit_calibration",
                                              "fujifilm_exposure_shift",
                                              "fujifilm_dr100_shift",
                                              "lowest_iso",
                                              "sraw_baseline_exposure",
                                              "levels",
                                              "source",
                                              "checked",
                                              "sample",
                                              "how"};
constexpr std::string_view kCameraNameFields[] = {"make", "model", "adobe", "why"};
// Must keep the order of UnitCalibrationPreset, since the index is cast straight to it: "d65"
// stands at 2, the value of kD65.
constexpr std::string_view kPresets[] = {"daylight", "shade", "d65", "fine-weather"};
// Tied in the same way to the order of CameraValueSource: "fitted" is at 2, as is kFitted.
constexpr std::string_view kSources[] = {"adobe-dng", "adobe-profile", "fitted", "measured"};

// The index of an exact match, or the refusal naming the text and the accepted list.
base::Result<std::uint8_t> match(std::string_view text, std::span<const std::string_view> names,
                                 std::string_view what) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<std::uint8_t>(i);
  }
  // Reached only when nothing matched; `what` sets the wording, "field" for keys and "variant" for
  // values.
  std::string message = std::string("unknown ") + std::string(what) + " `" + std::string(text) +
                        "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) message += ", ";
    message += "`" + std::string(names[i]) + "`";
  }
  return base::fail(base::ErrorKind::kInvalid, std::move(message));
}

}  // namespace

base::Result<std::uint8_t> visit_camera_field(std::string_view key) {
  return match(key, kCameraFields, "field");
}

base::Result<std::uint8_t> visit_camera_name_field(std::string_view key) {
  return match(key, kCameraNameFields, "field");
}

base::Result<UnitCalibrationPreset> visit_unit_calibration_preset(std::string_view value) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint8_t i, match(value, kPresets, "variant"));
  return static_cast<UnitCalibrationPreset>(i);
}

base::Result<CameraValueSource> visit_camera_value_source(std::string_view value) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint8_t i, match(value, kSources, "variant"));
  return static_cast<CameraValueSource>(i);
}

}  // namespace trevanoke::model
