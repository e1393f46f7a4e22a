// White-balance adaptation of rendered photos: ProPhoto white-balance matrices for relative
// temperature and tint (through the camera-profile model's Robertson isotherms and Bradford
// adaptation), and the search that neutralises a measured colour.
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
