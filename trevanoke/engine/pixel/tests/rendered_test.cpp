/*
 * Checks how one image buffer changes between float, 8-bit and 16-bit samples, and which values
 * survive the trip. Samples live in a variant, so each conversion reads the alternative that is
 * held and yields another one. The reading calls leave the image usable, while the tests move it
 * into the consuming ones, so whatever is needed for comparison has to be taken first. Clamping,
 * rounding and NaN handling are pinned on single values before whole images rely on them.
 */
#include "trevanoke/engine/pixel/rendered.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trevanoke::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RenderedSamples, FloatToIntegerRounding) {
  struct Case {
    float v;
    uint8_t u8;
    uint16_t u16;
  };
  const Case cases[] = {
      {kNaN, 0, 0},
      {-0.3f, 0, 0},
      {-0.0f, 0, 0},
      {0.0f, 0, 0},
      {1.0f, 255, 65535},
      {7.5f, 255, 65535},
      {0.5f, 128, 32768},
      {INFINITY, 255, 65535},
      {-INFINITY, 0, 0},
      // Just below a half step rounds down, at it rounds up.
      {0.5f / 255.0f, 1, 129},
      {0.499f / 255.0f, 0, 128},
  };
  // 0.5 scales to 127.5 and 32767.5, and both go up. 0.5/255 is 128.5 on the 16-bit scale, hence
  // 129, while 0.499/255 is 128.24, hence 128.
  for (const Case& c : cases) {
    EXPECT_EQ(unit_to_u8(c.v), c.u8) << c.v;
    EXPECT_EQ(unit_to_u16(c.v), c.u16) << c.v;
  }
}

// Takes the samples by value: a named vector passed in is copied, so the caller can still compare
// against it afterwards.
Rendered of(RenderedSamples samples, uint32_t w, uint32_t h) {
  return Rendered{std::move(samples), w, h, OutputSpace::kAdobeRgb};
}

TEST(RenderedSamples, SixteenToEightBit) {
  // One 8-bit step is 257 16-bit steps: 32767/257 is 127.498 and gives 127, 32768/257 is 127.502
  // and gives 128.
  const Rendered r = of(std::vector<uint16_t>{32767, 32768, 65535, 1, 0, 257}, 2, 1);
  EXPECT_EQ(r.rgb8(), (std::vector<uint8_t>{127, 128, 255, 0, 0, 1}));
}

TEST(RenderedSamples, IntegerRoundTripsThroughFloat) {
  std::vector<uint8_t> bytes(256 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 3);
  Rendered eight = of(bytes, 256, 1).into_format(ExportFormat::kF32);
  EXPECT_EQ(eight.format(), ExportFormat::kF32);
  EXPECT_EQ(eight.rgb8(), bytes);
  // 8-bit widens exactly: 255 to 65535.
  EXPECT_EQ(of(bytes, 256, 1).rgb16().back(), 65535);

  std::vector<uint16_t> words(65536 * 3);
  // The 65536 pixels visit every 16-bit value once, on all three channels, so a single lossy value
  // would fail the comparison.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(i / 3);
  Rendered sixteen = of(words, 256, 256).into_format(ExportFormat::kF32);
  EXPECT_EQ(sixteen.rgb16(), words);
  EXPECT_EQ(sixteen.width, 256u);
  EXPECT_EQ(sixteen.space, OutputSpace::kAdobeRgb);
}

TEST(RenderedSamples, TrailingIncompletePixelIsDropped) {
  // Seven bytes hold two whole pixels and one stray sample, the 9. The second byte, 51, becomes
  // 51/255 = 0.2.
  const std::vector<uint8_t> seven{0, 51, 102, 153, 204, 255, 9};
  Rendered r = of(seven, 2, 1).into_format(ExportFormat::kF32);
  const auto& pixels = std::get<std::vector<RgbF>>(r.samples);
  ASSERT_EQ(pixels.size(), 2u);
  EXPECT_EQ(pixels[1][2], 1.0f);
  EXPECT_EQ(pixels[0][1], 0.2f);
}

TEST(RenderedSamples, SameFormatKeepsItsBuffer) {
  Rendered r = of(std::vector<uint16_t>(6, 7), 2, 1);
  // The address is noted before the move. Finding it again afterwards proves that the vector was
  // handed on and not copied.
  const uint16_t* before = std::get<2>(r.samples).data();
  Rendered same = std::move(r).into_format(ExportFormat::kU16);
  EXPECT_EQ(std::get<2>(same.samples).data(), before);

  Rendered eight = of(std::vector<uint8_t>(6, 7), 2, 1);
  const uint8_t* bytes = std::get<1>(eight.samples).data();
  EXPECT_EQ(std::move(eight).into_rgb8().data(), bytes);
}

TEST(RenderedSamples, FloatConversionsWriteThreeSamplesAPixel) {
  // The second pixel covers the edges: NaN goes to 0, 2.0 to full scale and -1.0 to 0.
  Rendered r = of(std::vector<RgbF>{{0.0f, 0.5f, 1.0f}, {kNaN, 2.0f, -1.0f}}, 2, 1);
  EXPECT_EQ(r.rgb8(), (std::vector<uint8_t>{0, 128, 255, 0, 255, 0}));
  EXPECT_EQ(r.rgb16(), (std::vector<uint16_t>{0, 32768, 65535, 0, 65535, 0}));
  Rendered sixteen = std::move(r).into_format(ExportFormat::kU16);
  EXPECT_EQ(sixteen.format(), ExportFormat::kU16);
  EXPECT_EQ(std::get<2>(sixteen.samples).size(), 6u);
  // Every sample format converts from 16-bit through the same rules.
  EXPECT_EQ(std::move(sixteen).into_format(ExportFormat::kU8).rgb8(),
            (std::vector<uint8_t>{0, 128, 255, 0, 255, 0}));
}

TEST(RenderedSamples, EmptyImageConvertsToEmptySequences) {
  for (ExportFormat from : {ExportFormat::kF32, ExportFormat::kU8, ExportFormat::kU16}) {
    for (ExportFormat to : {ExportFormat::kF32, ExportFormat::kU8, ExportFormat::kU16}) {
      Rendered r = of(RenderedSamples{}, 0, 0).into_format(from);
      EXPECT_TRUE(r.rgb8().empty());
      EXPECT_TRUE(r.rgb16().empty());
      Rendered out = std::move(r).into_format(to);
      EXPECT_EQ(out.format(), to);
      EXPECT_TRUE(out.rgb8().empty());
    }
  }
}

}  // namespace
}  // namespace trevanoke::engine
