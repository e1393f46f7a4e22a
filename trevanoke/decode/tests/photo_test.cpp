// The raw photo record: white balance, crops and optional values from RawInfo, the format field
// of rendered photos kept apart from the scan flag, and the development errors.
#include <gtest/gtest.h>

#include <fstream>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode {
namespace {

// Visible area and sensor get the same size, so no margin shifts a crop. Each test overwrites just
// the fields it checks; the rest keep RawInfo's defaults.
raw::RawInfo info_of(uint32_t w, uint32_t h) {
  raw::RawInfo info;
  info.make = "Canon";
  info.visible_width = w;
  info.visible_height = h;
  info.sensor_width = w;
  info.sensor_height = h;
  return info;
}

TEST(NewRawPhoto, WhiteBalanceFallsBackToDaylightAndOptionalValuesFollowTheirRules) {
  raw::RawInfo info = info_of(100, 50);
  // Four per-channel values go in but gains hold three: the expected result is the first three,
  // with the fourth dropped.
  info.daylight_wb = {2.0f, 1.0f, 1.5f, 1.0f};
  info.fuji_exposure_shift = -999.0f;
  const PhotoDescription d = new_raw_photo(RawFile{info}).description;
  EXPECT_EQ(d.gains, (Rgb{2.0f, 1.0f, 1.5f}));
  EXPECT_FALSE(d.fujifilm_exposure_shift.has_value());
  // Together with -999 above and -100 below, this pins the cut-off: -99.5 still counts as a real
  // shift, while -100 already means no value.
  info.fuji_exposure_shift = -99.5f;
  EXPECT_TRUE(new_raw_photo(RawFile{info}).description.fujifilm_exposure_shift.has_value());
  info.fuji_exposure_shift = -100.0f;
  EXPECT_FALSE(new_raw_photo(RawFile{info}).description.fujifilm_exposure_shift.has_value());
}

TEST(NewRawPhoto, RenderedFormatIsNotTheScanFlag) {
  PhotoDescription d = new_raw_photo(RawFile{info_of(10, 10)}).description;
  EXPECT_EQ(d.rendered_format, 255);
  d.rendered = true;
  d.rendered_format = 1;  // TIFF
  // Set alongside a format of 1 so that a copy which mixed up the two fields, or dropped one,
  // would fail here.
  d.linear_hdr_scan = true;
  const PhotoDescription copy = photo_description_copy(d);
  EXPECT_EQ(copy.rendered_format, 1);
  EXPECT_TRUE(copy.linear_hdr_scan);
}

TEST(NewRawPhoto, SonyWideCropGetsAStandardAspectAndAnAspectCrop) {
  raw::RawInfo info = info_of(6000, 4000);
  info.make = "SONY";
  // 6000 / 3375 is 1.78, and centring 3375 rows in 4000 leaves 312.5 above, hence the top of 312.
  info.default_crop = {0, 312, 6000, 3375};  // 16:9 on a 3:2 sensor
  const PhotoDescription d = new_raw_photo(RawFile{info}).description;
  EXPECT_EQ(d.default_crop.width, 6000u);
  EXPECT_EQ(d.default_crop.height, 4000u);
  ASSERT_TRUE(d.aspect_crop.has_value());
  // Element 1 is the top edge as a fraction of the height: 312 / 4000 = 0.078.
  EXPECT_NEAR((*d.aspect_crop)[1], 312.0f / 4000.0f, 1e-4f);
  // Within 1 % of 3:2: unchanged, no aspect crop.
  info.default_crop = {0, 0, 6000, 3990};
  // 6000 / 3990 is 1.504, about 0.25 % away from 1.5.
  const PhotoDescription same = new_raw_photo(RawFile{info}).description;
  EXPECT_EQ(same.default_crop.height, 3990u);
  EXPECT_FALSE(same.aspect_crop.has_value());
}

TEST(NormalisedCrop, CropsNothingOrOutsideIsAbsent) {
  const Size2 size{100, 100};
  EXPECT_FALSE(normalised_crop({0, 0, 100, 100}, {0, 0, 100, 100}, size, 0, 0).has_value());
  // Starts at 50 and is 60 wide, so it would end at 110, past the 100 available.
  EXPECT_FALSE(normalised_crop({0, 0, 100, 100}, {50, 0, 60, 100}, size, 0, 0).has_value());
  const auto f = normalised_crop({0, 0, 100, 100}, {10, 20, 50, 50}, size, 0, 0);
  ASSERT_TRUE(f.has_value());
  // The result holds edges, not sizes: left 10, top 20, right 10 + 50 and bottom 20 + 50, each
  // divided by 100.
  EXPECT_EQ(*f, (std::array<float, 4>{0.1f, 0.2f, 0.6f, 0.7f}));
}

TEST(OpenRawPhoto, ErrorsKeepTheirKinds) {
  const auto dir = testing::scratch_folder("open");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(dir / "text.cr2") << "not a raw file at all, just some text that is long enough";
  auto r = open_raw_photo(dir / "text.cr2");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_unsupported());
  auto missing = open_raw_photo(dir / "missing.cr2");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DecodeErrorKind::kIo);
  std::filesystem::remove_all(dir);
}

TEST(Develop, CancelledBeforehandNeverGivesAnImage) {
  if (!std::filesystem::exists(testing::kCanon30dCr2)) GTEST_SKIP();
  base::CancelFlag cancel;
  // Must come before the develop call: the flag is already set on entry, so the outcome doesn't
  // depend on timing.
  cancel.cancel();
  auto r = develop_raw_photo(open_raw_photo(testing::kCanon30dCr2).value(), true, &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(SuperCcd, ImpossibleShapeNamesTheFileSize) {
  auto levels = base::PlaneF::filled(10, 10, 0.5f).value();
  raw::CfaLayout cfa{{0, 1, 1, 2}, 2, 2};
  // The stated width of 12 disagrees with the 10 × 10 plane, and the error has to quote the stated
  // size.
  auto r = super_ccd_transform(levels.const_view(), cfa, 12, 10, 0, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Super CCD data of an impossible shape (12 × 10)");
  auto ok = super_ccd_transform(levels.const_view(), cfa, 10, 10, 0, nullptr);
  // Success is not required for the matching shape; the output width is checked only when there is
  // a result.
  if (ok) {
    EXPECT_EQ(ok->samples.width(), 15u);
  }
}

}  // namespace
}  // namespace trevanoke::decode
