#include "trevanoke/engine/pixel/white_balance_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

using colour::mat3_inverse;
using colour::mat3_mul;
using colour::mat3_mul_vec;

TEST(Bradford, IdentityAndClampedRatios) {
  const Matrix3 same = bradford_adaptation(kD50White, kD50White);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(same[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
  // A destination with a negative cone response gives that cone the ratio 0.1; a source whose
  // cone response is not positive gives 10.
  const Vec3 odd = {-1.0f, 1.0f, 0.8f};  // rho = 0.8951 * -1 + 0.2664 - 0.1614 * 0.8 < 0
  const Matrix3 to_odd = bradford_adaptation(kD50White, odd);
  const Matrix3 from_odd = bradford_adaptation(odd, kD50White);
  // Recover the diagonal: MB × A × MB⁻¹.
  constexpr Matrix3 mb = {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f,
                          0.0367f, 0.0389f, -0.0685f, 1.0296f};
  const Matrix3 d1 = mat3_mul(mat3_mul(mb, to_odd), mat3_inverse(mb));
  const Matrix3 d2 = mat3_mul(mat3_mul(mb, from_odd), mat3_inverse(mb));
  EXPECT_NEAR(d1[0], 0.1f, 1e-5f);
  EXPECT_NEAR(d2[0], 10.0f, 1e-4f);
}

TEST(WhiteBalanceMatrix, ZeroIsExactlyTheIdentityForm) {
  EXPECT_EQ(white_balance_matrix_for_temperature(0.0f, 0.0f, false),
            WhiteBalanceMatrix::identity());
  EXPECT_EQ(white_balance_matrix_for_temperature(0.0f, -0.0f, true),
            WhiteBalanceMatrix::identity());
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
  const auto [x, y] = temperature_tint_to_xy(1e6 / 3000.0, 0.0f);
  const Vec3 white = {x / y, 1.0f, (1.0f - x - y) / y};
  const WhiteBalanceMatrix m = prophoto_white_balance_matrix(white, false);
  constexpr Matrix3 p = {1.345943f, -0.255608f, -0.051111f, -0.544599f, 1.508167f,
                         0.020535f, 0.0f,       0.0f,       1.211813f};
  Vec3 seen = mat3_mul_vec(p, white);
  const float top = std::max({seen[0], seen[1], seen[2]});
  for (float& s : seen) s /= top;
  const Vec3 neutral = mat3_mul_vec(m.matrix, seen);
  for (float n : neutral) EXPECT_NEAR(n, 1.0f, 1e-4f);
}

TEST(Robertson, PlanckianChromaticities) {
  // 5000 K on the locus: x 0.3451, y 0.3516; 2856 K (illuminant A): 0.4476, 0.4074.
  auto [x5, y5] = temperature_tint_to_xy(200.0, 0.0f);
  EXPECT_NEAR(x5, 0.3451f, 0.0005f);
  EXPECT_NEAR(y5, 0.3516f, 0.0005f);
  auto [xa, ya] = temperature_tint_to_xy(1e6 / 2856.0, 0.0f);
  EXPECT_NEAR(xa, 0.4476f, 0.0008f);
  EXPECT_NEAR(ya, 0.4074f, 0.0008f);
  // A positive tint names a greener light (higher y), the one that a magenta correction fixes.
  EXPECT_GT(temperature_tint_to_xy(200.0, 20.0f).second, y5);
  EXPECT_LT(temperature_tint_to_xy(200.0, -20.0f).second, y5);
  // Below the second row and beyond the last, the first and last pairs extrapolate.
  EXPECT_TRUE(std::isfinite(temperature_tint_to_xy(5.0, 0.0f).first));
  EXPECT_TRUE(std::isfinite(temperature_tint_to_xy(600.0, 0.0f).first));
}

TEST(FitRelativeWhiteBalance, NeutralStaysAtZero) {
  EXPECT_EQ(fit_relative_white_balance({1.0f, 1.0f, 1.0f}), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(fit_relative_white_balance({2.0f, 2.0f, 2.0f}), std::make_pair(0.0f, 0.0f));
}

TEST(FitRelativeWhiteBalance, RecoversTheCastOfAKnownAdaptation) {
  // The colour that the adaptation for (30, -20) makes neutral, as measured multipliers.
  for (auto [t, g] : {std::pair{30.0f, -20.0f}, std::pair{-45.0f, 12.5f}}) {
    const WhiteBalanceMatrix m = white_balance_matrix_for_temperature(t, g, false);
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
    EXPECT_GE(t, -100.0f);
    EXPECT_LE(t, 100.0f);
    EXPECT_GE(g, -100.0f);
    EXPECT_LE(g, 100.0f);
  }
}

}  // namespace
}  // namespace trevanoke::engine
