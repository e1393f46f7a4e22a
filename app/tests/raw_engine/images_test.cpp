// The image helpers of thumbnails and previews: RGBA to RGB, the scaling rule (against the
// filter written plainly), the orientation transforms, and the orientation chosen for embedded
// previews.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/tests/peak_memory.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"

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

// The triangle filter written plainly, one sample at a time in the order the scaling rule sums
// them: horizontal pass into floats, then vertical, each weight a float normalised in double,
// std::lround clamped to 0..255.
RgbImage plain_triangle_scale(const RgbImage& im, uint32_t out_w, uint32_t out_h) {
  struct Tap {
    std::size_t first;
    std::vector<float> w;
  };
  auto taps = [](std::size_t n, std::size_t m) {
    std::vector<Tap> t(m);
    const double ratio = static_cast<double>(n) / m, support = std::max(1.0, ratio);
    for (std::size_t i = 0; i < m; ++i) {
      const double c = (i + 0.5) * ratio;
      const auto lo = std::max<std::ptrdiff_t>(0, std::ptrdiff_t(std::floor(c - support)));
      const auto hi =
          std::min<std::ptrdiff_t>(std::ptrdiff_t(n), std::ptrdiff_t(std::ceil(c + support)));
      double sum = 0;
      t[i].first = std::size_t(lo);
      for (auto k = lo; k < hi; ++k) {
        const double w = std::max(0.0, 1.0 - std::fabs((k + 0.5 - c) / support));
        t[i].w.push_back(float(w));
        sum += w;
      }
      if (sum <= 0) {
        t[i] = Tap{std::min(n - 1, std::size_t(c)), {1.0f}};
        sum = 1;
      }
      for (float& w : t[i].w) w = float(w / sum);
    }
    return t;
  };
  const auto xs = taps(im.width, out_w), ys = taps(im.height, out_h);
  std::vector<float> mid(std::size_t{out_w} * im.height * 3);
  for (uint32_t y = 0; y < im.height; ++y)
    for (uint32_t x = 0; x < out_w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < xs[x].w.size(); ++k)
          acc += xs[x].w[k] * im.bytes[((std::size_t{y} * im.width) + xs[x].first + k) * 3 + c];
        mid[(std::size_t{y} * out_w + x) * 3 + c] = acc;
      }
  RgbImage out{out_w, out_h, std::vector<uint8_t>(std::size_t{out_w} * out_h * 3)};
  for (uint32_t y = 0; y < out_h; ++y)
    for (uint32_t x = 0; x < out_w; ++x)
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < ys[y].w.size(); ++k)
          acc += ys[y].w[k] * mid[((ys[y].first + k) * out_w + x) * 3 + c];
        out.bytes[(std::size_t{y} * out_w + x) * 3 + c] =
            uint8_t(std::clamp(std::lround(acc), 0L, 255L));
      }
  return out;
}

