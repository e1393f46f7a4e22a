/*
 * Checks how decoded images are turned upright and how their rows become RGB. Each EXIF code is
 * translated to the internal orientation code and back, then applied to a tiny image whose samples
 * are all different, so any misplaced pixel shows. The conversion test feeds one 16-bit row to
 * both the float and the 8-bit routine.
 */
#include "trevanoke/decode/raster/decoded_image.h"

#include <gtest/gtest.h>

namespace trevanoke::decode {
namespace {

// A 3 × 2 grey image 0 1 2 / 3 4 5 turned by every code, as EXIF describes the codes.
TEST(Orientation, EveryCodeMovesPixelsAsExifSays) {
  auto image = DecodedImage::create(3, 2, kGrey8);
  ASSERT_TRUE(image);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      image->view<std::uint8_t>()(x, y) = static_cast<std::uint8_t>(y * 3 + x);
  struct Case {
    std::uint32_t exif;
    std::uint32_t w, h;
    std::vector<int> pixels;
  };
  // Codes 5 to 8 swap the sides, 3 × 2 becoming 2 × 3. Code 6 starts with 3 0, the left column
  // read upwards: a quarter turn clockwise.
  const Case cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const Case& c : cases) {
    // orient_image takes its input by move, so each case needs a fresh copy.
    auto copy = DecodedImage::create(3, 2, kGrey8);
    ASSERT_TRUE(copy);
    base::copy_samples<std::uint8_t>(image->view<std::uint8_t>(), copy->view<std::uint8_t>());
    const std::uint8_t code = orientation_from_exif(c.exif);
    EXPECT_EQ(exif_from_orientation(code), c.exif);
    auto turned = orient_image(std::move(*copy), code);
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->width(), c.w) << c.exif;
    ASSERT_EQ(turned->height(), c.h) << c.exif;
    std::vector<int> got;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) got.push_back(turned->view<std::uint8_t>()(x, y));
    EXPECT_EQ(got, c.pixels) << "EXIF orientation " << c.exif;
  }
}

TEST(SampleConversion, RowsSpreadGreyDropAlphaAndScale) {
  auto image = DecodedImage::create(2, 1, kGreyAlpha16);
  ASSERT_TRUE(image);
  auto v = image->view<std::uint16_t>();
  // Even sample positions hold grey and odd ones alpha; 7 and 9 must not reach the output.
  v(0, 0) = 65535;
  v(1, 0) = 7;
  v(2, 0) = 0;
  v(3, 0) = 9;
  float rgb[6];
  row_to_rgb_f32(*image, 0, rgb);
  EXPECT_EQ(rgb[0], 1.0f);
  EXPECT_EQ(rgb[2], 1.0f);
  EXPECT_EQ(rgb[3], 0.0f);
  std::uint8_t rgb8[6];
  row_to_rgb8(*image, 0, rgb8);
  EXPECT_EQ(rgb8[1], 255);
  EXPECT_EQ(rgb8[4], 0);
}

}  // namespace
}  // namespace trevanoke::decode
