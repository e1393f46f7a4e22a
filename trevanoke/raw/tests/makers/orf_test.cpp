// Olympus ORF: the codec's round trips through the test encoder (random pictures, thin ones and
// the real CR2's samples), and files made here for the parser's packing choice, maker note,
// levels, crops and errors, decoded through the dispatcher. There is no real ORF file here.
#include <gtest/gtest.h>

#include <random>

#include "trevanoke/raw/containers/orf.h"
#include "trevanoke/raw/decompressors/olympus.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/makers/olympus_encoder.h"
#include "trevanoke/raw/tests/makers/orf_builder.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using testing::olympus_note;
using testing::OrfFile;
using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Makes a blocky, noisy picture from a fixed seed, so a failing case repeats exactly. Odd columns
// sit 200 higher, so direct neighbours differ while columns of one parity stay close, which is
// what a predictor looking two columns back relies on.
std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  const int max = (1 << bits) - 1;
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int s = ((x / 9 + y / 5) % 3) * max / 4 + static_cast<int>(rng() % 50) + (x & 1) * 200;
      // About one sample in thirty jumps anywhere in the range, to force large differences and
      // wide magnitudes.
      if (rng() % 30 == 0) s = static_cast<int>(rng() % (max + 1));
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp(s, 0, max));
    }
  }
  return v;
}

std::vector<uint16_t> decode(const std::vector<uint8_t>& data, uint32_t w, uint32_t h,
                             uint32_t skip) {
  auto plane = allocate_samples(w, h);
  // EXPECT rather than ASSERT: the fatal form needs a function returning void, and this one
  // returns the samples.
  EXPECT_TRUE(olympus_decode(view(data), {skip}, plane->view(), nullptr));
  std::vector<uint16_t> out;
  // Takes w samples from each row pointer, so the comparison does not depend on how far apart the
  // plane's rows lie.
  for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), plane->row(y), plane->row(y) + w);
  return out;
}

