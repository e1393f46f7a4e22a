/*
 * Pins the scene tone curves, from the stored tables up to the gain of a single pixel. Builders
 * turn keys and slider values into a tone record holding sampled tables, and the later tests feed
 * colours through that record, with local adjustments and haze added last. Most tables are sampled
 * evenly in stops, so an index stands for a power of two and not for a linear position. Expected
 * values are either fixed numbers or the same result reached by another route, such as mixing two
 * neighbouring rows by hand.
 */
#include "trevanoke/engine/pixel/scene_tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/develop/scene_tone_stage.h"

namespace trevanoke::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Input position of sample j on a grid of eight samples a stop that starts at 2^-16: u(0) is
// 2^-16, u(64) is 2^-8 and u(128) is 1.
float u(int j) {
  return std::exp2(static_cast<float>(j) / 8.0f - 16.0f);
}

// For finite levels only, since the result is unwrapped whatever the check says. The black level
// comes before the shadow level here, but the builder takes them the other way round, so keep the
// swap when adding arguments.
GlobalTone build(const SceneToneKeys& keys, float whites, float blacks, bool black_point,
                 bool measured_rows, float black_level = -12.0f, float shadow_level = -6.0f) {
  auto t = build_scene_tone_curve(keys, whites, blacks, shadow_level, black_level, black_point,
                                  measured_rows);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// View of one 113-sample row inside the tone's flat array of rows. It borrows the storage, so the
// tone must outlive it.
std::span<const float> row(const GlobalTone& t, int r) {
  return {t.white_rows.data() + r * 113, 113};
}

TEST(SceneTone, Evaluate) {
  // With a start of 2^-2 and one sample a stop, the samples sit at 0.25, 0.5 and 1. An input of
  // 0.125 is half the first position and gives half of 0.5. An input of 2^-0.5 lies midway between
  // the last two and gives 1.5. Above the end the last sample holds.
  const std::vector<float> s = {0.5f, 1.0f, 2.0f};
  EXPECT_FLOAT_EQ(evaluate(s, -2.0f, 1.0f, 0.125f), 0.25f);  // straight line below 2^-2
  EXPECT_FLOAT_EQ(evaluate(s, -2.0f, 1.0f, -0.25f), -0.5f);
  EXPECT_FLOAT_EQ(evaluate(s, -2.0f, 1.0f, 0.5f), 1.0f);
  EXPECT_FLOAT_EQ(evaluate(s, -2.0f, 1.0f, std::sqrt(2.0f) * 0.5f), 1.5f);
  EXPECT_FLOAT_EQ(evaluate(s, -2.0f, 1.0f, 100.0f), 2.0f);
  EXPECT_TRUE(std::isnan(evaluate(s, -2.0f, 1.0f, kNaN)));
}

// The built-in tables pass through the telling values (read through the builders).
TEST(SceneTone, TellingValues) {
  const std::vector<float> key0 = tail_table(0.0f);
  EXPECT_NEAR(key0[0], 2.4384e-07f, 1e-11f);
  EXPECT_NEAR(key0[64], 0.0031312f, 1e-7f);
  EXPECT_NEAR(key0[112], 0.24707f, 1e-6f);
  for (int j = 128; j < 177; ++j) EXPECT_EQ(key0[j], 1.0f);
  const std::vector<float> key5 = tail_table(5.0f);
  EXPECT_NEAR(key5[128], 0.70528f, 1e-6f);
  EXPECT_NEAR(key5[144], 0.96899f, 1e-6f);

  // White 0, depth 0 rows: a black point, white and top at 0 reads them unchanged.
  const GlobalTone t = build({}, 0.0f, 0.0f, true, true);
  // Sample 96 of a row whose top is 0 lies at 2^(96/8 - 14) = 0.25. Its value for row 8, 0.24707,
  // is also the one found at sample 112 of the tail table, where 112/8 - 16 gives the same 0.25.
  const int samples[] = {0, 56, 96, 104, 112};
  const float told[3][5] = {{0, 0.0067292f, 0.24707f, 0.49889f, 1},
                            {0, 0.0066682f, 0.1883f, 0.31009f, 1},
                            {0, 0.0076143f, 0.9921f, 1, 1}};
  // Row 8 belongs to Whites 0. Row 0 is darker and row 16 brighter at the inner samples.
  const int rows[3] = {8, 0, 16};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 5; ++k) {
      EXPECT_NEAR(row(t, rows[r])[samples[k]], told[r][k], 1.0f / 65535) << rows[r] << " " << k;
    }
  }
  // The toe: linear below 2^-8.5, the first sample at or above 2^-9.
  const GlobalTone d = build({}, 0.0f, 0.0f, false, true);
  // A fatal check, because the next lines dereference the optional table.
  ASSERT_TRUE(d.toe_removal);
  EXPECT_NEAR((*d.toe_removal)[0], 2.438e-07f, 1e-11f);
  EXPECT_NEAR((*d.toe_removal)[60], 0.002108f, 1e-8f);
  // This is 2^-8.5, the place of sample 60 on the eighth-stop grid: 60/8 - 16 = -8.5.
  EXPECT_FLOAT_EQ(d.linear_below, 0.0027621359f);

  struct ToeRow {
    float key;
    float v[5];
  };
  const ToeRow toes[] = {{-14, {1.84936e-06f, 5.44907e-05f, 0.00312469f, 0.0599239f, 1}},
                         {-12, {1.04561e-07f, 1.40673e-05f, 0.00302754f, 0.0598715f, 1}},
                         {-10, {1.65071e-06f, 2.64114e-05f, 0.0026589f, 0.0596679f, 1}},
                         {-8, {4.15104e-06f, 6.64167e-05f, 0.00106267f, 0.0587984f, 1}},
                         {-7, {5.89753e-06f, 9.43605e-05f, 0.00150977f, 0.0577936f, 1}}};
  for (const ToeRow& tr : toes) {
    const auto r = stored_toe_row(tr.key);
    // The tolerance scales with the value: the samples run from about 1e-7 to 1, and a fixed
    // margin would either miss errors in the dark end or reject rounding at the top.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(r[32 * k], tr.v[k], tr.v[k] * 1e-5f) << tr.key;
  }
  // A row is picked here and not mixed: -13.5 gives exactly the row of -14.
  EXPECT_EQ(stored_toe_row(-14.0f), stored_toe_row(-13.5f));

  struct BlackRow {
    float key, blacks;
    float v[5];
  };
  const BlackRow blacks[] = {{-8, -1, {0, 0, 0.023636f, 0.20799f, 1}},
                             {-8, 1, {0.00010261f, 0.012453f, 0.091155f, 0.27844f, 1}},
                             {-2, -1, {0, 0, 0, 0, 1}},
                             {-2, 1, {1.6974e-05f, 0.0043455f, 0.069528f, 0.27811f, 1}}};
  // On the eighth-stop grid these indices stand for 2^-16, 2^-8, 2^-4, 2^-2 and 1.
  const int at[5] = {0, 64, 96, 112, 128};
  for (const BlackRow& b : blacks) {
    const auto r = channel_blacks_row(b.key, b.blacks);
    // The added 1e-12 leaves some margin where the expected sample is 0 and the relative part
    // vanishes.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(r[at[k]], b.v[k], b.v[k] * 1e-5f + 1e-12f);
  }
  const float luma8[5] = {4.102e-05f, 0.007151f, 0.08693f, 0.2751f, 1};
  const auto l8 = luma_blacks_row(1.0f);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(l8[at[k]], luma8[k], luma8[k] * 1e-5f);

  const float mask[4][4] = {{1.02729e-05f, 0.00297725f, 0.144543f, 0.56233f},
                            {2.70916e-05f, 0.00531833f, 0.438176f, 1},
                            {0, 0, 0.107495f, 1},
                            {0.0617585f, 0.0788083f, 0.398966f, 1}};
  // Each pair is a table and a row in it. Rows 0 and 7 are the two ends, and both tables are read
  // at the same four luminances.
  const int kinds[4][2] = {{0, 0}, {0, 7}, {1, 0}, {1, 7}};
  const float ys[4] = {u(0), u(64), 0.25f, 1.0f};
  for (int m = 0; m < 4; ++m) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(mask_row(kinds[m][0], kinds[m][1], ys[k]), mask[m][k], mask[m][k] * 1e-5f);
    }
  }
}

