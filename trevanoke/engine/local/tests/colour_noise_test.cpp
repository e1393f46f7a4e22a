/*
 * Tests noise reduction at each of its stages on small synthetic images with fixed seeds, so a run
 * can be repeated exactly. A recipe's amounts become a plan, whose chroma strengths go into the
 * reduction together with a chroma plane and a guide made from the photo. The result comes back as
 * planes, or row by row through a sink. Since the reduction takes its plane by value, the tests
 * measure or copy the input before they hand it over. The noise estimate, the guide cells and the
 * luminance workers are tested directly with values small enough to follow by hand.
 */
#include "trevanoke/engine/local/colour_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "trevanoke/engine/local/noise_lanes.h"

namespace trevanoke::engine {
namespace {

using namespace color_noise;

base::Image3F grey_photo(std::size_t w, std::size_t h, float v) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c) img.plane(c).fill(v);
  return img;
}

// The two offsets differ and are not zero, so a filter that pulled chroma toward 0 would fail the
// mean checks. One generator serves both planes, a before b at each pixel, so equal arguments give
// equal planes; the row-by-row test relies on this when it calls twice with seed 3.
ChromaPlane noisy_chroma(std::size_t w, std::size_t h, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, sigma);
  ChromaPlane p{base::PlaneF::create(w, h).value(), base::PlaneF::create(w, h).value()};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      p.a(x, y) = 0.05f + n(rng);
      p.b(x, y) = -0.02f + n(rng);
    }
  return p;
}

double mean_of(const base::PlaneF& p) {
  double s = 0;
  for (std::size_t y = 0; y < p.height(); ++y)
    for (std::size_t x = 0; x < p.width(); ++x) s += p(x, y);
  return s / static_cast<double>(p.width() * p.height());
}
// Population deviation: the squares are divided by the pixel count, not by one less. The mean
// needs a full pass of its own first.
double std_of(const base::PlaneF& p) {
  const double m = mean_of(p);
  double s = 0;
  for (std::size_t y = 0; y < p.height(); ++y)
    for (std::size_t x = 0; x < p.width(); ++x) s += (p(x, y) - m) * (p(x, y) - m);
  return std::sqrt(s / static_cast<double>(p.width() * p.height()));
}

TEST(NoisePlan, StrengthsFromTheTables) {
  model::Recipe r;  // detail and smoothness 0.5: both factors 1
  r.noise_chroma = 0.05f;
  auto plan = noise_reduction_plan(r);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->chroma);
  const std::array<float, 5> at_01 = {7.29f, 1.73f, 1.86f, 1.29f, 1.29f};
  // At amount 0.05 each strength is half the listed one: the first is 0.5 * 7.29 = 3.645.
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(plan->chroma_strengths[i], 0.5f * at_01[i], 1e-5f);
  // An amount above 1 gets the listed strengths as they are, not 1.5 times them.
  r.noise_chroma = 1.5f;
  plan = noise_reduction_plan(r);
  const std::array<float, 5> at_1 = {6.8f, 4.03f, 5.98f, 3.35f, 3.35f};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(plan->chroma_strengths[i], at_1[i], 1e-5f);
  r.noise_chroma = 0.375f;  // halfway between the 0.25 and 0.5 knots
  r.effects.chroma_detail = 1.0f;
  r.effects.chroma_smoothness = 0.0f;
  plan = noise_reduction_plan(r);
  // The knots' mean is (4.29 + 5.98) / 2 = 5.135; the factors 1.3 and 0.53, no longer 1 with
  // detail and smoothness at their ends, bring it to about 3.538.
  EXPECT_NEAR(plan->chroma_strengths[2], 0.53f * (1.3f * (4.29f + 5.98f) / 2), 1e-4f);
  EXPECT_FALSE(plan->luma);
}