// A picture 1 wide has no left neighbours and one 1 high has none above, so the thin cases stay on
// the predictor's edge branches. In the encoder's terms a run of zeros is an escape with a zero
// high part and zero magnitude, so each sample equals its prediction, 0.
TEST(OlympusCodec, RoundTripsRandomAndThinPictures) {
  struct Case {
    uint32_t w, h, bits, skip;
  };
  for (const Case& c : {Case{64, 40, 12, 7}, Case{33, 17, 14, 8}, Case{1, 9, 12, 7},
                        Case{9, 1, 12, 7}, Case{256, 4, 10, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " bits " << c.bits);
    const auto samples = picture(c.w, c.h, c.bits, c.w * 7 + c.h);
    EXPECT_EQ(decode(testing::olympus_encode(samples, c.w, c.h, c.skip), c.w, c.h, c.skip),
              samples);
  }
  // An all-zero stream, and one shorter than its header, decode to zeros.
  EXPECT_EQ(decode(std::vector<uint8_t>(64, 0), 8, 4, 7), std::vector<uint16_t>(32, 0));
  // The three bytes are 0xFF so that taking them for picture data could not pass unnoticed as
  // zeros.
  EXPECT_EQ(decode(std::vector<uint8_t>(3, 0xFF), 8, 4, 7), std::vector<uint16_t>(32, 0));
}

TEST(OlympusCodec, RoundTripsTheRealCr2Samples) {
  auto file = load_eos30d();
  if (!file) GTEST_SKIP() << kEos30dPath << " is not installed";
  const base::ByteView bytes(file->data(), file->size());
  auto info = read_raw_info(bytes);
  ASSERT_TRUE(info) << info.error().display();
  auto image = decode_raw_pixels(bytes, *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  const uint32_t w = 1600, h = 500;
  std::vector<uint16_t> crop;
  // Collected row by row, because the encoder finds a sample at r * width + c with the crop's
  // width, not the full image's.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) crop.push_back(image->samples(x, y));
  }
  EXPECT_EQ(decode(testing::olympus_encode(crop, w, h, 7), w, h, 7), crop);
}

// The flag is raised before the call. 64 zero bytes are enough for the 8 × 4 picture in the
// round-trip test, so a 4 × 4 one can fail here only because of the flag.
TEST(OlympusCodec, CancelledBeforeTheFirstRow) {
  CancelFlag cancel;
  cancel.cancel();
  auto plane = allocate_samples(4, 4);
  std::vector<uint8_t> data(64, 0);
  EXPECT_EQ(olympus_decode(view(data), {7}, plane->view(), &cancel).error().kind,
            RawErrorKind::kCancelled);
}

// Each case changes the bits tag, the photometric tag or the declared strip size and expects
// another way to unpack the same 40 × 30 picture. The errors and size roundings at the end reuse
// one OrfFile, so each step there inherits the fields set before it.
TEST(OrfContainer, PackingFollowsBitsPhotometricAndTheStripSize) {
  struct Case {
    uint32_t bits;
    std::optional<uint32_t> photometric;
    uint32_t strip_bytes;
    DecodePlan plan;
    OrfPacking packing;
    uint64_t group;
  };
  // 1200 samples. A strip of px * 8 / 5 is 1920 bytes, 64 a row where 40 samples of 12 bits fill
  // 60, which leaves one filler byte for every ten samples; px * 3 / 2 is 1800 bytes, with no room
  // for filler.
  const uint32_t px = 40 * 30;
  const Case cases[] = {
      {12, 2, px * 2, DecodePlan::kOrfPacked, OrfPacking::kFields, 1},
      {12, std::nullopt, px * 8 / 5, DecodePlan::kOrfPacked, OrfPacking::kPacked, 3},
      {12, std::nullopt, px * 3 / 2, DecodePlan::kOrfPacked, OrfPacking::kPacked, 4},
      {16, std::nullopt, px * 2, DecodePlan::kOrfUnpacked, OrfPacking::kWords, 1},
      {16, std::nullopt, px, DecodePlan::kOrfCompressed, OrfPacking::kCompressed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(decode_plan_name(c.plan));
    OrfFile f;
    f.bits = c.bits;
    f.photometric = c.photometric;
    // Varied bytes for every sample, and a row table's worth after them for the two fields.
    f.data.resize(c.strip_bytes + 2048);
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<uint8_t>(i * 37 + 11);
    // Without this the tag would hold the padded data size: the last case would declare 3248 bytes
    // instead of 1200 and no longer fall below two bytes a sample.
    f.strip_bytes = c.strip_bytes;
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, c.plan);
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    const auto& l = *std::get<std::shared_ptr<const OrfLayout>>(info->layout.payload);
    EXPECT_EQ(l.packing, c.packing);
    // The packed description is compared only for the two packings that use it.
    if (c.packing == OrfPacking::kPacked || c.packing == OrfPacking::kFields) {
      EXPECT_EQ(l.packed.group, c.group);
      EXPECT_EQ(l.packed.filler, c.group == 3 ? 1 : 0);
    }
    // No maker note: valid bits 12, black 0, white 4095 without a facts row, colour space 2.
    EXPECT_EQ(l.bits, 12u);
    EXPECT_EQ(info->color_space, 2);
    EXPECT_EQ(info->flip, 5u);  // orientation 8
  }
  OrfFile f;
  f.bits = 14;
  f.data.assign(16, 0);
  // The tag declares 1000 bytes while 16 are stored. That is enough here, since the checks below
  // parse the file and decode no pixels.
  f.strip_bytes = 1000;
  EXPECT_EQ(read_raw_info(view(f.build())).error().display(),
            "Unsupported RAW variant: ORF of 14 bits");
  f.height = 31;
  f.bits = 16;
  // The built file is a temporary that ends with this statement, so the lines below compare parsed
  // fields and must not decode from it. The odd height 31 is expected to round up to 32.
  auto odd = read_raw_info(view(f.build()));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->sensor_height, 32u);
  EXPECT_EQ(odd->visible_height, 32u);
  f.width = 10400;
  auto wide = read_raw_info(view(f.build()));
  ASSERT_TRUE(wide);
  // The visible width is 12 columns less than the 10400 of the width tag.
  EXPECT_EQ(wide->visible_width, 10388u);
}

