#include "trevanoke/engine/geometry/upright_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "trevanoke/engine/geometry/tests/upright_test_support.h"

namespace trevanoke::engine {
namespace {

// A W × H image, dark left of column `edge` and bright from it on (or the other way round).
std::vector<float> step_edge(std::uint32_t w, std::uint32_t h, std::uint32_t edge,
                             bool bright_right) {
  std::vector<float> img(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      img[std::size_t{y} * w + x] = (x >= edge) == bright_right ? 200.0f : 40.0f;
    }
  }
  return img;
}

TEST(DetectLineSegments, TooSmallUniformOrShortImagesGiveNone) {
  const std::vector<float> tiny(6, 1.0f);
  EXPECT_TRUE(detect_line_segments(tiny, 2, 3).empty());
  EXPECT_TRUE(detect_line_segments(tiny, 3, 2).empty());
  const std::vector<float> uniform(64 * 64, 128.0f);
  EXPECT_TRUE(detect_line_segments(uniform, 64, 64).empty());
  // Fewer values than the sizes promise: nothing is read past the end.
  const std::vector<float> edge = step_edge(64, 64, 32, true);
  EXPECT_TRUE(detect_line_segments(std::span(edge).first(64 * 63), 64, 64).empty());
  // 3 × 3 has a 2 × 2 gradient grid, enough for a region when the minimum size is 0.
  const std::vector<float> small{0, 0, 255, 0, 0, 255, 0, 0, 255};
  EXPECT_EQ(detect_line_segments(small, 3, 3).size(), 1u);
}

TEST(DetectLineSegments, AStepEdgeGivesOneSegmentAlongIt) {
  const std::uint32_t w = 80, h = 60;
  const std::vector<float> img = step_edge(w, h, 30, true);
  const std::vector<LineSegment> segments = detect_line_segments(img, w, h);
  ASSERT_EQ(segments.size(), 1u);
  const LineSegment& s = segments[0];
  // The edge lies between columns 29 and 30, i.e. at x = 30 before centring.
  const float expected_x = (30.0f - w / 2.0f) / w;
  EXPECT_NEAR(s[0], expected_x, 0.5f / w);
  EXPECT_NEAR(s[2], expected_x, 0.5f / w);
  EXPECT_GT(std::fabs(s[3] - s[1]), 0.6f * h / w);

  // Swapping the sides of the edge swaps the end points.
  const std::vector<LineSegment> swapped = detect_line_segments(step_edge(w, h, 30, false), w, h);
  ASSERT_EQ(swapped.size(), 1u);
  EXPECT_NEAR(swapped[0][1], s[3], 1e-5f);
  EXPECT_NEAR(swapped[0][3], s[1], 1e-5f);
}

TEST(DetectLineSegments, DamagedPixelsDoNotStopTheEdgeBeingFound) {
  const std::uint32_t w = 80, h = 60;
  std::vector<float> img = step_edge(w, h, 30, true);
  for (std::size_t k = 0; k < img.size(); k += 97) {
    img[k] = k % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                        : std::numeric_limits<float>::infinity();
  }
  const std::vector<LineSegment> segments = detect_line_segments(img, w, h);
  ASSERT_FALSE(segments.empty());
  for (const LineSegment& s : segments) {
    for (const float v : s) EXPECT_TRUE(std::isfinite(v));
  }
}

// ---- the analysis image

TEST(UprightAnalysisImage, ASmallPhotoIsReadOncePerPixelAtItsOwnSize) {
  const auto photo = testing::draw_photo(
      300, 200, colour::kIdentity3, [](float x, float) { return x < 0.0f ? 0.1f : 0.4f; }, 0.0f);
  const UprightAnalysisImage image = render_upright_analysis_image(photo->photo, model::Recipe{});
  ASSERT_EQ(image.width, 300u);
  ASSERT_EQ(image.height, 200u);
  // The brightest percent saturates; the rest follows the square root of the ratio.
  EXPECT_FLOAT_EQ(image.pixels[250], 255.0f);
  EXPECT_NEAR(image.pixels[10], 255.0f * std::sqrt(0.25f), 1e-3f);
}

TEST(UprightAnalysisImage, FollowsTheRecipesTurnsButNotItsCropOrUpright) {
  const auto photo = testing::draw_photo(
      300, 200, colour::kIdentity3, [](float x, float) { return x < 0.0f ? 0.1f : 0.4f; }, 0.0f);
  model::Recipe r;
  r.rotation = 1;
  r.crop = {0.2f, 0.2f, 0.6f, 0.7f};
  r.straighten = 5.0f;
  r.upright.mode = model::UprightMode::kVertical;
  r.upright.corrections = {colour::kIdentity3,
                           colour::kIdentity3,
                           colour::kIdentity3,
                           colour::kIdentity3,
                           {1.2f, 0, 0, 0.1f, 1, 0, 0, 0, 1}};
  const UprightAnalysisImage image = render_upright_analysis_image(photo->photo, r);
  ASSERT_EQ(image.width, 200u);
  ASSERT_EQ(image.height, 300u);
}

TEST(UprightAnalysisImage, LargePhotosAreReducedToALongEdgeOf1024) {
  const auto photo = testing::draw_photo(
      2100, 1400, colour::kIdentity3, [](float, float) { return 0.5f; }, 0.0f);
  const UprightAnalysisImage image = render_upright_analysis_image(photo->photo, model::Recipe{});
  EXPECT_EQ(image.width, 1024u);
  EXPECT_EQ(image.height, 683u);
}

TEST(UprightAnalysisImage, ExcludedSensorPositionsReadBright) {
  auto photo = testing::draw_photo(
      40, 40, colour::kIdentity3, [](float, float) { return 0.2f; }, 0.0f);
  CoverageMask mask;
  mask.width = 2;
  mask.height = 1;
  mask.cells = {0, 255};  // the left half holds no camera data
  photo->photo.coverage = &mask;
  const UprightAnalysisImage image = render_upright_analysis_image(photo->photo, model::Recipe{});
  ASSERT_EQ(image.pixels.size(), 1600u);
  EXPECT_FLOAT_EQ(image.pixels[5], 255.0f);
  EXPECT_FLOAT_EQ(image.pixels[35], 255.0f);  // and the rest saturates as the brightest
}

TEST(UprightAnalysisImage, APhotoWithoutPixelsGivesAnEmptyImage) {
  EXPECT_TRUE(render_upright_analysis_image(UprightPhoto{}, model::Recipe{}).pixels.empty());
  // Damaged pixels do not spoil the normalisation of the rest.
  auto photo = testing::draw_photo(
      30, 30, colour::kIdentity3, [](float x, float) { return x < 0.0f ? 0.1f : 0.4f; }, 0.0f);
  photo->pixels.dense()->plane(0)(20, 3) = std::numeric_limits<float>::quiet_NaN();
  const UprightAnalysisImage image = render_upright_analysis_image(photo->photo, model::Recipe{});
  for (const float v : image.pixels) ASSERT_TRUE(std::isfinite(v));
  EXPECT_FLOAT_EQ(image.pixels[25], 255.0f);
}

}  // namespace
}  // namespace trevanoke::engine
