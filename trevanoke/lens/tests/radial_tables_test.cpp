/*
 * Checks with GoogleTest that build_radial_table turns a function of the radius into a short list
 * of knots whose weighted error stays small, and that extend_radial_table carries such a list past
 * its last knot. Input that cannot be tabulated has to give an empty result, while a table that
 * cannot be extended has to come back unchanged.
 */
#include "trevanoke/lens/radial_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevanoke::lens {
namespace {

const auto kOne = [](double) { return 1.0; };

TEST(BuildRadialTable, ConstantModelGivesTwoPoints) {
  auto t = build_radial_table(kOne, kOne, 1.2, 0.01);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->radii, (std::vector<float>{0.0f, 1.2f}));
  EXPECT_EQ(t->values, (std::vector<float>{1.0f, 1.0f}));
}

TEST(BuildRadialTable, CurvedModelStaysWithinTolerance) {
  const auto model = [](double r) { return 1.0 + 0.08 * r * r - 0.03 * r * r * r * r; };
  const auto weight = [](double r) { return r * 2000.0; };
  auto t = build_radial_table(model, weight, 1.0, 0.01);
  ASSERT_TRUE(t);
  EXPECT_GT(t->radii.size(), 2u);
  // The last test treats 256 knots as full, so a built table of at most 255 still has room for the
  // knot an extension adds.
  EXPECT_LE(t->radii.size(), 255u);
  for (int i = 0; i <= 1000; ++i) {
    const double r = i / 1000.0;
    // The weight grows to 2000 at r = 1, where the limit allows a difference of only about 0.00001
    // in the value itself.
    EXPECT_LE(
        weight(r) * std::fabs(model::radial_table_value(*t, static_cast<float>(r)) - model(r)),
        0.021)
        << r;
  }
}

TEST(BuildRadialTable, RefusesWhatCannotBeTabulated) {
  for (double range : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(build_radial_table(kOne, kOne, range, 0.01)) << range;
  }
  // Not finite at the very end of the range, or a value outside 0.2..5.
  EXPECT_FALSE(
      build_radial_table([](double r) { return r >= 1.0 ? INFINITY : 1.0; }, kOne, 1.0, 0.01));
  // This model passes 5 near r = 0.63, well inside the range.
  EXPECT_FALSE(build_radial_table([](double r) { return 1.0 + 10 * r * r; }, kOne, 1.0, 0.01));
  // Too curved for 255 knots at this tolerance.
  EXPECT_FALSE(build_radial_table([](double r) { return 1.0 + 0.5 * std::sin(400 * r); },
                                  [](double) { return 1e6; }, 1.0, 1e-6));
  // Without weight no error counts: two points whatever the shape.
  auto t = build_radial_table([](double r) { return 1.0 + 0.5 * r * r; },
                              [](double) { return 0.0; }, 1.0, 0.01);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->radii.size(), 2u);
}

TEST(ExtendRadialTable, ContinuesTheLastSegment) {
  const model::RadialTable t{{0.0f, 0.5f, 1.0f}, {1.0f, 1.01f, 1.03f}};
  const model::RadialTable e = extend_radial_table(t, 1.5f);
  ASSERT_EQ(e.radii.size(), 4u);
  EXPECT_FLOAT_EQ(e.radii[3], 1.5f);
  // The last segment rises 0.02 over 0.5, so another 0.5 of radius takes 1.03 to 1.05.
  EXPECT_NEAR(e.values[3], 1.05f, 1e-6f);
  // A steep rise stops where it reaches 5, a fall where it reaches 0.2.
  const model::RadialTable up = extend_radial_table({{0.0f, 1.0f}, {1.0f, 4.0f}}, 3.0f);
  // The slope is 3 and 1 is left up to the limit, so the new knot lies at 4/3 instead of the
  // requested 3.
  EXPECT_FLOAT_EQ(up.radii.back(), 1.0f / 3.0f + 1.0f);
  EXPECT_EQ(up.values.back(), 5.0f);
  const model::RadialTable down = extend_radial_table({{0.0f, 1.0f}, {1.0f, 0.5f}}, 3.0f);
  EXPECT_EQ(down.values.back(), 0.2f);
  // Unchanged: flat, not beyond, out of range, or full.
  for (const auto& [table, x] :
       std::vector<std::pair<model::RadialTable, float>>{{{{0.0f, 1.0f}, {1.0f, 1.0f}}, 2.0f},
                                                         {{{0.0f, 1.0f}, {1.0f, 1.1f}}, 1.0f},
                                                         {{{0.0f, 1.0f}, {1.0f, 6.0f}}, 2.0f}}) {
    EXPECT_EQ(extend_radial_table(table, x), table);
  }
  model::RadialTable full;
  for (int i = 0; i < 256; ++i) {
    full.radii.push_back(i * 0.01f);
    full.values.push_back(1.0f + i * 0.001f);
  }
  // The slope of 0.1 would reach only about 2.0 at radius 10, so the knot count alone stops this
  // extension.
  EXPECT_EQ(extend_radial_table(full, 10.0f), full);
}

}  // namespace
}  // namespace trevanoke::lens