TEST(SceneTone, BuilderCases) {
  // The requested top 7 stops below the white is held 5 stops below it.
  EXPECT_FLOAT_EQ(build({2.0f, -5.0f, 0.0f, 0.0f}, 0, 0, true, true).top, -3.0f);
  // Whites 0.0625 is the mean of rows 8 and 9.
  const GlobalTone w = build({}, 0.0625f, 0.0f, true, true);
  // Steps of 7 reach both ends of the row, since 112 is 16 times 7.
  for (int k = 0; k < 113; k += 7) {
    EXPECT_NEAR(w.white_row[k], 0.5f * (row(w, 8)[k] + row(w, 9)[k]), 1e-6f);
  }
  // Blacks 0.25 with a black point: the fitted default black and no Blacks table.
  const GlobalTone b25 = build({}, 0.0f, 0.25f, true, true, -10.0f);
  EXPECT_FALSE(b25.blacks);
  // The -10 is the black level given to the builder and -14 is the curve's own key, so the stored
  // table must equal a direct fit between the two.
  EXPECT_EQ(*b25.default_black, fit_scene_tone_table(0.25f, -10.0f, -14.0f));
  // Without a black point or measured rows Blacks 0.5 reads luma row 4.
  const GlobalTone b5 = build({}, 0.0f, 0.5f, false, false);
  const auto r4 = luma_blacks_row(0.625f);
  EXPECT_EQ(*b5.blacks, std::vector<float>(r4.begin(), r4.end()));
  EXPECT_TRUE(b5.blacks_is_luma());
  // Negative Whites with measured rows and no black point: no negative-Whites table.
  EXPECT_FALSE(build({}, -0.5f, 0.0f, false, true).neg_whites_lut);
  EXPECT_TRUE(build({}, -0.5f, 0.0f, true, true).neg_whites_lut);
  // A black level at the curve's own key is the identity transfer: no default black.
  EXPECT_FALSE(build({}, 0.0f, 0.0f, true, true, -14.0f).default_black);
  EXPECT_TRUE(build({}, 0.0f, 0.0f, true, true, -9.0f).default_black);
}

