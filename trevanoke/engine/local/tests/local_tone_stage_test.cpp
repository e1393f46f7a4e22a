/*
 * Checks local tone and Clarity from the curve lookup up to the gain of a single pixel. Cell
 * luminances go into make_map_grid; the rules measure that grid and return curves;
 * local_tone_stage scales the curves by the slider strengths into a map; local_tone_stops reads
 * the map at a pixel, together with a mask's deltas if there are any. Most tests probe one step of
 * this path with hand-worked numbers. The sort, the blur and the block means are held to plain
 * reference forms bit for bit, and the tests at the end run the whole path on a grid from the
 * fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "trevanoke/engine/local/clarity.h"
#include "trevanoke/engine/local/clarity_grid.h"
#include "trevanoke/engine/local/clarity_rule.h"
#include "trevanoke/engine/local/local_tone_rule.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/local/map_grid.h"

namespace trevanoke::engine {
namespace {

namespace ltr = local_tone_rule;

// Bin i holds the value i, so a looked-up number shows directly which bins were read and in what
// proportion.
LevelCurve ramp_curve(float lo, float hi) {
  LevelCurve c;
  c.lo = lo;
  c.hi = hi;
  for (int i = 0; i < 48; ++i) c.v[static_cast<std::size_t>(i)] = static_cast<float>(i);
  return c;
}

// A scene of two regions (dark left, bright right) with fine texture, as linear luminance.
std::vector<float> two_region_scene(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 0.25f);
  std::vector<float> lum(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Levels are composed in stops, -7 on the left and -1 on the right with a slow vertical wave
      // and noise, and then raised to powers of two because make_map_grid takes linear luminance.
      const float level = (x < w / 2 ? -7.0f : -1.0f) + 0.6f * std::sin(0.3f * y) + n(rng);
      lum[y * w + x] = std::exp2(level);
    }
  return lum;
}

TEST(LevelCurve, LookupHoldsBeyondTheCentres) {
  // With 48 bins over 0 to 48 the centre of bin k lies at k + 0.5. Level 10 is therefore halfway
  // between bins 9 and 10 and reads 9.5; below 0.5 and above 47.5 the end values hold.
  const LevelCurve c = ramp_curve(0.0f, 48.0f);
  EXPECT_FLOAT_EQ(c.at(0.5f), 0.0f);
  EXPECT_FLOAT_EQ(c.at(-10.0f), 0.0f);
  EXPECT_FLOAT_EQ(c.at(47.5f), 47.0f);
  EXPECT_FLOAT_EQ(c.at(100.0f), 47.0f);
  EXPECT_FLOAT_EQ(c.at(10.0f), 9.5f);
  EXPECT_TRUE(std::isnan(c.at(std::nanf(""))));
  // A missing curve reads as 0, so callers can add it without testing for it.
  EXPECT_EQ(curve_at(std::nullopt, 3.0f), 0.0f);
}

TEST(LocalToneRuleMath, MonotoneFitRampAndMedians) {
  // The fit makes x + y non-decreasing for x in steps of 1. Here x + y starts 0, -1, 2; the first
  // two are out of order and are pooled to their mean -0.5. Taking x off again gives -0.5 - 0 =
  // -0.5 and -0.5 - 1 = -1.5.
  std::array<float, 48> y{};
  y[1] = -2.0f;
  ltr::monotone_fit(y, 1.0f);
  EXPECT_FLOAT_EQ(y[0], -0.5f);
  EXPECT_FLOAT_EQ(y[1], -1.5f);
  for (std::size_t k = 2; k < 48; ++k) EXPECT_FLOAT_EQ(y[k], 0.0f);
  std::array<float, 48> rising{};
  // The values fall by at most 0.2 from one bin to the next while x grows by 1, so there is
  // nothing to pool.
  for (std::size_t k = 0; k < 48; ++k) rising[k] = 0.1f * static_cast<float>(k % 3);
  const std::array<float, 48> before = rising;
  ltr::monotone_fit(rising, 1.0f);  // x + y already rises: kept up to rounding
  for (std::size_t k = 0; k < 48; ++k) EXPECT_NEAR(rising[k], before[k], 1e-5f);

  // Both ramps run from 0 to 1. At the midpoint the one chosen by true lies below the diagonal and
  // the one chosen by false above it.
  EXPECT_NEAR(ltr::ramp(0.5f, true), 0.3078f, 1e-4f);
  EXPECT_NEAR(ltr::ramp(0.5f, false), 0.7685f, 1e-4f);
  EXPECT_FLOAT_EQ(ltr::ramp(1.0f, true), 1.0f);
  EXPECT_NEAR(ltr::ramp(1.0f, false), 1.0f, 1e-6f);
  EXPECT_EQ(ltr::ramp(0.0f, true), 0.0f);
  EXPECT_EQ(ltr::ramp(0.0f, false), 0.0f);

  const std::vector<float> odd = {5, 1, 3}, even = {4, 1, 3, 2};
  EXPECT_EQ(ltr::slice_median(odd), 3.0f);
  // An even count averages the two middle values, (2 + 3) / 2; an empty slice gives 0 and is not
  // an error.
  EXPECT_EQ(ltr::slice_median(even), 2.5f);
  EXPECT_EQ(ltr::slice_median(std::vector<float>{}), 0.0f);
  // The signs of the two strengths choose the rule: both positive 0, both negative 1, and the
  // mixed pairs 2 and 3 by which one is positive. The number also indexes the tables in Pair.
  EXPECT_EQ(ltr::rule_for(0.5f, 0.5f), 0);
  EXPECT_EQ(ltr::rule_for(-0.5f, -0.5f), 1);
  EXPECT_EQ(ltr::rule_for(0.5f, -0.5f), 2);
  EXPECT_EQ(ltr::rule_for(-0.5f, 0.5f), 3);
}

// The sort and the median by total order are those of an ordering by comparisons, to the bit, for
// any count and values: negative and positive zeros, infinities, NaNs of either sign, repeats,
// values that share their leading bits.
TEST(LocalToneRule, SortAndMedianByTotalOrder) {
  std::mt19937 random(7);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, inf, -inf, nan, -nan, 1.0f, 1.0f, 1e-40f};
  for (std::size_t m : {1u, 2u, 3u, 4u, 9u, 10u, 257u, 1000u, 4097u}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<float> v(m);
      std::uniform_real_distribution<float> spread(-3.0f, 3.0f), near(1.0f, 1.0001f);
      for (std::size_t i = 0; i < m; ++i) {
        // The three kinds are a plain spread, values crowded just above 1 that differ only in
        // their low bits, and draws from the special values with many repeats.
        v[i] = kind == 0   ? spread(random)
               : kind == 1 ? near(random)
                           : special[random() % special.size()];
      }
      std::vector<float> sorted = v;
      // IEEE total order: the bits as a signed number, those below the sign flipped for a
      // negative one.
      const auto total = [](float f) {
        const auto b = std::bit_cast<int32_t>(f);
        // For a negative number the arithmetic shift gives all ones, and the unsigned shift then
        // clears the top bit, leaving a mask for all bits but the sign. Flipping those puts larger
        // magnitudes lower: -0.0 maps to -1, just below +0.0 at 0.
        return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
      };
      // Ordering with a plain < on floats would break the contract of std::sort once NaNs are
      // present. In this order only identical bit patterns tie, so there is exactly one right
      // result.
      std::sort(sorted.begin(), sorted.end(),
                [&](float a, float b) { return total(a) < total(b); });
      std::vector<float> by_sort_total = v;
      ltr::sort_total(by_sort_total);
      for (std::size_t i = 0; i < m; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(by_sort_total[i]), std::bit_cast<uint32_t>(sorted[i]))
            << "count " << m << " kind " << kind << " at " << i;
      }
      // Index m / 2 is the middle of an odd count and the upper middle of an even one: for m = 4
      // the median uses entries 2 and 1.
      const float upper = sorted[m / 2];
      const float expected = m % 2 == 1 ? upper : (upper + sorted[m / 2 - 1]) * 0.5f;
      const float got = ltr::slice_median(v);
      // The sign of a sum of two NaNs is the compiler's choice of the operands' order.
      if (std::isnan(expected) && m % 2 == 0) {
        EXPECT_TRUE(std::isnan(got)) << "count " << m << " kind " << kind;
      } else {
        EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected))
            << "count " << m << " kind " << kind;
      }
    }
  }
}

TEST(LocalToneRuleMath, PairBlends) {
  ltr::Pair p;
  // The table holds two fractions per rule, Shadows first. Rule 2 thus reads entry 4 (0.5) for
  // Shadows and entry 5 (0.6) for Highlights.
  for (std::size_t i = 0; i < 8; ++i) p.fraction[i] = 0.1f * static_cast<float>(i + 1);
  p.target = {1.0f, -1.0f, -0.5f, 0.5f};
  p.shift = {0.2f, -0.2f, 0.4f, -0.4f};
  // Opposite signs, rule 2: Shadows at full ramp, Highlights at ramp(0.5) = 0.7685.
  const ltr::Pair::Combined c = p.at(0.4f, -0.8f);
  EXPECT_FLOAT_EQ(c.shadows.fraction, 0.5f);
  EXPECT_NEAR(c.highlights.fraction, 0.6f * 0.7685f, 1e-4f);
  EXPECT_EQ(c.shadows.target, 1.0f);
  EXPECT_EQ(c.highlights.target, -1.0f);
  // The product is shift[2] = 0.4, times the Shadows strength 0.4, times the ramp 0.7685, about
  // 0.123.
  EXPECT_NEAR(c.shift, 0.4f * 0.4f * 0.7685f, 1e-4f);
  // Same signs at equal strength, rule 0: the shift is shift[0] × 0.5.
  const ltr::Pair::Combined same = p.at(0.5f, 0.5f);
  EXPECT_FLOAT_EQ(same.shift, 0.1f);
  EXPECT_FLOAT_EQ(same.shadows.fraction, 0.1f);
  EXPECT_EQ(same.highlights.target, 0.5f);
}

// The layout's anchors and the normalisation tables are read bit for bit.
TEST(RuleNetworks, AnchorsAndNormalisation) {
  const std::span<const float> rule = ltr::rule_networks();
  // The table opens with 120 normalisation numbers, two for each of 60 inputs, so input 59 starts
  // at 118. The size is asserted first because the reads below use bare offsets into the data.
  ASSERT_EQ(rule.size(), 120u + 100384u);
  EXPECT_EQ(rule[0], 3.749833f);  // mean of input 0
  EXPECT_EQ(rule[1], 2.143732f);
  EXPECT_EQ(rule[118], -4.463902f);  // input 59
  EXPECT_EQ(rule[119], 2.099173f);
  const float* a_base = rule.data() + 120;
  const std::array<float, 8> b3 = {0.07598228f,  -0.08458095f, 0.1813707f,   0.01140043f,
                                   -0.02900766f, -0.06981948f, -0.01327045f, 0.05026946f};
  // These eight values follow 512 others, so the next block starts at 512 + 8 = 520.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a_base[512 + i], b3[i]) << i;
  EXPECT_EQ(a_base[0], 0.2274115f);
  EXPECT_EQ(a_base[3], -0.2782398f);
  const float* w1 = a_base + 520;
  EXPECT_EQ(w1[0], 0.1312405f);
  EXPECT_EQ(w1[3], -0.2435116f);
  const float* b_base = rule.data() + 120 + 2 * 24584;
  EXPECT_EQ(b_base[512], -0.1512159f);
  EXPECT_EQ(b_base[513], 0.05496544f);

  const std::span<const float> clarity = clarity_rule::clarity_networks();
  // The size is 144 leading numbers plus two networks of 53382 values each: 144 + 2 × 53382 =
  // 106908. The second network is therefore reached from the first by adding 53382.
  ASSERT_EQ(clarity.size(), 106908u);
  EXPECT_EQ(clarity[0], 3.58144f);
  EXPECT_EQ(clarity[71], 0.03156974f);
  EXPECT_EQ(clarity[72], 2.121519f);
  EXPECT_EQ(clarity[143], 0.6264502f);
  const float* target = clarity.data() + 144;
  EXPECT_EQ(target[0], -0.5602155f);
  EXPECT_EQ(target[768], -0.04146592f);
  EXPECT_EQ(target[773], 0.001913787f);
  EXPECT_EQ(target[774], 0.06378001f);
  EXPECT_EQ(target[777], -0.488703f);
  const float* pixel = target + 53382;
  EXPECT_EQ(pixel[768], 0.628013f);
  EXPECT_EQ(pixel[773], 0.7247289f);
}

TEST(LocalToneRule, PercentilesAndDegenerateInput) {
  std::vector<float> logs(1001), base(1001);
  for (std::size_t i = 0; i < 1001; ++i) logs[i] = base[i] = -10.0f + 0.01f * static_cast<float>(i);
  // A 1001 × 1 plane: the radius-4 box mean keeps a ramp's values apart from its ends.
  const auto r = ltr::local_tone_rule(logs, base, 1001, 1, false, 0.0f);
  // With 1001 sorted samples, index k stands for the fraction k / 1000. The entries checked are
  // thus the 0.1, 50 and 99 percent points, and they fall on samples without interpolation.
  EXPECT_EQ(r->q[0], r->smooth_sorted[1]);
  EXPECT_EQ(r->q[4], r->smooth_sorted[500]);
  EXPECT_EQ(r->q[7], r->smooth_sorted[990]);
  EXPECT_EQ(r->max, r->smooth_sorted[1000]);
  EXPECT_FLOAT_EQ(r->lo_p, r->q[0]);

  const std::vector<float> one = {-3.0f};
  const auto single = ltr::local_tone_rule(one, one, 1, 1, false, 0.0f);
  for (float q : single->q) EXPECT_EQ(q, -3.0f);
  // A single sample has no spread, so the range is held open at 0.001. A span of 0 would leave
  // nothing to divide by when positions within the range are worked out.
  EXPECT_NEAR(single->hi_p - single->lo_p, 0.001f, 1e-6f);
  for (const auto& p : single->base_points)
    for (float v : p) EXPECT_TRUE(std::isfinite(v));

  const auto empty = ltr::local_tone_rule({}, {}, 0, 0, false, 0.0f);
  EXPECT_TRUE(empty->base_sorted.empty());
  // The second plane has 1001 samples for a 1 × 1 grid. Sizes that disagree give the same empty
  // output as no input at all.
  const auto mismatched = ltr::local_tone_rule(one, logs, 1, 1, false, 0.0f);
  EXPECT_TRUE(mismatched->base_sorted.empty());
}

TEST(MapGrid, GuidedCoefficientsOnFlatCellsAndSingleCell) {
  auto grid = make_map_grid(std::vector<float>(16, 0.25f), 4, 4, std::nullopt, 0.0f, false).value();
  const auto g = local_tone_map_grid(*grid);
  // Luminance 0.25 is -2 in log2. A flat neighbourhood has no variance, so the slope is 0 and the
  // offset carries the mean alone.
  EXPECT_FLOAT_EQ(g->slope[5], 0.0f);
  EXPECT_FLOAT_EQ(g->offset[5], -2.0f);
  // The scale and offset turn a level into its scaled distance from the local mean. Level 2 is
  // four stops above the mean of -2 and comes to 2/3 × 4 = 8/3 in size.
  EXPECT_NEAR(g->remap_scale[5], 0.6666667f, 1e-6f);
  // Four stops from the local mean with c = 2/3 the weight is exp(-0.5 (8/3)²) ≈ 0.0286.
  EXPECT_NEAR(std::exp(-0.5f * std::pow(g->remap_scale[5] * 2.0f + g->remap_offset[5], 2.0f)),
              std::exp(-0.5f * std::pow(0.6666667f * 4.0f, 2.0f)), 1e-6f);

  auto one = make_map_grid({0.5f}, 1, 1, std::nullopt, 0.0f, false).value();
  EXPECT_EQ(*clarity_base(*one), one->logs);
  // A grid of one cell has no neighbour to blend with, so even a position far outside it reads
  // cell 0 with weight 0.
  const CellPosition c = cell_position(1, 1, 0.01f, 0.01f, 50.0f, 70.0f);
  EXPECT_EQ(c.ix, 0u);
  EXPECT_EQ(c.tx, 0.0f);
  // Zero has no finite logarithm, so it reads as the floor of -14, and so does NaN; infinity stops
  // at the ceiling. Lookups that follow get a finite level.
  EXPECT_EQ(local_level(0.0f), -14.0f);
  EXPECT_EQ(local_level(std::numeric_limits<float>::infinity()), kLocalCeilingLog2);
  EXPECT_EQ(local_level(std::nanf("")), -14.0f);
  // Two values cannot fill a 3 × 1 grid, and the call returns an error.
  EXPECT_FALSE(make_map_grid({1.0f, 2.0f}, 3, 1, std::nullopt, 0.0f, false).has_value());
}

TEST(MapGrid, LookupsScaledCurvesAndBuffer) {
  // Positions left of or above the first cell centre read the first cell; beyond the last
  // centre, the last.
  const std::vector<float> plane = {1, 2, 3, 4};
  EXPECT_FLOAT_EQ(sample_grid_bilinear(plane, 2, 2, 0.5f, 0.5f, 0.0f, 0.0f), 1.0f);
  EXPECT_FLOAT_EQ(sample_grid_bilinear(plane, 2, 2, 0.5f, 0.5f, 3.5f, 3.5f), 4.0f);
  // At half a cell per pixel, pixel 2 has its centre at 2.5 × 0.5 = 1.25 cells, which is 0.75 past
  // the first cell's centre: 1 + 0.75 × (2 - 1) = 1.75.
  EXPECT_FLOAT_EQ(sample_grid_bilinear(plane, 2, 2, 0.5f, 0.5f, 2.0f, 0.0f), 1.75f);

  std::array<std::optional<LevelCurve>, 4> curves;
  curves[2] = ramp_curve(0, 1);
  // The sign of the amount picks between the two indices, here 2 for a negative one, and only its
  // size scales the curve: 8 × 0.25 = 2, not -2.
  const auto scaled = scaled_rule_curve(curves, 0, 2, -0.25f);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_FLOAT_EQ(scaled->v[8], 2.0f);
  // An amount of 0 gives no curve at all, not a curve of zeros.
  EXPECT_FALSE(scaled_rule_curve(curves, 0, 2, 0.0f).has_value());
  EXPECT_FALSE(scaled_rule_curve(curves, 0, 2, 0.5f).has_value());  // index 0 is absent

  auto grid = make_map_grid(two_region_scene(8, 6, 1), 8, 6, std::nullopt, 0.0f, false).value();
  const std::vector<float> buffer = map_grid_buffer(*grid, true, true);
  // The buffer holds six floats per cell in three parts: 48 logs, then four coefficients for each
  // cell side by side, then 48 values of the Clarity base. Coefficient 2 of cell 7 is at 48 + 4 ×
  // 7 + 2, and the last part starts at 48 + 4 × 48 = 48 × 5.
  ASSERT_EQ(buffer.size(), 48u * 6u);
  EXPECT_EQ(buffer[0], grid->logs[0]);
  EXPECT_EQ(buffer[48 + 4 * 7 + 2], local_tone_map_grid(*grid)->remap_scale[7]);
  EXPECT_EQ(buffer[48 * 5 + 3], (*clarity_base(*grid))[3]);

  BinEvaluator e;
  const std::vector<float> levels = {24.0f};
  e.base_levels = levels;
  e.own_levels = levels;
  e.base1 = ramp_curve(0, 48);
  e.c0 = 1.0f;
  e.w1 = 2.0f;
  e.pair = true;
  e.fraction1 = 0.5f;
  e.target1 = 0.0f;
  // The curve reads 23.5 at level 24. The fraction 0.5 with target 0 leaves 11.75, the weight w1
  // doubles that to 23.5, and c0 adds 1, giving 24.5.
  EXPECT_FLOAT_EQ(local_tone_bin_value(e, 0), 1.0f + 23.5f * 0.5f * 2.0f);
}

TEST(MapGrid, RulesMeasureOnlyTheRegion) {
  std::vector<float> lum = two_region_scene(12, 10, 4);
  auto whole = make_map_grid(lum, 12, 10, CellRect{0, 0, 12, 10}, 0.0f, false).value();
  EXPECT_FALSE(whole->region.has_value());  // a region covering the grid is none
  // The rectangle gives its left, top, right and bottom cells with the far ends excluded, so it
  // spans 6 × 8 cells.
  auto grid = make_map_grid(lum, 12, 10, CellRect{2, 1, 8, 9}, 0.0f, false).value();
  ASSERT_TRUE(grid->region.has_value());
  const auto rule = rule_output(*grid);
  ASSERT_EQ(rule->base_sorted.size(), 6u * 8u);
  // The expected values are cut from the base of the whole grid, so a region limits what the rule
  // measures and not how the base is computed.
  const std::vector<float> cut = cut_cells(grid->base, 12, *grid->region);
  std::vector<float> sorted = cut;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(rule->base_sorted, sorted);
  EXPECT_EQ(cut[0], grid->base[1 * 12 + 2]);
}

TEST(ClarityGrid, ParametersPrimitivesAndSlicing) {
  std::vector<float> span1(400 * 300);
  for (std::size_t i = 0; i < span1.size(); ++i) span1[i] = (i % 2 == 0) ? -3.0f : -2.0f;
  const clarity::ClarityGridParams p = clarity::clarity_grid_params(span1, 400, 300);
  // A span of one stop needs 7 levels here, while the flat plane further down still gets 6.
  EXPECT_EQ(p.level_count, 7u);
  const std::array<float, 4> sigma = {1.6f, 6.0f, 20.0f, 60.0f};
  // The cell sizes fit a third of sigma rounded down, but at least 1: 20 / 3 gives 6 and 1.6 / 3
  // gives 1.
  const std::array<std::size_t, 4> cell = {1, 2, 6, 20};
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_NEAR(p.sigma[t], sigma[t], 1e-4f);
    EXPECT_EQ(p.cell[t], cell[t]);
  }
  const std::vector<float> flat(12, 1.5f);
  EXPECT_EQ(clarity::clarity_grid_params(flat, 4, 3).level_count, 6u);

  const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::size_t gw = 0, gh = 0;
  // 5 × 3 samples in blocks of 2 make 3 × 2 blocks. Those at the right and bottom are cut short
  // and must be divided by the samples they really hold, not by 4.
  const std::vector<float> g = clarity::block_mean_downsample(v, 5, 3, 2, gw, gh);
  ASSERT_EQ(gw, 3u);
  ASSERT_EQ(gh, 2u);
  EXPECT_FLOAT_EQ(g[2], (5 + 10) / 2.0f);  // right-hand cell, top: two samples
  EXPECT_FLOAT_EQ(g[5], 15.0f);            // bottom corner: one sample
  // A sigma below 0.5 returns the input untouched, hence the exact comparison.
  EXPECT_EQ(clarity::three_box_blur(v, 5, 3, 0.4f), v);
  const std::vector<float> blurred = clarity::three_box_blur(flat, 4, 3, 4.0f);
  for (float b : blurred) EXPECT_NEAR(b, 1.5f, 1e-5f);

  // A constant plane's edge-aware means are the plane itself.
  const auto planes = clarity::clarity_scale_planes(flat, 4, 3);
  for (const auto& pl : planes)
    for (float x : pl) EXPECT_NEAR(x, 1.5f, 1e-4f);
}

// The plain forms of the grid's primitives: the blur's row passes, a transpose, the row passes
// again and a transpose back; the block means with every sample's block worked out by division.
std::vector<float> plain_three_box_blur(std::vector<float> v, std::size_t w, std::size_t h,
                                        float sigma) {
  // Written as a negated comparison so that a NaN sigma also returns the plane unchanged.
  if (w == 0 || h == 0 || !(sigma >= 0.5f)) return v;
  // Half the ideal width of each of three equal boxes that together have the variance of the
  // Gaussian. Sigma 7.7 gives sqrt(238.16) / 2 = 7.72 and so radius 8; the radius is never below
  // 1.
  const float ideal = std::sqrt(12.0f * sigma * sigma / 3.0f + 1.0f) * 0.5f;
  const auto r = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(ideal)));
  const auto rows = [r](std::vector<float>& p, std::size_t length) {
    const auto last = static_cast<std::ptrdiff_t>(length) - 1;
    const auto rr = static_cast<std::ptrdiff_t>(r);
    std::vector<float> row(length);
    for (std::size_t start = 0; start + length <= p.size(); start += length) {
      for (int pass = 0; pass < 3; ++pass) {
        // Each pass reads from a copy of the row because its output overwrites the samples that
        // the window still has to drop.
        std::copy_n(p.data() + start, length, row.data());
        const auto at = [&](std::ptrdiff_t j) {
          return row[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, last))];
        };
        float s = 0.0f;
        for (std::ptrdiff_t j = -rr; j <= rr; ++j) s += at(j);
        for (std::ptrdiff_t x = 0; x <= last; ++x) {
          p[start + static_cast<std::size_t>(x)] = s / static_cast<float>(2 * r + 1);
          // The difference of the entering and leaving samples is formed first and then added.
          // Float sums depend on grouping, so rearranging this line could change the last bits
          // that the test compares.
          s = s + (at(x + rr + 1) - at(x - rr));
        }
      }
    }
  };
  rows(v, w);
  // After the transpose the columns lie in memory as rows of length h, and the same passes blur
  // them.
  v = clarity::transpose_plane(v, w, h);
  rows(v, h);
  return clarity::transpose_plane(v, h, w);
}

std::vector<float> plain_block_means(const std::vector<float>& v, std::size_t w, std::size_t h,
                                     std::size_t cell) {
  const std::size_t gw = (w + cell - 1) / cell, gh = (h + cell - 1) / cell;
  std::vector<float> sum(gw * gh, 0.0f);
  std::vector<std::uint32_t> count(gw * gh, 0);
  for (std::size_t i = 0; i < w * h; ++i) {
    // For w = 5 and cell = 2, sample 9 is in row 1 and column 4, so it belongs to block 0 × 3 + 2
    // = 2.
    const std::size_t g = (i / w / cell) * gw + (i % w) / cell;
    sum[g] += v[i];
    count[g] += 1;
  }
  // The counts cannot be 0: the grid size is rounded up, so each block holds at least one sample.
  for (std::size_t g = 0; g < sum.size(); ++g) sum[g] = sum[g] / static_cast<float>(count[g]);
  return sum;
}

// The grid's blur and block means give their plain forms' values to the last bit, on planes
// from one sample to wider than the blur, with radii beyond the plane's sides.
TEST(ClarityGrid, PrimitivesMatchTheirPlainFormsBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> level(-12.0f, 4.0f);
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {1, 1}, {1, 9}, {9, 1}, {2, 3}, {17, 5}, {64, 41}, {133, 70}};
  for (const auto& [w, h] : sizes) {
    std::vector<float> v(w * h);
    for (float& x : v) x = level(rng);
    // 0.4 takes the path that leaves the plane alone, and 76.8 gives radius 77, beyond the height
    // of even the largest plane.
    for (float sigma : {0.4f, 0.6f, 2.05f, 7.7f, 25.6f, 76.8f}) {
      EXPECT_EQ(clarity::three_box_blur(v, w, h, sigma), plain_three_box_blur(v, w, h, sigma))
          << w << " x " << h << " sigma " << sigma;
    }
    // A cell of 200 exceeds all the sides, which puts the whole plane into one block.
    for (std::size_t cell : {2u, 3u, 8u, 25u, 200u}) {
      std::size_t gw = 0, gh = 0;
      EXPECT_EQ(clarity::block_mean_downsample(v, w, h, cell, gw, gh),
                plain_block_means(v, w, h, cell))
          << w << " x " << h << " cell " << cell;
      EXPECT_EQ(gw, (w + cell - 1) / cell);
      EXPECT_EQ(gh, (h + cell - 1) / cell);
    }
  }
}

TEST(ClarityRule, GuardsAndFlatPlanes) {
  // With no samples to measure, the curves come back over the range 0 to 1, and planes of
  // different length below are treated alike.
  const ClarityCurves none = clarity_rule::clarity_rule({}, {}, 0, 0, false);
  EXPECT_EQ(none.base_curve.lo, 0.0f);
  EXPECT_EQ(none.base_curve.hi, 1.0f);
  const std::vector<float> flat(20, -4.0f), shorter(19, -4.0f);
  const ClarityCurves mismatch = clarity_rule::clarity_rule(flat, shorter, 5, 4, false);
  EXPECT_EQ(mismatch.pixel_curve.hi, 1.0f);
  const ClarityCurves f = clarity_rule::clarity_rule(flat, flat, 5, 4, false);
  // A flat plane gets a range of one stop either side of its level, so the curve still has a
  // width; with no detail to act on, the pixel curve is 0 throughout.
  EXPECT_FLOAT_EQ(f.base_curve.lo, -5.0f);
  EXPECT_FLOAT_EQ(f.base_curve.hi, -3.0f);
  for (float v : f.pixel_curve.v) EXPECT_EQ(v, 0.0f);
}

TEST(HdrHighlights, ChangeLimits) {
  // The first two arguments are the ceiling and the knee. A strength of 0, or on the next line a
  // negative lift, must change nothing.
  EXPECT_EQ(HdrHighlights::change(3.0f, 1.6f, 0.0f, 0.0f, 0.5f), 0.0f);
  EXPECT_EQ(HdrHighlights::change(3.0f, 1.6f, 0.0f, 0.5f, -0.1f), 0.0f);
  // Up to a stop below the knee of 1.6 the change may take away from the rule's lift but must not
  // add to it.
  for (float o = -6.0f; o <= 0.6f; o += 0.2f) {
    EXPECT_LE(HdrHighlights::change(3.0f, 1.6f, o, 1.0f, 0.4f), 1e-6f) << o;
  }
  // At the knee and above: the saturated lift minus the rule's lift, never past the ceiling.
  const float at_knee = HdrHighlights::change(3.0f, 1.6f, 1.6f, 1.0f, 0.4f);
  EXPECT_LE(1.6f + 0.4f + at_knee, 3.0f + 1e-5f);
}

class LocalToneStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, so each one gets a new grid. Its 48 × 32 cells stand for the 96
    // × 64 image given in inputs(), two pixels per cell on each axis.
    grid_ = make_map_grid(two_region_scene(48, 32, 2), 48, 32, std::nullopt, 0.0f, false).value();
  }
  // The arguments are Shadows, Highlights and Clarity in that order. The other fields keep their
  // defaults, so a test switches on HDR or masks itself.
  LocalToneStageInputs inputs(float s, float h, float c) const {
    LocalToneStageInputs in;
    in.grid = grid_;
    in.image_width = 96;
    in.image_height = 64;
    in.shadows = s;
    in.highlights = h;
    in.clarity = c;
    return in;
  }
  std::shared_ptr<MapGrid> grid_;
};

TEST_F(LocalToneStageTest, NegativeClarityBlendsTheStoredResponses) {
  const auto r = clarity_responses(*grid_);
  struct Case {
    float c, half, full;
  };
  // There are two stored responses, and a strength between them blends linearly: -0.25 takes half
  // of the first, -0.75 half of each. -1.3 is held at -1 and takes the second alone.
  for (const Case& k :
       {Case{-0.25f, 0.5f, 0.0f}, Case{-0.75f, 0.5f, 0.5f}, Case{-1.3f, 0.0f, 1.0f}}) {
    const auto map = local_tone_stage(inputs(0, 0, k.c));
    ASSERT_TRUE(map->negative_clarity.has_value());
    const std::vector<float>& plane = map->negative_clarity->planes[0];
    for (std::size_t i = 0; i < plane.size(); i += 97) {
      EXPECT_NEAR(plane[i], k.half * r->planes[0][i] + k.full * r->planes[1][i], 1e-6f) << k.c;
    }
    // Negative Clarity works through the blended planes only, so the curve for the positive side
    // must be absent.
    EXPECT_FALSE(map->clarity.has_value());
    EXPECT_FALSE(map->shadows.has_value());
  }
}

TEST_F(LocalToneStageTest, ScalingPairsAndHdr) {
  const auto raw = clarity_rule_curves(*grid_);
  const auto weak = local_tone_stage(inputs(0, 0, 0.3f));
  ASSERT_TRUE(weak->clarity.has_value());
  EXPECT_NEAR(weak->clarity->pixel_curve.v[20], 0.3f * raw->pixel_curve.v[20], 1e-6f);
  // Strengths above 1 are held at 1, so 1.4 gives the raw curve exactly.
  const auto strong = local_tone_stage(inputs(0, 0, 1.4f));
  EXPECT_EQ(strong->clarity->pixel_curve.v[20], raw->pixel_curve.v[20]);

  LocalToneStageInputs masks = inputs(0, 0, 0);
  // With all the sliders at 0, a mask may still bring its own Shadows or Highlights. The rule and
  // the pair must therefore be there, while the curves scaled by the sliders stay absent.
  masks.masks_tone = true;
  const auto m = local_tone_stage(masks);
  EXPECT_NE(m->rule, nullptr);
  EXPECT_TRUE(m->pair.has_value());
  EXPECT_FALSE(m->shadows.has_value());
  EXPECT_FALSE(m->highlights.has_value());

  const auto only_s = local_tone_stage(inputs(0.6f, 0, 0));
  ASSERT_TRUE(only_s->shadows.has_value());
  // The rule from the masks map can serve as the reference because both maps were made from the
  // same grid.
  EXPECT_NEAR(only_s->shadows->v[10], 0.6f * m->rule->base[0]->v[10], 1e-6f);
  // The pair describes Shadows and Highlights acting together, so one slider alone leaves it out.
  EXPECT_FALSE(only_s->pair.has_value());

  LocalToneStageInputs hdr = inputs(0, 0.5f, 0);
  hdr.hdr = true;
  hdr.hdr_level = 2.0f;
  const auto hm = local_tone_stage(hdr);
  EXPECT_FALSE(hm->pair.has_value());
  ASSERT_TRUE(hm->hdr_highlights.has_value());
  // For an HDR level of 2 the ceiling is 0.1 below it, at 1.9, and the knee 1.4 below the ceiling,
  // at 0.5.
  EXPECT_FLOAT_EQ(hm->hdr_highlights->ceiling, 1.9f);
  EXPECT_FLOAT_EQ(hm->hdr_highlights->knee, 0.5f);

  // An empty grid gives a map that changes nothing.
  LocalToneStageInputs empty;
  // A grid without cells is valid and not an error, so the stage and the lookup after it both have
  // to cope with having nothing to read. The stops must be 0 even with Shadows at full strength.
  empty.grid = make_map_grid({}, 0, 0, std::nullopt, 0.0f, false).value();
  empty.image_width = 10;
  empty.image_height = 10;
  empty.shadows = 1.0f;
  const auto none = local_tone_stage(empty);
  EXPECT_EQ(clarity::local_tone_stops(none.get(), 0.2f, 1.0f, 0.0f, 0.0f, 3, 3, nullptr), 0.0f);
}

TEST_F(LocalToneStageTest, PixelGainPaths) {
  model::Recipe recipe;
  // Without a map the pixel passes through with gain 1.
  const clarity::ScaledPixel none =
      clarity::apply_clarity({0.1f, 0.2f, 0.3f}, 0.18f, recipe, nullptr, 0, 0, nullptr);
  EXPECT_EQ(none.gain, 1.0f);
  EXPECT_EQ(none.rgb[2], 0.3f);

  const auto map = local_tone_stage(inputs(0.7f, -0.4f, 0.0f));
  const LocalVector zeros{};
  // Luminance 0 is included because its logarithm is not finite; the floor level has to keep the
  // result finite.
  for (float lum : {0.0f, 0.01f, 0.4f}) {
    const float a = clarity::local_tone_stops(map.get(), lum, 0.7f, -0.4f, 0, 20, 10, nullptr);
    const float b = clarity::local_tone_stops(map.get(), lum, 0.7f, -0.4f, 0, 20, 10, &zeros);
    EXPECT_EQ(a, b);  // all-zero deltas take the unmasked path
    EXPECT_TRUE(std::isfinite(a));
  }
  // A negative and a zero luminance read the map at the floor level alike.
  EXPECT_EQ(clarity::local_tone_stops(map.get(), -1.0f, 0.7f, -0.4f, 0, 20, 10, nullptr),
            clarity::local_tone_stops(map.get(), 0.0f, 0.7f, -0.4f, 0, 20, 10, nullptr));

  // A mask's own Clarity, with the raw curves: +0.3 on +0.5 applies them at 0.8.
  LocalToneStageInputs in = inputs(0, 0, 0.5f);
  // With this flag the map keeps the curves unscaled, so the strength is applied at the pixel as
  // slider plus delta. Curves already scaled by 0.5 would give wrong results for other sums.
  in.masks_clarity = true;
  const auto masked_map = local_tone_stage(in);
  LocalVector d{};
  d[kLocalClarity] = 0.3f;
  LocalVector d_full{};
  // 0.5 + 0.7 = 1.2 is held at 1, so this result has to equal the unit response below.
  d_full[kLocalClarity] = 0.7f;
  const float at08 = clarity::local_tone_stops(masked_map.get(), 0.05f, 0, 0, 0.5f, 30, 20, &d);
  const float at1 = clarity::local_tone_stops(masked_map.get(), 0.05f, 0, 0, 0.5f, 30, 20, &d_full);
  LocalVector d_only{};
  // The slider is passed as 0 here although the map was made with 0.5: the strength at the pixel
  // comes from the argument, and 0 + 1 gives the response at full strength.
  d_only[kLocalClarity] = 1.0f;
  const float unit =
      clarity::local_tone_stops(masked_map.get(), 0.05f, 0, 0, 0.0f, 30, 20, &d_only);
  EXPECT_NEAR(at08, 0.8f * unit, 1e-5f);
  EXPECT_NEAR(at1, unit, 1e-6f);
  // Negative mask Clarity -0.25 uses half of R(-0.5): a quarter of the -0.5 response doubled.
  LocalVector neg{};
  // 0.5 - 0.75 = -0.25 crosses to negative Clarity on a map made with a positive slider. Only a
  // finite result is asserted.
  neg[kLocalClarity] = -0.75f;
  const float n075 = clarity::local_tone_stops(masked_map.get(), 0.05f, 0, 0, 0.5f, 30, 20, &neg);
  EXPECT_TRUE(std::isfinite(n075));
}

}  // namespace
}  // namespace trevanoke::engine
