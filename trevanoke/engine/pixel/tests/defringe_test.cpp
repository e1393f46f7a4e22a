#include "trevanoke/engine/pixel/defringe.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

Vec3 at_hue(float chroma, float hue) {
  const float angle = hue * 2.0f * 3.14159265f;
  return {0.6f, chroma * std::cos(angle), chroma * std::sin(angle)};
}

float chroma_of(const Vec3& lab) {
  return std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
}

TEST(Defringe, WindowsAndStrength) {
  const DefringeSettings off{};
  const Vec3 purple = at_hue(0.2f, 0.875f);
  const Vec3 unchanged = defringe(off, purple, 0.875f);
  EXPECT_EQ(unchanged, purple);

  DefringeSettings purple_only;
  purple_only.amounts = {1.0f, 0.0f};
  purple_only.ranges = {{{0.3f, 0.7f}, {0.4f, 0.6f}}};
  // Full window weight at the centre: a and b scaled by 1 − (1 − 0.45e^(−2.222))(1 − e^(−8)).
  const float k = 1.0f - (1.0f - 0.45f * std::exp(-0.2f / 0.09f)) * (1.0f - std::exp(-8.0f));
  EXPECT_NEAR(k, 0.0491f, 1e-4f);
  const Vec3 pulled = defringe(purple_only, purple, 0.875f);
  EXPECT_EQ(pulled[0], purple[0]);
  EXPECT_NEAR(chroma_of(pulled), 0.2f * k, 1e-6f);
  // A quarter turn away: no weight. The green window is off.
  EXPECT_EQ(defringe(purple_only, at_hue(0.2f, 0.125f), 0.125f), at_hue(0.2f, 0.125f));
  EXPECT_EQ(defringe(purple_only, at_hue(0.2f, 0.46f), 0.46f), at_hue(0.2f, 0.46f));

  // Hues 0.99 and 0.01 are 0.02 turns apart across the wrap: a window centred at 0.875 reaching
  // 0.125 turns up (range hi 0.75) covers 0.99 and 0.01 alike.
  DefringeSettings wide = purple_only;
  wide.ranges[0] = {0.0f, 1.0f};
  EXPECT_LT(chroma_of(defringe(wide, at_hue(0.2f, 0.99f), 0.99f)), 0.02f);
  EXPECT_NEAR(chroma_of(defringe(wide, at_hue(0.2f, 0.99f), 0.99f)),
              chroma_of(defringe(wide, at_hue(0.2f, 0.01f), 0.01f)), 1e-6f);
  EXPECT_EQ(defringe(wide, at_hue(0.2f, 0.5f), 0.5f), at_hue(0.2f, 0.5f));

  // The green window works on the purple window's result.
  DefringeSettings both = purple_only;
  both.amounts = {1.0f, 0.5f};
  EXPECT_LT(chroma_of(defringe(both, at_hue(0.1f, 0.46f), 0.46f)), 0.1f);
}

TEST(Defringe, HueFraction) {
  EXPECT_FLOAT_EQ(oklab_hue({0.5f, 0.0f, 1.0f}), 0.25f);
  EXPECT_FLOAT_EQ(oklab_hue({0.5f, 0.0f, -1.0f}), 0.75f);
  EXPECT_EQ(oklab_hue({0.5f, 1.0f, 0.0f}), 0.0f);
}

// Linear ProPhoto of a linear sRGB colour.
RgbF prophoto(const Vec3& srgb) {
  const Vec3 p =
      mul(colour::mat3_inverse({2.0343993f, -0.7274499f, -0.30679059f, -0.22880775f, 1.2317016f,
                                -0.0029167831f, -0.0085676964f, -0.15324983f, 1.1615777f}),
          srgb);
  return {p[0], p[1], p[2]};
}