TEST(SceneTone, NonFiniteLevelsAreRefused) {
  // Each of the four keys is non-finite in one entry, so a check that skipped a field would show
  // up.
  const SceneToneKeys bad[] = {{kNaN, 0, 0, 0},
                               {0, 0, std::numeric_limits<float>::infinity(), 0},
                               {0, kNaN, 0, 0},
                               {0, 0, 0, -std::numeric_limits<float>::infinity()}};
  for (const SceneToneKeys& k : bad) {
    // Calls the builder directly, because the helper above expects a value and would fail on a
    // refusal.
    const auto t = build_scene_tone_curve(k, 0, 0, -6, -12, true, true);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, "Scene tone levels must be finite numbers");
  }
  // The slider values are held to the same rule as the keys, and the slider entry point passes the
  // refusal on.
  EXPECT_FALSE(build_scene_tone_curve({}, kNaN, 0, -6, -12, true, true).has_value());
  EXPECT_FALSE(scene_tone_curve_for_sliders(0.5f, kNaN, 0, -6, -12, true).has_value());
}

TEST(SceneTone, WhiteRowValue) {
  const GlobalTone t = build({}, 0.0f, 0.0f, true, true);
  // The first sample of a row sits 14 stops below its top: 112 steps of an eighth of a stop. With
  // the top at 0, low is 2^-14 and sample 112 lands on 1. Below low the value runs straight
  // through the origin, so negative input gives negative output.
  const float low = std::exp2(t.top - 14.0f);
  EXPECT_FLOAT_EQ(white_row_value(t, t.white_row, -0.5f), t.white_row[0] * -0.5f / low);
  EXPECT_FLOAT_EQ(white_row_value(t, t.white_row, low), t.white_row[0]);
  EXPECT_FLOAT_EQ(white_row_value(t, t.white_row, 1.0f), t.white_row[112]);
  // A row that reaches 1 at its top stays there above it.
  EXPECT_FLOAT_EQ(white_row_value(t, t.white_row, 8.0f), 1.0f);
  // With the toe removed the curve is a straight line below linear_below.
  const GlobalTone d = default_scene_tone_curve();
  // Half the input giving half the output shows that the segment goes through the origin and not
  // merely that it is straight.
  const float lb = d.linear_below;
  EXPECT_FLOAT_EQ(white_row_value(d, d.white_row, lb / 2),
                  0.5f * white_row_value(d, d.white_row, lb));
}

