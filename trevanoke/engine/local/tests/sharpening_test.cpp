/*
 * Checks sharpening from the recipe tables up to finished images: how a recipe becomes a
 * Sharpener, the blur kernel, the change for one detail value, then whole pictures processed in
 * place. The picture tests build their input from a function of x, y and channel and compare
 * against that function or known values, because the passes overwrite the picture. LeftHalfMask
 * gives the masked tests one half that may change and one that must stay exactly equal, and mask
 * noise smoothing is tested the same way.
 */
#include "trevanoke/engine/local/sharpening.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace trevanoke::engine {
namespace {

using sharpening::Sharpener;

// The value function is called once per channel, so a picture is grey only when the function
// ignores c; the unsharp mask test uses c to tint it.
base::Image3F grey_image(std::size_t w, std::size_t h, auto&& value) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) img.row(c, y)[x] = value(x, y, c);
  return img;
}

// One mask that covers the left half of a w × h image fully, with one vector.
struct LeftHalfWeights {
  std::vector<std::uint8_t> weights;
  std::array<LocalVector, 1> v{};
  LeftHalfWeights(std::size_t w, std::size_t h, int entry, float value) : weights(w * h, 0) {
    // i % w is the column, so with w = 16 columns 0 to 7 get full weight 255 and columns 8 to 15
    // get 0.
    for (std::size_t i = 0; i < w * h; ++i) weights[i] = i % w < w / 2 ? 255 : 0;
    v[0][static_cast<std::size_t>(entry)] = value;
  }
};
// Bases are constructed in the order listed, so LeftHalfWeights must come first: its weights and
// vector have to be filled before they are handed to LocalMasks.
class LeftHalfMask : private LeftHalfWeights, public LocalMasks {
 public:
  LeftHalfMask(std::size_t w, std::size_t h, int entry, float value)
      : LeftHalfWeights(w, h, entry, value), LocalMasks({weights, v}) {}
};

TEST(SharpenerTables, KnotsHoldAtTheEnds) {
  model::Recipe r;
  r.sharpening_radius = 0.3f;
  r.sharpening_detail = 0.25f;
  Sharpener s = Sharpener::from_recipe(r);
  EXPECT_FLOAT_EQ(s.sigma, 0.705f);
  // Also the reference for the radius 4 case below: detail stays at 0.25 there, so the factor
  // 4.872 is the same and only the part that depends on the radius changes, from 1.115 to 0.608.
  EXPECT_FLOAT_EQ(s.amount, 1.0f * 1.115f * 4.872f);
  r.sharpening_radius = 4.0f;
  s = Sharpener::from_recipe(r);
  EXPECT_FLOAT_EQ(s.sigma, 1.806f);
  EXPECT_FLOAT_EQ(s.amount, 0.608f * 4.872f);
  r.sharpening_radius = 1.25f;  // halfway between 1 and 1.5
  EXPECT_NEAR(Sharpener::from_recipe(r).sigma, 1.0505f, 1e-6f);
  r.sharpening_masking = 1.0f;
  EXPECT_FLOAT_EQ(Sharpener::from_recipe(r).threshold, 0.2f);
}

TEST(GaussianKernel, SmallAndNormalSigma) {
  const auto k = sharpening::gaussian_kernel(0.705f * 0.5f);  // half-size render at radius 0.5
  ASSERT_EQ(k.radius, 1);
  // The small kernel has three taps s, 1 - 2s, s, whose variance 2s equals sigma squared. Here s
  // is about 0.0621 and the centre about 0.8757.
  const float s = 0.3525f * 0.3525f * 0.5f;
  EXPECT_FLOAT_EQ(k.weights[0], s);
  EXPECT_FLOAT_EQ(k.weights[1], 1.0f - 2.0f * s);
  const auto g = sharpening::gaussian_kernel(1.0f);
  ASSERT_EQ(g.radius, 3);
  float sum = 0;
  for (float w : g.weights) sum += w;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // With radius 3 the centre is index 3. One pixel away a Gaussian of sigma 1 falls by exp(-1/2),
  // and normalising does not change that ratio.
  EXPECT_NEAR(g.weights[3] / g.weights[4], std::exp(0.5f), 1e-5f);
}