// The four-lane filter gives the plain filter's bytes exactly, reducing by a little or a lot,
// one side much longer than the other, and on noise with saturated samples.
TEST(Images, ScalingMatchesThePlainFilterToTheByte) {
  struct Case {
    uint32_t w, h, edge;
  };
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
  for (const Case& c : {Case{432, 288, 420}, Case{1728, 1152, 480}, Case{97, 61, 96},
                        Case{640, 480, 7}, Case{1000, 3, 333}, Case{5, 900, 64}, Case{2, 2, 1}}) {
    RgbImage im{c.w, c.h, std::vector<uint8_t>(std::size_t{c.w} * c.h * 3)};
    for (uint8_t& b : im.bytes) b = next() < 40 ? 255 : next();
    const RgbImage fast = scale_to_long_edge(im, c.edge);
    const RgbImage plain = plain_triangle_scale(im, fast.width, fast.height);
    ASSERT_EQ(fast.bytes.size(), plain.bytes.size());
    EXPECT_TRUE(fast.bytes == plain.bytes) << c.w << " x " << c.h << " to " << c.edge;
  }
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

// A real JPEG's thumbnail comes from a decode reduced in its transform (1/4 for 2560 × 1600 at
// 440 pixels), then the scaling rule: it stays within a level or two of the whole image decoded
// by djpeg and scaled by the same rule.
TEST(Images, AScaledDecodeOfARealJpegIsItsFullDecodeResized) {
  const std::filesystem::path jpeg = "/usr/share/backgrounds/mate/nature/Aqua.jpg";
  if (!std::filesystem::exists(jpeg) || !testing::have_tool("djpeg")) {
    GTEST_SKIP() << "mate-backgrounds or djpeg missing";
  }
  std::ifstream in(jpeg, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto full = testing::djpeg(bytes);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->width, 2560u);
  for (uint32_t edge : {440u, 1200u}) {
    const RgbImage reference = scale_to_long_edge(*full, edge);
    const auto scaled = rendered_fast_image(jpeg, edge);
    ASSERT_TRUE(scaled) << edge;
    ASSERT_EQ(scaled->width, reference.width) << edge;
    ASSERT_EQ(scaled->height, reference.height) << edge;
    double sum = 0;
    int worst = 0;
    for (std::size_t i = 0; i < reference.bytes.size(); ++i) {
      const int d = std::abs(int(scaled->bytes[i]) - int(reference.bytes[i]));
      sum += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(sum / reference.bytes.size(), 1.5) << edge;
    EXPECT_LT(worst, 40) << edge;
  }
}

// A JPEG whose frame declares 12240 × 12240 pixels (below the raster decoders' 150 megapixels)
// is made into its thumbnail by a decode reduced by 8, holding some megabytes, not by a decode of
// the whole declared image: the engine's decode for the thumbnail is reduced too, where its
// decode of the whole image would need more than the whole budget.
TEST(Images, AJpegDeclaringAHugeFrameIsThumbnailedFromAReducedDecode) {
  const std::vector<uint8_t> bytes = app::testing::jpeg_declaring(12240, 12240);
  ASSERT_FALSE(bytes.empty());
  ASSERT_LT(bytes.size(), 2048u);
  const auto path = testing::temp_path("declared.jpg");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const auto image = rendered_fast_image(path, 440);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 440u);
  EXPECT_EQ(image->height, 440u);
  const auto cost = engine_decode_cost(path, false, 440);
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->width, 12240u);
  EXPECT_LT(cost->bytes, uint64_t{64} << 20);
  const auto whole = engine_decode_cost(path, false, 0);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->bytes, kImageWorkBudgetBytes);
  EXPECT_EQ(image_work_budget().in_use(), 0u);
  std::filesystem::remove(path);
}

using trevanoke::base::testing::peak_growth_kib;

// A sparse TIFF of 12000 × 10000 uncompressed 16-bit RGB samples (720 MB of zeros) whose
// directory follows its samples, as libtiff's writers place it: its thumbnail's and preview's
// decodes are weighed from its directory, read where it lies, not by reading the file, and the
// engine's decode for a thumbnail is the image reduced to its size.
TEST(Images, ARenderedFileIsWeighedFromItsDirectoryNotReadWhole) {
  constexpr uint32_t kWidth = 12000, kHeight = 10000;
  constexpr uint32_t kData = uint32_t{kWidth} * kHeight * 6;
  const auto path = testing::temp_path("directory-last.tif");
  {
    std::string tiff("II*\0", 4);
    const auto u16 = [&](uint32_t v) { tiff += std::string{char(v & 0xff), char(v >> 8)}; };
    const auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(8 + kData);
    std::ofstream out(path, std::ios::binary);
    out << tiff;
    tiff.clear();
    const uint32_t entries[][3] = {
        {256, 4, kWidth}, {257, 4, kHeight}, {258, 3, 16},      {259, 3, 1},     {262, 3, 2},
        {273, 4, 8},      {277, 3, 3},       {278, 4, kHeight}, {279, 4, kData}, {284, 3, 1}};
    u16(std::size(entries));
    for (const auto& [tag, type, value] : entries) {
      u16(tag);
      u16(type);
      u32(1);
      u32(value);
    }
    u32(0);
    out.seekp(8 + kData);
    out << tiff;
  }
  ASSERT_GT(std::filesystem::file_size(path), kData);
  std::optional<std::optional<EngineDecodeCost>> cost;
  const auto growth = peak_growth_kib([&] { cost = engine_decode_cost(path, false, 440); });
  ASSERT_TRUE(*cost);
  EXPECT_EQ((*cost)->width, kWidth);
  EXPECT_EQ((*cost)->height, kHeight);
  EXPECT_LT((*cost)->bytes, uint64_t{1} << 30) << "the decode for 440 pixels is reduced";
  if (growth) {
    EXPECT_LT(*growth, uint64_t{16} << 10) << "peak growth KiB";
  }
  std::filesystem::remove(path);
}

