/*
 * Checks the steps that finish a rendered image: the size a long edge gives, resizing with and
 * without a clamp to 0..1, the luminance weights by output code, and the marking of pixels the
 * photo does not cover. The resize tests fill a small image from a formula of x and y, hand it to
 * the resize and compare chosen output pixels. NaN stands for a missing sample, and neither it nor
 * an infinity may spread across the whole image. The marking test keeps one render description and
 * changes the geometry and mask it points to.
 */
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/engine/local/sharpening.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace trevanoke::engine {
namespace {

// Pixels are stored row by row, so (x, y) sits at y * w + x, and the tests index their results the
// same way. The callable's result must convert to RgbF.
FloatRgbImage image_of(uint32_t w, uint32_t h, auto value) {
  FloatRgbImage image{std::vector<RgbF>(std::size_t{w} * h), w, h};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) image.pixels[y * w + x] = value(x, y);
  }
  return image;
}

TEST(ResizeTarget, RoundsHalvesAwayFromZero) {
  struct Case {
    uint32_t w, h, edge, out_w, out_h;
  };
  // The long side becomes the edge and the other scales with it: 4000 * 2048 / 6000 = 1365.33
  // gives 1365. The last case gives 1 * 10 / 1000 = 0.01, so a very thin image gets a height of 0,
  // not 1.
  const Case cases[] = {
      {6000, 4000, 2048, 2048, 1365},
      {4000, 6000, 2048, 1365, 2048},
      {3, 1, 2, 2, 1},  // 0.666… rounds to 1
      {4, 1, 2, 2, 1},  // 0.5 rounds away from zero
      {1000, 1, 10, 10, 0},
  };
  for (const Case& c : cases) {
    const ResizeTarget t = resize_target(c.w, c.h, c.edge);
    EXPECT_EQ(t.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(t.height, c.out_h) << c.w << "x" << c.h;
  }
}

TEST(ResizeKeepHighlights, LongEdgeAtOrAboveTheImageLeavesItAlone) {
  // An edge of 0 asks for no resize, 60 equals the long side, and 61 would enlarge the image.
  for (uint32_t edge : {0u, 60u, 61u}) {
    FloatRgbImage image = image_of(60, 40, [](uint32_t x, uint32_t) {
      return RgbF{x * 0.1f, 5.0f, -1.0f};
    });
    // Taken before the move: a moved vector hands over its buffer, so the same address afterwards
    // shows that the pixels were neither copied nor resampled.
    const RgbF* before = image.pixels.data();
    FloatRgbImage out = resize_keep_highlights(std::move(image), edge);
    EXPECT_EQ(out.width, 60u);
    EXPECT_EQ(out.pixels.data(), before);
    EXPECT_EQ(out.pixels[59][0], 5.9f);
  }
}

TEST(ResizeKeepHighlights, KeepsHighlightsThatTheClampWouldCut) {
  // Left half at 3, right half at 0.25: away from the edge both levels survive the resize.
  auto make = [] {
    return image_of(120, 80, [](uint32_t x, uint32_t) {
      return x < 60 ? RgbF{3.0f, 3.0f, 3.0f} : RgbF{0.25f, 0.5f, 0.0f};
    });
  };
  // Halving puts the step between output columns 29 and 30, so columns 5 and 55 lie about 25
  // columns away from its ringing.
  const FloatRgbImage kept = resize_keep_highlights(make(), 60);
  ASSERT_EQ(kept.width, 60u);
  ASSERT_EQ(kept.height, 40u);
  for (uint32_t y = 0; y < 40; ++y) {
    EXPECT_NEAR(kept.pixels[y * 60 + 5][0], 3.0f, 1e-5f);
    EXPECT_NEAR(kept.pixels[y * 60 + 55][1], 0.5f, 1e-6f);
    EXPECT_NEAR(kept.pixels[y * 60 + 55][2], 0.0f, 1e-6f);
  }
  // The filter's ringing at the edge stays visible above 3 and below 0.25.
  float top = 0;
  for (const RgbF& p : kept.pixels) top = std::max(top, p[0]);
  EXPECT_GT(top, 3.0f);

  // Blue drops from 3 to 0 at the step, so without the clamp the ringing would go below 0 and the
  // left half would stay at 3.
  const FloatRgbImage output = resize_to_output(make(), 60);
  for (const RgbF& p : output.pixels) {
    for (float v : p) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
  EXPECT_EQ(output.pixels[5][0], 1.0f);
}

TEST(Lanczos3Resize, ConstantStaysConstantAndMirrorStaysMirrored) {
  // Neither 97 to 40 nor 31 to 13 is a whole ratio, so the filter sits differently on neighbouring
  // output pixels; its weights must still add up to 1 for 0.4 to come back.
  const FloatRgbImage flat = lanczos3_resize(image_of(97, 31,
                                                      [](uint32_t, uint32_t) {
                                                        return RgbF{0.4f, 0.4f, 0.4f};
                                                      }),
                                             40, 13);
  for (const RgbF& p : flat.pixels) EXPECT_NEAR(p[1], 0.4f, 5e-7f);

  // A picture symmetric left to right resizes to a symmetric one: the filter is centred on
  // each output pixel, not half a pixel off.
  const FloatRgbImage mirrored = lanczos3_resize(image_of(90, 9,
                                                          [](uint32_t x, uint32_t y) {
                                                            // 44.5 is the middle of columns 0 to 89, so columns
                                                            // 0 and 89 both give 44.5 / 45. The subtraction is
                                                            // done in float, so a small x does not wrap around.
                                                            const float d =
                                                                std::fabs(x - 44.5f) / 45.0f;
                                                            return RgbF{d, 1.0f - d, y * 0.1f};
                                                          }),
                                                 37, 4);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 37; ++x) {
      const RgbF& a = mirrored.pixels[y * 37 + x];
      const RgbF& b = mirrored.pixels[y * 37 + 36 - x];
      EXPECT_NEAR(a[0], b[0], 2e-6f) << x;
      EXPECT_NEAR(a[1], b[1], 2e-6f) << x;
    }
  }
}

