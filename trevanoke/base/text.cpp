/*
 * Decodes and writes UTF-8, trims, splits and folds text, and parses floating-point numbers. The
 * functions that look at characters walk the text with decode_utf8, whose steps are at least one
 * byte long even for ill-formed input, so their loops always advance; ill-formed bytes count as
 * neither white space nor control characters. Trimming and splitting return views into the
 * caller's text, which must outlive them. parse_float checks the grammar itself and leaves the
 * rounding to std::from_chars.
 */
#include "trevanoke/base/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace trevanoke::base {
namespace {

bool in(uint8_t b, uint8_t lo, uint8_t hi) {
  return b >= lo && b <= hi;
}

// The allowed range of the second byte after a lead byte (the well-formed sequences of the
// Unicode standard's table of UTF-8 byte sequences); later bytes are always 80..BF.
struct LeadInfo {
  std::size_t length;  // 0: not a lead byte
  uint8_t second_lo;
  uint8_t second_hi;
};

// The narrowed second bytes keep out values that a shorter form could hold: three bytes start at
// U+0800, which is E0 A0 80, so E0 needs A0 or more. C0, C1, F5 to FF and the continuation bytes
// get length 0. The range is unused for length 1.
LeadInfo lead_info(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (in(b, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (in(b, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Folds only the first argument, so the second must already be in lower case.
bool ascii_equal_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
constexpr std::string_view kFloatInvalid = "invalid float literal";

// Takes off the sign, checks the grammar, converts the magnitude and puts the sign back last, so
// that zeros, infinities and NaNs carry it as well: "-1e-400" gives -0.0.
template <class F>
Result<F> parse_float(std::string_view text) {
  if (text.empty()) return fail(ErrorKind::kInvalid, std::string(kFloatEmpty));
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    // std::from_chars accepts no plus sign, and a second sign must fail the check below.
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(ErrorKind::kInvalid, std::string(kFloatInvalid));

  // Check the whole grammar here: from_chars alone would take a part of the text, a second sign
  // or "nan(...)".
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  // Without a point the fraction stays an empty range, so the digit count and the search further
  // down need no special case.
  std::size_t frac_begin = i;
  std::size_t frac_end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_begin = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, "." does not.
  const std::size_t digit_count = (int_end - int_begin) + (frac_end - frac_begin);
  // The whole rest is compared with the words, so ".e5" and "infinityy" are refused here.
  if (digit_count == 0) {
    F special;
    if (ascii_equal_lower(s, "inf") || ascii_equal_lower(s, "infinity")) {
      special = std::numeric_limits<F>::infinity();
    } else if (ascii_equal_lower(s, "nan")) {
      special = std::numeric_limits<F>::quiet_NaN();
    } else {
      return fail(ErrorKind::kInvalid, std::string(kFloatInvalid));
    }
    return negative ? -special : special;
  }
  // The decimal exponent, saturated: its only use beyond from_chars is telling an overflow from
  // an underflow.
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_begin = i;
    while (i < s.size() && is_digit(s[i])) {
      // Digits beyond the cap are still consumed but no longer added. The value stays below 10^10,
      // so it cannot overflow however long the exponent is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    // Refuses "1e" and "1e+", where std::from_chars would stop before the e and accept the 1.
    if (i == exp_begin) return fail(ErrorKind::kInvalid, std::string(kFloatInvalid));
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return fail(ErrorKind::kInvalid, std::string(kFloatInvalid));

  F value{};
  // On a range error std::from_chars leaves value unchanged and does not say which way it went, so
  // the branch below has to work that out.
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The position of the first non-zero digit decides: at or above the units the value is too
    // large (an infinity), below them too small (zero).
    int64_t magnitude = 0;
    bool found = false;
    // Magnitude m means that the digits before the exponent lie from 10^(m-1) up to 10^m: "1000"
    // gives 4, "0.1" gives 0 and "0.001" gives -2.
    for (std::size_t k = int_begin; k < int_end && !found; ++k) {
      if (s[k] != '0') {
        magnitude = static_cast<int64_t>(int_end - k);
        found = true;
      }
    }
    for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
      if (s[k] != '0') {
        magnitude = -static_cast<int64_t>(k - frac_begin);
        found = true;
      }
    }
    // Values out of range are far from 1, so the sign of the sum is enough: "0.001e312" gives -2 +
    // 312 = 310, an infinity, and "1000e-330" gives 4 - 330 = -326, a zero.
    value = (found && magnitude + exponent > 0) ? std::numeric_limits<F>::infinity() : F(0);
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return fail(ErrorKind::kInvalid, std::string(kFloatInvalid));
  }
  return negative ? -value : value;
}

}  // namespace

// The position must be inside the text. The lead byte gives its low bits and each later byte six
// more: E2 82 AC yields 2, then 0x82, then U+20AC. An invalid step carries U+FFFD and the number
// of bytes to skip.
Utf8Step decode_utf8(std::string_view bytes, std::size_t pos) {
  TREVANOKE_DASSERT(pos < bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  const uint8_t b0 = p[pos];
  const LeadInfo lead = lead_info(b0);
  if (lead.length == 1) return {b0, 1, true};
  if (lead.length == 0) return {kReplacementCharacter, 1, false};
  // Take bytes while each is allowed in its place; the bytes taken before a disallowed one (or
  // the end) are the maximal subpart.
  char32_t cp = b0 & (0xFF >> (lead.length + 1));
  std::size_t k = 1;
  for (; k < lead.length; ++k) {
    if (pos + k >= n) return {kReplacementCharacter, k, false};
    const uint8_t b = p[pos + k];
    // Only the second byte has a narrowed range. In E0 80 AF it fails at once, so the step covers
    // the lead alone and the other two bytes are judged afresh.
    const bool ok = k == 1 ? in(b, lead.second_lo, lead.second_hi) : in(b, 0x80, 0xBF);
    if (!ok) return {kReplacementCharacter, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, lead.length, true};
}

// Empty text is valid.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// Surrogates and values above U+10FFFF are written as U+FFFD, so what is appended is always well
// formed.
void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte becomes three bytes, so the result can outgrow the
  // input.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest well-formed run at once.
    const std::size_t run_begin = i;
    // Keeps the step that ended the run. It is read afterwards only when text remains, and then it
    // is the invalid one.
    Utf8Step step;
    while (i < bytes.size() && (step = decode_utf8(bytes, i)).valid) i += step.length;
    out.append(bytes.substr(run_begin, i - run_begin));
    if (i < bytes.size()) {
      out.append("\xEF\xBF\xBD");
      // Skips the whole subpart, so a truncated sequence leaves one mark and not one for each
      // byte.
      i += step.length;
    }
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    if (step.valid && is_control(step.code_point)) return true;
    i += step.length;
  }
  return false;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8(text, i);
    if (!step.valid || !is_white_space(step.code_point)) break;
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Forward, so that a continuation byte is never mistaken for the start of a character.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    i += step.length;
    // Remembers the end of the last character that is not white space, so inner spaces stay: "  a
    // b  " keeps 5 bytes. Text of white space alone leaves 0 and gives an empty view.
    if (!step.valid || !is_white_space(step.code_point)) keep = i;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

// A piece opens at the first character that is not white space and closes at the next that is, so
// runs of spaces make no empty pieces and blank text gives none.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_begin = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8(text, i);
    const bool space = step.valid && is_white_space(step.code_point);
    if (space && in_piece) {
      pieces.push_back(text.substr(piece_begin, i - piece_begin));
      in_piece = false;
    } else if (!space && !in_piece) {
      piece_begin = i;
      in_piece = true;
    }
    i += step.length;
  }
  // The last piece has no white space after it to close it.
  if (in_piece) pieces.push_back(text.substr(piece_begin));
  return pieces;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Parses as float directly; going through double would round twice and could miss the nearest
// float.
Result<float> parse_f32(std::string_view text) {
  return parse_float<float>(text);
}
Result<double> parse_f64(std::string_view text) {
  return parse_float<double>(text);
}

// Works byte by byte, so a space becomes %20 and C3 A9 becomes %C3%A9. The slash is encoded too,
// so it suits one component of a URL and not a whole one.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as C3 would be negative, and the shift below would index
    // before the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace trevanoke::base