TEST(SharpenerDelta, HaloDarkThresholdAndSoftening) {
  Sharpener s;
  s.amount = 2.0f;
  s.halo = 0.1f;
  s.threshold = 0.0f;
  EXPECT_FLOAT_EQ(s.delta(0.1f, 1.0f), 2.0f * 0.05f);  // at the halo: half strength
  // Darkening is held back to 0.574 of the brightening that an equally large positive detail gets.
  EXPECT_FLOAT_EQ(s.delta(-0.01f, 1.0f), 0.574f * -s.delta(0.01f, 1.0f));
  // A negative strength removes detail without using the amount of 2: -0.5 takes away half of 0.3,
  // and -1.5 stops at the full 0.3 instead of inverting the detail.
  EXPECT_FLOAT_EQ(s.delta(0.3f, -1.5f), -0.3f);  // softening: at most the whole detail
  EXPECT_FLOAT_EQ(s.delta(0.3f, -0.5f), -0.15f);
  s.threshold = 0.2f;
  Sharpener unmasked = s;
  unmasked.threshold = 0.0f;
  // A detail of 0.05 is a quarter of the threshold 0.2, and a quarter of the unmasked change
  // remains.
  EXPECT_FLOAT_EQ(s.delta(0.05f, 1.0f), 0.25f * unmasked.delta(0.05f, 1.0f));
}

// The render after sharpening against a direct evaluation: 2D clamped Gaussian blur of the
// luminance in double, the detail through delta, channels clamped.
TEST(SharpenWithRadius, MatchesDirectUnsharpMask) {
  // The fixed seed gives the same picture on each run with the same standard library.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0.2f, 0.8f);
  std::vector<float> base(20 * 14);
  for (float& v : base) v = d(rng);
  const auto value = [&](std::size_t x, std::size_t y, std::size_t c) {
    return base[y * 20 + x] * (0.8f + 0.1f * static_cast<float>(c));
  };
  base::Image3F img = grey_image(20, 14, value);
  model::Recipe r;
  r.sharpening = 0.7f;
  const Sharpener sh = Sharpener::from_recipe(r);
  ASSERT_TRUE(quality::sharpen_with_radius(img.view(), r, sh.sigma, nullptr, 0).has_value());
  const auto k = sharpening::gaussian_kernel(sh.sigma);
  const auto lum = [&](int x, int y) {
    // Repeating the border pixel outside the picture is part of what is compared; another border
    // rule would differ wherever the kernel crosses an edge.
    x = std::clamp(x, 0, 19);
    y = std::clamp(y, 0, 13);
    return 0.2126 * value(x, y, 0) + 0.7152 * value(x, y, 1) + 0.0722 * value(x, y, 2);
  };
  for (int y = 0; y < 14; ++y) {
    for (int x = 0; x < 20; ++x) {
      double blur = 0;
      // The 2D weight is the product of two 1D weights, and the index is shifted by the radius
      // because the weights start at -radius.
      for (int j = -k.radius; j <= k.radius; ++j)
        for (int i = -k.radius; i <= k.radius; ++i)
          blur += k.weights[j + k.radius] * k.weights[i + k.radius] * lum(x + i, y + j);
      // One change is computed from the luminance and added to the three channels alike, so the
      // differences between channels survive unless a channel is clamped.
      const float c = sh.delta(static_cast<float>(lum(x, y) - blur), 0.7f);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(img.row(ch, y)[x], std::clamp(value(x, y, ch) + c, 0.0f, 1.0f), 2e-5f);
    }
  }
}

