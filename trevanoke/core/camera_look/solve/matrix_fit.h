// The colour matrix fit: a forward matrix (white-balanced camera RGB to XYZ D50) fitted to colour
// directions, with the neutral held on the D50 white.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>

#include "trevanoke/core/camera_look/solve/look_curves.h"

namespace trevanoke::core::look {

inline constexpr std::string_view kTooFewMatrixColours = "Too few colors to fit a matrix";
inline constexpr std::string_view kSingularColourData = "Singular color data";

// Nine entries row by row, or the reason there is none.
std::expected<std::array<float, 9>, std::string> fit_camera_matrix(std::span<const Rgb> camera,
                                                                   std::span<const Rgb> target);

}  // namespace trevanoke::core::look
