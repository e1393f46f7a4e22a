/*
 * Checks how an amount rescales a look: unchanged at 1, linear below it, and above it linear for
 * the table but easing towards the end of the scale for the settings. The tests start from the
 * same sample look and compare single fields against hand-worked numbers. The amount used for the
 * table is held within the look's own range, while the settings take it whole. Unusable ranges
 * make with_look_amount return nothing in builds where the debug assertions are off.
 */
#include "trevanoke/model/look_amount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace trevanoke::model {
namespace {

// The arguments set the amount range, which bounds the table's scaling. Contrast 2 lies beyond its
// scale on purpose, for the test above 1.
Enhanced look(float table_min = 0.0f, float table_max = 2.0f) {
  Enhanced e;
  e.uuid = "00000000000000000000000000000000";
  e.base_name = "Trevanoke Standard";
  e.amount = AmountRange{table_min, table_max};
  e.table = Table{{1, 2, 1}, {{10, 1.2f, 0.9f}, {0, 0.5f, 1}}, false};
  e.settings.exposure = 1.5f;
  e.settings.saturation = -2.0f;
  e.settings.hsl[0][1] = 0.2f;
  e.settings.toning = Toning{{0.1f, 0.8f}, {0.6f, 0.4f}, 0.3f};
  e.settings.vignette = Vignette{};
  e.settings.vignette->amount = -0.5f;
  e.contrast = 2.0f;
  return e;
}

TEST(LookAmount, UnitAmountsAndLooksWithoutARangeStayAsTheyAre) {
  const Enhanced e = look();
  EXPECT_EQ(*scale_look_settings(e, 1.0f), e);
  Enhanced fixed = e;
  fixed.amount.reset();
  // Without a range the look is fixed, so even amount 0 leaves it whole.
  EXPECT_EQ(*scale_look_settings(fixed, 0.0f), fixed);
  EXPECT_EQ(*scale_look_settings(fixed, 2.0f), fixed);
}

TEST(LookAmount, BelowOneScalesLinearly) {
  const Enhanced h = *scale_look_settings(look(), 0.5f);
  // Hue shift scales towards 0 and the two factors towards 1: 10 becomes 5, 1.2 becomes 1.1 and
  // 0.9 becomes 0.95.
  EXPECT_EQ(h.table->data[0], (HsvEntry{5, 1.1f, 0.95f}));
  EXPECT_FLOAT_EQ(h.settings.exposure, 0.75f);
  EXPECT_FLOAT_EQ(h.settings.saturation, -1.0f);
  EXPECT_FLOAT_EQ(h.settings.toning->shadows[1], 0.4f);
  EXPECT_FLOAT_EQ(h.settings.toning->shadows[0], 0.1f);  // hues stay
  EXPECT_FLOAT_EQ(h.settings.toning->balance, 0.3f);
  const Enhanced floor = *scale_look_settings(look(0.8f, 2.0f), 0.5f);
  // The range starts at 0.8, so the table uses 0.8 instead of 0.5: 10 * 0.8 = 8.
  EXPECT_FLOAT_EQ(floor.table->data[0].hue_shift, 8.0f);

  const Enhanced zero = *scale_look_settings(look(), 0.0f);
  // At 0 the optional parts are removed rather than kept with zero strength.
  EXPECT_FALSE(zero.settings.toning.has_value());
  EXPECT_FALSE(zero.settings.vignette.has_value());
  EXPECT_EQ(zero.table->data[0], (HsvEntry{0, 1, 1}));
}

TEST(LookAmount, AboveOneApproachesTheEndOfEachScale) {
  const Enhanced h = *scale_look_settings(look(), 1.5f);
  // With x as the fraction of the scale and a the amount, the result is a x / (1 + (a - 1) x). For
  // exposure x = 1.5 / 5 = 0.3, giving 0.45 / 1.15 of 5; for the hsl value 0.3 / 1.1.
  EXPECT_NEAR(h.settings.exposure, 1.956522f, 1e-6f);
  EXPECT_NEAR(h.settings.hsl[0][1], 0.272727f, 1e-6f);
  EXPECT_FLOAT_EQ(h.contrast, 1.0f);  // beyond the scale: brought back to its end
  // The table stays linear above 1: 1 - 0.5 * 1.5 = 0.25.
  EXPECT_FLOAT_EQ(h.table->data[1].saturation_scale, 0.25f);
  EXPECT_NEAR(scale_look_settings(look(), 2.0f)->settings.hsl[0][1], 1.0f / 3.0f, 1e-6f);
  // The table stops at its maximum while the settings take the whole amount.
  const Enhanced three = *scale_look_settings(look(), 3.0f);
  // Amount 3 is held at the maximum of 2, so the shift is 10 * 2 and the saturation factor 1 - 0.5
  // * 2 = 0.
  EXPECT_FLOAT_EQ(three.table->data[0].hue_shift, 20.0f);
  EXPECT_EQ(three.table->data[1].saturation_scale, 0.0f);
}

TEST(LookAmount, RgbAmountAndBadBounds) {
  Enhanced e = look();
  auto table = std::make_shared<RgbTable>();
  table->min_amount = 0.0f;
  table->max_amount = 1.5f;
  e.rgb = RgbLook{table, 0.8f, 0.8f};
  const Enhanced h = *scale_look_settings(e, 2.0f);
  // The amount stops at the table's own maximum of 1.5, while look_amount keeps its value and the
  // table stays shared, not copied.
  EXPECT_FLOAT_EQ(h.rgb->amount, 1.5f);
  EXPECT_FLOAT_EQ(h.rgb->look_amount, 0.8f);
  EXPECT_EQ(h.rgb->table, e.rgb->table);

  CameraProfile p;
  p.enhanced = look(std::nanf(""), 2.0f);
#if defined(NDEBUG) && !defined(TREVANOKE_DEBUG_CHECKS)  // debug builds assert on these
  EXPECT_FALSE(with_look_amount(p, 0.5f).has_value());
  // A minimum above the maximum is refused just like the NaN bound.
  p.enhanced = look(1.5f, 1.0f);
  EXPECT_FALSE(with_look_amount(p, 0.5f).has_value());
#endif
  // Removes the bad range before the last call, which runs in every build; a profile without a
  // look succeeds.
  p.enhanced.reset();
  EXPECT_TRUE(with_look_amount(p, 0.5f).has_value());
}

}  // namespace
}  // namespace trevanoke::model