TEST(HdrDefringePass, OnlyColouredEdgesChange) {
  model::Recipe recipe;
  recipe.effects.defringe = {1.0f, 0.0f};
  // A purple field with a dark corner in its first row: the purple beside the corner is on an
  // edge, the purple two rows down is flat.
  const uint32_t w = 12;
  std::vector<RgbF> pixels(w * 4, prophoto({0.5f, 0.1f, 0.6f}));
  for (uint32_t x = 0; x < 3; ++x) pixels[x] = prophoto({0.02f, 0.02f, 0.02f});
  const std::vector<RgbF> before = pixels;
  hdr_defringe_pass(pixels, w, recipe, 1);
  EXPECT_NE(pixels[3], before[3]);
  EXPECT_EQ(pixels[2 * w + 10], before[2 * w + 10]);
  EXPECT_EQ(pixels[3 * w + 5], before[3 * w + 5]);

  // A grey edge: chroma below 0.015 leaves every pixel exactly as it was.
  std::vector<RgbF> grey(w * 2);
  for (uint32_t i = 0; i < grey.size(); ++i) {
    grey[i] = i % w < 6 ? prophoto({0.05f, 0.05f, 0.05f}) : prophoto({0.8f, 0.8f, 0.8f});
  }
  const std::vector<RgbF> grey_before = grey;
  hdr_defringe_pass(grey, w, recipe, 2);
  EXPECT_EQ(grey, grey_before);

  recipe.effects.monochrome = true;
  std::vector<RgbF> mono = before;
  hdr_defringe_pass(mono, w, recipe, 1);
  EXPECT_EQ(mono, before);
}

TEST(HdrDefringePass, BrightVioletFix) {
  model::Recipe recipe;
  recipe.effects.defringe = {0.4f, 0.0f};  // fix strength 0.5
  // A saturated violet-blue light: find its brightness levels F in Display P3.
  // A saturated blue whose Oklab hue lies inside the fix's window (0.64 to 0.665).
  Vec3 violet{0.0f, 0.0f, 1.0f};
  for (float g = 0.0f; g < 1.0f; g += 0.01f) {
    violet = {0.0f, g, 1.0f};
    const float h = oklab_hue(oklab_from_linear_srgb(violet));
    if (h > 0.645f && h < 0.66f) break;
  }
  const Matrix3 to_p3 = {1.632594f,     -0.37962595f, -0.25284144f,  -0.15368249f, 1.1666691f,
                         -0.013003636f, 0.010386737f, -0.062791742f, 1.0521877f};
  const RgbF unit = prophoto(violet);
  const Vec3 q = mul(to_p3, {unit[0], unit[1], unit[2]});
  const float f_unit = std::max({0.0f, q[0], q[1], q[2]});
  const float hue = oklab_hue(oklab_from_linear_srgb(violet));
  ASSERT_GT(hue, 0.64f);
  ASSERT_LT(hue, 0.665f);
  for (float f : {3.0f, 5.5f, 7.5f}) {
    const float k = f / f_unit;
    std::vector<RgbF> pixels(9, RgbF{unit[0] * k, unit[1] * k, unit[2] * k});  // flat: no edge
    const RgbF before = pixels[4];
    hdr_defringe_pass(pixels, 3, recipe, 1);
    if (f == 5.5f) {
      EXPECT_NE(pixels[4], before);
      // a and b scaled by 1 − s after normalising: the chroma halves.
      const Vec3 srgb_after = mul({2.0343993f, -0.7274499f, -0.30679059f, -0.22880775f, 1.2317016f,
                                   -0.0029167831f, -0.0085676964f, -0.15324983f, 1.1615777f},
                                  {pixels[4][0], pixels[4][1], pixels[4][2]});
      // Normalised by the light's own brightest channel (k × 1), as the pass does.
      const Vec3 lab_after =
          oklab_from_linear_srgb({srgb_after[0] / k, srgb_after[1] / k, srgb_after[2] / k});
      const Vec3 lab_before = oklab_from_linear_srgb(violet);
      EXPECT_NEAR(chroma_of(lab_after), 0.5f * chroma_of(lab_before), 1e-4f);
      EXPECT_NEAR(lab_after[0], lab_before[0], 1e-4f);
    } else {
      EXPECT_EQ(pixels[4], before) << f;
    }
  }
}

}  // namespace
}  // namespace trevanoke::engine
