// Text helpers of the lens-data code: Unicode lower case and white space, Lensfun's name
// comparison and the focal range written in a lens's model name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trevanoke::lens {

// Full Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lowercase(std::string_view text);
// The text with Unicode white space trimmed from both ends.
std::string_view unicode_trim(std::string_view text);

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

// Reads a decimal floating-point number (sign, digits, fraction, exponent; "inf" and "nan" too)
// from the whole text; none when the text is anything else.
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

}  // namespace trevanoke::lens
