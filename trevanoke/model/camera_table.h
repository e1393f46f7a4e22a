// The built-in camera table (data/cameras.toml): per-body baseline exposures, unit-calibration
// references and the corrections for Canon small raws and levels, Fujifilm dynamic-range modes,
// extended low ISO and Highlight Tone Priority; its lookups and the baseline exposure a photo's
// develop settings start from.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/camera_table_keys.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::model {

enum class ExposureShiftRule : std::uint8_t { kFollowed, kIgnored };

struct UnitCalibration {
  UnitCalibrationPreset preset = UnitCalibrationPreset::kDaylight;
  std::array<float, 3> reference{};
};

struct CameraTableEntry {
  std::string make;
  std::string model;
  std::vector<std::string> aliases;
  float baseline_exposure = 0.0f;
  std::optional<UnitCalibration> unit_calibration;
  ExposureShiftRule fujifilm_exposure_shift = ExposureShiftRule::kFollowed;
  std::optional<float> fujifilm_dr100_shift;
  std::optional<float> lowest_iso;
  std::optional<float> sraw_baseline_exposure;
  std::optional<std::array<float, 3>> levels;  // black, white, maximum
  CameraValueSource source = CameraValueSource::kAdobeDng;
  std::string checked;
  std::string sample;
  std::string how;
};

// Reads a camera-table text: one top-level key `camera`, rows with the fourteen keys only.
base::Result<std::vector<CameraTableEntry>> parse_camera_table(std::string_view toml_text);
// The built-in table, parsed once; a faulty built-in text stops the program with a message that
// begins "data/cameras.toml".
const std::vector<CameraTableEntry>& camera_table();

// The first row whose make equals `make` and whose model or an alias equals `model`, both
// compared with ASCII letters folded.
const CameraTableEntry* find_camera_row(std::span<const CameraTableEntry> rows,
                                        std::string_view make, std::string_view model);

struct CameraTableValues {
  std::optional<float> fujifilm_dr100_shift;
  std::optional<float> lowest_iso;
  std::optional<std::array<float, 3>> levels;
  float baseline_exposure = 0.0f;
  float sraw_baseline_exposure = 0.0f;
  ExposureShiftRule fujifilm_exposure_shift = ExposureShiftRule::kFollowed;
};

// The row's values, or the make's medians, or the whole table's median.
CameraTableValues camera_table_values(std::span<const CameraTableEntry> rows, std::string_view make,
                                      std::string_view model);
CameraTableValues camera_table_values(std::string_view make, std::string_view model);

using PresetWhiteBalances = std::array<std::optional<std::array<float, 3>>, 4>;
// Red, green, blue factors from the row's reference and the photo's recorded preset; (1, 1, 1)
// when none applies.
std::array<float, 3> camera_unit_calibration(std::span<const CameraTableEntry> rows,
                                             std::string_view make, std::string_view model,
                                             const PresetWhiteBalances& presets);
std::array<float, 3> camera_unit_calibration(std::string_view make, std::string_view model,
                                             const PresetWhiteBalances& presets);

// The baseline exposure (EV) of the photo: 0 for a rendered photo, the file's own for a DNG,
// else the table's value with the levels, Fujifilm, low-ISO and Highlight Tone Priority terms.
float camera_baseline_exposure(std::span<const CameraTableEntry> rows, const PhotoDetails& photo);
float camera_baseline_exposure(const PhotoDetails& photo);

}  // namespace trevanoke::model
