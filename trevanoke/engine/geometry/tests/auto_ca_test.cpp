#include "trevanoke/engine/geometry/auto_ca.h"

#include "trevanoke/decode/rendered_open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

namespace trevanoke::engine {
namespace {

// A textured scene: edges in every direction at several scales, never clipped.
float scene(float x, float y) {
  return 0.35f + 0.12f * std::sin(x * 0.31f) * std::sin(y * 0.23f) +
         0.08f * std::sin((x + 2.0f * y) * 0.11f) + 0.05f * std::cos((3.0f * x - y) * 0.07f);
}

// A photo whose red and blue images are the green one magnified by (1 + red) and (1 + blue)
// about the centre (cx, cy), sampled from the continuous scene so that no resampling blurs it.
base::Image3F photo_with_ca(std::size_t w, std::size_t h, float red, float blue, float cx,
                            float cy) {
  base::Image3F img = base::Image3F::create(w, h).value();
  const float scale[3] = {1.0f + red, 1.0f, 1.0f + blue};
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      float* row = img.row(c, y);
      for (std::size_t x = 0; x < w; ++x) {
        const float px = cx + (static_cast<float>(x) - cx) / scale[c];
        const float py = cy + (static_cast<float>(y) - cy) / scale[c];
        row[x] = scene(px, py) * (c == 0 ? 0.8f : (c == 2 ? 0.6f : 1.0f));
      }
    }
  }
  return img;
}

TEST(AutoCa, RunConstantsFollowTheImageSize) {
  struct Case {
    std::uint32_t w, h;
    std::uint32_t block;
    std::int32_t max_shift;
  };
  for (const Case& c : {Case{1000, 700, 24, 1}, Case{1001, 700, 24, 2}, Case{6000, 4000, 64, 6},
                        Case{6500, 4000, 64, 7}, Case{3600, 2400, 40, 4}}) {
    const CaRun run = auto_ca_run(c.w, c.h);
    EXPECT_EQ(run.block, c.block) << c.w;
    EXPECT_EQ(run.max_shift, c.max_shift) << c.w;
    EXPECT_EQ(run.margin, static_cast<std::uint32_t>(c.max_shift) + 3);
  }
  // The squared sides are summed in 64 bits: 70000² + 70000² overflows 32.
  EXPECT_NEAR(auto_ca_run(70000, 70000).half_diagonal, 49497.47f, 1.0f);
}

TEST(AutoCa, RecoversASyntheticLateralAberration) {
  const std::size_t w = 1200, h = 800;
  const float red = 0.002f, blue = -0.0015f;
  const base::Image3F img = photo_with_ca(w, h, red, blue, w * 0.5f, h * 0.5f);
  const auto tables = estimate_auto_ca(img.view(), {0.5f, 0.5f});
  ASSERT_TRUE(tables);
  const auto& [r, b] = *tables;
  ASSERT_EQ(r.radii.size(), 17u);
  // The scale at every radius is the magnification, within 0.0002 (0.14 pixel at the corner).
  for (std::size_t k = 1; k < 17; ++k) {
    EXPECT_NEAR(r.values[k], 1.0f + red, 2e-4f) << r.radii[k];
    EXPECT_NEAR(b.values[k], 1.0f + blue, 2e-4f) << b.radii[k];
  }
}

TEST(AutoCa, AnOffCentreOpticalCentreIsMeasuredAboutThatCentre) {
  const std::size_t w = 1200, h = 800;
  const base::Image3F img = photo_with_ca(w, h, 0.0025f, 0.0025f, w * 0.4f, h * 0.55f);
  const auto tables = estimate_auto_ca(img.view(), {0.4f, 0.55f});
  ASSERT_TRUE(tables);
  EXPECT_NEAR(tables->first.values[16], 1.0025f, 2e-4f);
  EXPECT_NEAR(tables->second.values[16], 1.0025f, 2e-4f);
}

TEST(AutoCa, ACleanPhotoStaysInsignificant) {
  const base::Image3F clean = photo_with_ca(1200, 800, 0.0f, 0.0f, 600.0f, 400.0f);
  EXPECT_FALSE(estimate_auto_ca(clean.view(), {0.5f, 0.5f}));
  // Flat colour has no edges to measure.
  base::Image3F flat = base::Image3F::create(400, 300).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 300; ++y)
      for (std::size_t x = 0; x < 400; ++x) flat.row(c, y)[x] = 0.4f;
  EXPECT_TRUE(measure_auto_ca(flat.view(), {200.0f, 150.0f}).empty());
  EXPECT_FALSE(estimate_auto_ca(flat.view(), {0.5f, 0.5f}));
}