TEST(NoisePlan, AbsentWhenNothingTakesPart) {
  model::Recipe r;
  r.noise_chroma = 0.0f;
  r.noise_luma = 0.0f;
  // An empty photo is enough here, as the test only compares the pointer that the plan carries.
  auto copy = std::make_shared<const decode::DevelopedPhoto>();
  r.ai_denoise.enabled = false;
  // Handing over a copy does not make a plan while the switch is off.
  EXPECT_FALSE(noise_reduction_plan(r, copy).has_value());
  r.ai_denoise.enabled = true;
  r.ai_denoise.amount = 0.7f;
  auto plan = noise_reduction_plan(r, copy);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ai_denoise_copy, copy);
  EXPECT_FLOAT_EQ(plan->ai_denoise_amount, 0.7f);
  // A NaN chroma amount has no plan of its own: colour noise reduction stays off.
  r.ai_denoise.enabled = false;
  r.noise_chroma = std::nanf("");
  EXPECT_FALSE(noise_reduction_plan(r, copy).has_value());
  r.noise_luma = 0.4f;
  r.effects.luma_detail = 0.3f;
  // The chroma amount is still NaN here: it must neither block the luminance part nor turn the
  // chroma part on.
  plan = noise_reduction_plan(r);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->luma);
  EXPECT_FALSE(plan->chroma);
  EXPECT_FLOAT_EQ(plan->luma_amount, 0.4f);
  EXPECT_FLOAT_EQ(plan->luma_detail, 0.3f);
}

TEST(NoiseSigma, RanksAndFallbacks) {
  std::vector<BlockStat> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back({static_cast<float>(20 - i), 0.0f});
  // The energies run from 20 down to 1. Sorted upward and counted from 0, rank 2 holds 3, and
  // sigma is its square root.
  EXPECT_FLOAT_EQ(*estimate_noise_sigma(blocks), std::sqrt(3.0f));  // rank 2 of 20
  blocks.resize(15);
  // 15 blocks are too few for an estimate; the last case below shows that 16 are enough.
  EXPECT_FALSE(estimate_noise_sigma(blocks).has_value());
  for (int i = 0; i < 5; ++i) blocks.push_back({100.0f, 0.5f});  // partly unusable
  // The 15 blocks left hold 20 down to 6. The five added ones count toward the number of blocks,
  // but at 100 they sort last, so rank 2 of 6, 7, 8 is 8.
  EXPECT_FLOAT_EQ(*estimate_noise_sigma(blocks), std::sqrt(8.0f));
  std::vector<BlockStat> with_nan(40, BlockStat{std::nanf(""), 0.0f});
  EXPECT_FALSE(estimate_noise_sigma(with_nan).has_value());
  for (int i = 0; i < 16; ++i) with_nan.push_back({4.0f, 0.0f});
  // The 40 NaN blocks take no rank and do not spoil the sort: the 16 good ones alone give the root
  // of 4.
  EXPECT_FLOAT_EQ(*estimate_noise_sigma(with_nan), 2.0f);
}

TEST(NoiseGuide, ClippedAndBelowBlackPixels) {
  base::Image3F img = grey_photo(2, 1, 0.5f);
  // Rows are addressed by channel, then y: this is channel 1 of pixel 0, and the next line sets
  // channel 2 of pixel 1. One channel near its clip level is enough to mark the whole pixel as
  // clipped.
  img.row(1, 0)[0] = 0.96f;  // near its clip level
  img.row(2, 0)[1] = -0.9f;  // below black enough to leave a zero channel
  const GuideCells cells = guide_cells_from_photo({img.view(), {1.0f, 1.0f, 1.0f}}).value();
  EXPECT_EQ(cells.unclipped(0, 0), 0);
  EXPECT_EQ(cells.unclipped(1, 0), 1);
  EXPECT_EQ(cells.value(0, 0), 0.0f);
  EXPECT_EQ(cells.value(1, 0), 1.0f);
}