TEST(SceneTone, WhiteRowKneesFollowEveryTop) {
  // The knees are kept from one call to the next: tones of other tops, asked in turn, each get
  // their own (NaN included), never the last tone's.
  for (const float top : {0.0f, 3.5f, -2.25f, 3.5f, 0.0f, -0.0f, 12.0f, std::nanf(""), 1.0f}) {
    GlobalTone t;
    // The list comes back to 3.5 and 0 after other tops, and puts 1 after NaN. NaN does not equal
    // itself, so a kept result has to be matched with that in mind.
    t.top = top;
    const WhiteRowKnees k = white_row_knees(t);
    // Compared exactly below, so the knees must come out bit for bit as these two expressions do,
    // whether fresh or kept.
    const float want_top = std::exp2(top), want_low = std::exp2(top - 14.0f);
    if (std::isnan(top)) {
      EXPECT_TRUE(std::isnan(k.top_x) && std::isnan(k.low_x));
    } else {
      EXPECT_EQ(k.top_x, want_top) << top;
      EXPECT_EQ(k.low_x, want_low) << top;
    }
  }
}

TEST(SceneTone, HdrCurves) {
  const auto zero = scene_tone_curve_for_sliders(0.0f, 0.0f, 0.0f, -6, -12, false);
  for (const float g : *zero->hdr_gain) EXPECT_EQ(g, 0.0f);
  const auto quarter = scene_tone_curve_for_sliders(0.25f, -3.0f, 0.0f, -6, -12, false);
  const auto tenth = scene_tone_curve_for_sliders(0.1f, -3.0f, 0.0f, -6, -12, false);
  for (int k = 0; k < 85; k += 6) {
    // Between 0 and the quarter row the gain grows in proportion to the slider: 0.1/0.25 = 0.4,
    // and the row at 0 is all zeros.
    EXPECT_NEAR((*tenth->hdr_gain)[k], 0.4f * (*quarter->hdr_gain)[k], 1e-6f);
  }
  EXPECT_NEAR((*quarter->hdr_gain)[0], 0.00225f, 1e-7f);
  // Gains are in stops, so 1.095 multiplies the brightest end by 2^1.095, about 2.14.
  EXPECT_NEAR((*quarter->hdr_gain)[84], 1.095f, 1e-6f);
  const auto one = scene_tone_curve_for_sliders(1.0f, -3.0f, 0.0f, -6, -12, false);
  EXPECT_NEAR((*one->hdr_gain)[0], 1.159f, 1e-6f);
  EXPECT_NEAR((*one->hdr_gain)[56], 6.525f, 1e-5f);
  const auto neg = scene_tone_curve_for_sliders(-1.0f, 0.0f, 0.0f, -6, -12, false);
  EXPECT_NEAR((*neg->hdr_gain)[0], -0.00703f, 1e-7f);
  EXPECT_NEAR((*neg->hdr_gain)[84], -1.208f, 1e-6f);
  // Headroom below -3 reads row 0, above 2 row 20.
  EXPECT_EQ(*scene_tone_curve_for_sliders(0.6f, -9.0f, 0, -6, -12, false)->hdr_gain,
            *scene_tone_curve_for_sliders(0.6f, -3.0f, 0, -6, -12, false)->hdr_gain);
  EXPECT_EQ(*scene_tone_curve_for_sliders(0.6f, 9.0f, 0, -6, -12, false)->hdr_gain,
            *scene_tone_curve_for_sliders(0.6f, 2.0f, 0, -6, -12, false)->hdr_gain);
  // The toe is the identity from 0.5 up; the gain is flat beyond its ends.
  const GlobalTone& h = *one;
  // The curve is the toe's output times two to the gain. Where the toe is the identity, only the
  // gain factor is left to compare.
  EXPECT_FLOAT_EQ(scene_curve_value(h, 0.5f), 0.5f * std::exp2(hdr_gain_value(*h.hdr_gain, 0.5f)));
  EXPECT_FLOAT_EQ(scene_curve_value(h, 256.0f), 256.0f * std::exp2((*h.hdr_gain)[84]));
  EXPECT_EQ(hdr_gain_value(*h.hdr_gain, -1.0f), (*h.hdr_gain)[0]);
}

