/*
 * Maps destination names to file types, derives encoder limits from the settings and refuses
 * combinations no writer supports. The small checks each cover one rule, and check_export_settings
 * runs them in a fixed order, so the user sees the first failure's sentence. A slot holding a
 * later version's value is examined before the field it stands in for, since that field does not
 * hold the user's choice then.
 */
#include "trevanoke/export/export_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "trevanoke/model/crop_frame.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::exports {

namespace {

base::Status refuse(std::string text) {
  return base::fail(base::ErrorKind::kInvalid, std::move(text));
}

// A lower check's failure as the cause of an invalid-input failure: its sentence is shown.
base::Status as_invalid(base::Status status) {
  if (status) return {};
  return refuse(std::move(status.error().message));
}

// Feeds only the message text, in this order; export_file_type_from_path does not read it, so a
// new extension has to be added on both sides.
constexpr std::array<std::string_view, 6> kExportExtensions = {"jpg",  "jpeg", "tif",
                                                               "tiff", "png",  "jxl"};

}  // namespace

ExportSettings default_export_settings() {
  return ExportSettings{};
}

ExportFileType export_file_type_from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // The last dot decides: "shot.final.jpg" yields "jpg", while ".jpg" has its dot at 0 and names
  // no type. ".." needs its own test because its last dot is at position 1.
  if (name == ".." || dot == std::string::npos || dot == 0) return ExportFileType::kNone;
  switch (model::image_format_from_extension(std::string_view(name).substr(dot + 1))) {
    case static_cast<std::uint8_t>(model::RasterFormat::kJpeg):
      return ExportFileType::kJpeg;
    case static_cast<std::uint8_t>(model::RasterFormat::kTiff):
      return ExportFileType::kTiff;
    case static_cast<std::uint8_t>(model::RasterFormat::kPng):
      return ExportFileType::kPng;
    case static_cast<std::uint8_t>(model::RasterFormat::kJpegXl):
      return ExportFileType::kJpegXl;
    default:
      return ExportFileType::kNone;
  }
}

std::string export_extension_list() {
  std::string head;
  // Stops before the last entry, which is joined with "or" instead of a comma.
  for (std::size_t i = 0; i + 1 < kExportExtensions.size(); ++i) {
    if (!head.empty()) head += ", ";
    head += fmt::format(".{}", kExportExtensions[i]);
  }
  const std::string last = fmt::format(".{}", kExportExtensions.back());
  return head.empty() ? last : fmt::format("{} or {}", head, last);
}

// Quality and the size limit are forced into range here, so a stored quality of 0 becomes 1 and
// 250 becomes 100. The long edge is passed on unclamped, which leaves check_export_limits to
// refuse it.
ExportLimits export_limits_from_settings(const ExportSettings& s) {
  ExportLimits limits;
  limits.quality = std::clamp<std::uint8_t>(s.quality, 1, 100);
  limits.long_edge = s.long_edge_enabled ? s.long_edge : 0;
  // A size limit set for another format is dropped without an error.
  if (s.size_limit_enabled && s.format == ExportFileType::kJpeg) {
    limits.size_limit_enabled = true;
    // 500 gives 500000 bytes, 0 is raised to 1000 bytes, and anything above 1000000 is held at
    // 1000000000 bytes.
    limits.size_limit_bytes =
        s.size_limit_k == 0 ? 1000 : std::uint64_t{std::min(s.size_limit_k, 1'000'000u)} * 1000;
  }
  limits.jpeg_xl_lossy = s.jpeg_xl_lossy;
  return limits;
}

base::Status check_export_limits(const ExportLimits& limits) {
  if (limits.quality == 0 || limits.quality > 100) return refuse("JPEG quality must be 1–100");
  // 30000 itself passes, as does 0, which means full size.
  if (limits.long_edge > 30000) return refuse("Export edge must not exceed 30000 pixels");
  if (limits.size_limit_enabled && limits.size_limit_bytes == 0) {
    return refuse("A file size limit must be above 0 K");
  }
  return {};
}

base::Status check_export_color_space(ExportFileType type, std::uint8_t color_space) {
  // Tested before the ProPhoto rule, so ProPhoto in JPEG XL gets this sentence. Adobe RGB passes
  // for JPEG, TIFF and PNG.
  if (type == ExportFileType::kJpegXl && color_space != kSrgb) {
    return refuse("JPEG XL exports are sRGB, or HDR; choose sRGB, HDR export or another format");
  }
  if (color_space == kProPhotoRgb && type != ExportFileType::kTiff) {
    return refuse(fmt::format("{} exports only as 16-bit TIFF; choose TIFF or another color space",
                              "ProPhoto RGB"));
  }
  return {};
}

