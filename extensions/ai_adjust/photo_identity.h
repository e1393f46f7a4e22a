// What identifies a photo wherever it lies (its file name, size and capture time), the
// training-sample key made from it, and the capture-time reader behind both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelquora::ai_adjust {

struct CaptureTime {
  int64_t unix_seconds = 0;
  float hour_of_day = 0.0f;
};

// "YYYY?MM?DD?hh?mm?ss" at fixed byte positions (EXIF and ISO 8601 forms), read as UTC; the
// text is trimmed first and anything after the seconds is ignored.
std::optional<CaptureTime> parse_capture_time(std::string_view text);

// Days since 1970-01-01 in the proleptic Gregorian calendar.
int64_t days_from_civil_date(int64_t year, int64_t month, int64_t day);

// "name:size:unix seconds" (0 without a capture time); none when the file system cannot give
// the file's size. The capture text is the photo's DateTimeOriginal as its reader found it.
std::optional<std::string> photo_identity_string(const std::filesystem::path& photo,
                                                 std::optional<std::string_view> capture_text);

// The first 16 bytes of the identity text's SHA-256 as 32 lower-case hexadecimal digits.
std::string sample_key(std::string_view identity);

}  // namespace pelquora::ai_adjust