TEST(SceneTone, BlackEnd) {
  // bracket gives the lower index and the fraction toward the next key. -13.75 is halfway from -14
  // to -13.5, hence {0, 0.5}. At the last key it answers {13, 1} and not {14, 0}, so reading index
  // + 1 stays inside the table.
  const std::vector<float> keys = {-14, -13.5f, -13, -12.5f, -12, -11.5f, -11, -10.5f,
                                   -10, -9.5f,  -9,  -8.5f,  -8,  -7.5f,  -7};
  EXPECT_EQ(bracket(keys, -20.0f), (std::pair<std::size_t, float>{0, 0.0f}));
  EXPECT_EQ(bracket(keys, -7.0f), (std::pair<std::size_t, float>{13, 1.0f}));
  EXPECT_EQ(bracket(keys, -13.75f), (std::pair<std::size_t, float>{0, 0.5f}));
  // The first gap is 1.5 wide and the others 0.5, so the fraction must use the real spacing:
  // (-7.25 + 8) / 1.5 = 0.5.
  const std::vector<float> ch = {-8, -6.5f, -6, -5.5f, -5, -4.5f, -4, -3.5f, -3, -2.5f, -2};
  EXPECT_EQ(bracket(ch, -7.25f), (std::pair<std::size_t, float>{0, 0.5f}));
  // A table that returns its own input has an inverse equal to the input, which makes the inverse
  // easy to check.
  std::vector<float> identity(129);
  for (int j = 0; j < 129; ++j) identity[j] = u(j);
  for (int j = 0; j < 129; j += 9)
    EXPECT_NEAR(evaluate_inverse(identity, u(j)), u(j), u(j) * 1e-5f);
  // Below the first sample the inverse goes on downward instead of stopping at u(0), while input
  // above the last sample returns the top position, 1.
  EXPECT_LT(evaluate_inverse(identity, u(0) / 2), u(0));
  EXPECT_EQ(evaluate_inverse(identity, 2.0f), 1.0f);
  const std::vector<float> same = blend_scene_tone_tables(-10.0f, -10.0f);
  // Equal source and target levels must give the identity exactly, without rounding left over from
  // inverting and re-evaluating.
  for (int j = 0; j < 129; ++j) EXPECT_EQ(same[j], u(j));
  const std::vector<float> inverse = scene_tone_table_for(-11.0f);
  // This table lifts or keeps each sample. The factor 1 - 1e-6 only forgives float rounding.
  for (int j = 0; j < 129; ++j) EXPECT_GE(inverse[j], u(j) * (1 - 1e-6f));
  // 0.25 takes the luma branch; just below it the small-Blacks branch.
  const std::vector<float> luma = fit_scene_tone_table(0.25f, -12.0f, -14.0f);
  const auto s = stored_toe_row(-14.0f);
  const auto l = luma_blacks_row(0.25f);
  for (int j = 0; j < 129; j += 16) {
    // The luma branch chains two curves: undo the stored toe of key -14, then read the luma row at
    // the position found.
    EXPECT_FLOAT_EQ(luma[j], evaluate16(l, evaluate_inverse(s, u(j))));
  }
  EXPECT_NE(fit_scene_tone_table(0.2499f, -12.0f, -14.0f), luma);
}

