// A photo's default crop as fractions of its image with its orientation as quarter turns, the
// raster file type of a file name, and the codes of Lightroom's white-balance presets.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "trevanoke/model/photo_details.h"

namespace trevanoke::model {

struct DefaultCropGeometry {
  float origin_x = 0.0f;
  float origin_y = 0.0f;
  float width_fraction = 1.0f;
  float height_fraction = 1.0f;
  std::array<std::uint32_t, 2> image_size{1, 1};
  std::uint8_t quarter_turns = 0;
  friend bool operator==(const DefaultCropGeometry&, const DefaultCropGeometry&) = default;
};

// How an EXIF orientation code turns the stored image into the displayed one: `turns`
// clockwise quarter turns, then, when `mirrored`, a left-right mirror. Codes 1-8; any other
// code is upright. Crops, masks and spots all go through this one table.
struct ExifOrientation {
  std::uint8_t turns = 0;
  bool mirrored = false;
  friend bool operator==(const ExifOrientation&, const ExifOrientation&) = default;
};
ExifOrientation exif_orientation(std::uint32_t code);

// The quarter turns of an EXIF orientation code: 3 and 4 -> 2, 5 and 6 -> 1, 7 and 8 -> 3,
// every other code 0.
std::uint8_t quarter_turns_from_orientation(std::uint32_t orientation);

// image_size is the full size with a zero side replaced by 1.
DefaultCropGeometry default_crop_geometry(const PhotoDetails& photo);
// image_size is the pixel size of the photo's current image.
DefaultCropGeometry default_crop_geometry_export(const PhotoDetails& photo);

enum class RasterFormat : std::uint8_t {
  kJpeg = 0,
  kTiff = 1,
  kPng = 2,
  kWebp = 3,
  kAvif = 4,
  kHeif = 5,
  kJpegXl = 6
};
inline constexpr std::uint8_t kNoRasterFormat = 255;

// The RasterFormat code of an extension (ASCII case ignored), or 255.
std::uint8_t image_format_from_extension(std::string_view extension);
// The code of the extension after the last "." of the path's file name, or 255.
std::uint8_t image_format_from_path(std::string_view path);

// "Daylight" 0, "Cloudy" 1, "Shade" 2, "Tungsten" 3, "Fluorescent" 4, "Flash" 5; else 255.
std::uint8_t white_balance_preset_code(std::string_view name);

}  // namespace trevanoke::model
