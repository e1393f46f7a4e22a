// White-balance adaptation of rendered photos: Robertson's temperature and tint to chromaticity,
// Bradford adaptation, ProPhoto white-balance matrices for relative temperature and tint, and
// the search that neutralises a measured colour.
#pragma once

#include <array>
#include <utility>

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::engine {

using colour::Matrix3;
using colour::Vec3;

// A ProPhoto-space adaptation matrix (row-major) with the coverage of each channel: the
// target white's ProPhoto components divided by the largest, each within 0.001..1.
struct WhiteBalanceMatrix {
  Matrix3 matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 coverage{1.0f, 1.0f, 1.0f};
  static WhiteBalanceMatrix identity() { return {}; }
  friend bool operator==(const WhiteBalanceMatrix&, const WhiteBalanceMatrix&) = default;
};

inline constexpr Vec3 kD50White = {0.96422017f, 1.0000004f, 0.82520974f};

// The chromaticity (x, y) of a white given in mireds (expected 0..600) and tint, by Robertson's
// isotemperature lines, the tint moving the point along the line by tint / -3000 in CIE 1960
// uv. Computed in double precision.
std::pair<float, float> temperature_tint_to_xy(double mired, float tint);

// MB⁻¹ × diag(cone ratios) × MB with each ratio clamped to 0.1..10 (10 where the source cone
// response is not above 0).
Matrix3 bradford_adaptation(const Vec3& source_xyz, const Vec3& destination_xyz);

// The ProPhoto matrix that brings colours seen under `white` (XYZ, Y = 1) back to neutral; with
// `fade`, channels the white barely holds are faded out (column j × min(1, 16 × coverage_j)).
WhiteBalanceMatrix prophoto_white_balance_matrix(const Vec3& white_xyz, bool fade);

// The adaptation for a relative temperature and tint (each -100..100) of a rendered photo;
// exactly the identity form for (0, 0).
WhiteBalanceMatrix white_balance_matrix_for_temperature(float temperature, float tint, bool fade);

// The relative (temperature, tint) that makes a measured colour with these channel multipliers
// neutral: a 41 × 41 grid in steps of 5, then a neighbour search down to steps of 0.01.
std::pair<float, float> fit_relative_white_balance(const Vec3& multipliers);

}  // namespace trevanoke::engine