// A pass that still clamped to 0..1 would turn 1.7 into 1 and -0.2 into 0, so exact equality shows
// that the pixels were not touched.
TEST(SharpenWithRadius, NothingToDoLeavesEvenOutOfRangeValues) {
  base::Image3F img = grey_image(6, 6, [](auto x, auto, auto) { return x == 2 ? 1.7f : -0.2f; });
  model::Recipe r;
  r.sharpening = 0.0f;
  ASSERT_TRUE(quality::sharpen_with_radius(img.view(), r, 1.0f, nullptr, 0).has_value());
  EXPECT_EQ(img.row(0, 0)[2], 1.7f);
  EXPECT_EQ(img.row(0, 0)[0], -0.2f);
}

TEST(SharpenWithRadius, MaskSharpnessAloneSharpensOnlyInsideTheMask) {
  // A vertical edge in every row; the mask covers the left half.
  const auto edge = [](std::size_t x, std::size_t, std::size_t) {
    return (x % 4) < 2 ? 0.3f : 0.6f;
  };
  base::Image3F img = grey_image(16, 4, edge);
  model::Recipe r;
  r.sharpening = 0.0f;
  LeftHalfMask mask(16, 4, kLocalSharpness, 1.0f);
  ASSERT_TRUE(quality::sharpen_with_radius(img.view(), r, 1.0f, &mask, 0).has_value());
  EXPECT_LT(img.row(1, 2)[1], 0.3f);  // dark side of an edge, inside: darker
  EXPECT_GT(img.row(1, 2)[2], 0.6f);  // bright side, inside: brighter
  // Column 8 lies next to the mask, where a blur reads masked neighbours, yet it too must keep its
  // exact value.
  for (std::size_t x = 8; x < 16; ++x) EXPECT_EQ(img.row(1, 2)[x], edge(x, 0, 0));
}

TEST(SharpenWithRadius, CancelAndUnbounded) {
  base::Image3F img = grey_image(8, 8, [](auto x, auto, auto) { return x < 4 ? 0.5f : 3.0f; });
  model::Recipe r;
  r.sharpening = 1.0f;
  base::CancelFlag flag;
  flag.cancel();
  const auto cancelled = quality::sharpen_with_radius(img.view(), r, 1.0f, nullptr, 0, flag);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, "Render superseded");
  // The 3.0 would have been clamped to 1 by a bounded pass, so it proves the cancelled call wrote
  // nothing there. The same picture then serves the unbounded call.
  EXPECT_EQ(img.row(0, 0)[7], 3.0f);
  ASSERT_TRUE(quality::sharpen_unbounded(img.view(), r, 1.0f, nullptr).has_value());
  EXPECT_GT(img.row(0, 0)[4], 3.0f);  // bright side raised, no upper limit
  EXPECT_GE(img.row(0, 0)[3], 0.0f);
}

TEST(MaskNoise, SmoothsNoiseInsideTheMaskOnly) {
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.5f, 0.005f);
  std::vector<float> v(32 * 8);
  for (float& s : v) s = n(rng);
  const auto value = [&](std::size_t x, std::size_t y, std::size_t) { return v[y * 32 + x]; };
  base::Image3F img = grey_image(32, 8, value);
  LeftHalfMask mask(32, 8, kLocalNoise, 1.0f);
  ASSERT_TRUE(quality::smooth_mask_noise(img.view(), &mask, 0).has_value());
  double in_var = 0, out_var = 0;
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 16; ++x) {
      // Squared distances from the true mean 0.5 are summed without dividing; both sums cover the
      // same 128 pixels, so their ratio is the ratio of the variances.
      in_var += std::pow(value(x, y, 0) - 0.5, 2);
      out_var += std::pow(img.row(0, y)[x] - 0.5, 2);
    }
    for (std::size_t x = 16; x < 32; ++x) EXPECT_EQ(img.row(0, y)[x], value(x, y, 0));
  }
  // Keeping under 0.3 of the variance means the noise amplitude drops to less than about 0.55 of
  // what it was.
  EXPECT_LT(out_var, 0.3 * in_var);
}

}  // namespace
}  // namespace trevanoke::engine
