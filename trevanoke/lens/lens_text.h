// Text helpers of the lens-data code: Unicode lower case and white space, Lensfun's name
// comparison and the focal range written in a lens's model name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trevanoke/base/text.h"

namespace trevanoke::lens {

// Full Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lowercase(std::string_view text);

// Splits at runs of Unicode white space, joins the pieces with one space and lower-cases the
// result: "  Canon  EOS 5D " gives "canon eos 5d".
std::string normalize_lensfun_name(std::string_view name);
bool lensfun_names_equal(std::string_view a, std::string_view b);

// What a lens name's numbers say: a focal range and an aperture, each when found.
struct LensNameNumbers {
  std::optional<std::pair<float, float>> focal;
  std::optional<float> aperture;
};
LensNameNumbers scan_lens_name_numbers(std::string_view name);

// The focal range (min, max in millimetres) written in a lens name such as "18-55mm"; only for
// names that hold "mm".
std::optional<std::pair<float, float>> lens_name_focal_range(std::string_view name);

// The bytes of a whole file; an io error naming the file when it can't be opened or read.
base::Result<std::string> read_whole_file(const std::filesystem::path& path);

// A whole text read as a decimal float (base::parse_f32), when it reads.
inline std::optional<float> parse_f32(std::string_view text) {
  const base::Result<float> v = base::parse_f32(text);
  return v ? std::optional<float>(*v) : std::nullopt;
}

}  // namespace trevanoke::lens