TEST(SceneTone, MaskCurves) {
  const float y = 0.3f;
  // Exact equality: a slider of 0 returns the input itself, and NaN counts as 0.
  EXPECT_EQ(mask_curve(0, 0.0f, y), y);
  EXPECT_EQ(mask_curve(0, kNaN, y), y);
  // Row 4 belongs to 0.25 and row 3 to -0.25, so no row stands for 0 and the unchanged luminance
  // takes that place in the mix. A slider of 0.1 is 0.4 of the way to row 4.
  EXPECT_FLOAT_EQ(mask_curve(0, 0.1f, y), 0.6f * y + 0.4f * mask_row(0, 4, y));
  EXPECT_EQ(mask_curve(1, 2.0f, y), mask_curve(1, 1.0f, y));
  EXPECT_EQ(mask_curve(1, -0.25f, y), mask_row(1, 3, y));
  const auto& bounds = mask_whites_gain_bounds();
  // Index 64 is the middle of the range and index 128 its far end.
  EXPECT_EQ(bounds[64], 0.0f);
  EXPECT_LT(bounds[0], -0.5f);
  EXPECT_GT(bounds[128], 0.5f);
}

TEST(SceneTone, DefaultTables) {
  const std::vector<float>& t = scene_tone_table_4097();
  ASSERT_EQ(t.size(), 4097u);
  // Once a sample is exactly 1 every later one must be too, so the table cannot dip or overshoot
  // after reaching white.
  bool reached = false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_GE(t[i], t[i - 1]);
    if (reached) {
      EXPECT_EQ(t[i], 1.0f);
    }
    reached = reached || t[i] == 1.0f;
  }
  EXPECT_TRUE(reached);
  const std::vector<float>& lt = scene_tone_log_table();
  ASSERT_EQ(lt.size(), 11777u);
  // Input and output are both base-2 logs here, and entry 0 stands for an input of 2^-24.
  EXPECT_FLOAT_EQ(lt[0],
                  std::log2(scene_curve_value(default_hdr_scene_tone_curve(), std::exp2(-24.0f))));
  for (std::size_t i = 1; i < lt.size(); i += 37) EXPECT_GE(lt[i], lt[i - 1]);
  // A gain of 0 stops multiplies by 1, so the default HDR curve leaves brightness to its other
  // parts.
  for (const float g : *default_hdr_scene_tone_curve().hdr_gain) EXPECT_EQ(g, 0.0f);
}

