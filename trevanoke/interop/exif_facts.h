// Facts derived from a photo's EXIF entries: capture time with sub-seconds, GPS position, the
// camera and exposure settings of a non-raw photo, make and model, orientation, the colour hints
// of an embedded preview and the capture facts of the auto-adjust.
//
// Like the EXIF walk underneath (exif_container.h) these never report errors: a missing, mistyped
// or out-of-range entry leaves its fact out and the other facts of the record are still filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trevanoke/interop/exif_container.h"

namespace trevanoke::interop {

// A position in signed degrees (north and east positive), altitude in metres below sea level
// negative.
struct GpsPosition {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude;
  friend bool operator==(const GpsPosition&, const GpsPosition&) = default;
};

struct ExposureFacts {
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<double> focal_length;  // millimetres
  std::optional<double> f_number;
  std::optional<double> exposure_time;  // seconds
  std::optional<double> iso;
  friend bool operator==(const ExposureFacts&, const ExposureFacts&) = default;
};

struct CaptureInfo {
  std::optional<std::string> capture_time;  // as parse_exif_datetime gives it
  std::optional<GpsPosition> gps;
};

struct PreviewColorInfo {
  std::optional<std::string> interop_index;  // "R98" (sRGB) or "R03" (Adobe RGB)
  std::optional<std::string> software;
  std::optional<uint16_t> color_space;  // 1 sRGB, 0xFFFF uncalibrated
};

// The first value of a SHORT, LONG, RATIONAL or SRATIONAL entry (non-zero denominator).
std::optional<double> exif_entry_number(const ExifEntry& entry);
// The first entry with the tag in ifd0_entries, else in exif_entries.
const ExifEntry* find_exif_entry(const ExifEntries& entries, uint16_t tag);

std::optional<ExposureFacts> raster_exposure_facts(const ExifEntries& entries);
std::optional<ExposureFacts> read_raster_camera_facts(const std::string& path);

// Make and model texts, each empty when missing or not ASCII.
std::pair<std::string, std::string> exif_make_text(const ExifEntries& entries);
std::optional<std::pair<std::string, std::string>> read_raster_exif_make(const std::string& path);

// "YYYY:MM:DD HH:MM:SS" (":" or "-" between the date parts, space or "T" before the time) with
// sub-second digits as "YYYY-MM-DDTHH:MM:SS.mmm" without a zone; none for a date of all zeros.
std::optional<std::string> parse_exif_datetime(std::string_view date,
                                               std::optional<std::string_view> sub_seconds);

struct ExifDatePair {
  std::optional<std::string> date;
  std::optional<std::string> sub_seconds;
};
// The first pair that parses, in the order original, digitized, modified.
std::optional<std::string> exif_capture_time(const ExifDatePair& original,
                                             const ExifDatePair& digitized,
                                             const ExifDatePair& modified);
// The three pairs (36867/37521, 36868/37522, 306/37520) read by the lookup rule.
std::optional<std::string> exif_capture_time(const ExifEntries& entries);

std::optional<double> exif_dms_to_degrees(const ExifEntries& entries, uint16_t value_tag,
                                          uint16_t reference_tag, char positive, char negative,
                                          double maximum);
std::optional<GpsPosition> read_exif_gps_position(const ExifEntries& entries);

std::optional<CaptureInfo> read_exif_capture_info(const std::string& path);

std::optional<PreviewColorInfo> read_preview_color_space(const std::string& path);
std::optional<PreviewColorInfo> read_preview_color_space_jpeg(ByteView jpeg);

// Orientation (274) from IFD0, else from the Exif IFD, read by the walk with the Orientation
// filter: a number rounded and limited to 0..65535. None without EXIF or without the entry.
std::optional<uint16_t> exif_orientation(const ExifEntries& entries);
std::optional<uint16_t> read_exif_orientation(const std::string& path);
// Clockwise quarter turns of an orientation code: 6 one, 3 two, 8 three, anything else none
// (mirrored codes included).
int orientation_quarter_turns(uint16_t orientation);

}  // namespace trevanoke::interop
