/*
 * Derives the default crop of a photo from its recorded sizes, and maps orientation codes, file
 * names and preset names to small codes. Both public crop functions share one builder and differ
 * only in the image size they hand it. Unusable input yields a neutral result instead of an error:
 * a full or centred crop, an upright orientation, or 255.
 */
#include "trevanoke/model/crop_frame.h"

#include <limits>

#include "trevanoke/base/text.h"

namespace trevanoke::model {
namespace {

// A crop side of zero or one longer than the full side counts as the whole side. This also covers
// a full side of 0, so the division never meets a zero.
float size_fraction(std::uint32_t crop, std::uint32_t full) {
  return (crop >= 1 && crop <= full) ? static_cast<float>(crop) / static_cast<float>(full) : 1.0f;
}

float origin_fraction(std::uint32_t origin, std::uint32_t crop, std::uint32_t full,
                      float fraction) {
  // Added in 64 bits, since a 32-bit sum could wrap to a small number and pass the test below.
  const std::uint64_t end = std::uint64_t{origin} + crop;
  const std::uint32_t saturated = end > std::numeric_limits<std::uint32_t>::max()
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : static_cast<std::uint32_t>(end);
  if (full != 0 && saturated <= full) return static_cast<float>(origin) / static_cast<float>(full);
  // Centres a crop that would run past the edge. With full 6000 and crop 5800, an origin of 100
  // fits and gives 0.0167, while 300 ends at 6100 and is replaced by (1 - 0.9667) / 2.
  return (1.0f - fraction) / 2.0f;
}

DefaultCropGeometry crop_geometry(const PhotoDetails& p, std::array<std::uint32_t, 2> image_size) {
  DefaultCropGeometry g;
  g.width_fraction = size_fraction(p.crop_size[0], p.full_size[0]);
  g.height_fraction = size_fraction(p.crop_size[1], p.full_size[1]);
  g.origin_x = origin_fraction(p.crop_origin[0], p.crop_size[0], p.full_size[0], g.width_fraction);
  g.origin_y = origin_fraction(p.crop_origin[1], p.crop_size[1], p.full_size[1], g.height_fraction);
  g.image_size = image_size;
  g.quarter_turns = quarter_turns_from_orientation(p.orientation);
  return g;
}

// Folds only `a`, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

ExifOrientation exif_orientation(std::uint32_t code) {
  switch (code) {
    case 2:
      return {0, true};
    case 3:
      return {2, false};
    case 4:
      // A top-bottom flip, expressed as a half turn followed by the left-right mirror.
      return {2, true};
    case 5:
      return {1, true};
    case 6:
      return {1, false};
    case 7:
      return {3, true};
    case 8:
      return {3, false};
    default:
      return {0, false};
  }
}

std::uint8_t quarter_turns_from_orientation(std::uint32_t orientation) {
  return exif_orientation(orientation).turns;
}

DefaultCropGeometry default_crop_geometry(const PhotoDetails& p) {
  // The replacement by 1 affects only the reported image size; the fractions are still taken from
  // the recorded full size.
  return crop_geometry(
      p, {p.full_size[0] == 0 ? 1u : p.full_size[0], p.full_size[1] == 0 ? 1u : p.full_size[1]});
}

DefaultCropGeometry default_crop_geometry_export(const PhotoDetails& p) {
  return crop_geometry(p, p.image_size);
}

std::uint8_t image_format_from_extension(std::string_view e) {
  if (e.size() == 3) {
    if (iequals(e, "jpg")) return 0;
    if (iequals(e, "tif")) return 1;
    if (iequals(e, "png")) return 2;
    if (iequals(e, "hif")) return 5;
    if (iequals(e, "jxl")) return 6;
  } else if (e.size() == 4) {
    if (iequals(e, "jpeg")) return 0;
    if (iequals(e, "tiff")) return 1;
    if (iequals(e, "webp")) return 3;
    if (iequals(e, "avif")) return 4;
    if (iequals(e, "heic") || iequals(e, "heif")) return 5;
  }
  return kNoRasterFormat;
}

std::uint8_t image_format_from_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return kNoRasterFormat;
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".jpg" gives 255 while "a.b.jpg" is
  // read as "jpg".
  if (dot == std::string_view::npos || dot == 0) return kNoRasterFormat;
  const std::string_view extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return kNoRasterFormat;
  return image_format_from_extension(extension);
}

std::uint8_t white_balance_preset_code(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Daylight", "Cloudy",      "Shade",
                                                "Tungsten", "Fluorescent", "Flash"};
  // The match is exact, unlike that of extensions: "daylight" gives 255.
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (kNames[i] == name) return i;
  }
  return 255;
}

}  // namespace trevanoke::model
