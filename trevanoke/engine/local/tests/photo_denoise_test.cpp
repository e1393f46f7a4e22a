// Whole-photo noise reduction and Texture on square-root scales: what each keeps of a pixel,
// what it takes away, the reduced-photo shift, the luminance recursion's noise level and
// thresholds, the Texture start octave and amount, and cancellation.
#include "trevanoke/engine/local/photo_denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "trevanoke/engine/local/texture_detail.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine {
namespace {

// A w × h photo: two grey fields with a slight colour and Gaussian noise of `noise` in each
// channel; full size unless `full_edge` says otherwise.
decode::DevelopedPhoto noisy_photo(std::size_t w, std::size_t h, float noise, bool fast = false,
                                   std::uint32_t full_edge = 0, unsigned seed = 3) {
  base::Image3F img = base::Image3F::create(w, h).value();
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, noise);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        img.row(c, y)[x] = (x < w / 2 ? 0.15f : 0.35f) + 0.03f * static_cast<float>(c) + n(rng);
  decode::DevelopedPhoto p;
  const auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  p.image.width = uw;
  p.image.height = uh;
  p.image.fast = fast;
  const std::uint32_t l = std::max(uw, uh);
  p.description.image_size = {full_edge == 0 ? uw : full_edge * uw / l,
                              full_edge == 0 ? uh : full_edge * uh / l};
  p.description.gains = {2.0f, 1.0f, 1.5f};
  p.image.pixels = decode::PixelStore(std::move(img));
  return p;
}

Vec3 at(const decode::DevelopedPhoto& p, std::size_t x, std::size_t y) {
  const auto v = p.image.pixels.base_view();
  return {v.row(0, y)[x], v.row(1, y)[x], v.row(2, y)[x]};
}

// The variance of channel difference √R − √G over the left field (noise of the chroma).
double chroma_variance(const decode::DevelopedPhoto& p) {
  const auto v = p.image.pixels.base_view();
  double sum = 0, sq = 0;
  std::size_t n = 0;
  for (std::size_t y = 0; y < v.height(); ++y)
    for (std::size_t x = 4; x + 4 < v.width() / 2; ++x) {
      const double d =
          std::sqrt(std::max(v.row(0, y)[x], 0.0f)) - std::sqrt(std::max(v.row(1, y)[x], 0.0f));
      sum += d;
      sq += d * d;
      ++n;
    }
  const double m = sum / static_cast<double>(n);
  return sq / static_cast<double>(n) - m * m;
}
double luma_variance(const decode::DevelopedPhoto& p) {
  double sum = 0, sq = 0;
  std::size_t n = 0;
  const auto v = p.image.pixels.base_view();
  for (std::size_t y = 0; y < v.height(); ++y)
    for (std::size_t x = 4; x + 4 < v.width() / 2; ++x) {
      const double l = sqrt_luma(at(p, x, y));
      sum += l;
      sq += l * l;
      ++n;
    }
  const double m = sum / static_cast<double>(n);
  return sq / static_cast<double>(n) - m * m;
}

TEST(PhotoDenoiseShift, ReducedFastPhotosStandForCoarserLevels) {
  struct Case {
    bool fast;
    std::size_t w;
    std::uint32_t full;
    float shift;
  };
  for (const Case& c : {Case{false, 64, 128, 0.0f}, Case{true, 64, 0, 0.0f},
                        Case{true, 64, 128, 1.0f}, Case{true, 64, 256, 2.0f}}) {
    const decode::DevelopedPhoto p = noisy_photo(c.w, c.w / 2, 0.0f, c.fast, c.full);
    EXPECT_FLOAT_EQ(photo_denoise_shift(p), c.shift) << c.fast << " " << c.full;
  }
}

TEST(ColorDenoisePhoto, SmoothsChromaAndKeepsEachPixelsSquareRootLuminance) {
  const decode::DevelopedPhoto photo = noisy_photo(96, 64, 0.02f);
  const Vec3 before = at(photo, 10, 10);
  auto out = color_denoise_photo({6.8f, 4.0f, 6.0f, 3.3f, 3.3f}, photo, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(at(photo, 10, 10), before);  // the input is not touched
  EXPECT_LT(chroma_variance(**out), 0.5 * chroma_variance(photo));
  float worst = 0.0f;
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 96; ++x) {
      const Vec3 p = at(photo, x, y);
      if (std::min({p[0], p[1], p[2]}) < 0.0f) continue;
      // The luma of the rebuilt pixel: exact when no root was floored at 0.
      worst = std::max(worst, std::fabs(sqrt_luma(at(**out, x, y)) - sqrt_luma(p)));
    }
  EXPECT_LT(worst, 1e-5f);
}

