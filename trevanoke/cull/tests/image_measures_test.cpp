// The cull's image measures: sharpness orders real photos above their blurred copies, difference
// hashes find a shifted and recompressed copy within the burst distance and tell different photos
// apart, and the edge cases of the rectangles, the centre crop and the face region.
#include <gtest/gtest.h>

#include "trevanoke/cull/burst_grouping.h"
#include "trevanoke/cull/image_measures.h"
#include "trevanoke/cull/tests/photo_fixtures.h"

namespace trevanoke::cull {
namespace {

using testing::analysis_photo;
using testing::kMatePhotos;

const std::vector<const char*> kPhotos = {"Aqua.jpg",        "Blinds.jpg",    "Dune.jpg",
                                          "FreshFlower.jpg", "Garden.jpg",    "GreenMeadow.jpg",
                                          "LadyBird.jpg",    "RainDrops.jpg", "Storm.jpg",
                                          "TwoWings.jpg",    "Wood.jpg",      "YellowFlower.jpg"};

float sharpness_of(const RgbImage& image) {
  const std::vector<float> lum = luminance_plane(image.view());
  return photo_sharpness(lum, image.width, image.height);
}

uint32_t image_distance(const RgbImage& a, const RgbImage& b) {
  return std::max(hash_distance(difference_hash(a.view()), difference_hash(b.view())),
                  hash_distance(center_hash(a.view()), center_hash(b.view())));
}

TEST(CullMeasuresOnPhotos, SharpnessOrdersAPhotoAboveItsBlurredCopies) {
  TREVANOKE_NEED_PHOTOS();
  for (const char* name : kPhotos) {
    auto photo = analysis_photo(kMatePhotos / name, 480);
    ASSERT_TRUE(photo) << name;
    float previous = sharpness_of(*photo);
    EXPECT_GT(previous, 0.0f) << name;
    for (float sigma : {1.0f, 2.0f, 4.0f}) {
      const float blurred = sharpness_of(testing::gaussian_blur(*photo, sigma));
      EXPECT_LT(blurred, previous) << name << " sigma " << sigma;
      previous = blurred;
    }
  }
}

TEST(CullMeasuresOnPhotos, HashesFindCopiesAndTellPhotosApart) {
  TREVANOKE_NEED_PHOTOS();
  const BurstThresholds t = burst_thresholds(0.5f);
  std::vector<RgbImage> photos;
  for (const char* name : kPhotos) {
    auto photo = analysis_photo(kMatePhotos / name, 480);
    ASSERT_TRUE(photo) << name;
    // The next frame of a burst: the scene moved by 12 pixels of the full frame and the file
    // recompressed at quality 80.
    auto moved = analysis_photo(kMatePhotos / name, 480,
                                "pnmcut -left 12 -top 8 | cjpeg -quality 80 | djpeg -ppm");
    ASSERT_TRUE(moved) << name;
    EXPECT_LE(image_distance(*photo, *moved), t.burst_distance) << name;
    photos.push_back(std::move(*photo));
  }
  for (std::size_t i = 0; i < photos.size(); ++i) {
    EXPECT_EQ(image_distance(photos[i], photos[i]), 0u);
    for (std::size_t j = i + 1; j < photos.size(); ++j) {
      EXPECT_GT(image_distance(photos[i], photos[j]), t.burst_distance)
          << kPhotos[i] << " " << kPhotos[j];
    }
  }
}

TEST(CullMeasures, RegionSharpnessRectangles) {
  // Columns alternating 0 and 1: the Laplacian is ±2 at every pixel, but every second column
  // alone sees +2 only (σ 0).
  auto stripes = [](uint64_t w, uint64_t h) {
    std::vector<float> plane(w * h);
    for (uint64_t y = 0; y < h; ++y)
      for (uint64_t x = 0; x < w; ++x) plane[y * w + x] = static_cast<float>(x % 2);
    return plane;
  };
  const std::vector<float> a = stripes(402, 302);
  EXPECT_NEAR(region_sharpness(a, 402, 302, 1, 1, 401, 301), 1.0f, 1e-6f);  // 120,000 pixels
  const std::vector<float> b = stripes(9, 17145);
  EXPECT_EQ(region_sharpness(b, 9, 17145, 1, 1, 8, 17144), 0.0f);  // 120,001: every second
  // Two columns or two rows after clamping, a uniform region, an empty image.
  EXPECT_EQ(region_sharpness(a, 402, 302, 0, 0, 3, 100), 0.0f);
  EXPECT_EQ(region_sharpness(a, 402, 302, 10, 10, 100, 12), 0.0f);
  EXPECT_GT(region_sharpness(a, 402, 302, 10, 10, 100, 13), 0.9f);
  const std::vector<float> flat(100 * 100, 0.5f);
  EXPECT_EQ(region_sharpness(flat, 100, 100, 0, 0, 100, 100), 0.0f);
  EXPECT_EQ(region_sharpness({}, 0, 0, 0, 0, 10, 10), 0.0f);

  // One sharp cell among fifteen flat ones: a quarter of that cell's value.
  std::vector<float> one(200 * 200, 0.5f);
  // The central band is 30 … 170, cells 35 pixels; the first cell is [30, 65)², textured inside
  // so that its neighbours see no edge.
  for (uint64_t y = 32; y < 63; ++y)
    for (uint64_t x = 32; x < 63; ++x) one[y * 200 + x] = static_cast<float>((x + y) % 2) * 0.1f;
  const float cell = region_sharpness(one, 200, 200, 30, 30, 65, 65);
  EXPECT_GT(cell, 0.5f);
  EXPECT_FLOAT_EQ(photo_sharpness(one, 200, 200), cell / 4.0f);
}

RgbImage gradient(uint32_t w, uint32_t h, bool descending) {
  RgbImage image{w, h, std::vector<uint8_t>(std::size_t{w} * h * 3)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        const uint32_t v = descending ? (w - x) * 200 / w : x * 200 / w;
        image.bytes[(std::size_t{y} * w + x) * 3 + c] = static_cast<uint8_t>(v + (y * 7 + c) % 13);
      }
  return image;
}

TEST(CullMeasures, DifferenceHashes) {
  // A 9 × 8 image is used as it is: brighter on the left everywhere sets every bit.
  EXPECT_EQ(difference_hash(gradient(9, 8, true).view()), ~uint64_t{0});
  EXPECT_EQ(difference_hash(gradient(9, 8, false).view()), 0u);
  const RgbImage big = gradient(300, 200, true);
  EXPECT_EQ(difference_hash(big.view()), ~uint64_t{0});
  // A mirror image gives another hash.
  EXPECT_NE(difference_hash(big.view()), difference_hash(gradient(300, 200, false).view()));

  // Centre: the whole image below 16 on a side; a 9-pixel-wide crop from 16 to 19 columns.
  const RgbImage tiny = gradient(15, 40, true);
  EXPECT_EQ(center_hash(tiny.view()), difference_hash(tiny.view()));
  const RgbImage narrow = gradient(18, 40, true);
  EXPECT_EQ(center_hash(narrow.view()),
            difference_hash(copy_region(narrow.view(), 4, 10, 9, 20).view()));
  const RgbImage odd = gradient(301, 201, true);
  EXPECT_EQ(center_hash(odd.view()),
            difference_hash(copy_region(odd.view(), 75, 50, 150, 100).view()));
}

Face face_box(float x, float y, float w, float h) {
  Face f;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  return f;
}

TEST(CullMeasures, FaceRegionHash) {
  RgbImage image = gradient(200, 150, true);
  // Scatter some detail so that regions differ.
  for (std::size_t i = 0; i < image.bytes.size(); i += 3)
    image.bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  const RgbView v = image.view();
  EXPECT_FALSE(face_region_hash(v, {}).has_value());
  const std::vector<Face> small = {face_box(10, 10, 11.9f, 40)};
  EXPECT_FALSE(face_region_hash(v, small).has_value());
  EXPECT_FALSE(
      face_region_hash(gradient(15, 100, true).view(), std::vector<Face>{face_box(0, 0, 14, 14)}));

  // The largest face's box padded by a tenth: [50 − 4, 90 + 4) × [20 − 5, 70 + 5).
  const std::vector<Face> one = {face_box(50, 20, 40, 50)};
  EXPECT_EQ(face_region_hash(v, one), difference_hash(copy_region(v, 46, 15, 48, 60).view()));
  // A second face of 29 % of its area does not widen the region; one of 30 % does.
  const std::vector<Face> weak = {face_box(50, 20, 40, 50), face_box(120, 30, 20, 29)};
  EXPECT_EQ(face_region_hash(v, weak), face_region_hash(v, one));
  const std::vector<Face> strong = {face_box(120, 30, 20, 30), face_box(50, 20, 40, 50)};
  // Union [50, 140) × [20, 70), padded by 9 and 5.
  EXPECT_EQ(face_region_hash(v, strong), difference_hash(copy_region(v, 41, 15, 108, 60).view()));
  // Clipped at the image's edge; a padded region under 12 pixels gives none.
  const std::vector<Face> corner = {face_box(-5, -5, 20, 20)};
  EXPECT_EQ(face_region_hash(v, corner), difference_hash(copy_region(v, 0, 0, 17, 17).view()));
  const std::vector<Face> outside = {face_box(195, 10, 30, 30)};
  EXPECT_FALSE(face_region_hash(v, outside).has_value());
}

}  // namespace
}  // namespace trevanoke::cull