// Any mode but kGainMap is judged as HDR pixels, so callers must deal with kOff before calling.
base::Status check_hdr_export_format(ExportFileType type, const HdrExport& hdr) {
  if (hdr.mode == HdrMode::kGainMap) {
    if (type == ExportFileType::kTiff || type == ExportFileType::kPng) {
      return refuse("Gain maps are written as JPEG or JPEG XL; choose one, or HDR pixels in TIFF");
    }
    // HdrExport's default gamut is Rec. 2020, so switching the mode to a gain map is not enough:
    // the gamut has to be changed as well.
    if (hdr.gamut != HdrGamut::kRec709) {
      return refuse("A gain map's base is sRGB: choose the Rec. 709 gamut");
    }
    return {};
  }
  if (type == ExportFileType::kTiff) return {};
  if (type == ExportFileType::kJpegXl) {
    if (hdr.transfer == HdrTransfer::kLinear) {
      return refuse("Linear HDR is written as 32-bit float TIFF only; choose TIFF, PQ or HLG");
    }
    return {};
  }
  return refuse("HDR pixels are written as TIFF or JPEG XL; choose one, or a gain map for JPEG");
}

namespace {

base::Status check_later_hdr_export(const ExportSettings& s) {
  if (!s.later_hdr_export) return {};
  return refuse(fmt::format(
      "The HDR export {} is from a later version of Trevanoke; choose another in the Export "
      "dialog",
      *s.later_hdr_export));
}

base::Status check_later_color_space(const ExportSettings& s) {
  if (!s.later_color_space) return {};
  return refuse(fmt::format(
      "The color space {} is from a later version of Trevanoke; choose another in the Export "
      "dialog",
      *s.later_color_space));
}

}  // namespace

base::Status check_export_settings_values(const ExportSettings& s) {
  TREVANOKE_TRY(check_later_hdr_export(s));
  // With HDR on, the colour space is not looked at, because it describes SDR samples only.
  if (s.hdr_export.mode != HdrMode::kOff) return check_hdr_export_format(s.format, s.hdr_export);
  TREVANOKE_TRY(check_later_color_space(s));
  return check_export_color_space(s.format, s.color_space);
}

base::Result<std::uint8_t> check_export_color_space_value(const ExportSettings& s) {
  TREVANOKE_TRY(check_later_color_space(s));
  TREVANOKE_TRY(check_export_color_space(s.format, s.color_space));
  return s.color_space;
}

base::Status check_export_settings(const model::Recipe& recipe, const ExportSettings& s,
                                   const std::filesystem::path& destination) {
  // The destination's type and the settings' format can differ, so the rules run for both. With
  // ProPhoto RGB, a TIFF format and a destination "a.jpg", the first colour check passes and the
  // second refuses.
  const ExportFileType type = export_file_type_from_path(destination);
  TREVANOKE_TRY(check_later_hdr_export(s));
  const HdrMode mode = s.hdr_export.mode;
  if (mode == HdrMode::kOff) {
    if (type == ExportFileType::kNone) {
      return refuse(fmt::format("Export extension must be {}", export_extension_list()));
    }
    TREVANOKE_TRY(check_later_color_space(s));
    TREVANOKE_TRY(check_export_color_space(s.format, s.color_space));
    TREVANOKE_TRY(check_export_color_space(type, s.color_space));
  } else {
    TREVANOKE_TRY(check_hdr_export_format(s.format, s.hdr_export));
    if (type == ExportFileType::kNone) {
      // The sentence follows the mode, since a gain map and HDR pixels accept different
      // extensions.
      return refuse(mode == HdrMode::kGainMap
                        ? "A gain-map export is a JPEG or JPEG XL: name it .jpg, .jpeg or .jxl"
                        : "An HDR export is a TIFF or JPEG XL: name it .tif, .tiff or .jxl");
    }
    TREVANOKE_TRY(check_hdr_export_format(type, s.hdr_export));
  }
  TREVANOKE_TRY(as_invalid(check_export_settings_values(s)));
  // Of the derived limits only the long edge can still fail here, as the derivation has already
  // bounded the others.
  TREVANOKE_TRY(as_invalid(check_export_limits(export_limits_from_settings(s))));
  if (mode != HdrMode::kOff) {
    TREVANOKE_TRY(check_hdr_export_format(s.format, s.hdr_export));
    // An HDR export needs the edit's own HDR switch, which the settings alone cannot show.
    if (!recipe.hdr.enabled) {
      return refuse(
          "This photo's edit has HDR off: turn on High Dynamic Range in Develop, or export it in "
          "SDR");
    }
  }
  return as_invalid(model::validate_recipe(recipe));
}

}  // namespace trevanoke::exports