TEST(SceneTone, ApplySceneToneToColor) {
  const Vec3 g = apply_scene_tone_to_color({0.18f, 0.18f, 0.18f});
  // Exact equality, because equal channels must not pick up a tint from rounding.
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);
  EXPECT_GT(g[0], 0.3f);
  // NaN and negative channels act as 0, and the other channel is not disturbed by them.
  EXPECT_EQ(apply_scene_tone_to_color({kNaN, 0.2f, -1.0f}),
            apply_scene_tone_to_color({0.0f, 0.2f, 0.0f}));
  const Vec3 c = apply_scene_tone_to_color({0.4f, 0.1f, 0.2f});
  // The order of the input channels, red over blue over green, has to survive the curve.
  EXPECT_GT(c[0], c[2]);
  EXPECT_GT(c[2], c[1]);
  for (const float v : apply_scene_tone_to_color({50.0f, 3.0f, 0.0f})) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

TEST(SceneTone, GlobalToneApply) {
  const GlobalTone t = build({}, 0.3f, -0.3f, true, true, -10.0f);
  const Vec3 gray = apply_global_tone(t, {0.2f, 0.2f, 0.2f}, 0.0f);
  EXPECT_EQ(gray[0], gray[1]);
  EXPECT_EQ(gray[1], gray[2]);
  // The print curve moves a colour above white toward the curve's value at its brightest channel.
  GlobalTone p = build({}, 0.0f, 0.0f, true, true);
  p.print = PrintCurve{0.0f, 0.0f, 0.0f};
  const Vec3 bright = apply_global_tone(p, {2.0f, 1.0f, 0.5f}, 0.0f);
  // The channels start 1.5 apart and must end within 0.3, which shows the pull toward the common
  // value.
  EXPECT_NEAR(bright[2], bright[0], 0.3f);
  // The first field is the output at black. With all fields 0 the curve hands its input back
  // unchanged.
  EXPECT_EQ(print_curve_value(PrintCurve{0.05f, 0.3f, 0.0f}, 0.0f), 0.05f);
  EXPECT_EQ(print_curve_value(PrintCurve{0.0f, 0.0f, 0.0f}, 0.9f), 0.9f);
  // SDR luma Blacks clip a colour whose luma is at least 1 to 1 per channel.
  const GlobalTone lb = build({}, 0.0f, 0.5f, false, false);
  const Vec3 over = apply_global_tone(lb, {3.0f, 1.0f, 0.2f}, 0.0f);
  EXPECT_LE(over[0], 1.0f);
}

// Whites and Blacks, global and local, move the picture in the direction of their names.
TEST(SceneTone, SlidersActInTheirDirection) {
  const Vec3 highlight = {0.35f, 0.3f, 0.25f};
  const Vec3 shadow = {0.006f, 0.005f, 0.004f};
  const auto y = [](const Vec3& c) { return prophoto_luminance(c); };
  const GlobalTone base = build({}, 0.0f, 0.0f, true, true, -10.0f);
  for (const float w : {-0.6f, 0.6f}) {
    const GlobalTone t = build({}, w, 0.0f, true, true, -10.0f);
    // Multiplying the change by the slider makes one check serve both signs: a darkening times
    // -0.6 is positive. At 0.6 the luminance must move by more than 0.005/0.6, about 0.0083.
    EXPECT_GT(
        (y(apply_global_tone(t, highlight, 0)) - y(apply_global_tone(base, highlight, 0))) * w,
        0.005f)
        << w;
  }
  for (const float b : {-0.6f, 0.6f}) {
    const GlobalTone t = build({}, 0.0f, b, true, true, -10.0f);
    EXPECT_GT((y(apply_global_tone(t, shadow, 0)) - y(apply_global_tone(base, shadow, 0))) * b,
              0.0003f)
        << b;
  }
  SceneToneRender rec;
  rec.tone = base;
  for (const float s : {-0.7f, 0.7f}) {
    LocalVector local{};
    local[L_WHITES] = s;
    const Vec3 w = scene_tone_pixel_gain(rec, highlight, 0, 0, 1.0f, &local);
    EXPECT_GT((y(w) - y(scene_tone_pixel_gain(rec, highlight, 0, 0, 1.0f, nullptr))) * s, 0.005f);
    // Cleared first, so that the Whites value does not leak into the Blacks check.
    local = {};
    local[L_BLACKS] = s;
    const Vec3 b = scene_tone_pixel_gain(rec, shadow, 0, 0, 1.0f, &local);
    EXPECT_GT((y(b) - y(scene_tone_pixel_gain(rec, shadow, 0, 0, 1.0f, nullptr))) * s, 1e-4f);
  }
  // HDR Whites brightens the highlights.
  const auto hdr0 = scene_tone_curve_for_sliders(0.0f, 0.0f, 0.0f, -6, -12, false);
  const auto hdr1 = scene_tone_curve_for_sliders(0.8f, 0.0f, 0.0f, -6, -12, false);
  EXPECT_GT(y(apply_global_tone(*hdr1, highlight, 0)), y(apply_global_tone(*hdr0, highlight, 0)));
}

