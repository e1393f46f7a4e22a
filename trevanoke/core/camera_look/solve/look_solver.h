// The camera look solver: a 72 × 8 × 8 HSV look table fitted by regularised weighted least
// squares on the table's cylinder (hue shift, log saturation scale, log value scale), alternating
// with refits of the look curve, and the one-mode look candidate the fit runs ask for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/core/camera_look/solve/look_curves.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::core::look {

enum class LookFitMode : std::uint8_t { kFullLook = 0, kCurveOnly = 1, kLuminanceCurve = 2 };

inline constexpr std::size_t kHueDivisions = 72;
inline constexpr std::size_t kSatDivisions = 8;
inline constexpr std::size_t kValDivisions = 8;
inline constexpr std::size_t kLookCells = kHueDivisions * kSatDivisions * kValDivisions;
inline constexpr std::size_t kStencil = 27;

inline constexpr std::size_t look_cell(std::size_t v, std::size_t h, std::size_t s) {
  return (v * kHueDivisions + h) * kSatDivisions + s;
}

enum class LookChannel : std::uint8_t { kHue = 0, kSaturation = 1, kValue = 2 };

// The grid of one solve: 27 neighbour indices per cell (-1 for none or a pinned cell).
struct LookSystem {
  std::vector<std::array<std::int32_t, kStencil>> neighbours;
};
LookSystem make_look_system();

// Row i, coefficient k: the data matrix of one channel's normal equations.
using LookMatrix = std::vector<std::array<double, kStencil>>;

// y = (A + R)·x for one channel.
std::vector<double> apply_look_system(const LookSystem& system, const LookMatrix& a,
                                      LookChannel channel, std::span<const double> x);

// The neutral fit: a (0, 1, 1) table, the identity curve, no picture style, in colour.
interop::CameraLookFit neutral_look_fit();

// Limits the differences between neighbouring entries of a table along hue, saturation and value.
void limit_look_slopes(std::vector<model::HsvEntry>& table);

base::Result<interop::CameraLookFit> solve_camera_look(const model::CameraProfile& base,
                                                       std::span<const Rgb> photo,
                                                       std::span<const Rgb> preview);

// A "Camera Look (fitted)" profile on the base for one mode, or the look builder's error text.
std::expected<model::CameraProfile, std::string> fit_camera_look_candidate(
    const model::CameraProfile& base, const std::optional<std::string>& picture_style,
    LookFitMode mode, std::span<const Rgb> photo, std::span<const Rgb> preview);

}  // namespace trevanoke::core::look
