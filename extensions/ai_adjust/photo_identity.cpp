/*
 * Builds a location-independent text for a photo and hashes it into a short key. The capture time
 * is read from fixed positions, turned into a day count and then into seconds, and joined with the
 * file's name and size. Changing the text format changes the resulting keys.
 */
#include "extensions/ai_adjust/photo_identity.h"

#include <fmt/format.h>

#include <span>
#include <system_error>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"

namespace pelquora::ai_adjust {

namespace {

namespace fs = std::filesystem;

// A decimal integer with an optional sign; nothing for a sign alone or any other byte.
std::optional<int64_t> decimal_field(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow for the callers here, which pass fields of two or four bytes.
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

int64_t days_from_civil_date(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case.
  if (month <= 2) year -= 1;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset is the day count from 1 March of year 0 to 1970-01-01. That date gives era 4, yoe
  // 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::optional<CaptureTime> parse_capture_time(std::string_view text) {
  text = trevanoke::base::trim(text);
  if (text.size() < 19) return std::nullopt;
  auto field = [&](std::size_t from, std::size_t to) {
    return decimal_field(text.substr(from, to - from));
  };
  const auto year = field(0, 4), month = field(5, 7), day = field(8, 10), hour = field(11, 13),
             minute = field(14, 16), second = field(17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is accepted as a leap second and counts on into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  CaptureTime out;
  out.unix_seconds =
      days_from_civil_date(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  out.hour_of_day = static_cast<float>(*second) / 3600.0f +
                    (static_cast<float>(*hour) + static_cast<float>(*minute) / 60.0f);
  return out;
}

std::optional<std::string> photo_identity_string(const fs::path& photo,
                                                 std::optional<std::string_view> capture_text) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(photo, ec);
  if (ec) return std::nullopt;
  std::string name = photo.filename().string();
  // An empty name or one that is not valid UTF-8 becomes a fixed word, which keeps the identity
  // valid text.
  if (name.empty() || !trevanoke::base::is_valid_utf8(name)) name = "photo";
  int64_t seconds = 0;
  if (capture_text) {
    // Unreadable capture text leaves 0, the same as no capture text.
    if (auto parsed = parse_capture_time(*capture_text)) seconds = parsed->unix_seconds;
  }
  return fmt::format("{}:{}:{}", name, size, seconds);
}

std::string sample_key(std::string_view identity) {
  const auto digest = trevanoke::base::sha256(identity);
  return trevanoke::base::to_hex(std::span<const uint8_t>(digest.data(), 16));
}

}  // namespace pelquora::ai_adjust