TEST(OrfContainer, MakerNoteLevelsCropsStyleAndWhiteBalance) {
  // Used only to make entries; olympus_note lays them out in a builder of its own.
  TiffBuilder t(true);
  OrfFile f;
  f.bits = 16;
  f.data.assign(16, 0);
  f.strip_bytes = 100;
  f.note = olympus_note({t.shorts(0x1017, {480}), t.shorts(0x1018, {400}),
                         t.shorts(0x1012, {64, 65, 66, 67}), t.shorts(0x102C, {14})},
                        {t.shorts(0x010A, {300, 500}), t.shorts(0x010C, {450, 350}),
                         t.shorts(0x010D, {600, 250}), t.longs(0x0612, {9}), t.longs(0x0613, {7}),
                         t.longs(0x0614, {4000}), t.longs(0x0615, {3000}), t.shorts(0x1112, {2})},
                        {t.shorts(0x0507, {1}), t.shorts(0x0520, {2})});
  auto info = read_raw_info(view(f.build()));
  ASSERT_TRUE(info) << info.error().display();
  // Red comes from tag 0x1017 and blue from 0x1018, with both greens at 256.
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{480, 256, 400, 256}));
  // The note has three preset tags, for slots 1 to 3, so slot 0 stays zero.
  EXPECT_EQ(info->wb_presets[0], (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(info->wb_presets[1], (std::array<float, 3>{600, 256, 250}));  // C: 0x010D
  EXPECT_EQ(info->wb_presets[2], (std::array<float, 3>{450, 256, 350}));  // B: 0x010C
  EXPECT_EQ(info->wb_presets[3], (std::array<float, 3>{300, 256, 500}));  // A: 0x010A
  // Valid bits 14: the black levels (a, b, d, c) shifted by 2.
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{256, 260, 268, 264}));
  EXPECT_EQ(info->bits, 14u);
  // The largest value of 14 valid bits, 2^14 − 1.
  EXPECT_EQ(info->white, 16383u);
  // The crop tags give 4000 × 3000 at (9, 7). The odd corner moves to (10, 8) and each size loses
  // one, so the far edges stay at 4009 and 3007.
  EXPECT_EQ(info->default_crop, (Rect{10, 8, 3999, 2999}));
  // 3:2 inside 4000 × 3000 at (9, 7): 4000 × 2666 at (9, 174), rounded to even.
  EXPECT_EQ(info->aspect_crop, (Rect{10, 174, 3999, 2666}));
  EXPECT_EQ(info->look_name, "Natural");
  // Replaces the 2 that a file without a maker note gets.
  EXPECT_EQ(info->color_space, 1);

  // A second black set with valid bits 14 is taken as it stands; aspect 1 (4:3) gives none.
  f.note = olympus_note(
      {t.shorts(0x102C, {14})},
      {t.shorts(0x0606, {100, 101, 102, 103}), t.shorts(0x1112, {1}), t.longs(0x0612, {0}),
       t.longs(0x0613, {0}), t.longs(0x0614, {40}), t.longs(0x0615, {30})},
      {});
  info = read_raw_info(view(f.build()));
  ASSERT_TRUE(info) << info.error().display();
  // The last two levels trade places as in the first note, but nothing is shifted.
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{100, 101, 103, 102}));
  EXPECT_EQ(info->aspect_crop, kNoCrop);
  // Valid bits 14 shifted the levels by 2, so 16 shifts them by 4: 4096 becomes 65536, one more
  // than a 16-bit sample can hold.
  f.note = olympus_note({t.shorts(0x102C, {16}), t.shorts(0x1012, {4096, 0, 0, 0})}, {}, {});
  EXPECT_EQ(read_raw_info(view(f.build())).error().display(), "Corrupt RAW data: ORF black level");
}

