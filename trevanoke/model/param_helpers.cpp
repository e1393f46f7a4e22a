/*
 * Reads and writes the number texts of recipes and Camera Raw settings, and works on crops,
 * strokes, mask lists and pixel values. Text reading is layered: split cuts at separators,
 * trim_unicode_space strips each piece, parse_f32 converts it, and the calling reader decides what
 * empty or non-finite values mean. The pieces are views into the caller's text, so that text must
 * outlive them. Nothing is kept between calls, and malformed text is reported through a Result or
 * an empty optional.
 */
#include "trevanoke/model/param_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace trevanoke::model {
namespace {

// NaN fails both comparisons and so counts as outside.
bool in_unit(float v) {
  return v >= 0.0f && v <= 1.0f;
}

// Length of a Unicode White_Space character at the start of `s`, 0 when there is none.
std::size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  // The two-byte forms are U+0085 and U+00A0.
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Tries tails of one, two and three bytes, and accepts one only if a single white-space character
// fills it completely. UTF-8 continuation bytes are never ASCII spaces, so a longer character
// can't be cut in the middle.
std::size_t space_suffix(std::string_view s) {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= len && space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// Folds only A to Z, so the result doesn't depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Keeps empty parts, so there is always one more part than separators: "a,,b" gives three parts
// and an empty text gives one empty part. Callers that skip blanks do so themselves.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Trims ASCII and Unicode white space; the Camera Raw texts use both.
std::string_view trim(std::string_view s) {
  return trim_unicode_space(s);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

// Checks the whole text against the grammar before converting, because strtof alone would also
// take leading spaces, hexadecimal numbers and a valid start followed by other text.
std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  const bool negative = text[0] == '-';
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (iequals(body, "nan")) return NAN;
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." is refused.
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The grammar is a subset of strtof's decimal form; strtof rounds to nearest, ties to even,
  // and gives infinity on overflow.
  const std::string copy(text);
  // The copy supplies the terminating zero that a string_view doesn't promise. No end pointer is
  // needed, since the scan above has already matched every character.
  return std::strtof(copy.c_str(), nullptr);
}

std::array<float, 4> sanitize_crop_for_rotation(const std::array<float, 4>& crop, float angle,
                                                float width, float height) {
  // A crop within 0..1 is returned as given, before any check of its size or corner order.
  if (std::all_of(crop.begin(), crop.end(), in_unit)) return crop;
  // A frame without a size (or an unusable angle) can't be tested against: clamp.
  const bool testable = width > 0.0f && height > 0.0f && std::isfinite(width) &&
                        std::isfinite(height) && std::isfinite(angle);
  if (!testable) width = height = 1.0f;
  const float theta = angle * 0.0174532924f;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float w = width;
  const float h = height;
  // The factor by which the frame must shrink to fit inside the rotated photo. For 3000 by 2000 at
  // 90 degrees it is 1.5, a frame of 2000 by 1333; at 0 degrees it is 1.
  const float m =
      std::max(std::fabs(s) * h / w + std::fabs(c), std::fabs(s) * w / h + std::fabs(c));
  // Maps a crop corner from the shrunken frame to photo fractions by rotating about the centre in
  // pixels, with 0.0001 of slack for rounding. A square photo at 45 degrees accepts the corner
  // (-0.2, 0.4), which lands at (0.1, 0.8), so values beyond 0..1 can be valid.
  auto inside = [&](float u, float v) {
    const float dx = (u - 0.5f) * w / m;
    const float dy = (v - 0.5f) * h / m;
    const float px = (dx * c + dy * s) / w + 0.5f;
    const float py = (dy * c - dx * s) / h + 0.5f;
    return px >= -0.0001f && px <= 1.0001f && py >= -0.0001f && py <= 1.0001f;
  };
  const auto [l, t, r, b] = crop;
  // The photo is convex, so four corners inside mean the whole crop is inside.
  if (testable && inside(l, t) && inside(r, t) && inside(l, b) && inside(r, b)) return crop;
  std::array<float, 4> out;
  for (std::size_t i = 0; i < 4; ++i)
    out[i] = std::isnan(crop[i]) ? 0.0f : std::clamp(crop[i], 0.0f, 1.0f);
  // Reversed corners give a negative difference and end here too. At angle 0, a crop from 1.2 to
  // 1.5 across clamps to 1 and 1, has no width and becomes the full frame.
  if (!(out[2] - out[0] >= 0.01f) || !(out[3] - out[1] >= 0.01f)) return {0.0f, 0.0f, 1.0f, 1.0f};
  return out;
}

base::Result<std::vector<float>> read_point_color_values(std::string_view piece) {
  std::vector<float> values;
  for (std::string_view part : split(piece, ',')) {
    const std::string_view trimmed = trim_unicode_space(part);
    // Skipped parts leave no gap: "1,,2" reads as two values, so callers that need a fixed layout
    // check the count.
    if (trimmed.empty()) continue;
    const std::optional<float> v = parse_f32(trimmed);
    if (!v) {
      return std::unexpected(
          base::with_context(fmt::format("Invalid Point Color value {}", part),
                             base::Error(base::ErrorKind::kInvalid, "invalid float literal")));
    }
    // parse_f32 accepts inf and nan and turns "1e99" into infinity, so they are refused here.
    if (!std::isfinite(*v))
      return base::fail(base::ErrorKind::kInvalid, "Non-finite Point Color value");
    values.push_back(*v);
  }
  return values;
}

// The whole piece is still parsed, so a bad number after the first is an error even though its
// value would not be used.
base::Result<float> color_variance_entry(std::string_view piece) {
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<float> values, read_point_color_values(piece));
  return values.empty() ? 0.0f : values[0];
}

base::Result<std::vector<PointColor>> read_crs_point_colors(
    std::string_view points_text, std::optional<std::string_view> variance_text) {
  std::vector<float> variances;
  if (variance_text) {
    // A blank variance piece becomes 0 instead of being dropped, which keeps the later variances
    // at their own positions.
    for (std::string_view piece : split(*variance_text, ';')) {
      TREVANOKE_ASSIGN_OR_RETURN(float v, color_variance_entry(piece));
      variances.push_back(v);
    }
  }
  std::vector<PointColor> swatches;
  std::size_t position = 0;
  for (std::string_view piece : split(points_text, ';')) {
    if (trim(piece).empty()) continue;
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<float> v, read_point_color_values(piece));
    // The 19 values are laid out as 3 source, 3 shift, 1 range and three groups of 4 for hue,
    // saturation and luminance.
    if (v.size() != 19) {
      return base::fail(base::ErrorKind::kInvalid,
                        fmt::format("A Point Color swatch has {} values, not 19", v.size()));
    }
    // The position advances for every non-blank swatch, including those dropped below, so the
    // variances stay aligned. If the second of three swatches is all -1, the third still takes
    // variances[2].
    const std::size_t here = position++;
    if (std::all_of(v.begin(), v.end(), [](float x) { return x == -1.0f; })) continue;
    PointColor p;
    std::copy_n(v.begin(), 3, p.source.begin());
    std::copy_n(v.begin() + 3, 3, p.shift.begin());
    p.range = v[6];
    std::copy_n(v.begin() + 7, 4, p.hue_range.begin());
    std::copy_n(v.begin() + 11, 4, p.saturation_range.begin());
    std::copy_n(v.begin() + 15, 4, p.luminance_range.begin());
    p.variance = here < variances.size() ? variances[here] : 0.0f;
    // After eight swatches the loop goes on without storing, so a malformed later piece still
    // fails the read.
    if (point_color_is_valid(p) && swatches.size() < 8) swatches.push_back(p);
  }
  return swatches;
}