TEST(AutoCa, TooSmallAnImageGivesNothing) {
  const base::Image3F narrow = photo_with_ca(63, 1000, 0.01f, 0.01f, 31.0f, 500.0f);
  EXPECT_TRUE(measure_auto_ca(narrow.view(), {31.0f, 500.0f}).empty());
  EXPECT_FALSE(estimate_auto_ca(narrow.view(), {0.5f, 0.5f}));
}

TEST(AutoCa, ClippedBlocksAreNeverMeasured) {
  base::Image3F img = photo_with_ca(600, 400, 0.004f, 0.004f, 300.0f, 200.0f);
  const std::size_t all = measure_auto_ca(img.view(), {300.0f, 200.0f}).size();
  ASSERT_GT(all, 0u);
  // A bright pixel in every fourth column of the red plane marks every block as clipped.
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 600; x += 4) img.row(0, y)[x] = 10.0f;
  EXPECT_TRUE(measure_auto_ca(img.view(), {300.0f, 200.0f}).empty());
}

// Measurements that follow shift = radius_px × (a + b r²) exactly, over radii 0.2 to 0.9.
std::vector<CaMeasurement> exact(std::size_t n, double a, double b, float half) {
  std::vector<CaMeasurement> out;
  for (std::size_t i = 0; i < n; ++i) {
    CaMeasurement m;
    m.radius = 0.2f + 0.7f * static_cast<float>(i) / static_cast<float>(n - 1);
    m.radius_px = m.radius * half;
    const double r2 = double{m.radius} * m.radius;
    m.red_shift = static_cast<float>(m.radius_px * (a + b * r2));
    m.blue_shift = -m.red_shift;
    m.red_weight = m.blue_weight = 1.0f;
    out.push_back(m);
  }
  return out;
}

TEST(AutoCa, TheModelGrowsItsTermsWithSpreadAndCount) {
  const float half = 3605.55f;
  // Fifty measurements: one term, which takes up the mean.
  const auto one = fit_auto_ca_model(exact(50, 1e-4, 2e-4, half), true);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[1], 0.0);
  EXPECT_EQ((*one)[2], 0.0);
  // A hundred: a and b.
  const auto two = fit_auto_ca_model(exact(100, 1e-4, 2e-4, half), true);
  ASSERT_TRUE(two);
  EXPECT_NEAR((*two)[0], 1e-4, 1e-7);
  EXPECT_NEAR((*two)[1], 2e-4, 1e-7);
  EXPECT_EQ((*two)[2], 0.0);
  // Two hundred: three terms.
  const auto three = fit_auto_ca_model(exact(200, 1e-4, 2e-4, half), false);
  ASSERT_TRUE(three);
  EXPECT_NEAR((*three)[0], -1e-4, 1e-6);
  EXPECT_NEAR((*three)[1], -2e-4, 2e-6);
  EXPECT_NE((*three)[2], 0.0);
  EXPECT_FALSE(fit_auto_ca_model(exact(23, 1e-4, 0.0, half), true));
}

TEST(AutoCa, AnOutlierDoesNotMoveTheRobustFit) {
  auto measured = exact(100, 2e-4, 0.0, 3605.55f);
  measured[10].red_shift = 40.0f;
  measured[60].red_shift = -25.0f;
  const auto fit = fit_auto_ca_model(measured, true);
  ASSERT_TRUE(fit);
  EXPECT_NEAR((*fit)[0], 2e-4, 1e-6);
}

TEST(AutoCa, ADisplacementUnderAHundredthOfAPixelPer3606IsNotCorrected) {
  const float half = 3605.55f;  // a 6000 × 4000 photo
  const auto measured = exact(100, 0.0, 0.0, half);
  const float r80 = measured[4 * 99 / 5].radius;
  // 0.05 pixel at r80 (and less inside): no tables.
  const double small = 0.05 / (r80 * half);
  EXPECT_FALSE(auto_ca_tables(measured, {small, 0, 0}, {small, 0, 0}, half));
  // 0.1 pixel at r80: tables of 17 points up to r80.
  const double large = 0.1 / (r80 * half);
  const auto tables = auto_ca_tables(measured, {large, 0, 0}, {-large, 0, 0}, half);
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->first.radii.size(), 17u);
  EXPECT_FLOAT_EQ(tables->first.radii.back(), r80);
  EXPECT_FLOAT_EQ(tables->second.values[3], static_cast<float>(1.0 - large));
}