TEST(ColorNoiseReduce, LowersNoiseAndKeepsTheMean) {
  const base::Image3F photo = grey_photo(96, 80, 0.3f);
  ChromaPlane plane = noisy_chroma(96, 80, 0.01f, 1);
  // Taken before the plane is moved away. The means are measured rather than assumed to be 0.05
  // and -0.02: over 7680 pixels at sigma 0.01 they stray by about 0.0001, as much as the tolerance
  // below.
  const double before_a = std_of(plane.a), mean_a = mean_of(plane.a), mean_b = mean_of(plane.b);

  model::Recipe r;
  r.noise_chroma = 0.5f;
  const auto plan = noise_reduction_plan(r).value();
  auto out = color_noise_reduce(std::move(plane), plan.chroma_strengths,
                                PhotoGuide{photo.view(), {1, 1, 1}}, 0, 0, 0, 0.0f);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_LT(std_of(out->a), 0.5 * before_a);
  EXPECT_NEAR(mean_of(out->a), mean_a, 1e-4);
  EXPECT_NEAR(mean_of(out->b), mean_b, 1e-4);
}

TEST(ColorNoiseReduce, PackedPhotoCellsAndThePhotoGuideGiveTheSameResultRowByRow) {
  // A photo with clipped and below-black pixels, so that both parts of the guide matter.
  base::Image3F photo = grey_photo(77, 53, 0.3f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.2f, 1.1f);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 53; ++y)
      for (std::size_t x = 0; x < 77; x += 3) photo.row(c, y)[x] = d(rng);
  model::Recipe r;
  r.noise_chroma = 0.6f;
  const auto strengths = noise_reduction_plan(r)->chroma_strengths;
  // Builds the same noisy plane anew for each call, since the reduction consumes it; only the
  // guide and the sink differ between the two runs.
  const auto reduce = [&](NoiseGuide guide, const ChromaRowSink* sink) {
    return color_noise_reduce(noisy_chroma(77, 53, 0.02f, 3), strengths, std::move(guide), 0, 0, 0,
                              0.0f, {}, sink)
        .value();
  };
  const ChromaPlane from_photo = reduce(PhotoGuide{photo.view(), {1, 1, 1}}, nullptr);
  GuideCells packed = unwritten_guide_cells(77, 53, true).value();
  // Scratch for one row, a in the first 77 values and b in the rest. It is reused for each row,
  // because only the guide cells are kept.
  std::vector<float> chroma(2 * 77);
  for (std::size_t y = 0; y < 53; ++y) {
    split_chroma_row(photo.row(0, y), photo.row(1, y), photo.row(2, y), 77, {1, 1, 1},
                     chroma.data(), chroma.data() + 77, nullptr, packed.unclipped.row(y));
  }
  std::vector<int> rows_seen(53, 0);
  // Compared without tolerance: both kinds of guide and both ways of output must agree to the last
  // bit.
  const auto take = [&](std::size_t y, const float* a, const float* b) {
    ++rows_seen[y];
    for (std::size_t x = 0; x < 77; ++x) {
      EXPECT_EQ(a[x], from_photo.a(x, y));
      EXPECT_EQ(b[x], from_photo.b(x, y));
    }
  };
  // Both the callback and the sink are named locals, so they outlive the call that receives the
  // sink's address.
  const ChromaRowSink sink = row_sink(take);
  (void)reduce(std::move(packed), &sink);
  // A skipped row would leave 0 and a repeated one 2. The order in which rows arrive is not
  // checked.
  EXPECT_EQ(rows_seen, std::vector<int>(53, 1));
}

