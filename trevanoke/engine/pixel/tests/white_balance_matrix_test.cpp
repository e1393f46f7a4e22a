/*
 * Checks the white balance matrices and the search that works back from measured multipliers to a
 * relative temperature and tint. The forward direction is settled first, then serves as the
 * reference for the fit: a known adaptation is inverted and must be found again.
 */
#include "trevanoke/engine/pixel/white_balance_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::engine {
namespace {

using colour::mat3_inverse;
using colour::mat3_mul;
using colour::mat3_mul_vec;

TEST(WhiteBalanceMatrix, ZeroIsExactlyTheIdentityForm) {
  EXPECT_EQ(white_balance_matrix_for_temperature(0.0f, 0.0f, false),
            WhiteBalanceMatrix::identity());
  EXPECT_EQ(white_balance_matrix_for_temperature(0.0f, -0.0f, true),
            WhiteBalanceMatrix::identity());
  // Only exact zeros, of either sign, take the identity form. A tint of 0.0001 already builds a
  // real matrix.
  EXPECT_NE(white_balance_matrix_for_temperature(0.0f, 0.0001f, false),
            WhiteBalanceMatrix::identity());
}

TEST(WhiteBalanceMatrix, WarmingAndFading) {
  // A positive relative temperature is a cooler target in mireds: the matrix warms, raising red
  // against blue for a grey.
  const WhiteBalanceMatrix warm = white_balance_matrix_for_temperature(50.0f, 0.0f, false);
  const Vec3 grey = mat3_mul_vec(warm.matrix, {0.5f, 0.5f, 0.5f});
  EXPECT_GT(grey[0], grey[2]);
  for (float c : warm.coverage) {
    EXPECT_GE(c, 0.001f);
    EXPECT_LE(c, 1.0f);
  }
  // Fading changes nothing while every channel's coverage is at least 1/16.
  const WhiteBalanceMatrix faded = white_balance_matrix_for_temperature(50.0f, 0.0f, true);
  EXPECT_EQ(faded, warm);
}

TEST(WhiteBalanceMatrix, ProPhotoMatrixMapsItsWhiteToNeutral) {
  // The function takes mireds, so 1e6/3000 is a 3000 K white.
  const auto [x, y] = model::temperature_tint_to_xy(1e6 / 3000.0, 0.0f);
  // XYZ from the chromaticity, scaled so that Y is 1.
  const Vec3 white = {x / y, 1.0f, (1.0f - x - y) / y};
  const WhiteBalanceMatrix m = prophoto_white_balance_matrix(white, false);
  // Takes XYZ to linear ProPhoto RGB.
  constexpr Matrix3 p = {1.345943f, -0.255608f, -0.051111f, -0.544599f, 1.508167f,
                         0.020535f, 0.0f,       0.0f,       1.211813f};
  Vec3 seen = mat3_mul_vec(p, white);
  // Scaled to a largest channel of 1, so the neutral result can be compared with 1 and not just
  // with equal channels.
  const float top = std::max({seen[0], seen[1], seen[2]});
  for (float& s : seen) s /= top;
  const Vec3 neutral = mat3_mul_vec(m.matrix, seen);
  for (float n : neutral) EXPECT_NEAR(n, 1.0f, 1e-4f);
}

TEST(FitRelativeWhiteBalance, NeutralStaysAtZero) {
  EXPECT_EQ(fit_relative_white_balance({1.0f, 1.0f, 1.0f}), std::make_pair(0.0f, 0.0f));
  // Only the ratios between the multipliers matter, not their common scale.
  EXPECT_EQ(fit_relative_white_balance({2.0f, 2.0f, 2.0f}), std::make_pair(0.0f, 0.0f));
}

TEST(FitRelativeWhiteBalance, RecoversTheCastOfAKnownAdaptation) {
  // The colour that the adaptation for (30, -20) makes neutral, as measured multipliers.
  for (auto [t, g] : {std::pair{30.0f, -20.0f}, std::pair{-45.0f, 12.5f}}) {
    const WhiteBalanceMatrix m = white_balance_matrix_for_temperature(t, g, false);
    // The inverse applied to white gives the colour that the matrix turns neutral. Its reciprocals
    // are the multipliers that would balance it.
    const Vec3 c = mat3_mul_vec(mat3_inverse(m.matrix), {1.0f, 1.0f, 1.0f});
    const auto [ft, fg] = fit_relative_white_balance({1.0f / c[0], 1.0f / c[1], 1.0f / c[2]});
    EXPECT_NEAR(ft, t, 0.1f);
    EXPECT_NEAR(fg, g, 0.1f);
  }
}

TEST(FitRelativeWhiteBalance, StaysWithinTheScale) {
  // An extreme cast pushes the search to the edge but never beyond it.
  for (Vec3 m : {Vec3{50.0f, 1.0f, 0.02f}, Vec3{0.02f, 1.0f, 50.0f}, Vec3{1.0f, 40.0f, 1.0f},
                 Vec3{NAN, 1.0f, INFINITY}}) {
    const auto [t, g] = fit_relative_white_balance(m);
    // Comparisons with NaN are false, so these bounds also prove that NaN or infinite multipliers
    // still give a finite answer.
    EXPECT_GE(t, -100.0f);
    EXPECT_LE(t, 100.0f);
    EXPECT_GE(g, -100.0f);
    EXPECT_LE(g, 100.0f);
  }
}

}  // namespace
}  // namespace trevanoke::engine
