#include "trevanoke/engine/local/dehaze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevanoke::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A plain box mean with edge samples repeated, standing in for the local-contrast code's.
HazePlane box_mean(std::span<const float> v, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  HazePlane out(v.size());
  const int rr = static_cast<int>(r);
  for (int y = 0; y < static_cast<int>(h); ++y) {
    for (int x = 0; x < static_cast<int>(w); ++x) {
      double s = 0;
      for (int dy = -rr; dy <= rr; ++dy) {
        for (int dx = -rr; dx <= rr; ++dx) {
          const int xx = std::clamp(x + dx, 0, static_cast<int>(w) - 1);
          const int yy = std::clamp(y + dy, 0, static_cast<int>(h) - 1);
          s += v[static_cast<std::size_t>(yy) * w + xx];
        }
      }
      out[static_cast<std::size_t>(y) * w + x] =
          static_cast<float>(s / ((2 * r + 1) * (2 * r + 1)));
    }
  }
  return out;
}

TEST(HazeMap, MinFilter) {
  const std::vector<float> v = {5, 3, 8, kNaN, 2, 9};
  const HazePlane all = min_filter(v, 3, 2, 3);
  for (const float x : all) EXPECT_EQ(x, 2.0f);
  EXPECT_EQ(min_filter(std::vector<float>{7}, 1, 1, 1), (HazePlane{7}));
  // The window shrinks at the borders; NaN never wins, a window of NaN alone gives +inf.
  const HazePlane row = min_filter(std::vector<float>{4, kNaN, kNaN, kNaN, 1}, 5, 1, 1);
  EXPECT_EQ(row[0], 4.0f);
  EXPECT_EQ(row[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(row[4], 1.0f);
}

TEST(HazeMap, ThreeBoxBlur) {
  const std::vector<float> v = {1, 5, 2, 8};
  EXPECT_EQ(three_box_blur(v, 2, 2, 0.4f), v);
  // Sigma 4 gives half width 4: three passes of 9 samples reach 12 samples out.
  std::vector<float> impulse(41, 0.0f);
  impulse[20] = 1.0f;
  const HazePlane b = three_box_blur(impulse, 41, 1, 4.0f);
  EXPECT_GT(b[8], 1e-4f);
  EXPECT_NEAR(b[7], 0.0f, 1e-6f);  // the running sum leaves rounding residue only
  EXPECT_GT(b[32], 1e-4f);
  EXPECT_NEAR(b[33], 0.0f, 1e-6f);
  const std::vector<float> flat(30, 0.25f);
  for (const float x : three_box_blur(flat, 5, 6, 3.0f)) EXPECT_NEAR(x, 0.25f, 1e-6f);
  // A plane one pixel wide is blurred along its height only.
  std::vector<float> column(15, 0.0f);
  column[7] = 1.0f;
  const HazePlane c = three_box_blur(column, 1, 15, 1.0f);
  EXPECT_LT(c[7], 1.0f);
  EXPECT_GT(c[6], 0.0f);
}

TEST(HazeMap, BlockMeans) {
  std::vector<float> v(15);
  for (int i = 0; i < 15; ++i) v[i] = static_cast<float>(i);
  const HazeLevel g = block_mean_downsample(v, 5, 3, 2);
  ASSERT_EQ(g.gw, 3u);
  ASSERT_EQ(g.gh, 2u);
  EXPECT_FLOAT_EQ(g.values[2], (4.0f + 9.0f) / 2.0f);  // two samples at the top right
  EXPECT_FLOAT_EQ(g.values[5], 14.0f);                 // the bottom-right corner alone
  EXPECT_FLOAT_EQ(g.values[0], (0 + 1 + 5 + 6) / 4.0f);
  // With cell 4, pixel column 0 reads grid column 0 alone.
  HazeLevel level{{1, 2, 3, 4}, 2, 2};
  EXPECT_FLOAT_EQ(sample_haze_level(4, level, 0, 0), 1.0f);
}

TEST(HazeMap, BilateralKeepsEdgesThatAPlainBlurCrosses) {
  const std::uint32_t w = 40, h = 8;
  std::vector<float> guide(w * h), estimate(w * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      guide[y * w + x] = x < w / 2 ? -8.0f : 0.0f;
      estimate[y * w + x] = x < w / 2 ? 0.0f : 1.0f;
    }
  }
  const HazePlane bilateral = bilateral_haze_map(guide, estimate, w, h, 6.0f);
  const HazePlane plain = three_box_blur(estimate, w, h, 6.0f);
  const std::size_t left = 4 * w + w / 2 - 2, right = 4 * w + w / 2 + 1;
  EXPECT_LT(bilateral[left], 0.05f);
  EXPECT_GT(bilateral[right], 0.95f);
  EXPECT_GT(plain[left], 0.2f);
  // A flat guide takes the plain blur.
  const std::vector<float> flat(w * h, -3.0f);
  EXPECT_EQ(bilateral_haze_map(flat, estimate, w, h, 6.0f), plain);
}

TEST(HazeMap, GuidedFilterOfAFlatGuide) {
  const std::uint32_t w = 9, h = 7;
  std::vector<float> guide(w * h, 0.7f), estimate(w * h);
  for (std::size_t i = 0; i < estimate.size(); ++i) estimate[i] = static_cast<float>(i % 5) / 5;
  const GuidedHazeMap g = guided_haze_map(guide, estimate, w, h, 2, box_mean);
  const HazePlane twice = box_mean(box_mean(estimate, w, h, 2), w, h, 2);
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    EXPECT_NEAR(g.slope[i], 0.0f, 1e-4f);
    EXPECT_NEAR(g.offset[i], twice[i], 1e-4f);
  }
}

