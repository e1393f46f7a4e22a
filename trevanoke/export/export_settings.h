// The export writer's settings record with its defaults, the file type a destination names, the
// encoder limits derived from the settings, and the checks of the settings and the destination
// that refuse an impossible export before anything is rendered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "trevanoke/base/error.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::exports {

// The output kind of an export; kNone for a path that names no export format.
enum class ExportFileType : std::uint8_t {
  kJpeg = 0,
  kTiff = 1,
  kPng = 2,
  kJpegXl = 3,
  kNone = 255
};

// The colour space of SDR samples, as the render's OutputSpace codes.
inline constexpr std::uint8_t kSrgb = 0;
inline constexpr std::uint8_t kAdobeRgb = 1;
inline constexpr std::uint8_t kProPhotoRgb = 2;

enum class HdrMode : std::uint8_t { kHdrPixels = 0, kGainMap = 1, kOff = 2 };
enum class HdrGamut : std::uint8_t { kRec2020 = 0, kDisplayP3 = 1, kRec709 = 2 };
enum class HdrTransfer : std::uint8_t { kPq = 0, kHlg = 1, kLinear = 2 };

// The HDR choice; gamut and transfer mean nothing while the mode is kOff.
struct HdrExport {
  HdrMode mode = HdrMode::kOff;
  HdrGamut gamut = HdrGamut::kRec2020;
  HdrTransfer transfer = HdrTransfer::kPq;
  friend bool operator==(const HdrExport&, const HdrExport&) = default;
};

inline constexpr std::string_view kSimpleCopyrightWatermark = "<simple-copyright>";

struct ExportSettings {
  std::string folder_name = "Exported";
  std::string file_name_suffix = "edited";
  std::string watermark_text = std::string(kSimpleCopyrightWatermark);
  bool size_limit_enabled = false;
  std::uint32_t size_limit_k = 500;  // units of 1000 bytes, JPEG only
  bool long_edge_enabled = false;
  std::uint32_t long_edge = 2048;
  std::uint32_t resolution = 240;  // pixels per inch
  bool jpeg_xl_lossy = true;
  // 0..5; 5 is the custom selection the five switches below describe.
  std::uint8_t metadata_preset = 5;
  bool custom_file_metadata = true;
  bool custom_location = true;  // only together with custom_file_metadata
  bool custom_develop_settings = true;
  bool custom_copyright_and_texts = true;
  bool remove_location = false;
  std::uint8_t color_space = kSrgb;
  HdrExport hdr_export;
  ExportFileType format = ExportFileType::kJpeg;
  std::uint8_t quality = 92;
  // Values a later version wrote that this one has no name for, kept as their JSON text so the
  // checks can name them; a record holds either its own value or the slot's.
  std::optional<std::string> later_format;
  std::optional<std::string> later_color_space;
  std::optional<std::string> later_hdr_export;
};

ExportSettings default_export_settings();

// By the extension of the path's final component (ASCII case ignored): jpg and jpeg, tif and
// tiff, png, jxl; kNone for any other, for none, and for a name whose only dot leads it.
ExportFileType export_file_type_from_path(const std::filesystem::path& path);

// ".jpg, .jpeg, .tif, .tiff, .png or .jxl".
std::string export_extension_list();

// What the encoders receive.
struct ExportLimits {
  bool size_limit_enabled = false;
  std::uint64_t size_limit_bytes = 0;
  std::uint32_t long_edge = 0;  // 0: full size
  bool jpeg_xl_lossy = true;
  std::uint8_t quality = 92;
};

ExportLimits export_limits_from_settings(const ExportSettings& settings);
base::Status check_export_limits(const ExportLimits& limits);
base::Status check_export_color_space(ExportFileType type, std::uint8_t color_space);
// For the modes kHdrPixels and kGainMap.
base::Status check_hdr_export_format(ExportFileType type, const HdrExport& hdr);
base::Status check_export_settings_values(const ExportSettings& settings);
base::Result<std::uint8_t> check_export_color_space_value(const ExportSettings& settings);

// Every check of an export of the recipe with these settings to the destination, first failure
// first: the destination's type, later-version values, the colour and HDR rules for the
// settings' format and the destination's type, the encoder limits, an HDR export of an edit
// with HDR off, and the recipe's own validation. Refusals are kInvalid.
base::Status check_export_settings(const model::Recipe& recipe, const ExportSettings& settings,
                                   const std::filesystem::path& destination);

// Before anything is written: a raw-file destination is refused, an absent one (or one whose
// attributes cannot be read) passes, the source itself is refused, and any other existing file
// is refused when refuse_existing is set (kExists).
base::Status check_export_destination(const std::filesystem::path& destination,
                                      const std::filesystem::path& source, bool refuse_existing);

}  // namespace trevanoke::exports