std::pair<std::vector<std::string>, std::vector<std::string>> write_crs_point_colors(
    const std::vector<PointColor>& swatches) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const PointColor& p : swatches) {
    // The order must mirror the offsets used in read_crs_point_colors. Each swatch stays a
    // separate text, with its variance at the same index in the second list.
    std::vector<float> v(p.source.begin(), p.source.end());
    v.insert(v.end(), p.shift.begin(), p.shift.end());
    v.push_back(p.range);
    v.insert(v.end(), p.hue_range.begin(), p.hue_range.end());
    v.insert(v.end(), p.saturation_range.begin(), p.saturation_range.end());
    v.insert(v.end(), p.luminance_range.begin(), p.luminance_range.end());
    std::string text;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) text += ", ";
      text += fmt::format("{:.6f}", v[i]);
    }
    out.first.push_back(std::move(text));
    out.second.push_back(fmt::format("{:.6f}", p.variance));
  }
  return out;
}

std::expected<std::size_t, std::size_t> push_mask_group(std::vector<MaskGroup>& masks,
                                                        MaskGroup group) {
  if (masks.size() >= kMaxMaskGroups) return std::unexpected(masks.size());
  masks.push_back(std::move(group));
  return masks.size() - 1;
}

std::string format_adjustment_value(double value, int decimals, bool signed_value) {
  // A negative precision would make fmt throw, so the count is limited first.
  decimals = std::clamp(decimals, 0, 17);
  std::string text = fmt::format("{:.{}f}", value, decimals);
  const auto zero_like = [](std::string_view s) {
    return s.find_first_not_of("0.") == std::string_view::npos;
  };
  // Signs are settled on the rounded text, not on the value: with two decimals -0.004 becomes
  // "0.00", and a signed 0.004 also stays "0.00", while 0.25 gives "+0.25".
  if (text.starts_with('-') && zero_like(std::string_view(text).substr(1))) text.erase(0, 1);
  if (signed_value && value > 0.0 && !zero_like(text)) return "+" + text;
  return text;
}

