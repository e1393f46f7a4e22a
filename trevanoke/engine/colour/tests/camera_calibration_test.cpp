#include "trevanoke/engine/colour/camera_calibration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

using Values = std::array<float, 6>;

TEST(CameraCalibration, NeutralAndTellingRows) {
  EXPECT_EQ(calibration_matrix(Values{}, 0.25f).matrix, colour::kIdentity3);
  EXPECT_EQ(calibration_matrix(Values{}, 0.25f).shadow_tint, 0.25f);
  // Red hue 0.25: half the 0.5 set.
  const Matrix3 m = calibration_matrix({0.25f, 0, 0, 0, 0, 0}, 0.0f).matrix;
  EXPECT_NEAR(m[0], 1.0f - 0.0223f, 1e-6f);
  EXPECT_NEAR(m[1], 0.0223f + 0.0177f, 1e-6f);
  EXPECT_NEAR(m[2], -0.0177f, 1e-6f);
  // Exactly 0.5 is the 0.5 set; exactly -0.5 the -0.5 set.
  EXPECT_NEAR(calibration_matrix({0, 0, 0.5f, 0, 0, 0}, 0).matrix[0], 1.0f + 0.1194f, 1e-6f);
  EXPECT_NEAR(calibration_matrix({0, 0, 0, 0, -0.5f, 0}, 0).matrix[0], 1.0f + 0.1616f, 1e-6f);
}

TEST(CameraCalibration, ClampsAndNonNumbers) {
  EXPECT_EQ(calibration_matrix({2, 0, 0, -3, 0, 0}, 0).matrix,
            calibration_matrix({1, 0, 0, -1, 0, 0}, 0).matrix);
  // A value that is not a number adds nothing instead of an undefined pair of sets.
  EXPECT_EQ(calibration_matrix({std::nanf(""), 0, 0, 0.3f, 0, 0}, 0).matrix,
            calibration_matrix({0, 0, 0, 0.3f, 0, 0}, 0).matrix);
}

TEST(CameraCalibration, RowsSumToOne) {
  const Values cases[] = {{1, -1, 0.7f, 0.2f, -0.6f, 0.9f}, {-0.3f, 0.4f, -1, 1, 0.1f, -0.8f}};
  for (const Values& v : cases) {
    const Matrix3 m = calibration_matrix(v, 0).matrix;
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(m[3 * r] + m[3 * r + 1] + m[3 * r + 2], 1.0f, 1e-6f);
  }
}

}  // namespace
}  // namespace trevanoke::engine
