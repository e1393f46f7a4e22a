// DNG files decoded by us and by LibRaw (a peer, run as a black box): the real Blackmagic DNG and
// the fixtures LibRaw reads (uncompressed strips, a crop with opcodes, lossless JPEG tiles) must
// agree in size, colour filter layout, levels and every sample. (LibRaw 0.20 misreads the
// uncompressed tiled fixtures; dng_test compares those with the source samples.)
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"

namespace trevanoke::raw {
namespace {

// `tolerated`: the share of samples that may differ (DCT streams: two decoders' inverse
// transforms round a few samples differently), each by at most `max_diff`.
void expect_same_as_libraw(const std::vector<uint8_t>& file, double tolerated = 0,
                           int max_diff = 0) {
  const base::ByteView bytes(file.data(), file.size());
  auto info = read_raw_info(bytes);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  auto image = decode_raw_pixels(bytes, *info, nullptr);
  ASSERT_TRUE(image.has_value()) << image.error().display();

  LibRaw lr;
  std::vector<uint8_t> copy = file;  // LibRaw takes a mutable buffer
  ASSERT_EQ(lr.open_buffer(copy.data(), copy.size()), LIBRAW_SUCCESS);
  ASSERT_EQ(lr.unpack(), LIBRAW_SUCCESS);
  const auto& s = lr.imgdata.sizes;
  ASSERT_NE(lr.imgdata.rawdata.raw_image, nullptr);
  EXPECT_EQ(info->sensor_width, s.raw_width);
  EXPECT_EQ(info->sensor_height, s.raw_height);
  ASSERT_EQ(image->samples.width(), s.raw_width);
  ASSERT_EQ(image->samples.height(), s.raw_height);
  // The filter colours at the image's corner: LibRaw's FC() against our layout.
  ASSERT_TRUE(info->cfa.has_value());
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      const int ours = info->cfa->pattern[y * info->cfa->columns + x];
      EXPECT_EQ(ours == 3 ? 1 : ours, lr.COLOR(y, x) == 3 ? 1 : lr.COLOR(y, x)) << y << "," << x;
    }
  }
  EXPECT_EQ(image->white, lr.imgdata.color.maximum);
  const uint16_t* theirs = lr.imgdata.rawdata.raw_image;
  uint64_t bad = 0;
  int worst = 0;
  for (uint64_t y = 0; y < s.raw_height; ++y) {
    for (uint64_t x = 0; x < s.raw_width; ++x) {
      const uint16_t a = image->samples(x, y), b = theirs[y * (s.raw_pitch / 2) + x];
      if (a == b) continue;
      ++bad;
      worst = std::max(worst, std::abs(int{a} - int{b}));
      if (tolerated == 0 && bad <= 5)
        ADD_FAILURE() << "sample " << x << "," << y << ": " << a << " vs " << b;
    }
  }
  EXPECT_LE(static_cast<double>(bad), tolerated * s.raw_width * s.raw_height) << bad;
  EXPECT_LE(worst, max_diff);
}

TEST(DngAgainstLibRaw, BlackmagicDctTilesMatchUpToTransformRounding) {
  const std::string path =
      std::string(testing::kRawSamples) + "/Blackmagic_PocketCinema4K_12bit.dng";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "rawsamples absent";
  // Its tiles are 12-bit DCT streams (SOF1) of two tile rows per stream row; the linearisation
  // table scales the samples to 16 bits, so one step of the transform is up to 64 there.
  expect_same_as_libraw(testing::read_file(path), 0.0005, 64);
}

TEST(DngAgainstLibRaw, FixturesLibRawReadsMatchSampleForSample) {
  for (const char* name : {"uncompressed16.dng", "crop_opcodes.dng", "ljpeg_tiles.dng"}) {
    SCOPED_TRACE(name);
    auto file = testing::dng_fixture(name);
    if (!file) GTEST_SKIP() << "fixture tools absent";
    expect_same_as_libraw(*file);
  }
}

}  // namespace
}  // namespace trevanoke::raw
