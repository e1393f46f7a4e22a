/*
 * Builds small TIFF blocks in memory, opens them and checks the shot information, the colour
 * filter pattern and the recognition tests against them. Each case describes IFD0 and, where
 * needed, an EXIF IFD as lists of entries; build() lays them out and returns the bytes together
 * with the reader opened over them. The last test reads a TIFF from disk instead, so the same
 * functions also run on a file the builder did not write.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

// Keeps the bytes and the reader opened over them together. The reader is declared last, so it is
// destroyed before the builder.
struct Built {
  TiffBuilder b;
  tiff::TiffReader reader;
};

// The callbacks are plain function pointers, so the lambdas passed in must not capture. With exif
// null the block has no EXIF IFD and reader.exif stays unset.
std::unique_ptr<Built> build(std::vector<Entry> (*ifd0)(TiffBuilder&),
                             std::vector<Entry> (*exif)(TiffBuilder&) = nullptr) {
  auto out = std::make_unique<Built>();
  TiffBuilder& b = out->b;
  std::vector<Entry> e = ifd0(b);
  // The EXIF IFD is added first because its offset is the value of the pointer entry (34665) in
  // IFD0.
  if (exif) e.push_back(b.longs(34665, {b.add_ifd(exif(b))}));
  b.set_first(b.add_ifd(e));
  out->reader = *tiff::open_tiff_block(base::ByteView(b.data().data(), b.data().size()), 0);
  return out;
}

TEST(ExifShotInfo, ExifWinsAndApexFallsBack) {
  auto t = build(
      [](TiffBuilder& b) {
        // Exposure 1/100 is there to be overridden by the EXIF value 1/250. FNumber 0/1 is finite
        // and so gets stored, but it isn't positive, which lets ApertureValue 4 replace it.
        return std::vector<Entry>{b.rational(33434, 1, 100), b.rational(33437, 0, 1),
                                  b.rational(37378, 4, 1)};
      },
      [](TiffBuilder& b) {
        return std::vector<Entry>{b.rational(33434, 1, 250),   b.shorts(34855, {400}),
                                  b.rational(37386, 50, 1),    b.shorts(41989, {75}),
                                  b.ascii(42036, " Lens 50 "), b.longs(40962, {6000}),
                                  b.longs(40963, {4000})};
      });
  RawInfo info;
  read_exif_shot_info(t->reader, info);
  EXPECT_FLOAT_EQ(info.exposure_time, 1.0f / 250);
  EXPECT_FLOAT_EQ(info.f_number, 4.0f);  // FNumber 0: 2^(4 / 2)
  EXPECT_FLOAT_EQ(info.iso, 400);
  EXPECT_FLOAT_EQ(info.focal_length, 50);
  EXPECT_FLOAT_EQ(info.focal_length_35mm, 75);
  // The surrounding spaces stay: trimming only decides whether the name is blank.
  EXPECT_EQ(info.lens_model, " Lens 50 ");
  EXPECT_EQ(info.exif_pixel_size, (std::pair<uint32_t, uint32_t>{6000, 4000}));
}

TEST(ExifShotInfo, ShutterSpeedAndUnusableValues) {
  auto t = build([](TiffBuilder& b) {
    // ShutterSpeedValue 8 gives 2^-8 = 1/256. ApertureValue 64 sits just on the excluded bound, so
    // the f-number stays 0, and a lens name of spaces counts as absent.
    return std::vector<Entry>{b.rational(37377, 8, 1), b.rational(37378, 64, 1),
                              b.ascii(42036, "   ")};
  });
  RawInfo info;
  read_exif_shot_info(t->reader, info);
  EXPECT_FLOAT_EQ(info.exposure_time, 1.0f / 256);
  EXPECT_FLOAT_EQ(info.f_number, 0);
  EXPECT_EQ(info.lens_model, "");
  auto u = build([](TiffBuilder& b) { return std::vector<Entry>{b.shorts(1, {0})}; },
                 [](TiffBuilder& b) {
                   // One zero dimension discards the pair, the good width of 6000 included.
                   return std::vector<Entry>{b.longs(40962, {6000}), b.longs(40963, {0})};
                 });
  RawInfo none;
  read_exif_shot_info(u->reader, none);
  EXPECT_FALSE(none.exif_pixel_size);
}

TEST(ExifCfaPattern, BothDimensionOrdersAndValidIndices) {
  auto t = build([](TiffBuilder& b) { return std::vector<Entry>{b.shorts(1, {0})}; },
                 [](TiffBuilder& b) {
                   // Both dimensions are written 0, 2, which reads as 512 in little-endian order
                   // and still counts as two.
                   return std::vector<Entry>{b.bytes(41730, 7, {0, 2, 0, 2, 1, 0, 2, 1})};
                 });
  EXPECT_EQ(exif_cfa_pattern(t->reader), (std::array<uint8_t, 4>{1, 0, 2, 1}));
  auto bad = build([](TiffBuilder& b) { return std::vector<Entry>{b.shorts(1, {0})}; },
                   [](TiffBuilder& b) {
                     // The dimensions are good here in the other byte order, so it is the index 3
                     // that gets the pattern refused.
                     return std::vector<Entry>{b.bytes(41730, 7, {2, 0, 2, 0, 1, 3, 2, 1})};
                   });
  EXPECT_FALSE(exif_cfa_pattern(bad->reader));
}

TEST(RecognitionTests, MakesAndTags) {
  auto nikon =
      build([](TiffBuilder& b) { return std::vector<Entry>{b.ascii(271, " nikon corporation ")}; });
  EXPECT_TRUE(is_nikon_make(nikon->reader));
  auto niko = build([](TiffBuilder& b) { return std::vector<Entry>{b.ascii(271, "NIKO")}; });
  EXPECT_FALSE(is_nikon_make(niko->reader));
  auto epson = build([](TiffBuilder& b) {
    return std::vector<Entry>{b.ascii(271, "SEIKO EPSON CORP."), b.shorts(262, {32803}),
                              b.shorts(256, {10}), b.longs(273, {8})};
  });
  EXPECT_TRUE(is_erf_file(epson->reader));
  EXPECT_NE(find_raw_ifd(epson->reader), nullptr);
  // Same make as above, but photometric 6 instead of 32803, so no raw IFD is found.
  auto epson_jpeg = build([](TiffBuilder& b) {
    return std::vector<Entry>{b.ascii(271, "SEIKO EPSON CORP."), b.shorts(262, {6})};
  });
  EXPECT_FALSE(is_erf_file(epson_jpeg->reader));
  // The empty view rules out a match on the file's first bytes, leaving the mixed-case Make to
  // decide.
  auto om = build(
      [](TiffBuilder& b) { return std::vector<Entry>{b.ascii(271, "OM Digital Solutions")}; });
  EXPECT_TRUE(is_olympus_make(om->reader, base::ByteView()));
  auto kdc = build([](TiffBuilder& b) {
    return std::vector<Entry>{b.bytes(65024, 7, {1}), b.bytes(64772, 7, {1})};
  });
  EXPECT_TRUE(is_kdc_file(kdc->reader));
  auto mos = build([](TiffBuilder& b) {
    return std::vector<Entry>{b.bytes(34310, 7, {'P', 'K', 'T', 'S', 0, 0}), b.shorts(277, {1})};
  });
  EXPECT_TRUE(is_mos_file(mos->reader));
  auto mos3 = build([](TiffBuilder& b) {
    return std::vector<Entry>{b.bytes(34310, 7, {'P', 'K', 'T', 'S', 0, 0}), b.shorts(277, {3})};
  });
  EXPECT_FALSE(is_mos_file(mos3->reader));
}

TEST(RecognitionTests, LibtiffFixture) {
  // The path is relative, so the test depends on the working directory; a missing file leaves no
  // bytes and stops at the ASSERT below.
  std::ifstream in("trevanoke/tiff/tests/data/exif_le.tif", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto reader = tiff::open_tiff_block(base::ByteView(bytes.data(), bytes.size()), 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(tiff_make_upper(*reader), "NIKON CORPORATION");
  EXPECT_TRUE(is_nikon_make(*reader));
  RawInfo info;
  read_exif_shot_info(*reader, info);
  EXPECT_FLOAT_EQ(info.exposure_time, 1.0f / 250);
  EXPECT_FLOAT_EQ(info.f_number, 5.6f);
  EXPECT_FLOAT_EQ(info.iso, 200);
  EXPECT_FLOAT_EQ(info.focal_length, 35);
  EXPECT_FLOAT_EQ(info.focal_length_35mm, 52);
  EXPECT_EQ(info.lens_model, " Lens 50mm ");
  EXPECT_EQ(info.exif_pixel_size, (std::pair<uint32_t, uint32_t>{8, 4}));
}

}  // namespace
}  // namespace trevanoke::raw
