#include "trevanoke/engine/pixel/contrast_curves.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

TEST(ContrastFamily, TellingValuesAndShape) {
  const auto& f = contrast_family();
  const float first[6] = {0.0261f, 0.0143f, 0.0106f, 0.0054f, 0.0034f, 0.0002f};
  const float last[6] = {0.9859f, 0.9895f, 0.9910f, 0.9934f, 0.9947f, 0.9972f};
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(f[r][0], first[r]) << r;
    EXPECT_EQ(f[r][63], last[r]) << r;
    EXPECT_GE(f[r][35], 0.552f) << r;
    EXPECT_LE(f[r][35], 0.556f) << r;
    for (int k = 1; k < 64; ++k) EXPECT_GE(f[r][k], f[r][k - 1]) << r << " " << k;
  }
  EXPECT_EQ(f[0][1], 0.0688f);
  EXPECT_EQ(f[0][2], 0.0949f);
  EXPECT_EQ(f[0][62], 0.9572f);
  EXPECT_EQ(f[5][1], 0.0022f);
  EXPECT_EQ(f[5][2], 0.0047f);
  EXPECT_EQ(f[5][62], 0.9923f);
  // The identity lies between rows 2 and 3 at both ends.
  EXPECT_GT(f[2][0], 0.5f / 64);
  EXPECT_LT(f[3][0], 0.5f / 64);
  EXPECT_LT(f[2][63], 63.5f / 64);
  EXPECT_GT(f[3][63], 63.5f / 64);
}

TEST(ContrastFamily, LocalContrastTableLayout) {
  const auto t = local_contrast_table();
  const float positions[6] = {-1, -0.5f, -0.25f, 0.25f, 0.5f, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], positions[i]);
  EXPECT_EQ(t[6], 0.0261f);
  EXPECT_EQ(t[6 + 5 * 64 + 63], 0.9972f);
  EXPECT_EQ(static_cast<double>(t[390]), 0.555899977684021);
}

TEST(ContrastAt, IdentityPivotAndBlend) {
  for (float pivot : {0.2f, 0.5f, 0.9f}) {
    for (float x : {0.0f, 0.3f, 0.77f}) EXPECT_EQ(contrast_at(0.0f, pivot, x), x);
  }
  // At the chart pivot kappa is 1, so the rows are read at x itself.
  const float chart = from_gamma22(std::exp(kContrastChartLnPivot));
  const float x = 20.5f / 64;  // a sample position of the rows
  EXPECT_NEAR(contrast_at(1.0f, chart, x), contrast_family()[5][20], 2e-5f);
  EXPECT_NEAR(contrast_at(-1.0f, chart, x), contrast_family()[0][20], 2e-5f);
  // 0.1 blends 60 % identity with 40 % of the +0.25 row.
  EXPECT_NEAR(contrast_at(0.1f, chart, x), 0.6f * x + 0.4f * contrast_family()[3][20], 2e-5f);
  // Beyond the range the slider is clamped.
  EXPECT_EQ(contrast_at(3.0f, chart, x), contrast_at(1.0f, chart, x));
}

TEST(ContrastAt, SliderDirection) {
  // More Contrast darkens shadows and brightens highlights, at any pivot.
  for (float pivot : {0.3f, 0.5f, 0.6f}) {
    float prev_dark = 1, prev_light = 0;
    for (float s : {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}) {
      const float dark = contrast_at(s, pivot, 0.1f), light = contrast_at(s, pivot, 0.95f);
      EXPECT_LT(dark, prev_dark) << s;
      EXPECT_GT(light, prev_light) << s;
      prev_dark = dark;
      prev_light = light;
    }
  }
}

}  // namespace
}  // namespace trevanoke::engine
