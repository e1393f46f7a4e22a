/*
 * Checks how Texture is applied once the detail is known: the amount curve, the clip of negative
 * channels, the global pass, the masked pass and the halving for previews. Details are written by
 * hand in steps of 2^-13 stop, so 8192 means one stop and the expected gains can be read off as
 * powers of two. The refusal cases hand over sizes that do not match and expect a failed status.
 */
#include "trevanoke/engine/local/texture_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace trevanoke::engine {
namespace {

using texture::DETAIL_STEP;

base::Image3F image_of(std::size_t w, std::size_t h, const std::vector<Vec3>& px) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c) img.row(c, y)[x] = px[y * w + x][c];
  return img;
}
Vec3 pixel(const base::Image3F& img, std::size_t x, std::size_t y) {
  return {img.row(0, y)[x], img.row(1, y)[x], img.row(2, y)[x]};
}

// Amounts beyond the ends, such as 3 and -7, take the end values. Between knots the curve is
// linear: 0.375 is halfway from 0.25 to 0.5 and gives (0.334 + 0.546) / 2 = 0.44.
TEST(TextureStrength, Knots) {
  const std::vector<std::pair<float, float>> cases = {
      {0.0f, 0.0f},     {1.0f, 0.852f},  {3.0f, 0.852f},  {-1.0f, -0.752f},
      {-7.0f, -0.752f}, {0.375f, 0.44f}, {0.25f, 0.334f}, {-0.75f, -0.6255f}};
  for (auto [a, s] : cases) EXPECT_NEAR(texture::strength(a), s, 1e-6f) << a;
}

