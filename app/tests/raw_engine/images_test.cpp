// The image helpers of thumbnails and previews: RGBA to RGB, the scaling rule, the orientation
// transforms, and the orientation chosen for embedded previews.
#include <gtest/gtest.h>

#include "app/raw_engine/raw_engine.h"

namespace pelquora::app::raw_engine {
namespace {

// A w × h image whose pixel (x, y) holds (x, y, 7).
RgbImage coordinates(uint32_t w, uint32_t h) {
  RgbImage im{w, h, {}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) im.bytes.insert(im.bytes.end(), {uint8_t(x), uint8_t(y), 7});
  return im;
}

std::array<uint8_t, 2> at(const RgbImage& im, uint32_t x, uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * im.width + x) * 3;
  return {im.bytes[i], im.bytes[i + 1]};
}

TEST(Images, RgbaToRgb) {
  auto ok = rgba_to_rgb(2, 1, {1, 2, 3, 255, 4, 5, 6, 0});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  auto short_buffer = rgba_to_rgb(10, 10, std::vector<uint8_t>(399));
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error(), kInvalidRgba);
  EXPECT_FALSE(rgba_to_rgb(0xFFFFFFFF, 0xFFFFFFFF, {}));
}

TEST(Images, ScalingRuleAndOrientation) {
  struct Case {
    uint32_t w, h, edge, orientation, want_w, want_h;
  };
  for (const Case& c : {Case{600, 400, 48, 1, 48, 32}, Case{600, 400, 48, 6, 32, 48},
                        Case{600, 400, 0, 1, 600, 400}, Case{300, 200, 480, 1, 300, 200},
                        Case{1000, 1, 10, 1, 10, 1}}) {
    RgbImage im =
        apply_exif_orientation(scale_to_long_edge(coordinates(c.w, c.h), c.edge), c.orientation);
    EXPECT_EQ(im.width, c.want_w);
    EXPECT_EQ(im.height, c.want_h);
    EXPECT_EQ(im.bytes.size(), std::size_t{c.want_w} * c.want_h * 3);
  }
  // Where the stored corner (0, 0) lands for each orientation of a 4 × 3 image.
  const RgbImage src = coordinates(4, 3);
  struct Corner {
    uint32_t orientation, x, y;
  };
  for (const Corner& c :
       {Corner{1, 0, 0}, Corner{2, 3, 0}, Corner{3, 3, 2}, Corner{4, 0, 2}, Corner{5, 0, 0},
        Corner{6, 2, 0}, Corner{7, 2, 3}, Corner{8, 0, 3}, Corner{9, 0, 0}}) {
    const RgbImage out = apply_exif_orientation(src, c.orientation);
    EXPECT_EQ(at(out, c.x, c.y), (std::array<uint8_t, 2>{0, 0})) << "orientation " << c.orientation;
  }
  // A flat image stays flat through the triangle filter.
  RgbImage flat{50, 40, std::vector<uint8_t>(50 * 40 * 3, 90)};
  for (uint8_t v : scale_to_long_edge(flat, 13).bytes) ASSERT_EQ(v, 90);
}

// A JPEG head with an APP1 EXIF block holding one Orientation entry.
std::vector<uint8_t> jpeg_with_orientation(uint16_t value, bool little) {
  std::vector<uint8_t> tiff =
      little ? std::vector<uint8_t>{'I',
                                    'I',
                                    42,
                                    0,
                                    8,
                                    0,
                                    0,
                                    0,
                                    1,
                                    0,
                                    0x12,
                                    0x01,
                                    3,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    uint8_t(value),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0}
             : std::vector<uint8_t>{'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
                                    0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, uint8_t(value),
                                    0,    0,    0, 0,  0, 0};
  std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  const auto len = static_cast<uint16_t>(app1.size() + 2);
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(Images, EmbeddedPreviewOrientation) {
  // The preview's own orientation 2..8 wins over the raw code.
  EXPECT_EQ(jpeg_exif_orientation(jpeg_with_orientation(8, true), 600, 400, 6000, 4000, 6), 8u);
  EXPECT_EQ(jpeg_exif_orientation(jpeg_with_orientation(3, false), 600, 400, 6000, 4000, 0), 3u);
  // Orientation 1 and no EXIF follow the raw code, unless the preview is already turned.
  EXPECT_EQ(jpeg_exif_orientation(jpeg_with_orientation(1, true), 600, 400, 6000, 4000, 6), 6u);
  const std::vector<uint8_t> bare = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
  EXPECT_EQ(jpeg_exif_orientation(bare, 600, 400, 6000, 4000, 6), 6u);
  EXPECT_EQ(jpeg_exif_orientation(bare, 400, 600, 6000, 4000, 6), 1u);
  EXPECT_EQ(jpeg_exif_orientation(bare, 400, 600, 6000, 4000, 3), 3u);
  EXPECT_EQ(jpeg_exif_orientation({}, 0, 0, 0, 0, 5), 8u);
  // A truncated block falls back without reading past the bytes.
  auto cut = jpeg_with_orientation(8, true);
  cut.resize(20);
  EXPECT_EQ(jpeg_exif_orientation(cut, 600, 400, 6000, 4000, 0), 1u);
  for (uint32_t code = 0; code < 9; ++code) {
    static constexpr uint32_t kWant[] = {1, 2, 4, 3, 5, 8, 6, 7, 1};
    EXPECT_EQ(exif_orientation_of_raw_code(code), kWant[code]);
  }
}

}  // namespace
}  // namespace pelquora::app::raw_engine