// A NEF of 400 and an ARW of 500 megapixels (real heads, a byte of coded data a pixel, sparse):
// their reduced developments for an export at 2048 and 4096 pixels, with the export's render,
// are weighed within the image budget (so the export is reserved in it, beside other work), and
// well above what the developments hold besides the data they read; at full size they are not.
TEST(Images, AReducedExportOfABigNefOrArwIsWeighedWithinTheBudget) {
  namespace crafted = trevanoke::decode::testing;
  namespace fs = std::filesystem;
  const fs::path heads = "../shared/rawsamples/metadata-only";
  struct Case {
    crafted::RawHead head;
    uint32_t width, height;
  };
  for (const Case& c :
       {Case{crafted::kD7100Head, 23200, 17400}, Case{crafted::kA55Head, 22000, 22700}}) {
    if (!fs::exists(heads / c.head.name)) GTEST_SKIP() << "../shared/rawsamples is not there";
    SCOPED_TRACE(c.head.name);
    const auto path = testing::temp_path("big.raw");
    ASSERT_TRUE(crafted::write_head_with_sensor(heads / c.head.name, c.head.raw_ifd, path, c.width,
                                                c.height, uint64_t{c.width} * c.height));
    for (const uint32_t edge : {2048u, 4096u}) {
      const auto cost = engine_decode_cost(path, true, edge);
      ASSERT_TRUE(cost);
      EXPECT_EQ(cost->width, c.width);
      EXPECT_LE(export_work_bytes(*cost, edge), kImageWorkBudgetBytes) << edge;
    }
    const auto full = engine_decode_cost(path, true, 0, true);
    ASSERT_TRUE(full);
    EXPECT_GT(export_work_bytes(*full, 4096), kImageWorkBudgetBytes);
    std::filesystem::remove(path);
  }
}

// A crop of a raw that is not a DNG develops its part of the sensor alone, its decoder given the
// whole visible area (the CR2's black is measured on its masked photosites): it is weighed as the
// part's development beside the whole sensor's samples its decode holds, at full size and
// reduced, well below the whole photo's development.
TEST(Images, ACropOfARawThatIsNotADngIsWeighedAsItsPartBesideTheWholeSensorsSamples) {
  const std::filesystem::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!std::filesystem::exists(raw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const trevanoke::raw::Rect area{1200, 800, 700, 500};
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full size" : "reduced");
    const uint32_t edge = full ? 0 : 1200;
    const auto whole = engine_decode_cost(raw, true, edge, full);
    const auto part = engine_decode_cost(raw, true, edge, full, area);
    ASSERT_TRUE(whole && part);
    EXPECT_EQ(part->width, area.width);
    EXPECT_EQ(part->height, area.height);
    EXPECT_GE(part->bytes, uint64_t{whole->width} * whole->height * 2) << "the sensor's samples";
    EXPECT_LT(part->bytes, whole->bytes);
    EXPECT_LT(part->kept * 8, whole->kept);
  }
}

}  // namespace
}  // namespace pelquora::app::raw_engine