std::vector<std::string> camera_standard_profile_name(std::string_view make) {
  // Only the first eight letters are compared, so a make with more text after them still matches.
  if (make.size() >= 8 && iequals(make.substr(0, 8), "fujifilm")) return {"Camera PROVIA/Standard"};
  return {"Camera Standard"};
}

base::Result<std::vector<PathSegment>> segments_between_cuts(const std::vector<PathPoint>& points,
                                                             const std::vector<std::size_t>& cuts) {
  const std::size_t n = points.size();
  std::size_t previous = 0;
  // All cuts are checked before any segment is built, so the unsigned subtractions below can't
  // wrap. Repeated cuts, 0 and n are allowed and only make empty runs.
  for (std::size_t c : cuts) {
    if (c < previous || c > n) {
      return base::fail(base::ErrorKind::kInvalid,
                        "Stroke cut positions are out of order or beyond the stroke");
    }
    previous = c;
  }
  std::vector<PathSegment> segments;
  auto emit_run = [&](std::size_t begin, std::size_t end) {
    // A lone point becomes a zero-length segment so that it isn't lost. Five points with cuts 2
    // and 3 give (0,1), (2,2) and (3,4); no segment crosses a cut.
    if (end - begin == 1) {
      segments.emplace_back(points[begin], points[begin]);
    } else {
      for (std::size_t i = begin; i + 1 < end; ++i) segments.emplace_back(points[i], points[i + 1]);
    }
  };
  std::size_t begin = 0;
  for (std::size_t c : cuts) {
    if (c > begin) emit_run(begin, c);
    begin = c;
  }
  if (n > begin) emit_run(begin, n);
  return segments;
}

std::optional<std::array<float, 4>> parse_four_numbers(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ',');
  // Blank parts are counted here, not skipped: a trailing comma makes a fifth part, and "1,,2,3"
  // fails when its empty part is parsed.
  if (parts.size() != 4) return std::nullopt;
  std::array<float, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<float> v = parse_f32(trim(parts[i]));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

std::vector<std::uint8_t> rgb_f32_to_u8(const std::vector<std::array<float, 3>>& pixels) {
  std::vector<std::uint8_t> out;
  out.reserve(pixels.size() * 3);
  for (const auto& px : pixels) {
    for (float v : px) {
      // clamp would pass NaN through, and converting NaN to an integer is undefined.
      if (std::isnan(v)) {
        out.push_back(0);
        continue;
      }
      // Adding 0.5 before floor rounds to nearest: 0.5 gives 128, and 1 gives 255.5, which floors
      // to 255 and still fits the byte.
      out.push_back(
          static_cast<std::uint8_t>(std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)));
    }
  }
  return out;
}

}  // namespace trevanoke::model