TEST(ClipAtBlack, Examples) {
  struct Case {
    Vec3 in, want;
  };
  const std::vector<Case> cases = {
      {{-0.1f, 0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}},
      {{-0.2f, 0.1f, 0.6f}, {0.0f, 0.1714f, 0.4571f}},
      {{-1.0f, 0.2f, -1.0f}, {0.1f, 0.1f, 0.1f}},
      {{0.3f, 0.0f, 2.0f}, {0.3f, 0.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    const Vec3 got = texture::clip_at_black(c.in);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-4f) << k;
  }
}

TEST(TextureApply, GainsOnlyPositiveChannels) {
  const float nan = std::nanf("");
  base::Image3F img = image_of(
      4, 1, {{0.5f, 0.0f, -0.2f}, {nan, 0.25f, 1.0f}, {0.4f, 0.4f, 0.4f}, {0.1f, 0.2f, 0.3f}});
  texture::TextureDetail d{4, 1, {}};
  // For the four pixels this means one stop up, one stop up, no change and one stop down, each
  // multiplied by the strength.
  for (auto& p : d.planes) p = {8192, 8192, 0, -8192};
  ASSERT_TRUE(texture::apply(d, img.view(), texture::strength(1.0f) * DETAIL_STEP).has_value());
  EXPECT_NEAR(img.row(0, 0)[0], 0.5f * std::exp2(0.852f), 1e-5f);
  EXPECT_EQ(img.row(1, 0)[0], 0.0f);
  EXPECT_EQ(img.row(2, 0)[0], -0.2f);
  // NaN fails the test for a positive value and so passes through.
  EXPECT_TRUE(std::isnan(img.row(0, 0)[1]));
  EXPECT_EQ(img.row(0, 0)[2], 0.4f);  // detail 0
  EXPECT_NEAR(img.row(0, 0)[3], 0.1f * std::exp2(-0.852f), 1e-6f);

  // A detail of another size is refused and changes nothing.
  texture::TextureDetail small{2, 1, {}};
  for (auto& p : small.planes) p = {8192, 8192};
  // Read after the first pass has changed the picture, so it shows that the refused calls add
  // nothing further.
  const float before = img.row(2, 0)[3];
  EXPECT_FALSE(texture::apply(small, img.view(), 0.01f).has_value());
  texture::TextureDetail lying{4, 1, {}};  // claims the size, holds fewer entries
  lying.planes[0] = {1, 2, 3, 4};
  EXPECT_FALSE(texture::apply(lying, img.view(), 0.01f).has_value());
  EXPECT_EQ(img.row(2, 0)[3], before);
}

// Masks on a 2 × 1 image: one mask with a Texture delta covers pixel 0 fully, pixel 1 is
// outside every mask.
class TwoPixelMasks : public LocalMasks {
 public:
  explicit TwoPixelMasks(float delta) : LocalMasks({weights_, v_}) { v_[0][kLocalTexture] = delta; }

 private:
  std::array<std::uint8_t, 2> weights_{255, 0};
  std::array<LocalVector, 1> v_{};
};

// The detail is 2 × 2 while the rendered image is 2 × 1: the masked pass finds its detail through
// positions, so the sizes need not agree. Both pixels point at cell (1, 0), which holds one stop.
// With global 0.5 and delta 0.5 the total is 1, and only 0.852 - 0.546 = 0.306 stop is added.
TEST(TextureMasks, AppliesOnlyTheDifferenceAndClampsTheTotal) {
  texture::TextureDetail d{2, 2, {}};
  for (auto& p : d.planes) p = {0, 8192, 8192, 8192};
  const std::vector<float> xs = {1.0f, 1.0f}, ys = {0.0f, 0.0f};
  struct Case {
    float global, delta, want_gain;
  };
  const std::vector<Case> cases = {
      {0.0f, 1.0f, std::exp2(0.852f)},
      {0.5f, 0.5f, std::exp2(0.852f - 0.546f)},
      {1.0f, 0.7f, 1.0f},  // already at the end: nothing more
      {0.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    base::Image3F img = image_of(2, 1, {{0.2f, 0.3f, 0.4f}, {0.2f, 0.3f, 0.4f}});
    TwoPixelMasks masks(c.delta);
    ASSERT_TRUE(texture::apply_texture_masks(img.view(), masks, xs, ys, c.global,
                                             texture::strength(c.global), d)
                    .has_value());
    EXPECT_NEAR(img.row(1, 0)[0], 0.3f * c.want_gain, 1e-5f) << c.global << " " << c.delta;
    // This pixel has the same position and detail as its neighbour, so the mask alone keeps it
    // unchanged.
    EXPECT_EQ(img.row(1, 0)[1], 0.3f);
  }
  // Bilinear reading between cells: x = 0.5 on the top row gives half a stop of detail.
  base::Image3F img = image_of(2, 1, {{0.2f, 0.2f, 0.2f}, {0.2f, 0.2f, 0.2f}});
  TwoPixelMasks masks(1.0f);
  const std::vector<float> half = {0.5f, 0.0f};
  ASSERT_TRUE(texture::apply_texture_masks(img.view(), masks, half, ys, 0.0f, 0.0f, d).has_value());
  EXPECT_NEAR(img.row(0, 0)[0], 0.2f * std::exp2(0.5f * 0.852f), 1e-5f);
  // A pixel without a position is left alone.
  const std::vector<float> none = {std::nanf(""), 0.0f};
  ASSERT_TRUE(texture::apply_texture_masks(img.view(), masks, none, ys, 0.0f, 0.0f, d).has_value());
  // The picture still carries the half stop from the call before, so the same expected value means
  // this call left it alone.
  EXPECT_NEAR(img.row(0, 0)[0], 0.2f * std::exp2(0.5f * 0.852f), 1e-5f);
  // One x position for two pixels is refused.
  EXPECT_FALSE(texture::apply_texture_masks(img.view(), masks, std::span<const float>(xs).first(1),
                                            ys, 0.0f, 0.0f, d)
                   .has_value());
}

// Red counts 0 to 8 in row-major order, so each expected mean shows which four pixels were read.
// The bottom right output reads pixel 8 four times.
TEST(Halve, OddEdgesAndSinglePixel) {
  std::vector<Vec3> px;
  for (int i = 0; i < 9; ++i) px.push_back({float(i), float(i) * 0.5f, 1.0f});
  const base::Image3F img = image_of(3, 3, px);
  const base::Image3F half = texture::halve(img.view()).value();
  ASSERT_EQ(half.width(), 2u);
  ASSERT_EQ(half.height(), 2u);
  EXPECT_FLOAT_EQ(pixel(half, 0, 0)[0], (0 + 1 + 3 + 4) / 4.0f);
  EXPECT_FLOAT_EQ(pixel(half, 1, 0)[0], (2 + 2 + 5 + 5) / 4.0f);  // third column twice
  EXPECT_FLOAT_EQ(pixel(half, 0, 1)[0], (6 + 7 + 6 + 7) / 4.0f);  // third row twice
  EXPECT_FLOAT_EQ(pixel(half, 1, 1)[0], 8.0f);

  const base::Image3F one = image_of(1, 1, {{-0.1f, 0.5f, 0.5f}});
  const base::Image3F h1 = texture::halve(one.view()).value();
  ASSERT_EQ(h1.width(), 1u);
  const Vec3 want = texture::clip_at_black({-0.1f, 0.5f, 0.5f});
  // A single pixel is read four times, and the mean must give back the clipped colour exactly.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel(h1, 0, 0)[k], want[k]);
  EXPECT_TRUE(texture::halve(base::ImageView3<const float>()).value().empty());
}

}  // namespace
}  // namespace trevanoke::engine
