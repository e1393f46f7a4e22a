/*
 * Checks the 96-value feature vector of a neutral preview, the capture-time parser and the
 * identity string of a photo file. Most feature tests build tiny flat images, so the expected
 * values can be worked out by hand, and then read fixed indexes: 0 to 82 are zero for an empty
 * image, while 83 to 95 carry the capture terms. The indexes are a layout that callers depend on,
 * so moving one feature breaks these tests even when its value is right. One test uses real
 * wallpapers and compares directions only.
 */
#include "extensions/ai_adjust/photo_features.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cmath>

#include <fstream>

#include "extensions/ai_adjust/photo_identity.h"
#include "extensions/ai_adjust/tests/wallpaper_photos.h"

namespace pelquora::ai_adjust {
namespace {

// Pixels are interleaved, three bytes each, row after row. The capture fields keep their defaults,
// so a test that needs ISO, flash or the hour sets them on the returned preview.
NeutralPreview uniform(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  NeutralPreview p;
  p.width = w;
  p.height = h;
  for (uint32_t i = 0; i < w * h; ++i) p.image.insert(p.image.end(), {r, g, b});
  return p;
}

TEST(ExtractFeatures, AnEmptyImageGivesZerosAndTheDefaultCaptureTerms) {
  NeutralPreview p;
  const FeatureVector f = extract_features(p);
  for (std::size_t i = 0; i < 83; ++i) EXPECT_EQ(f[i], 0.0f) << i;
  const std::array<float, 13> capture{0.1f, -0.5f, 0.3f, 0.9f, 0, 0, 0, 0.125f, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 13; ++i) EXPECT_FLOAT_EQ(f[83 + i], capture[i]) << 83 + i;
}

// Every pixel has the same lightness, so the values at 3 to 13 must equal the mean L at 16. The
// comparison is exact: a mean that picked up rounding error while summing would fail here.
TEST(ExtractFeatures, AUniformGreyHasNoSpreadAndEmptyHueSectors) {
  const FeatureVector f = extract_features(uniform(6, 4, 230, 230, 230));
  EXPECT_EQ(f[1], 0.0f);
  EXPECT_EQ(f[2], 0.0f);
  EXPECT_EQ(f[17], f[1]);
  for (std::size_t i = 3; i <= 13; ++i) EXPECT_EQ(f[i], f[16]);
  // Each of the six sectors owns two slots, 71 + 2s and 72 + 2s, the last pair being 81 and 82. A
  // sector without pixels gives 0 in the first and falls back to the whole image's mean L in the
  // second.
  for (std::size_t s = 0; s < 6; ++s) {
    EXPECT_EQ(f[71 + 2 * s], 0.0f);
    EXPECT_EQ(f[72 + 2 * s], f[16]);
  }
  EXPECT_NEAR(f[16], 0.9129f, 1e-3);  // CIE L* of sRGB 230 is 91.29
  EXPECT_EQ(f[69], 1.0f);             // bright and neutral
  EXPECT_EQ(f[70], 0.0f);
  // With no skin pixel the share at 61 is 0, and 62 falls back to the mean L, as an empty hue
  // sector does.
  EXPECT_EQ(f[61], 0.0f);
  EXPECT_EQ(f[62], f[16]);
  EXPECT_EQ(f[65], f[18]);
  // The image is 6 wide and 4 high: 6 / 4 = 1.5, and half of that is 0.75.
  EXPECT_FLOAT_EQ(f[90], 0.75f);
  EXPECT_EQ(f[91], 0.0f);
  EXPECT_EQ(extract_features(uniform(6, 4, 100, 100, 100))[69], 0.0f);
}

TEST(ExtractFeatures, ZonesSkinAndCaptureFacts) {
  // A 3 x 3 image: a bright centre on black, so only zone 4 is lit.
  NeutralPreview p = uniform(3, 3, 0, 0, 0);
  // Pixel 4 of the 3 x 3 image is the centre and starts at byte 4 * 3 = 12.
  std::fill_n(p.image.begin() + 12, 3, uint8_t{255});
  FeatureVector f = extract_features(p);
  EXPECT_FLOAT_EQ(f[46], 1.0f);  // zone 4's mean L
  EXPECT_FLOAT_EQ(f[67], 1.0f);
  // The centre differs by 1 from its four neighbours, and that sum of 4 is spread over 18, two for
  // each of the nine pixels.
  EXPECT_FLOAT_EQ(f[70], 4.0f / 18.0f);
  // Eight of the nine pixels are black.
  EXPECT_FLOAT_EQ(f[14], 8.0f / 9.0f);

  // A skin tone (sRGB 224, 172, 140): Cb 103, Cr 152.
  NeutralPreview skin = uniform(2, 2, 224, 172, 140);
  skin.iso = 400.0f;
  skin.exposure_time = 1.0f / 125.0f;
  skin.f_number = 4.0f;
  skin.focal_length = 100.0f;
  skin.capture_hour = 0.0f;
  skin.flash = FlashFact::kFired;
  skin.is_raw = true;
  f = extract_features(skin);
  EXPECT_EQ(f[61], 1.0f);
  EXPECT_EQ(f[62], f[16]);
  // ISO 400 is two stops above ISO 100, and 2 / 10 gives 0.2.
  EXPECT_FLOAT_EQ(f[83], 0.2f);
  EXPECT_FLOAT_EQ(f[84], std::log2(1.0f / 125.0f) / 14.0f);
  EXPECT_FLOAT_EQ(f[85], 0.4f);
  // Aperture and shutter combine into one exposure value: 4 squared is 16, 16 * 125 = 2000, log2
  // of that is about 10.97, and (10.97 - 2) / 10 gives about 0.897.
  EXPECT_NEAR(f[86], (std::log2(16.0f * 125.0f) - 2.0f) / 10.0f, 1e-6);
  EXPECT_FLOAT_EQ(f[87], 0.25f);
  EXPECT_EQ(f[88], 1.0f);
  EXPECT_EQ(f[89], 1.0f);
  // Hour 0 gives 0 and 1, the sine and cosine of midnight. The empty preview has 0 in both slots,
  // so midnight stays distinct from an unknown hour.
  EXPECT_NEAR(f[92], 0.0f, 1e-7);
  EXPECT_EQ(f[93], 1.0f);
  EXPECT_EQ(f[94], 1.0f);
  EXPECT_EQ(f[95], 1.0f);
}

TEST(ExtractFeatures, RealPhotosGiveFiniteVectorsThatFollowTheLight) {
  const auto photos = testing::wallpaper_photos();
  if (photos.empty()) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  const auto preview = testing::load_photo_preview(photos.front(), 128);
  ASSERT_TRUE(preview);
  const FeatureVector base = extract_features(*preview);
  const FeatureVector brighter = extract_features(testing::relight(*preview, 1.0f, 0.0f));
  const FeatureVector warmer = extract_features(testing::relight(*preview, 0.0f, 0.3f));
  for (float v : base) EXPECT_TRUE(std::isfinite(v));
  EXPECT_GT(brighter[16], base[16]);  // mean L
  EXPECT_GT(warmer[31], base[31]);    // ln(R / G)
  EXPECT_LT(warmer[32], base[32]);    // ln(B / G)
}

// Only the fixed positions count: the fraction and the +02:00 offset are ignored, so both
// spellings give the same second. The hour of day is 12 + 34/60 + 56/3600 = 12.5822.
TEST(CaptureTime, ParsesExifAndIsoFormsAtFixedPositions) {
  const auto t = parse_capture_time("2024:05:06 12:34:56");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unix_seconds, 1714998896);
  EXPECT_FLOAT_EQ(t->hour_of_day, 12.582222f);
  EXPECT_EQ(parse_capture_time("  2024-05-06T12:34:56.120+02:00 ")->unix_seconds, 1714998896);
  // A day is checked against 1 to 31, not against the length of its month. The excess rolls over:
  // 2024 has a 29 February, so the 30th becomes 1 March.
  EXPECT_EQ(parse_capture_time("2024:02:30 10:00:00")->unix_seconds,
            parse_capture_time("2024:03:01 10:00:00")->unix_seconds);
  EXPECT_TRUE(parse_capture_time("2024:05:06 12:34:60"));
  // Hour 24 and minute 60 are refused although second 60 passes. The padded entry is long enough
  // before trimming but one character short after it, so the length must be measured on the
  // trimmed text.
  for (const char* bad :
       {"2024:05:06 24:00:00", "2024:05:06 12:60:00", "2024:00:06 12:00:00", "2024:13:06 12:00:00",
        "2024:05:00 12:00:00", "2024:05:32 12:00:00", "2024:05:06 12:34:5",
        "  2024:05:06 12:34:5  ", "2024:05:06 1x:34:56", "2024:+:06 12:34:56"}) {
    EXPECT_FALSE(parse_capture_time(bad)) << bad;
  }
  EXPECT_EQ(days_from_civil_date(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil_date(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil_date(1970, 3, 1), 59);
}

// The key is name, byte size and capture second, without the folder, so a photo moved elsewhere
// keeps its key. The copies have identical bytes, which leaves the folder or the name as the only
// difference under test.
TEST(PhotoIdentity, NameSizeAndCaptureTimeMakeTheKey) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("pq-id-{}", ::getpid());
  std::filesystem::create_directories(dir / "other");
  { std::ofstream(dir / "IMG_0001.CR3") << "12345"; }
  std::filesystem::copy_file(dir / "IMG_0001.CR3", dir / "other" / "IMG_0001.CR3");
  std::filesystem::copy_file(dir / "IMG_0001.CR3", dir / "IMG_0002.CR3");
  const auto a = photo_identity_string(dir / "IMG_0001.CR3", "2024:05:06 12:34:56");
  EXPECT_EQ(a, "IMG_0001.CR3:5:1714998896");
  EXPECT_EQ(photo_identity_string(dir / "other" / "IMG_0001.CR3", "2024:05:06 12:34:56"), a);
  EXPECT_NE(photo_identity_string(dir / "IMG_0002.CR3", "2024:05:06 12:34:56"), a);
  // A missing time and an unreadable one both become 0. Only a file that is not there gives no key
  // at all.
  EXPECT_EQ(photo_identity_string(dir / "IMG_0001.CR3", std::nullopt), "IMG_0001.CR3:5:0");
  EXPECT_EQ(photo_identity_string(dir / "IMG_0001.CR3", "not a date"), "IMG_0001.CR3:5:0");
  EXPECT_EQ(photo_identity_string(dir / "missing.CR3", std::nullopt), std::nullopt);
  std::filesystem::remove_all(dir);
  // sha256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(sample_key("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace pelquora::ai_adjust