// Real photographs (mate-backgrounds), their red and blue planes magnified about the centre by
// bilinear resampling: the estimate finds the added aberration on top of the photo's own.
TEST(AutoCa, RealPhotographsShowTheAddedAberrationOnTopOfTheirOwn) {
  const char* files[] = {"/usr/share/backgrounds/mate/nature/Dune.jpg",
                         "/usr/share/backgrounds/mate/nature/Wood.jpg",
                         "/usr/share/backgrounds/mate/nature/Blinds.jpg"};
  int seen = 0;
  for (const char* file : files) {
    if (!std::filesystem::exists(file)) continue;
    auto developed = decode::open_rendered_photo(file, nullptr);
    ASSERT_TRUE(developed) << file;
    const base::ImageView3<const float> view = developed->image.pixels.base_view();
    ASSERT_FALSE(view.empty());
    base::Image3F image = base::Image3F::create(view.width(), view.height()).value();
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < view.height(); ++y)
        std::copy_n(view.row(c, y), view.width(), image.row(c, y));
    const base::Image3F* photo = &image;
    ++seen;
    const std::size_t w = photo->width(), h = photo->height();
    const float cx = 0.5f * static_cast<float>(w), cy = 0.5f * static_cast<float>(h);
    const auto clean = estimate_auto_ca(photo->view(), {0.5f, 0.5f});
    const float red = 0.0015f, blue = -0.001f;
    base::Image3F ca = photo->copy().value();
    for (const std::size_t c : {std::size_t{0}, std::size_t{2}}) {
      const float k = c == 0 ? 1.0f + red : 1.0f + blue;
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const float px = cx + (static_cast<float>(x) + 0.5f - cx) / k - 0.5f;
          const float py = cy + (static_cast<float>(y) + 0.5f - cy) / k - 0.5f;
          const auto x0 = static_cast<std::size_t>(std::clamp(std::floor(px), 0.0f, w - 2.0f));
          const auto y0 = static_cast<std::size_t>(std::clamp(std::floor(py), 0.0f, h - 2.0f));
          const float fx = std::clamp(px - static_cast<float>(x0), 0.0f, 1.0f);
          const float fy = std::clamp(py - static_cast<float>(y0), 0.0f, 1.0f);
          const float* r0 = photo->row(c, y0);
          const float* r1 = photo->row(c, y0 + 1);
          const float top = r0[x0] + (r0[x0 + 1] - r0[x0]) * fx;
          const float bottom = r1[x0] + (r1[x0 + 1] - r1[x0]) * fx;
          ca.row(c, y)[x] = top + (bottom - top) * fy;
        }
      }
    }
    // The photo's own aberration (a camera's photo may carry some) plus the added one.
    const auto found = estimate_auto_ca(ca.view(), {0.5f, 0.5f});
    ASSERT_TRUE(found) << file;
    const std::size_t last = found->first.values.size() - 1;
    const float own_red = clean ? clean->first.values.back() : 1.0f;
    const float own_blue = clean ? clean->second.values.back() : 1.0f;
    EXPECT_NEAR(found->first.values[last], own_red * (1.0f + red), 2e-4f) << file;
    EXPECT_NEAR(found->second.values[last], own_blue * (1.0f + blue), 2e-4f) << file;
  }
  if (seen == 0) GTEST_SKIP() << "mate-backgrounds is not installed";
}

TEST(AutoCa, TheCellComputesOnceAndKeepsAnAbsence) {
  const base::Image3F flat = photo_with_ca(80, 80, 0.0f, 0.0f, 40.0f, 40.0f);
  const MeasuredCa cell;
  EXPECT_EQ(cell.get(flat.view(), {0.5f, 0.5f}), nullptr);
  // A second call with another image still answers the stored absence.
  const base::Image3F ca = photo_with_ca(1200, 800, 0.002f, 0.002f, 600.0f, 400.0f);
  EXPECT_EQ(cell.get(ca.view(), {0.5f, 0.5f}), nullptr);
}

}  // namespace
}  // namespace trevanoke::engine
