/*
 * Compares lens and camera names regardless of case and spacing, and reads focal lengths and
 * apertures out of lens names. Both uses first lower-case the text by Unicode rules and walk it by
 * code point, so malformed UTF-8 is replaced and doesn't stop them. The number scan works in two
 * passes: it collects numbers and hyphenated ranges as tokens, then decides what each one means
 * from the text around it. A plain whole-file reader stands beside these helpers.
 */
#include "trevanoke/lens/lens_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/base/text.h"

namespace trevanoke::lens {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::Utf8Step step = base::decode_utf8(text, pos);
    // Counting a step of length 0 as one byte makes the loop advance on malformed input, where it
    // would otherwise never end.
    const std::size_t length = step.length == 0 ? 1 : step.length;
    out.push_back({step.valid ? step.code_point : U'\uFFFD', pos, pos + length});
    pos += length;
  }
  return out;
}

bool is_white(char32_t c) {
  return base::is_white_space(c);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One number token of a prepared lens name: the run of digits and dots from `at`.
struct NumberRun {
  // Empty when the run is only dots or doesn't read to its end as one number, as with "1.2.3".
  std::optional<float> value;
  // Lies after the whole run, including trailing dots that the value leaves out: "50." gives 50
  // and ends past the dot.
  std::size_t end = 0;
};

NumberRun read_number_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
  std::string_view run = text.substr(at, end - at);
  while (!run.empty() && run.back() == '.') run.remove_suffix(1);
  NumberRun out;
  out.end = end;
  if (run.empty()) return out;
  float v = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  if (ec == std::errc() && ptr == run.data() + run.size()) out.value = v;
  return out;
}

// Offsets are bytes of the prepared text. A range such as "18-55" is one token with 18 and 55; a
// single number has both values equal.
struct Token {
  std::size_t start;
  float first;
  float second;
  std::size_t end;
};

// The position after any Unicode white space from `at`.
std::size_t skip_white(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const base::Utf8Step step = base::decode_utf8(text, at);
    if (!step.valid || !is_white(step.code_point)) break;
    at += step.length;
  }
  return at;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every system; Turkish rules, for one, would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize_lensfun_name(std::string_view name) {
  std::string joined;
  bool in_piece = false;
  for (const CodePoint& cp : code_points(name)) {
    if (is_white(cp.value)) {
      in_piece = false;
      continue;
    }
    // The space is written only when another piece begins, so white space at either end of the
    // name leaves none.
    if (!in_piece && !joined.empty()) joined += ' ';
    in_piece = true;
    base::append_utf8(joined, cp.value);
  }
  return unicode_lowercase(joined);
}

bool lensfun_names_equal(std::string_view a, std::string_view b) {
  return normalize_lensfun_name(a) == normalize_lensfun_name(b);
}

// "18-55mm F/3.5-5.6" gives the tokens 18-55 and 3.5-5.6. The first stands before "mm" and becomes
// the focal range; the second follows "f/", and its first number, 3.5, becomes the aperture.
LensNameNumbers scan_lens_name_numbers(std::string_view name) {
  // Lower case, with every kind of hyphen and dash made an ASCII hyphen.
  std::string text;
  for (const CodePoint& cp : code_points(unicode_lowercase(name))) {
    const bool dash = (cp.value >= 0x2010 && cp.value <= 0x2014) || cp.value == 0x2212;
    base::append_utf8(text, dash ? U'-' : cp.value);
  }
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_digit(text[pos])) {
      ++pos;
      continue;
    }
    const NumberRun a = read_number_run(text, pos);
    if (!a.value) {
      // The byte after a run is neither a digit nor a dot, so it can be skipped as well.
      pos = a.end + 1;
      continue;
    }
    Token token{pos, *a.value, *a.value, a.end};
    // A range needs a digit right after the hyphen, so "18 - 55" stays two tokens. If the second
    // number doesn't read, the token keeps the first alone.
    if (a.end + 1 < text.size() && text[a.end] == '-' && is_digit(text[a.end + 1])) {
      const NumberRun b = read_number_run(text, a.end + 1);
      if (b.value) {
        token.second = *b.value;
        token.end = b.end;
      }
    }
    tokens.push_back(token);
    pos = token.end;
  }

  auto preceded_by_aperture_mark = [&](const Token& t, bool plain_f) {
    const std::string_view before = std::string_view(text).substr(0, t.start);
    return before.ends_with("f/") || before.ends_with("1:") || (plain_f && before.ends_with("f"));
  };

  LensNameNumbers out;
  // Only the first number before "mm" is taken, so a later "67mm" in the name can't replace the
  // focal length.
  bool mm_open = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const std::size_t after = skip_white(text, t.end);
    if (mm_open && std::string_view(text).substr(after).starts_with("mm")) {
      out.focal = std::pair{t.first, t.second};
      mm_open = false;
      continue;
    }
    if (!out.aperture && t.first < 64.0f && preceded_by_aperture_mark(t, true)) {
      out.aperture = t.first;
      continue;
    }
    // The form "2.8/50", with no space at the slash, gives aperture 2.8 and focal length 50.
    // Closing mm_open keeps a later "mm" number from overwriting that.
    if (after < text.size() && text[after] == '/' && i + 1 < tokens.size() &&
        tokens[i + 1].start == t.end + 1) {
      if (!out.focal) out.focal = std::pair{tokens[i + 1].first, tokens[i + 1].second};
      if (!out.aperture) out.aperture = t.first;
      mm_open = false;
    }
  }
  // For names without "mm" or a slash form: "canon 50 f/1.8" gives 50. A first number below 4, or
  // one with an aperture mark before it, isn't taken as a focal length.
  if (!out.focal && !tokens.empty()) {
    const Token& t = tokens.front();
    if (!preceded_by_aperture_mark(t, true) && t.first >= 4.0f) {
      out.focal = std::pair{t.first, t.second};
    }
  }
  return out;
}

std::optional<std::pair<float, float>> lens_name_focal_range(std::string_view name) {
  // Without this test the scan's last resort could take a model number of 4 or more as a focal
  // length.
  if (unicode_lowercase(name).find("mm") == std::string::npos) return std::nullopt;
  return scan_lens_name_numbers(name).focal;
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::fail(base::ErrorKind::kIo,
                      fmt::format("Could not open {}", base::utf8_lossy(path.string())));
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return base::fail(base::ErrorKind::kIo,
                      fmt::format("Could not read {}", base::utf8_lossy(path.string())));
  }
  return bytes;
}

}  // namespace trevanoke::lens
