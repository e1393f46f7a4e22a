/*
 * Checks the pyramid's halving and expanding steps, the Laplacian base filter built for local
 * tone, and the box means. Short rows are compared with hand-worked results, planes with direct
 * convolutions or naive sums. Once reduce_plane and expand_plane have passed against direct
 * convolution, they serve as the reference that laplacian_halve and laplacian_expand must equal,
 * to the bit and on each instruction set of lane_targets(). The filter tests then look at
 * properties: flat input kept, texture removed, edges held, and results that do not depend on the
 * number of threads beyond rounding.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/local/local_tone_filters.h"
#include "trevanoke/engine/local/tests/lane_targets.h"

namespace trevanoke::engine {
namespace {

using base::PlaneF;

// The values are listed row by row, sample (x, y) coming from v[y * w + x], so v must hold at
// least w * h of them.
PlaneF plane_of(std::size_t w, std::size_t h, const std::vector<float>& v) {
  PlaneF p = PlaneF::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) p(x, y) = v[y * w + x];
  return p;
}

// A seed gives the same plane on each run, but the standard leaves the distribution's algorithm to
// the library. The tests therefore compare against references computed from the plane and store no
// expected samples.
PlaneF random_plane(std::size_t w, std::size_t h, unsigned seed, float lo = -3.0f,
                    float hi = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  PlaneF p = PlaneF::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) p(x, y) = d(rng);
  return p;
}

// The output is sized by reduced_length, which rounds a half up: 5 samples give 3. The sym flag
// matters for even lengths, where it selects the 4-tap rule.
std::vector<float> reduce1(const std::vector<float>& s, bool sym) {
  std::vector<float> out(laplacian::reduced_length(s.size()));
  laplacian::reduce_row(s.data(), s.size(), sym, out.data());
  return out;
}
// The target length has to be passed in because it cannot be told from the input: 3 samples may
// come from 5 or from 6.
std::vector<float> expand1(const std::vector<float>& s, std::size_t length, bool sym) {
  std::vector<float> out(length);
  laplacian::expand_row(s.data(), s.size(), length, sym, out.data());
  return out;
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want) {
  // A failed size check leaves this function before the loop can index past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
}

TEST(PyramidRows, WorkedExamples) {
  struct Case {
    const char* what;
    std::vector<float> got;
    std::vector<float> want;
  };
  // Reducing {1, 2, 3, 4} shows the two rules. Symmetric weights are 1, 3, 3, 1 over 8 and the
  // border repeats the edge sample: (1 + 3 + 6 + 3) / 8 = 1.625. Classic weights are 1, 4, 6, 4, 1
  // over 16 and the border mirrors without repeating it: (3 + 8 + 6 + 8 + 3) / 16 = 1.75. In the
  // classic doubling of {1, 3} the last sample averages 3 with the mirrored 1, which is why it
  // drops to 2.
  const std::vector<Case> cases = {
      {"classic reduce of an impulse", reduce1({0, 0, 1, 0, 0}, false), {0.125f, 0.375f, 0.125f}},
      {"symmetric reduce, even", reduce1({1, 2, 3, 4}, true), {1.625f, 3.375f}},
      {"classic reduce, even", reduce1({1, 2, 3, 4}, false), {1.75f, 2.875f}},
      {"two samples, symmetric", reduce1({1, 3}, true), {2.0f}},
      {"two samples, classic", reduce1({1, 3}, false), {2.0f}},
      {"one sample, symmetric", reduce1({5}, true), {5.0f}},
      {"one sample, classic", reduce1({5}, false), {5.0f}},
      {"symmetric doubling", expand1({1, 3}, 4, true), {1.0f, 1.5f, 2.5f, 3.0f}},
      {"classic doubling", expand1({1, 3}, 4, false), {1.5f, 2.0f, 2.5f, 2.0f}},
      {"classic 3 to 5", expand1({1, 2, 3}, 5, false), {1.25f, 1.5f, 2.0f, 2.5f, 2.75f}},
      {"classic 3 to 6", expand1({1, 2, 3}, 6, false), {1.25f, 1.5f, 2.0f, 2.5f, 2.75f, 2.5f}},
      {"one to two, symmetric", expand1({7}, 2, true), {7.0f, 7.0f}},
      {"one to two, classic", expand1({7}, 2, false), {7.0f, 7.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_near_all(c.got, c.want);
  }
}

// The 5 × 5 binomial filter sampled at even positions, by direct convolution with the mirrored
// border: the separable passes must give the same plane.
TEST(PyramidPlanes, ClassicReduceMatchesDirectConvolution) {
  // One odd and one even side exercise both ways the 5 taps meet the far border; the halves round
  // up, 13 to 7 and 10 to 5.
  const PlaneF src = random_plane(13, 10, 1);
  PlaneF out, scratch;
  ASSERT_TRUE(laplacian::reduce_plane(src.const_view(), false, out, scratch).has_value());
  ASSERT_EQ(out.width(), 7u);
  ASSERT_EQ(out.height(), 5u);
  const float w1[5] = {1 / 16.f, 4 / 16.f, 6 / 16.f, 4 / 16.f, 1 / 16.f};
  // Mirrors an index without repeating the edge sample: for n = 10, -1 becomes 1 and 10 becomes 8.
  // The clamp covers sides too short for a single reflection, such as n = 1.
  const auto m = [](int k, int n) {
    int j = std::abs(k);
    if (j >= n) j = 2 * n - 2 - j;
    return std::clamp(j, 0, n - 1);
  };
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) {
      double sum = 0;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          sum += w1[dy + 2] * w1[dx + 2] * src(m(2 * x + dx, 13), m(2 * y + dy, 10));
      EXPECT_NEAR(out(x, y), sum, 2e-6) << x << "," << y;
    }
  }
  // The parallel form is the same operation.
  const PlaneF halved = laplacian::laplacian_halve(src.const_view()).value();
  // Equality is exact here, since later tests take the sequential form as the reference for the
  // parallel one.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(halved(x, y), out(x, y));
}

TEST(PyramidPlanes, ExpandMatchesDirectConvolution) {
  // Classic expansion is the zero-stuffed upsample convolved with the doubled binomial.
  const PlaneF src = random_plane(5, 4, 2);
  // The 5 × 4 source goes to 9 × 8, that is 2n - 1 across and 2n down, so both kinds of far border
  // occur.
  PlaneF out, scratch;
  ASSERT_TRUE(laplacian::expand_plane(src.const_view(), 9, 8, false, out, scratch).has_value());
  const auto m = [](int k, int n) {
    int j = std::abs(k);
    if (j >= n) j = 2 * n - 2 - j;
    return std::clamp(j, 0, n - 1);
  };
  // Half of the fine samples are stuffed zeros, so the weights that count still sum to 1: (1 + 6 +
  // 1) / 8 at even positions and (4 + 4) / 8 at odd ones.
  const auto weight = [](int d) {  // 1, 4, 6, 4, 1 over 8 on the fine grid
    static const float w[5] = {1 / 8.f, 4 / 8.f, 6 / 8.f, 4 / 8.f, 1 / 8.f};
    return w[d + 2];
  };
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 9; ++x) {
      double sum = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        // Odd positions hold the stuffed zeros and add nothing; skipping them also makes the
        // division by 2 below exact. The test is against 0 because -1 % 2 is -1 in C++.
        if ((y + dy) % 2 != 0) continue;
        for (int dx = -2; dx <= 2; ++dx) {
          if ((x + dx) % 2 != 0) continue;
          sum += weight(dx) * weight(dy) * src(m((x + dx) / 2, 5), m((y + dy) / 2, 4));
        }
      }
      EXPECT_NEAR(out(x, y), sum, 2e-6) << x << "," << y;
    }
  }
  const PlaneF par = laplacian::laplacian_expand(src.const_view(), 9, 8).value();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(par(x, y), out(x, y));
}

TEST(PyramidPlanes, KernelChosenPerAxis) {
  // 6 × 5 with sym: the 4-tap rule across (even width), the 5-tap rule down (odd height).
  const PlaneF src = random_plane(6, 5, 3);
  PlaneF out, scratch;
  ASSERT_TRUE(laplacian::reduce_plane(src.const_view(), true, out, scratch).has_value());
  ASSERT_EQ(out.width(), 3u);
  ASSERT_EQ(out.height(), 3u);
  // The expected plane is built from the one-row function, across first and then down. The
  // comparison is exact, and the other order could round differently.
  std::vector<std::vector<float>> across(5);
  for (std::size_t y = 0; y < 5; ++y)
    across[y] = reduce1(std::vector<float>(src.row(y), src.row(y) + 6), true);
  for (std::size_t x = 0; x < 3; ++x) {
    std::vector<float> col(5);
    for (std::size_t y = 0; y < 5; ++y) col[y] = across[y][x];
    // The columns have the odd length 5, so the reference passes false although the plane was
    // reduced with sym set: sym must not change an odd axis.
    const std::vector<float> down = reduce1(col, false);
    for (std::size_t y = 0; y < 3; ++y) EXPECT_EQ(out(x, y), down[y]);
  }
}

TEST(PyramidPlanes, EmptyPlanesAndCancellation) {
  // The output starts as a filled 2 × 2 plane to show that reducing an empty plane also clears
  // what was there before.
  PlaneF out = PlaneF::filled(2, 2, 1.0f).value(), scratch;
  ASSERT_TRUE(laplacian::reduce_plane(base::PlaneView<const float>(), false, out, scratch));
  EXPECT_TRUE(out.empty());
  // Expanding nothing into something is refused rather than reading past an empty row.
  const auto bad =
      laplacian::expand_plane(base::PlaneView<const float>(), 4, 4, false, out, scratch);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "An empty plane cannot be expanded");
  EXPECT_FALSE(laplacian::laplacian_expand(base::PlaneView<const float>(), 3, 3).has_value());
  EXPECT_TRUE(laplacian::laplacian_halve(base::PlaneView<const float>()).value().empty());

  // Samples between 1 and 2 cannot average to 0, so a 0 in the result below means that sample was
  // not computed.
  const PlaneF src = random_plane(9, 7, 4, 1.0f, 2.0f);
  base::CancelFlag flag;
  // The flag is raised before the call. The call still returns a plane of the right size, holding
  // zeros, so a caller that cares has to look at the flag and not at the result.
  flag.cancel();
  const PlaneF halved = laplacian::laplacian_halve(src.const_view(), flag).value();
  ASSERT_EQ(halved.width(), 5u);
  ASSERT_EQ(halved.height(), 4u);
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 5; ++x) EXPECT_EQ(halved(x, y), 0.0f);
}

// Sample by sample, NaNs by their bits.
void expect_same_bits(const PlaneF& a, const PlaneF& b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (std::size_t y = 0; y < a.height(); ++y) {
    for (std::size_t x = 0; x < a.width(); ++x) {
      // Comparing floats would fail for equal NaNs and would let +0 pass for -0; the bit patterns
      // avoid both.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a(x, y)), std::bit_cast<std::uint32_t>(b(x, y)))
          << x << "," << y;
    }
  }
}

TEST(PyramidPlanes, ParallelFormsMatchTheSequentialTapsOnEveryInstructionSet) {
  // Sizes about the vector widths and odd and even sides, with wide-range values, NaNs and
  // infinities among them; expanded to both sizes a halving can come from.
  const std::size_t sizes[][2] = {{1, 1},  {2, 3},  {3, 2},   {5, 4},   {9, 7},    {16, 5},
                                  {17, 9}, {33, 2}, {38, 35}, {64, 64}, {131, 70}, {1029, 21}};
  // A failed ASSERT inside the lambda only leaves the lambda, so the other instruction sets still
  // run and the override is lifted afterwards.
  testing::on_every_lane_target([&] {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
      PlaneF src = random_plane(size[0], size[1], static_cast<unsigned>(size[0] * 31 + size[1]),
                                -1e4f, 1e4f);
      // Planes of up to 40 samples stay finite. In the larger ones a NaN sits mid-plane and an
      // infinity at the end of the first row, where border handling takes part.
      if (size[0] * size[1] > 40) {
        src(size[0] / 2, size[1] / 2) = std::nanf("");
        src(size[0] - 1, 0) = std::numeric_limits<float>::infinity();
      }
      PlaneF out, scratch;
      ASSERT_TRUE(laplacian::reduce_plane(src.const_view(), false, out, scratch).has_value());
      expect_same_bits(laplacian::laplacian_halve(src.const_view()).value(), out);
      for (const std::size_t extra : {0, 1}) {
        // Each round pairs an even side with an odd one: a 9 × 7 plane is expanded to 18 × 13 and
        // then to 17 × 14.
        const std::size_t w = 2 * size[0] - extra, h = 2 * size[1] - (1 - extra);
        ASSERT_TRUE(
            laplacian::expand_plane(src.const_view(), w, h, false, out, scratch).has_value());
        expect_same_bits(laplacian::laplacian_expand(src.const_view(), w, h).value(), out);
      }
    }
  });
}

TEST(LaplacianFilter, DegeneratePlanesComeBackUnchanged) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    PlaneF plane;
    std::size_t levels;
  };
  std::vector<Case> cases;
  cases.push_back({"constant", PlaneF::filled(8, 6, -3.25f).value(), 2});
  cases.push_back({"not finite", plane_of(2, 2, {nan, inf, -inf, nan}), 1});
  cases.push_back({"no levels", random_plane(8, 8, 5), 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaneF out = local_tone::laplacian_base(c.plane.const_view(), c.levels).value();
    ASSERT_EQ(out.width(), c.plane.width());
    for (std::size_t y = 0; y < out.height(); ++y)
      for (std::size_t x = 0; x < out.width(); ++x) {
        const float a = out(x, y), b = c.plane(x, y);
        // A NaN is unequal to itself, so a NaN in the same place counts as unchanged.
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
      }
  }
  EXPECT_TRUE(local_tone::laplacian_base(base::PlaneView<const float>(), 3).value().empty());
}

TEST(LaplacianFilter, ReferenceLevelsAndRemap) {
  // The levels lie half a stop apart and enclose the range: -1.5 to 2.5 is nine of them. Below,
  // the range from -14 to 500 would need 1029 at that spacing, and the count is held at 257.
  const local_tone::ReferenceLevels r = local_tone::reference_levels(-1.3f, 2.2f);
  EXPECT_EQ(r.first, -1.5f);
  EXPECT_EQ(r.count, 9u);
  EXPECT_EQ(local_tone::reference_levels(-14.0f, 500.0f).count, 257u);
  EXPECT_EQ(local_tone::remap_about(1.0f, 1.0f), 1.0f);
  EXPECT_EQ(local_tone::remap_about(10.0f, 0.5f), 10.0f);  // 9.5 stops away: kept
  // A value is pulled towards the reference by its distance times a Gaussian weight. At distance
  // 0.5 the weight is exp(-0.25 / 4.5) = 0.946, so 1.5 becomes about 1.027.
  EXPECT_NEAR(local_tone::remap_about(1.5f, 1.0f), 1.5f - 0.5f * std::exp(-0.25f / 4.5f), 1e-6f);
  EXPECT_TRUE(std::isnan(local_tone::remap_about(std::nanf(""), 1.0f)));
  // The depth follows the shorter side: 4 gives 1 level and 512 gives 8.
  EXPECT_EQ(local_tone::map_base_levels(4, 100), 1u);
  EXPECT_EQ(local_tone::map_base_levels(700, 512), 8u);
  EXPECT_EQ(local_tone::full_depth_levels(1, 1), 0u);
  // Full depth halves the longer side, rounding up, until one sample is left: 5, 3, 2, 1 is three
  // steps.
  EXPECT_EQ(local_tone::full_depth_levels(5, 2), 3u);
}

// A 5-stop step with fine texture of ±0.15 stop: the texture is flattened, the edge is kept at
// full height, and the dip or bump beside it (the halo) stays under 0.25 stop, a twentieth of
// the step.
TEST(LaplacianFilter, StepEdgeKeepsEdgeWithoutHalo) {
  const std::size_t w = 64, h = 48;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.15f, 0.15f);
  PlaneF p = PlaneF::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) p(x, y) = (x < w / 2 ? -6.0f : -1.0f) + noise(rng);
  const PlaneF out =
      local_tone::laplacian_base(p.const_view(), local_tone::map_base_levels(w, h)).value();
  double in_dev = 0, out_dev = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float side = x < w / 2 ? -6.0f : -1.0f;
      EXPECT_NEAR(out(x, y), side, 0.25f) << x << "," << y;
      // The height of the step is checked at each column, but the texture is measured only away
      // from the edge: columns 28 to 35 of the 64 are left out, where the transition would be
      // counted as texture.
      if (x + 4 < w / 2 || x > w / 2 + 3) {
        in_dev += std::pow(p(x, y) - side, 2);
        out_dev += std::pow(out(x, y) - side, 2);
      }
    }
  }
  // These are sums of squares, so a quarter of the energy means less than half of the texture's
  // RMS amplitude remains.
  EXPECT_LT(out_dev, 0.25 * in_dev);  // the texture is mostly gone
}

// The workers' accumulators may be added in another grouping: stated tolerance 1e-5 stop.
TEST(LaplacianFilter, ThreadCountChangesOnlyRounding) {
  const PlaneF p = random_plane(40, 33, 9, -8.0f, 2.0f);
  base::set_default_thread_count(1);
  const PlaneF serial = local_tone::laplacian_base_sym(p.const_view(), 5).value();
  // The thread count outlives the call that sets it. It goes back to 0 before the second run,
  // which also keeps the single thread from carrying over into later tests.
  base::set_default_thread_count(0);
  const PlaneF parallel = local_tone::laplacian_base_sym(p.const_view(), 5).value();
  for (std::size_t y = 0; y < p.height(); ++y)
    for (std::size_t x = 0; x < p.width(); ++x) EXPECT_NEAR(serial(x, y), parallel(x, y), 1e-5f);
}

TEST(BoxMean, MatchesNaiveDoubleSum) {
  const PlaneF p = random_plane(70, 23, 11, -10.0f, 30.0f);  // wider than one column block
  // Radius 0 must be the identity, and radius 40 makes a window of 81 samples, larger than both
  // sides, so most of it is repeated border.
  for (std::size_t r : {0u, 1u, 3u, 12u, 40u}) {
    SCOPED_TRACE(r);
    const PlaneF out = local_tone::box_mean(p.const_view(), r).value();
    const int ri = static_cast<int>(r);
    for (int y = 0; y < 23; ++y) {
      for (int x = 0; x < 70; ++x) {
        double sum = 0;
        for (int dy = -ri; dy <= ri; ++dy)
          for (int dx = -ri; dx <= ri; ++dx)
            sum += p(std::clamp(x + dx, 0, 69), std::clamp(y + dy, 0, 22));
        const double want = sum / ((2.0 * r + 1) * (2.0 * r + 1));
        // The allowed error grows with the mean, as float rounding does, and the added 1 keeps it
        // above zero for means near 0.
        EXPECT_NEAR(out(x, y), want, 4e-6 * (1 + std::fabs(want)));
      }
    }
  }
  // The border repeats the edge sample: (1 + 1 + 2) / 3 = 4/3 at the left and (2 + 3 + 3) / 3 =
  // 8/3 at the right. The single row repeated downwards changes nothing.
  const PlaneF row = plane_of(3, 1, {1, 2, 3});
  const PlaneF m = local_tone::box_mean(row.const_view(), 1).value();
  EXPECT_FLOAT_EQ(m(0, 0), 4.0f / 3.0f);
  EXPECT_FLOAT_EQ(m(1, 0), 2.0f);
  EXPECT_FLOAT_EQ(m(2, 0), 8.0f / 3.0f);
  const PlaneF id = local_tone::box_mean(p.const_view(), 0).value();
  EXPECT_EQ(id(5, 5), p(5, 5));
  EXPECT_TRUE(local_tone::box_mean(base::PlaneView<const float>(), 2).value().empty());
}

TEST(BoxMean3x3, MatchesNaiveSumAndThinPlanes) {
  const PlaneF p = random_plane(9, 6, 12);
  const PlaneF out = local_tone::box_mean_3x3(p.const_view()).value();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) {
      double sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          sum += p(std::clamp(x + dx, 0, 8), std::clamp(y + dy, 0, 5));
      EXPECT_NEAR(out(x, y), sum / 9.0, 1e-6);
    }
  // A single column filters only vertically; a single sample is itself.
  const PlaneF col = plane_of(1, 3, {3, 6, 12});
  const PlaneF c = local_tone::box_mean_3x3(col.const_view()).value();
  // With the border repeated, the means are (3 + 3 + 6) / 3 = 4, (3 + 6 + 12) / 3 = 7 and (6 + 12
  // + 12) / 3 = 10.
  EXPECT_FLOAT_EQ(c(0, 0), 4.0f);
  EXPECT_FLOAT_EQ(c(0, 1), 7.0f);
  EXPECT_FLOAT_EQ(c(0, 2), 10.0f);
  const PlaneF one = plane_of(1, 1, {0.3f});
  // The comparison is exact: a lone sample must come back without any rounding.
  EXPECT_EQ(local_tone::box_mean_3x3(one.const_view()).value()(0, 0), 0.3f);
}

}  // namespace
}  // namespace trevanoke::engine
