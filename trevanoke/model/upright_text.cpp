/*
 * Turns text entries holding four numbers each into guides, then removes that family of entries
 * from the map. Keys are parsed strictly, readable entries are sorted by index, and the first four
 * become guides.
 */
#include "trevanoke/model/upright_text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "trevanoke/model/param_helpers.h"

namespace trevanoke::model {
namespace {

// The shorter name selects what is removed and the longer one what is decoded, so malformed keys
// of the family disappear too.
constexpr std::string_view kFamily = "UprightFourSegments";
constexpr std::string_view kPrefix = "UprightFourSegments_";

// An optional plus sign and one or more decimal digits that fit an unsigned 64-bit number.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161 a final 5 still fits and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

StoredUpright decode_upright_four_segments(StoredUpright upright) {
  if (upright.guides.empty()) {
    struct Found {
      std::uint64_t index;
      std::array<float, 4> numbers;
    };
    std::vector<Found> found;
    for (const auto& [key, value] : upright.lightroom) {
      if (!key.starts_with(kPrefix)) continue;
      const auto index = parse_index(std::string_view(key).substr(kPrefix.size()));
      if (!index) continue;
      const auto numbers = parse_four_numbers(value);
      if (!numbers) continue;
      found.push_back({*index, *numbers});
    }
    // The map orders keys as text, with "10" before "2", so a numeric sort is needed. Equal
    // indices such as "+2" and "2" keep their map order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.index < b.index; });
    for (std::size_t i = 0; i < found.size() && i < 4; ++i) {
      const auto& n = found[i].numbers;
      upright.guides.push_back(UprightGuide{{n[0], n[1]}, {n[2], n[3]}});
    }
  }
  // Runs even when existing guides made the decoding above unnecessary.
  std::erase_if(upright.lightroom,
                [](const auto& entry) { return entry.first.starts_with(kFamily); });
  return upright;
}

}  // namespace trevanoke::model