Dehazing measure(const std::vector<Vec3>& c, std::uint32_t w, std::uint32_t h, bool rendered,
                 std::optional<std::span<const std::uint8_t>> mask = std::nullopt) {
  return dehaze_stage(c, c, w, h, rendered, mask, box_mean);
}

TEST(Dehaze, DegenerateCopies) {
  const Dehazing empty = measure({}, 0, 5, true);
  EXPECT_TRUE(empty.map.empty());
  EXPECT_EQ(empty.air, (Vec3{0.000001f, 0.000001f, 0.000001f}));
  EXPECT_TRUE(empty.rendered);
  // Lengths that do not match the size are measured as an empty copy.
  const std::vector<Vec3> three(3, Vec3{0.5f, 0.4f, 0.3f});
  EXPECT_TRUE(measure(three, 2, 2, false).map.empty());
  const std::vector<std::uint8_t> short_mask(3, 1);
  EXPECT_TRUE(measure(std::vector<Vec3>(4, Vec3{0.5f, 0.4f, 0.3f}), 2, 2, false,
                      std::span<const std::uint8_t>(short_mask))
                  .map.empty());
  // A mask that is false everywhere gives the floor airlight: every pixel is all haze.
  const std::vector<Vec3> c(4, Vec3{0.5f, 0.4f, 0.3f});
  const std::vector<std::uint8_t> none(4, 0);
  const Dehazing masked = measure(c, 2, 2, false, std::span<const std::uint8_t>(none));
  EXPECT_EQ(masked.air, (Vec3{0.000001f, 0.000001f, 0.000001f}));
  for (const float v : masked.map) EXPECT_EQ(v, 1.0f);
}

TEST(Dehaze, AirlightPulledTowardNeutral) {
  struct Case {
    Vec3 colour, air;
  };
  const Case cases[] = {
      {{0.01f, 0.01f, 1.0f}, {0.0100823f, 0.0100823f, 0.0403394f}},
      {{1.0f, 0.02f, 0.02f}, {0.9747192f, 0.0302279f, 0.0302279f}},
      {{0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}},
      {{-0.2f, 0.5f, 0.5f}, {0.035598f, 0.485598f, 0.485598f}},
  };
  for (const Case& c : cases) {
    const Dehazing d = measure({c.colour}, 1, 1, false);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.air[k], c.air[k], 2e-6f) << k;
  }
  // Two airlight samples: each channel is their mean.
  const Dehazing two = measure({Vec3{0.2f, 0.2f, 0.2f}, Vec3{0.4f, 0.4f, 0.4f}}, 2, 1, false);
  EXPECT_NEAR(two.air[0], 0.3f, 1e-6f);
  // A rendered map holds the slope plane and the offset plane.
  const Dehazing rendered = measure(std::vector<Vec3>(6, Vec3{0.5f, 0.5f, 0.4f}), 3, 2, true);
  EXPECT_EQ(rendered.map.size(), 12u);
}

