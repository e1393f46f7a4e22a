// Text and number helpers: lossy UTF-8 decoding, Unicode white space and control characters,
// ASCII case helpers, and strict parsing of floats, integers and booleans with fixed error texts.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of UTF-8 decoding at a position: a well-formed sequence gives its code point; an
// ill-formed one gives the length of its maximal subpart (at least 1), which stands for one
// U+FFFD.
struct Utf8Step {
  char32_t code_point = kReplacementCharacter;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes at bytes[pos] (pos below bytes.size()).
Utf8Step decode_utf8(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every maximal ill-formed subpart replaced by one U+FFFD (the Unicode
// "substitution of maximal subparts" practice, as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A C0 or C1 control character (general category Cc): U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Whether the UTF-8 text holds a control character (ill-formed bytes are not control characters).
bool has_control_character(std::string_view text);

// The text without leading and/or trailing Unicode white space. Ill-formed bytes are not white
// space, so trimming stops at them.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The pieces of text between runs of Unicode white space, never empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// ASCII case: only A-Z and a-z change; other bytes are kept.
std::string ascii_lowercase(std::string_view text);

// Percent-encoding of every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~), in upper-case
// hexadecimal: a form value, a URL component or a header value that stays ASCII.
std::string percent_encode(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Decimal floats, correctly rounded: an optional "+" or "-", then digits with an optional "."
// (at least one digit on either side) and an optional exponent ("e" or "E", an optional sign,
// digits), or "inf", "infinity" or "nan" in any letter case. Nothing else, no white space. A
// value beyond the range gives an infinity, one below it zero. Errors: "cannot parse float from
// empty string" and "invalid float literal" (kind kInvalid).
Result<float> parse_f32(std::string_view text);
Result<double> parse_f64(std::string_view text);

inline constexpr std::string_view kIntEmptyMessage = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigitMessage = "invalid digit found in string";
inline constexpr std::string_view kIntTooLargeMessage = "number too large to fit in target type";
inline constexpr std::string_view kIntTooSmallMessage = "number too small to fit in target type";

// Decimal integers of type T: an optional "+" (or "-" for signed types), then ASCII digits only
// (leading zeros allowed). The digits are read left to right and the first problem met is the
// error: "cannot parse integer from empty string", "invalid digit found in string" (kind
// kInvalid; a lone sign counts as an invalid digit), "number too large to fit in target type" or
// "number too small to fit in target type" (kind kTooLarge).
template <std::integral T>
requires(!std::same_as<T, bool>) Result<T> parse_int(std::string_view text) {
  if (text.empty()) return fail(ErrorKind::kInvalid, std::string(kIntEmptyMessage));
  std::string_view digits = text;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return fail(ErrorKind::kInvalid, std::string(kIntInvalidDigitMessage));
    if (text[0] == '+') {
      digits.remove_prefix(1);
    } else if constexpr (std::is_signed_v<T>) {
      negative = true;
      digits.remove_prefix(1);
    }
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(ErrorKind::kInvalid, std::string(kIntInvalidDigitMessage));
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      // value × 10 − digit ≥ min, with the division rounding toward zero.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        return fail(ErrorKind::kTooLarge, std::string(kIntTooSmallMessage));
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return fail(ErrorKind::kTooLarge, std::string(kIntTooLargeMessage));
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

}  // namespace trevanoke::base