TEST(ColorDenoisePhoto, PixelsBelowBlackArePulledUpBeforeTheSplit) {
  decode::DevelopedPhoto photo = noisy_photo(8, 8, 0.0f);
  base::Image3F* img = photo.image.pixels.dense();
  img->row(0, 2)[2] = -0.1f;  // own luma above 0: pulled toward grey, no channel below 0
  img->row(0, 5)[5] = -0.5f;  // own luma at or below 0 after the change: grey of the clip
  img->row(1, 5)[5] = -0.2f;
  auto out = color_denoise_photo({1, 1, 1, 1, 1}, photo, nullptr);
  ASSERT_TRUE(out.has_value());
  for (const auto& [x, y] : {std::pair{2, 2}, std::pair{5, 5}}) {
    const Vec3 p = at(**out, x, y);
    for (float c : p) EXPECT_GE(c, 0.0f);
    EXPECT_NEAR(sqrt_luma(p), sqrt_luma(at(photo, x, y)), 1e-6f);
  }
}

TEST(LumaDenoisePhoto, SmoothsLuminanceAndKeepsSquareRootChroma) {
  const decode::DevelopedPhoto photo = noisy_photo(128, 96, 0.015f);
  auto out = luma_denoise_photo({0.8f, 0.5f, 0.0f}, photo, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_LT(luma_variance(**out), 0.5 * luma_variance(photo));
  float worst = 0.0f;
  for (std::size_t y = 0; y < 96; y += 3)
    for (std::size_t x = 0; x < 128; x += 3) {
      const Vec3 a = texture::clip_at_black(at(photo, x, y)), b = at(**out, x, y);
      if (std::sqrt(b[0]) == 0.0f || std::sqrt(b[1]) == 0.0f) continue;
      worst = std::max(
          worst, std::fabs((std::sqrt(b[0]) - std::sqrt(b[1])) -
                           (std::sqrt(std::max(a[0], 0.0f)) - std::sqrt(std::max(a[1], 0.0f)))));
    }
  EXPECT_LT(worst, 1e-5f);
}

TEST(LumaDenoisePhoto, AmountZeroAndTinyPhotosLeavePixelsAlone) {
  // Threshold 0 gives gain 1: the rebuilt plane equals the original up to the rounding of the
  // split; a photo below 4 pixels on a side is not split at all.
  const decode::DevelopedPhoto photo = noisy_photo(40, 40, 0.02f);
  auto out = luma_denoise_photo({0.0f, 0.5f, 0.0f}, photo, nullptr);
  ASSERT_TRUE(out.has_value());
  for (std::size_t y = 0; y < 40; y += 5)
    for (std::size_t x = 0; x < 40; x += 5)
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(at(**out, x, y)[c], std::max(at(photo, x, y)[c], 0.0f), 1e-5f);
  const decode::DevelopedPhoto tiny = noisy_photo(3, 9, 0.02f);
  auto same = luma_denoise_photo({1.0f, 0.5f, 0.0f}, tiny, nullptr);
  ASSERT_TRUE(same.has_value());
  for (std::size_t y = 0; y < 9; ++y) EXPECT_EQ(at(**same, 1, y), at(tiny, 1, y));
}

TEST(LumaDenoiseLevel, NoiseLevelAndThresholdFollowTheLevelRules) {
  // Fewer than 16 usable blocks: 0.6 of the finer level's (0 at level 0).
  EXPECT_FLOAT_EQ(next_luma_sigma(std::vector<float>(15, 4.0f), 0, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(next_luma_sigma(std::vector<float>(15, 4.0f), 2, 0.5f), 0.3f);
  // The 10th percentile by rank floor(L / 10): values 0..19 give rank 2.
  std::vector<float> values;
  for (int i = 19; i >= 0; --i) values.push_back(static_cast<float>(i) * static_cast<float>(i));
  EXPECT_FLOAT_EQ(next_luma_sigma(values, 0, 100.0f), 2.0f);
  EXPECT_FLOAT_EQ(next_luma_sigma(values, 1, 1.5f), 1.5f);
  EXPECT_FLOAT_EQ(next_luma_sigma(values, 1, std::numeric_limits<float>::quiet_NaN()), 2.0f);
  // Level 0 with detail 0.5: 3.8 · a^1.3 · σ; contrast acts from level 1 on.
  EXPECT_NEAR(luma_level_threshold({1.0f, 0.5f, 1.0f}, 0.0f, 0.01f), 0.038f, 1e-7f);
  EXPECT_NEAR(luma_level_threshold({1.0f, 0.0f, 1.0f}, 3.0f, 0.01f),
              0.4f * std::exp2(0.25f) * 0.038f, 1e-7f);
  EXPECT_NEAR(luma_level_threshold({0.5f, 0.5f, 0.0f}, 1.0f, 1.0f), 3.8f * std::pow(0.5f, 1.3f),
              1e-6f);
}

TEST(PhotoDenoise, CancelledCallsGiveRenderSuperseded) {
  const decode::DevelopedPhoto photo = noisy_photo(64, 64, 0.02f);
  base::CancelFlag cancel;
  cancel.cancel();
  const auto superseded = [](const auto& r) {
    return !r.has_value() && r.error().message == kRenderSuperseded;
  };
  EXPECT_TRUE(superseded(color_denoise_photo({1, 1, 1, 1, 1}, photo, &cancel)));
  EXPECT_TRUE(superseded(luma_denoise_photo({1, 0.5f, 0}, photo, &cancel)));
  EXPECT_TRUE(superseded(texture_detail_photo(photo, 1.0f, &cancel)));
}

TEST(TextureDetailPhoto, TheDetailScaleAndThePhotosReductionPickTheFirstOctave) {
  const decode::DevelopedPhoto photo = noisy_photo(64, 48, 0.05f, false, 128);
  const auto octave_detail = [&](int first) {
    return texture::texture_detail_photo(photo.image.pixels.base_view(), first, nullptr).value();
  };
  // The photo is at half its full size: scale 1 still starts at octave 1.
  struct Case {
    float scale;
    int octave;
  };
  for (const Case& c : {Case{1.0f, 1}, Case{0.5f, 1}, Case{0.25f, 2}, Case{0.0f, 10}}) {
    auto d = texture_detail_photo(photo, c.scale, nullptr);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->planes, octave_detail(c.octave).planes) << c.scale;
  }
  auto none = texture_detail_photo(photo, 0.022f, nullptr);
  for (const auto& plane : none->planes)
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](auto v) { return v == 0; }));
}