// A scene under a sky of the airlight's colour, whose left half is veiled by haze and whose
// right half is clear.
std::vector<Vec3> hazy_scene(std::uint32_t w, std::uint32_t h) {
  std::vector<Vec3> c(std::size_t{w} * h);
  const Vec3 air = {0.8f, 0.82f, 0.85f};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Vec3 scene = {0.05f + 0.3f * ((x + y) % 3 == 0), 0.2f, 0.02f};
      const float t = y < 4 ? 0.0f : (x < w / 2 ? 0.4f : 1.0f);  // transmission
      for (int k = 0; k < 3; ++k) c[y * w + x][k] = scene[k] * t + air[k] * (1.0f - t);
    }
  }
  return c;
}

TEST(Dehaze, MeasuresAndRemovesHaze) {
  const std::uint32_t w = 64, h = 32;
  const std::vector<Vec3> scene = hazy_scene(w, h);
  for (const bool rendered : {false, true}) {
    const Dehazing d = measure(scene, w, h, rendered);
    HazePixel px;
    px.air = d.air;
    const auto density_at = [&](float x) {
      px.position = {x, 16.0f};
      const Vec3& c = scene[16 * w + static_cast<std::size_t>(x)];
      return haze_density(d, px.scale, px.position,
                          prophoto_luminance(c) / prophoto_luminance(d.air));
    };
    EXPECT_GT(density_at(8), density_at(56) + 0.3f) << rendered;
    // Positive Dehaze deepens the hazy pixel's darkest channel; negative lifts it.
    px.position = {8.0f, 16.0f};
    const Vec3 hazy = scene[16 * w + 8];
    EXPECT_LT(dehaze_remove(hazy, d, px, 0.8f)[2], hazy[2] - 0.05f) << rendered;
    EXPECT_GT(dehaze_add(hazy, d, px, -0.8f)[2], hazy[2] + 0.02f) << rendered;
    // Dark pixels are left alone either way.
    const Vec3 dark = {0.0004f, 0.0002f, 0.0001f};
    EXPECT_EQ(dehaze_remove(dark, d, px, 1.0f), dark);
    EXPECT_EQ(dehaze_add(dark, d, px, -1.0f), dark);
  }
}

TEST(Dehaze, PixelRules) {
  Dehazing d;
  d.width = 2;
  d.height = 2;
  d.map = {1, 1, 1, 1};
  d.air = {0.5f, 0.5f, 0.5f};
  HazePixel px;
  px.air = d.air;
  // The airlight itself at density 1: J is the airlight again.
  const Vec3 j = dehaze_remove(d.air, d, px, 1.0f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(j[k], 0.5f, 1e-6f);
  // Positions outside the map clamp to its corner; a rendered map's y_rel is held at 2.
  Dehazing r;
  r.width = 2;
  r.height = 1;
  r.rendered = true;
  r.map = {0.1f, 0.9f, 0.05f, 0.5f};  // slopes, then offsets
  EXPECT_NEAR(haze_density(r, {1, 1}, {-10, -10}, 1.0f), 0.15f, 1e-6f);
  EXPECT_NEAR(haze_density(r, {1, 1}, {-10, -10}, 5.0f), 0.25f, 1e-6f);
  EXPECT_NEAR(haze_density(r, {1, 1}, {-10, -10}, kNaN), 0.05f, 1e-6f);
  // No map: nothing happens.
  const Vec3 c = {0.3f, 0.2f, 0.1f};
  EXPECT_EQ(dehaze_remove(c, Dehazing{}, px, 1.0f), c);
}

}  // namespace
}  // namespace trevanoke::engine
