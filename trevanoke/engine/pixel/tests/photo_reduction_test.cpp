/*
 * Checks how a camera image is shrunk to a longest side and how the default crop follows it to the
 * new size. reduced_size fixes the output size, reduction_span gives the source range behind each
 * output pixel, and reduce_camera_image averages those boxes and cleans negative samples. The
 * shared-pointer variants hand back the same image when no reduction is needed.
 */
#include "trevanoke/engine/pixel/photo_reduction.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

base::Image3F ramp_image(std::size_t w, std::size_t h) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // No sample is negative, so cleaning leaves the ramp alone, and the channel offset would
        // expose swapped planes.
        img.row(c, y)[x] = static_cast<float>(x + 10 * y + c) * 0.001f;
      }
    }
  }
  return img;
}

TEST(ReducedSize, RoundingAndFloor) {
  // The limit applies to the longer side; the other follows as 2000 / 3 = 666.7, rounded to 667. A
  // limit above the photo's size never enlarges it.
  EXPECT_EQ(reduced_size(3000, 2000, 1000), (ReducedSize{1000, 667}));
  EXPECT_EQ(reduced_size(3000, 2000, 3000), (ReducedSize{3000, 2000}));
  EXPECT_EQ(reduced_size(3000, 2000, 5000), (ReducedSize{3000, 2000}));
  // A side that would round to 0 is held at one pixel.
  EXPECT_EQ(reduced_size(3000, 2000, 0), (ReducedSize{1, 1}));
  EXPECT_EQ(reduced_size(10000, 3, 100), (ReducedSize{100, 1}));
}

TEST(ReductionSpan, Spans) {
  EXPECT_EQ(reduction_span(0, 3000, 1000).begin, 0u);
  EXPECT_EQ(reduction_span(0, 3000, 1000).end, 3u);
  // Ends are exclusive and rounded down: 2000 / 667 is just under 3, so output 0 takes rows 0..1
  // and output 1 takes rows 2..4. Each span starts where the previous one ends, so no row is lost
  // or counted twice.
  EXPECT_EQ(reduction_span(0, 2000, 667).end, 2u);
  EXPECT_EQ(reduction_span(1, 2000, 667).begin, 2u);
  EXPECT_EQ(reduction_span(1, 2000, 667).end, 5u);
}

TEST(CleanCameraSample, Examples) {
  const Vec3 a = clean_camera_sample({-0.2f, 0.3f, 0.8f});
  EXPECT_NEAR(a[0], 0.0f, 1e-6f);
  EXPECT_NEAR(a[1], 0.35f, 1e-6f);
  EXPECT_NEAR(a[2], 0.7f, 1e-6f);
  // With no positive channel to draw on, the result is black.
  EXPECT_EQ(clean_camera_sample({-1, 0, 0}), (Vec3{0, 0, 0}));
  const Vec3 b = clean_camera_sample({-1, 0.2f, 0});
  for (float v : b) EXPECT_NEAR(v, 0.1f, 1e-6f);
  const Vec3 positive = {0.1f, NAN, 0.3f};
  // NaN is not below zero, so this sample counts as having no negative channel and passes through.
  // It is checked by channel because NaN never equals itself.
  const Vec3 kept = clean_camera_sample(positive);
  EXPECT_EQ(kept[0], 0.1f);
  EXPECT_TRUE(std::isnan(kept[1]));
}

