// The parametric tone curve: the region curves (shadows, darks, lights, highlights with their
// split points) assembled from the built-in region response table into a 1025-entry table over
// sRGB-encoded values, the composition of two such tables, and the knot location they share
// with the colour-grading curves.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace trevanoke::engine {

inline constexpr int kRegionSamples = 65;
using RegionCurve = std::array<float, kRegionSamples>;

// The built-in table: 228 rows (shadows 0-39, highlights 40-79, darks 80-135, lights 136-191,
// joint darks × lights 192-227).
const std::array<RegionCurve, 228>& parametric_region_table();

inline constexpr int kShadowsBlock = 0;
inline constexpr int kHighlightsBlock = 40;
inline constexpr int kDarksBlock = 80;
inline constexpr int kLightsBlock = 136;
inline constexpr int kJointBlock = 192;
inline constexpr std::array<float, 5> kOuterSplitKnots = {0.2f, 0.36f, 0.5f, 0.64f, 0.8f};
inline constexpr std::array<float, 7> kMidSplitKnots = {0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};

struct KnotLocation {
  std::size_t j = 0;
  float t = 0.0f;
};
// Segment and fraction of x (clamped to the knots) over n >= 2 ascending knots.
KnotLocation locate_knot(std::span<const float> knots, float x);

RegionCurve evaluate_parametric_curve(int base_row, std::span<const float> split_knots,
                                      float amount, float split);
RegionCurve parametric_curve_difference(int base_row, float amount, float split);

// None when all four amounts (shadows, darks, lights, highlights) are exactly 0.
std::optional<std::vector<float>> build_parametric_lut(const std::array<float, 4>& amounts,
                                                       const std::array<float, 3>& splits);

struct ParametricSettings {
  std::array<float, 4> amounts{};
  std::array<float, 3> splits{0.25f, 0.5f, 0.75f};
};
// The first set's curve followed by the second's.
std::optional<std::vector<float>> compose_parametric_luts(
    const ParametricSettings& first, const std::optional<ParametricSettings>& second);

}  // namespace trevanoke::engine