TEST(TexturePhoto, AppliesTheClampedAmountCurveToPositiveChannels) {
  decode::DevelopedPhoto photo = noisy_photo(32, 32, 0.05f);
  photo.image.pixels.dense()->row(2, 3)[3] = -0.01f;
  auto detail = texture_detail_photo(photo, 1.0f, nullptr).value();
  auto zero = texture_photo(detail, photo, 0.0f).value();
  EXPECT_EQ(at(*zero, 7, 9), at(photo, 7, 9));
  auto full = texture_photo(detail, photo, 1.0f).value();
  auto beyond = texture_photo(detail, photo, 1.5f).value();
  const float k = 0.852f * texture::DETAIL_STEP;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(at(*beyond, 7, 9)[c], at(*full, 7, 9)[c]);
    EXPECT_NEAR(
        at(*full, 7, 9)[c],
        at(photo, 7, 9)[c] * std::exp2(static_cast<float>(detail.planes[c][9 * 32 + 7]) * k),
        1e-6f);
  }
  EXPECT_EQ(at(*full, 3, 3)[2], -0.01f);  // a channel below 0 is left as it is
}

TEST(QuantizeTextureDetail, RoundsToStepsAndClampsBeyondFourStops) {
  base::PlaneF plane = base::PlaneF::create(5, 1).value();
  const float values[] = {1.0f / 8192.0f * 2.5f, -5.0f, 5.0f,
                          std::numeric_limits<float>::quiet_NaN(), -1.0f / 8192.0f * 0.49f};
  for (std::size_t i = 0; i < 5; ++i) plane.row(0)[i] = values[i];
  EXPECT_EQ(texture::quantize_texture_detail(plane.const_view()),
            (std::vector<std::int16_t>{3, -32767, 32767, 0, 0}));
}

}  // namespace
}  // namespace trevanoke::engine
