// The colour-grading curves: per-channel gains of linear ProPhoto in 64 bins, built from the
// four grading wheels (shadows, midtones, highlights, global), blending and balance through the
// built-in luminance-gain, tonal-weight and colour-matrix tables.
#pragma once

#include <array>
#include <optional>
#include <span>

namespace trevanoke::engine {

struct GradeWheel {
  float hue = 0.0f;  // fraction of a turn
  float saturation = 0.0f;
  float luminance = 0.0f;
};

// 64 rows of (R, G, B) gains; row k for a channel whose gamma-2.2 encoding is k/63.
using ChannelCurves = std::array<std::array<float, 3>, 64>;

// The built-in tables, in their stored layout.
std::span<const float> grade_luminance_gains();  // [wheel][luminance knot][bin]
std::span<const float> grade_tonal_weights();    // [wheel][blending][balance][bin][2]
std::span<const float> grade_global_weights();   // [bin][3]
std::span<const float> grade_colour_matrices();  // [wheel][sector][saturation knot][9]

// The weights of wheel w (0..3) at the blending and balance: 64 rows of three.
std::array<std::array<float, 3>, 64> grade_wheel_weights(int wheel, float blending, float balance);

// None when every wheel's saturation and luminance are exactly 0.
std::optional<ChannelCurves> color_grade_curves(const std::array<GradeWheel, 4>& wheels,
                                                float blending, float balance);

}  // namespace trevanoke::engine