// The local vector's Exposure scales the airlight, and an HDR record raises a strong local
// Dehaze by up to a tenth.
TEST(SceneTone, LocalDehazeAndExposure) {
  auto haze = std::make_shared<Dehazing>();
  haze->width = 2;
  haze->height = 2;
  // A uniform map, so the place at which a pixel samples it cannot affect the result.
  haze->map = {0.8f, 0.8f, 0.8f, 0.8f};
  haze->air = {0.3f, 0.32f, 0.35f};
  SceneToneRender rec;
  rec.tone = build({}, 0.0f, 0.0f, true, true, -10.0f);
  rec.haze = haze;
  rec.haze_air = haze->air;
  rec.dehaze = 0.5f;
  const Vec3 c = {0.4f, 0.38f, 0.37f};
  LocalVector exposure{};
  // One stop doubles the airlight: 0.3, 0.32, 0.35 become 0.6, 0.64, 0.7. The same colour goes
  // into both calls, so Exposure acts on the airlight alone here.
  exposure[L_EXPOSURE] = 1.0f;
  SceneToneRender doubled = rec;
  doubled.haze_air = {0.6f, 0.64f, 0.7f};
  EXPECT_EQ(scene_tone_pixel_gain(rec, c, 0, 0, 1.0f, &exposure),
            scene_tone_pixel_gain(doubled, c, 0, 0, 1.0f, nullptr));
  rec.hdr = true;
  rec.tone = *scene_tone_curve_for_sliders(0.0f, 0.0f, 0.0f, -6, -12, false);
  // With no global amount left, the whole dehaze comes from the local vector and can be compared
  // with a global one.
  rec.dehaze = 0.0f;
  LocalVector strong{};
  strong[L_DEHAZE] = 1.0f;
  SceneToneRender global = rec;
  // The full tenth applies at 1.0, giving 1.1, while 0.6 below stays 0.6.
  global.dehaze = 1.1f;
  EXPECT_EQ(scene_tone_pixel_gain(rec, c, 0, 0, 1.0f, &strong),
            scene_tone_pixel_gain(global, c, 0, 0, 1.0f, nullptr));
  LocalVector mild{};
  mild[L_DEHAZE] = 0.6f;
  global.dehaze = 0.6f;
  EXPECT_EQ(scene_tone_pixel_gain(rec, c, 0, 0, 1.0f, &mild),
            scene_tone_pixel_gain(global, c, 0, 0, 1.0f, nullptr));
  // The pixel stages' scene stage: the record when there is one, else the colour unchanged.
  PixelStages stages;
  EXPECT_EQ(scene_stage_without_local_tone(c, stages, 0, 0, nullptr), c);
  // The stages get their own copy of the record, so later edits to rec would not reach them.
  stages.scene_render = std::make_shared<const SceneToneRender>(rec);
  EXPECT_EQ(scene_stage_without_local_tone(c, stages, 0, 0, nullptr),
            scene_tone_pixel_gain(rec, c, 0, 0, 1.0f, nullptr));
}

}  // namespace
}  // namespace trevanoke::engine