// Takes encoded pictures through the whole path: build a file, parse it, check the plan, then
// decode and compare each sample. The word-sized and truncated files after the loop follow the
// same path up to the point they test.
TEST(OrfContainer, CompressedAndWordDataDecodeThroughTheDispatcher) {
  TiffBuilder t(true);
  const uint32_t w = 48, h = 16;
  for (uint32_t bits : {12u, 14u}) {
    SCOPED_TRACE(bits);
    const auto samples = picture(w, h, bits, bits);
    OrfFile f;
    f.width = w;
    f.height = h;
    // The bits tag stays 16 for both depths; the real depth travels in the maker note's 0x102C,
    // and the header length of 7 or 8 bytes passed to the encoder has to agree with it.
    f.bits = 16;
    f.data = testing::olympus_encode(samples, w, h, bits < 13 ? 7 : 8);
    f.strip_bytes = w * h;  // less than 2 bytes a sample: compressed
    f.note = olympus_note({t.shorts(0x102C, {static_cast<uint16_t>(bits)})}, {}, {});
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_EQ(info->plan, DecodePlan::kOrfCompressed);
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(image->samples(x, y), samples[y * w + x]);
    }
  }
  // 16-bit big-endian words of 12 valid bits: shifted right by 4.
  OrfFile f;
  f.width = 4;
  f.height = 2;
  f.big_endian = true;
  // Eight samples in 16 bytes are exactly two bytes each, which selects plain words instead of
  // compressed data.
  f.data.assign(16, 0);
  f.data[0] = 0x12;
  f.data[1] = 0x30;
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_EQ(info->plan, DecodePlan::kOrfUnpacked);
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), *info);
  // 0x1230 >> 4. Reading the two bytes in the wrong order would give 0x3012 and so 0x301.
  EXPECT_EQ(image->samples(0, 0), 0x123);
  // Compressed data far too short for its image is refused before the image is allocated.
  OrfFile big;
  big.width = 4000;
  big.height = 3000;
  big.data.assign(64, 0);
  big.strip_bytes = 64;
  const auto big_file = big.build();
  auto big_info = read_raw_info(view(big_file));
  // Parsing has to succeed: 64 bytes for 12 million samples is an error of the decode step, not of
  // the header.
  ASSERT_TRUE(big_info);
  EXPECT_EQ(decode_raw_pixels(view(big_file), *big_info, nullptr).error().display(),
            "Corrupt RAW data: ORF data ends early");
}

TEST(OrfHelpers, AspectCropJpegAfterFieldsAndTheCameraMatrix) {
  // No crop comes back when the ratio already fits, nor when one of its terms is zero.
  EXPECT_FALSE(aspect_crop({0, 0, 4000, 3000}, 4, 3));
  EXPECT_FALSE(aspect_crop({0, 0, 4000, 3000}, 0, 3));
  // The full height is kept and the width cut to 3000, centred by (4000 − 3000) / 2 = 500.
  EXPECT_EQ(aspect_crop({0, 0, 4000, 3000}, 1, 1), (Rect{500, 0, 3000, 3000}));
  // 4000 × 9 / 16 = 2250 rows, starting at (3000 − 2250) / 2 = 375. The odd start shows that
  // rounding to even is not done by this function.
  EXPECT_EQ(aspect_crop({0, 0, 4000, 3000}, 16, 9), (Rect{0, 375, 4000, 2250}));
  // Two fields of 10 rows of 15 bytes (12-bit, width 10): the JPEG at the 2048-aligned end.
  std::vector<uint8_t> block(2 * 2048 + 100, 0);
  // Each field holds 150 bytes and is padded to 2048, so the data after both starts at 4096. FF D8
  // is the marker that opens a JPEG, and the 100 bytes left in the block are its expected length.
  block[4096] = 0xFF;
  block[4097] = 0xD8;
  auto jpeg = find_jpeg_after_fields(view(block), 0, 12, false, 10, 20);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->first, 4096u);
  EXPECT_EQ(jpeg->second, 100u);
  // With half of the marker gone, the right position alone must not count as a JPEG.
  block[4097] = 0;
  EXPECT_FALSE(find_jpeg_after_fields(view(block), 0, 12, false, 10, 20));
  // The identity camera-to-sRGB matrix with neutral multipliers gives the XYZ-to-sRGB matrix.
  auto m = olympus_camera_matrix({2, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1});
  // The first row passed in sums to 2, yet the expected values are those for a row of 1, 0, 0: the
  // scale of a row must not show in the result.
  ASSERT_TRUE(m);
  EXPECT_NEAR((*m)[0], 3.2404542, 1e-4);
  EXPECT_NEAR((*m)[4], 1.8760108, 1e-4);
  // This matrix has an inverse, but its first row sums to zero, so no scale can bring that sum to
  // one. The next call is refused for its zero multiplier.
  EXPECT_FALSE(olympus_camera_matrix({1, -1, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}));
  EXPECT_FALSE(olympus_camera_matrix({1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 1}));
}

}  // namespace
}  // namespace trevanoke::raw
