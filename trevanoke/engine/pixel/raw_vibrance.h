// RAW Vibrance: the saturation and value factor grid (36 hues × 12 saturations × 11 values)
// interpolated from the measured factor blocks for one Vibrance value, with a process-wide
// one-entry cache, and its per-pixel application on linear ProPhoto RGB.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

inline constexpr int kRawVibranceCells = 36 * 12 * 11;
inline constexpr std::array<float, 12> kRawVibranceSaturations = {
    0.0f, 0.02f, 0.06f, 0.12f, 0.20f, 0.32f, 0.45f, 0.58f, 0.70f, 0.82f, 0.91f, 1.0f};
inline constexpr std::array<float, 11> kRawVibranceValues = {
    0.0f, 0.004f, 0.015f, 0.04f, 0.08f, 0.16f, 0.30f, 0.50f, 0.75f, 0.95f, 1.0f};

// The grid of a Vibrance value (clamped to -1..1); the last value built is cached and shared.
// A value that is not a number gives no grid (Vibrance does nothing).
std::shared_ptr<const RawVibranceGrid> raw_vibrance_grid(float vibrance);

struct AxisSegment {
  std::size_t lower = 0;
  std::size_t upper = 1;
  float fraction = 0.0f;
  friend bool operator==(const AxisSegment&, const AxisSegment&) = default;
};
// The two entries of an ascending axis (at least two entries) around a value.
AxisSegment axis_segment(std::span<const float> axis, float value);

// The grid applied to a linear ProPhoto colour; a null grid leaves it unchanged.
Vec3 apply_raw_vibrance(const RawVibranceGrid* grid, const Vec3& colour);

}  // namespace trevanoke::engine