TEST(Lanczos3Resize, NaNStaysWhereItSpreads) {
  FloatRgbImage image = image_of(30, 30, [](uint32_t, uint32_t) { return RgbF{0.5f, 0.5f, 0.5f}; });
  image.pixels[0] = {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f};
  const FloatRgbImage out = resize_to_output(std::move(image), 10);
  // The clamp must let NaN through instead of turning it into a bound. Green stays 0.5 because the
  // channels are filtered separately, and the opposite corner is beyond the filter's reach.
  EXPECT_TRUE(std::isnan(out.pixels[0][0]));
  EXPECT_NEAR(out.pixels[0][1], 0.5f, 1e-6f);
  EXPECT_FALSE(std::isnan(out.pixels[9 * 10 + 9][0]));
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(OutputSpaceLuminance, ByCode) {
  EXPECT_EQ(sharpening::output_luminance_weights(0)[1], 0.7152f);
  EXPECT_EQ(sharpening::output_luminance_weights(1)[0], 0.29734498f);
  EXPECT_EQ(sharpening::output_luminance_weights(2)[2], 0.000085654f);
  // Code 7 must give the same third weight as code 2.
  EXPECT_EQ(sharpening::output_luminance_weights(7)[2], 0.000085654f);
}

// The output half again as large as a 10 × 10 photo: the right and bottom edges fall outside,
// which only a perspective (here one that scales by 1.5) can give.
GeometryView stretch_geometry(bool perspective) {
  Geometry g;
  g.width = perspective ? 10 : 15;
  g.height = perspective ? 10 : 15;
  g.out = {15, 15};
  if (perspective) {
    // 15 output columns over a frame 10 wide step by 10 / 15, and the scale of 1.5 brings that
    // back to one photo pixel per column, so columns 10 to 14 fall past the photo. The inverse has
    // to change together with the matrix.
    g.homography = Homography{1.5f, 0, 0, 0, 1.5f, 0, 0, 0, 1};
    g.inverse = Homography{1.0f / 1.5f, 0, 0, 0, 1.0f / 1.5f, 0, 0, 0, 1};
  }
  return GeometryView(g);
}

TEST(MarkOutside, OnlyUncoveredPixelsOfATransformOrMaskBecomeNaN) {
  auto photo_pixels = base::Image3F::create(10, 10);
  ASSERT_TRUE(photo_pixels);
  SamplingPhoto photo{photo_pixels->view()};
  GeometryView geometry = stretch_geometry(false);
  // Holds pointers to the photo and the geometry, so the later assignments to geometry and
  // photo.coverage take effect through this const object. Both must outlive it.
  const CoverageRender render{&photo, nullptr, &geometry, 15, 15};
  auto grey = [] { return std::vector<RgbF>(15 * 15, RgbF{0.5f, 0.5f, 0.5f}); };

  std::vector<RgbF> pixels = grey();
  mark_outside(pixels, render, {0, 0, 15, 15});
  for (const RgbF& p : pixels) EXPECT_EQ(p[0], 0.5f);

  geometry = stretch_geometry(true);
  // The first call left the pixels grey, so they can be used again here.
  mark_outside(pixels, render, {0, 0, 15, 15});
  for (uint32_t y = 0; y < 15; ++y) {
    for (uint32_t x = 0; x < 15; ++x) {
      const bool outside = x >= 10 || y >= 10;
      const RgbF& p = pixels[y * 15 + x];
      EXPECT_EQ(std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]), outside) << x << "," << y;
    }
  }

  // A region of the output: positions offset by its left and top; and a camera-data mask whose
  // first column of cells is empty.
  geometry = stretch_geometry(false);
  CoverageMask mask{10, 1, std::vector<std::uint8_t>(10, 255)};
  mask.cells[0] = 0;
  photo.coverage = &mask;
  std::vector<RgbF> region(4 * 2, RgbF{0.5f, 0.5f, 0.5f});
  // The region is 4 wide and 2 high, starting at output row 3, while its buffer starts at index 0.
  // Only output column 0 meets the empty cell, so k = 0 and k = 4 become NaN.
  mark_outside(region, render, {0, 3, 4, 2});
  for (uint32_t k = 0; k < region.size(); ++k) EXPECT_EQ(std::isnan(region[k][0]), k % 4 == 0) << k;
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(ResizeKeepHighlights, AnInfiniteSampleDoesNotWipeTheImage) {
  FloatRgbImage image = image_of(40, 40, [](uint32_t, uint32_t) { return RgbF{2.0f, 0.5f, 0.5f}; });
  // Pixels near this corner may turn infinite or NaN; the one checked below is in the opposite
  // corner, where an infinity could arrive only through a value shared across the image.
  image.pixels[0] = {INFINITY, 0.5f, 0.5f};
  const FloatRgbImage out = resize_keep_highlights(std::move(image), 20);
  // Far from the infinite pixel the image keeps its values.
  EXPECT_NEAR(out.pixels[19 * 20 + 19][0], 2.0f, 1e-5f);
  EXPECT_NEAR(out.pixels[19 * 20 + 19][1], 0.5f, 1e-6f);
}

}  // namespace
}  // namespace trevanoke::engine