TEST(ReduceCameraImage, BoxAverageAndThreads) {
  const base::Image3F src = ramp_image(30, 20);
  const base::Image3F r = reduce_camera_image(src.view(), 10, 1).value();
  ASSERT_EQ(r.width(), 10u);
  ASSERT_EQ(r.height(), 7u);
  // Output (0, 0) averages columns 0..2 of rows 0..1.
  float sum = 0;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) sum += src.row(0, y)[x];
  // The six samples are 0, 1, 2, 10, 11 and 12 thousandths, so the mean is 0.006.
  EXPECT_FLOAT_EQ(r.row(0, 0)[0], sum / 6);
  const base::Image3F many = reduce_camera_image(src.view(), 10, 0).value();
  for (int c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 7; ++y)
      for (std::size_t x = 0; x < 10; ++x) EXPECT_EQ(many.row(c, y)[x], r.row(c, y)[x]);
  // Full size cleans only negative samples.
  base::Image3F neg = ramp_image(4, 4);
  neg.row(0, 1)[1] = -0.2f;
  neg.row(1, 1)[1] = 0.3f;
  neg.row(2, 1)[1] = 0.8f;
  const base::Image3F cleaned = reduce_camera_image(neg.view(), 100).value();
  EXPECT_NEAR(cleaned.row(1, 1)[1], 0.35f, 1e-6f);
  EXPECT_EQ(cleaned.row(0, 2)[3], neg.row(0, 2)[3]);
}

TEST(ReduceCameraImage, LightPairingAndSharing) {
  auto photo = std::make_shared<const base::Image3F>(ramp_image(30, 20));
  auto light = std::make_shared<const base::Image3F>(ramp_image(30, 20));
  const PhotoWithLight reduced = reduce_camera_image_with_light({photo, light}, 10).value();
  ASSERT_TRUE(reduced.light);
  EXPECT_EQ(reduced.light->width(), reduced.pixels->width());
  EXPECT_EQ(reduced.light->height(), reduced.pixels->height());
  const PhotoWithLight full = reduce_camera_image_with_light({photo, light}, 100).value();
  // Pointer equality, so at full size the light is passed on and not copied.
  EXPECT_EQ(full.light, light);
  auto odd = std::make_shared<const base::Image3F>(ramp_image(15, 10));
  // Light of another size than the photo is dropped, while the reduction itself still succeeds.
  EXPECT_FALSE(reduce_camera_image_with_light({photo, odd}, 10).value().light);
  EXPECT_EQ(reduced_shared_image(photo, 30).value(), photo);
  EXPECT_NE(reduced_shared_image(photo, 10).value(), photo);
}

TEST(DefaultCrop, Examples) {
  DefaultCropFacts f{1500, 1000, 6000, 4000, 5968, 3984, 16, 8};
  // The photo is a quarter of 6000 x 4000, so the crop edges divide evenly: 16 / 4 = 4 on the left
  // and (16 + 5968) / 4 = 1496 on the right.
  EXPECT_EQ(default_crop_pixel_rect(f, true), (PixelRect{4, 2, 1496, 998}));
  EXPECT_EQ(default_crop_pixel_rect(f, false), (PixelRect{4, 2, 1496, 998}));
  f.width = 1000;
  f.height = 667;
  // At a sixth the edges fall between pixels, at about 2.67 and 997.33 across. With true they
  // round inwards to 3 and 997, with false outwards to 2 and 998.
  EXPECT_EQ(default_crop_pixel_rect(f, true), (PixelRect{3, 2, 997, 665}));
  EXPECT_EQ(default_crop_pixel_rect(f, false), (PixelRect{2, 1, 998, 666}));
  // Overrunning the full width centres the crop; full height keeps the height.
  const DefaultCropFacts centred{6000, 4000, 6000, 4000, 5000, 4000, 2000, 0};
  // 2000 + 5000 runs past 6000, so the left edge becomes (6000 - 5000) / 2 = 500.
  EXPECT_EQ(default_crop_pixel_rect(centred, true), (PixelRect{500, 0, 5500, 4000}));
  // No rectangle comes back for an empty crop, for one that covers the whole photo, for one that
  // shrinks to less than a pixel, or for a photo of zero width.
  EXPECT_FALSE(default_crop_pixel_rect({6000, 4000, 6000, 4000, 0, 0, 0, 0}, true));
  EXPECT_FALSE(default_crop_pixel_rect({6000, 4000, 6000, 4000, 6000, 4000, 0, 0}, true));
  EXPECT_FALSE(default_crop_pixel_rect({2, 2, 6000, 4000, 10, 10, 100, 100}, true));
  EXPECT_FALSE(default_crop_pixel_rect({0, 2, 6000, 4000, 10, 10, 100, 100}, true));
}

}  // namespace
}  // namespace trevanoke::engine