TEST(ColorNoiseReduce, NeutralCases) {
  const base::Image3F photo = grey_photo(64, 64, 0.3f);
  model::Recipe r;
  r.noise_chroma = 1.0f;
  const auto strengths = noise_reduction_plan(r)->chroma_strengths;
  // A tolerance of 0 asks for exact equality.
  const auto unchanged = [](const ChromaPlane& a, const ChromaPlane& b, float tol) {
    for (std::size_t y = 0; y < a.a.height(); ++y)
      for (std::size_t x = 0; x < a.a.width(); ++x) {
        if (std::fabs(a.a(x, y) - b.a(x, y)) > tol || std::fabs(a.b(x, y) - b.b(x, y)) > tol)
          return false;
      }
    return true;
  };
  ChromaPlane ref = noisy_chroma(64, 64, 0.01f, 2);
  // Each case gets its own copy, so that the reference survives for the comparisons.
  const auto copy = [](const ChromaPlane& p) {
    return ChromaPlane{p.a.copy().value(), p.b.copy().value()};
  };
  {  // level offset 5: nothing is changed
    auto out = color_noise_reduce(copy(ref), strengths, PhotoGuide{photo.view(), {1, 1, 1}}, 0, 0,
                                  0, 5.0f);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(unchanged(*out, ref, 0.0f));
  }
  {  // every pixel has a channel at 0: no noise level, detail plus base gives the input back
    const base::Image3F dark = grey_photo(64, 64, 0.0f);
    auto out =
        color_noise_reduce(copy(ref), strengths, PhotoGuide{dark.view(), {1, 1, 1}}, 0, 0, 0, 0.0f);
    ASSERT_TRUE(out.has_value());
    // Not exact as above: splitting into detail and base and adding them again may round.
    EXPECT_TRUE(unchanged(*out, ref, 1e-6f));
  }
  {  // three pixels wide: returned as it is, even with the flag set
    ChromaPlane thin = noisy_chroma(3, 40, 0.01f, 3);
    const float first = thin.a(0, 0);
    base::CancelFlag flag;
    flag.cancel();
    const base::Image3F p3 = grey_photo(3, 40, 0.3f);
    auto out = color_noise_reduce(std::move(thin), strengths, PhotoGuide{p3.view(), {1, 1, 1}}, 0,
                                  0, 0, 0.0f, flag);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->a(0, 0), first);
    // The same raised flag stops a plane of ordinary size, so the thin plane above must have
    // returned before the flag counted.
    auto cancelled = color_noise_reduce(copy(ref), strengths, PhotoGuide{photo.view(), {1, 1, 1}},
                                        0, 0, 0, 0.0f, flag);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message, "Render superseded");
  }
  {  // a guide of another size is refused
    const base::Image3F other = grey_photo(32, 64, 0.3f);
    EXPECT_FALSE(
        color_noise_reduce(copy(ref), strengths, PhotoGuide{other.view(), {1, 1, 1}}, 0, 0, 0, 0.0f)
            .has_value());
  }
}

TEST(LuminanceBands, BlockEnergiesAndShrink) {
  base::PlaneF guide = base::PlaneF::filled(16, 8, 0.5f).value();
  base::PlaneF detail = base::PlaneF::filled(16, 8, 0.1f).value();
  auto energies = luminance_noise_band_worker(guide.const_view(), detail.const_view(), 0.9f);
  ASSERT_EQ(energies.size(), 2u);
  // The 16 x 8 plane makes two 8 x 8 blocks, and a block's energy is the mean of the squared
  // detail, 0.1 * 0.1 = 0.01.
  EXPECT_NEAR(energies[0], 0.01f, 1e-7f);
  // Column 9 lies in the second block (columns 8 to 15); a single bright pixel drops all of it.
  guide(9, 3) = 0.95f;  // at or above the limit: the second block is rejected
  EXPECT_EQ(luminance_noise_band_worker(guide.const_view(), detail.const_view(), 0.9f).size(), 1u);
  guide.fill(0.0f);  // no pixel above 1e-5
  EXPECT_TRUE(luminance_noise_band_worker(guide.const_view(), detail.const_view(), 0.9f).empty());

  base::PlaneF out = base::PlaneF::filled(16, 8, 0.5f).value();
  // The worker adds the shrunk detail to what the output already holds, here a base of 0.5, which
  // is why the plane is refilled before each further call.
  luminance_noise_rows_worker(out.view(), detail.const_view(), 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(out(3, 3), 0.6f);  // threshold 0: the detail is added back whole
  out.fill(0.5f);
  luminance_noise_rows_worker(out.view(), detail.const_view(), 10.0f, 1.0f);
  EXPECT_NEAR(out(3, 3), 0.5f, 1e-6f);  // a threshold far above the detail removes it
  out.fill(0.5f);
  luminance_noise_rows_worker(out.view(), detail.const_view(), 10.0f, 0.25f);
  // At full weight this threshold removes all the detail, so at weight 0.25 a quarter goes: 0.5 +
  // 0.075 = 0.575.
  EXPECT_NEAR(out(3, 3), 0.5f + 0.1f * 0.75f, 1e-6f);  // level weight keeps 3/4 of it
}

}  // namespace
}  // namespace trevanoke::engine
