// Small operations on recipe values shared by importers, writers and editors: crop under a
// straighten angle, Camera Raw Point Color text, the mask limit, value texts, the standard
// profile name, path segments, four-number texts, lens lookups and 8-bit conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/point_colour.h"

namespace trevanoke::model {

// Crop [left, top, right, bottom] kept when it lies in 0..1 or when its corners fall inside the
// photo rotated by `angle` degrees; otherwise clamped to 0..1, or the full frame when the
// clamped crop is narrower than 0.01.
std::array<float, 4> sanitize_crop_for_rotation(const std::array<float, 4>& crop, float angle,
                                                float width, float height);

// One comma list of Camera Raw numbers: empty parts skipped, white space trimmed, each part a
// finite 32-bit float. Errors: "Invalid Point Color value {part}: invalid float literal" and
// "Non-finite Point Color value".
base::Result<std::vector<float>> read_point_color_values(std::string_view piece);
// The first value of a Color Variance piece, 0 when it has none.
base::Result<float> color_variance_entry(std::string_view piece);

// The swatches of a Camera Raw PointColors text (with its optional ColorVariance text); at
// most 8 valid swatches are kept, invalid ones dropped. Errors pass up from the value reader,
// or "A Point Color swatch has {n} values, not 19".
base::Result<std::vector<PointColor>> read_crs_point_colors(
    std::string_view points_text, std::optional<std::string_view> variance_text);

// One text per swatch (19 numbers with 6 decimals joined by ", ") and one per variance.
std::pair<std::vector<std::string>, std::vector<std::string>> write_crs_point_colors(
    const std::vector<PointColor>& swatches);

inline constexpr std::size_t kMaxMaskGroups = 16;

// Appends the group and gives its index; with 16 groups already, drops it and gives the
// list's length as the refusal.
std::expected<std::size_t, std::size_t> push_mask_group(std::vector<MaskGroup>& masks,
                                                        MaskGroup group);

// The value with exactly `decimals` digits after the point, never "-0.00", and with "+" in
// front of a positive non-zero text when `signed_value` is set.
std::string format_adjustment_value(double value, int decimals, bool signed_value);

// ["Camera PROVIA/Standard"] for Fujifilm makes, else ["Camera Standard"].
std::vector<std::string> camera_standard_profile_name(std::string_view make);

using PathPoint = std::array<float, 2>;
using PathSegment = std::pair<PathPoint, PathPoint>;

// The runs [0, c1), [c1, c2), ..., [c_last, n) as segments: a one-point run gives (p, p), a
// longer one its consecutive pairs. Cuts out of order or beyond the path are refused.
base::Result<std::vector<PathSegment>> segments_between_cuts(const std::vector<PathPoint>& points,
                                                             const std::vector<std::size_t>& cuts);

// Exactly four comma-separated finite 32-bit floats (white space around them allowed).
std::optional<std::array<float, 4>> parse_four_numbers(std::string_view text);

// Each component floor(clamp(v, 0, 1) * 255 + 0.5); NaN gives 0.
std::vector<std::uint8_t> rgb_f32_to_u8(const std::vector<std::array<float, 3>>& pixels);

// Parses a whole text as a 32-bit float: optional sign, digits with at most one point (at least
// one digit), optional exponent, or the words inf, infinity and nan in any case. Rounded to
// nearest; too large gives infinity. None when the text does not match.
std::optional<float> parse_f32(std::string_view text);

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace trevanoke::model
