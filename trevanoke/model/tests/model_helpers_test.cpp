// Tests of the small shared helpers: the default tone curve, the default crop frame and raster
// types, and film scans.
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/negative_scan.h"

namespace trevanoke::model {
namespace {

TEST(DefaultToneCurve, Anchors) {
  // Binds a reference to the one shared table. The address check below would fail if each call
  // built a new curve.
  const auto& c = default_tone_curve();
  ASSERT_EQ(c.size(), 1025u);
  EXPECT_EQ(&c, &default_tone_curve());
  // 1025 points make 1024 equal steps, so x is the index divided by 1024 and 512 falls on exactly
  // 0.5.
  EXPECT_EQ(c[512].x, 0.5f);
  EXPECT_EQ(c[512].y, 0.80486f);
  // Compared exactly, so a curve rebuilt from a formula or rounded differently fails even when the
  // change could not be seen.
  const std::pair<std::size_t, float> anchors[] = {
      {1, 0.00078f},   {2, 0.0016f},     {3, 0.00242f},    {4, 0.00314f},   {5, 0.00385f},
      {6, 0.0046f},    {7, 0.00539f},    {128, 0.25961f},  {256, 0.52069f}, {768, 0.93986f},
      {1021, 0.9996f}, {1022, 0.99974f}, {1023, 0.99987f}, {1024, 1.0f}};
  for (const auto& [i, y] : anchors) EXPECT_EQ(c[i].y, y) << i;
  EXPECT_EQ(c[0].y, 0.0f);
  // Equal neighbours are allowed; only a step down fails.
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_GE(c[i].y, c[i - 1].y) << i;
  // It is a valid profile tone curve.
  CameraProfile p;
  p.tone = c;
  // Name, camera and kelvin values are filled in so that the outcome rests on the tone curve.
  p.name = p.camera = "x";
  p.kelvin1 = p.kelvin2 = 5000;
  EXPECT_TRUE(validate_camera_profile(p).has_value());
}

// The arguments are full size, crop size and crop origin. A crop size of 0 by 0 means that the
// photo has no crop.
PhotoDetails frame(std::uint32_t fw, std::uint32_t fh, std::uint32_t cw, std::uint32_t ch,
                   std::uint32_t x, std::uint32_t y) {
  PhotoDetails p;
  p.full_size = {fw, fh};
  p.crop_size = {cw, ch};
  p.crop_origin = {x, y};
  return p;
}

TEST(CropFrame, Geometry) {
  DefaultCropGeometry g = default_crop_geometry(frame(6000, 4000, 0, 0, 0, 0));
  EXPECT_EQ(g.width_fraction, 1.0f);
  EXPECT_EQ(g.origin_x, 0.0f);
  EXPECT_EQ(g.image_size, (std::array<std::uint32_t, 2>{6000, 4000}));
  // The crop fits, so its origin is kept as a fraction of the full size: 40 / 6000 across and 30 /
  // 4000 = 0.0075 down.
  g = default_crop_geometry(frame(6000, 4000, 5000, 3000, 40, 30));
  EXPECT_FLOAT_EQ(g.origin_x, 40.0f / 6000);
  EXPECT_FLOAT_EQ(g.origin_y, 0.0075f);
  EXPECT_FLOAT_EQ(g.width_fraction, 5000.0f / 6000);
  EXPECT_FLOAT_EQ(g.height_fraction, 0.75f);
  // 1500 + 5000 = 6500 goes past the width of 6000, so the given origin is dropped and the crop is
  // centred: (1 - 0.8333) / 2, about 0.083.
  g = default_crop_geometry(frame(6000, 4000, 5000, 3000, 1500, 0));
  EXPECT_FLOAT_EQ(g.origin_x, (1.0f - 5000.0f / 6000) / 2);
  g = default_crop_geometry(frame(6000, 4000, 7000, 3000, 0, 0));
  EXPECT_EQ(g.width_fraction, 1.0f);
  EXPECT_EQ(g.origin_x, 0.0f);  // the origin test fails, so the crop is centred
  // In 32 bits 0xFFFFFFFF + 10 would wrap to 9 and seem to fit into 100. As the sum saturates, the
  // crop is centred at (1 - 0.1) / 2 = 0.45.
  g = default_crop_geometry(frame(100, 100, 10, 10, 0xFFFFFFFFu, 0));
  EXPECT_FLOAT_EQ(g.origin_x, 0.45f);  // the origin + size sum saturates instead of wrapping
  // A photo of unknown size is reported as 1 by 1, so the image size is not zero.
  EXPECT_EQ(default_crop_geometry(frame(0, 0, 0, 0, 0, 0)).image_size,
            (std::array<std::uint32_t, 2>{1, 1}));
  PhotoDetails p = frame(10, 10, 0, 0, 0, 0);
  p.image_size = {640, 480};
  p.orientation = 6;
  // The export variant takes image_size, here 640 by 480, over the full size of 10 by 10, and also
  // turns the orientation into quarter turns.
  g = default_crop_geometry_export(p);
  EXPECT_EQ(g.image_size, (std::array<std::uint32_t, 2>{640, 480}));
  EXPECT_EQ(g.quarter_turns, 1);
  // EXIF codes: 8 is a quarter turn counter-clockwise, 5 and 7 are turns with a mirror.
  const std::uint8_t turns[] = {0, 0, 0, 2, 2, 1, 1, 3, 3, 0};
  // EXIF defines codes 1 to 8. The loop also tries 0 and 9, which must give no turn and not an
  // error.
  for (std::uint32_t code = 0; code <= 9; ++code) {
    EXPECT_EQ(quarter_turns_from_orientation(code), turns[code]) << code;
  }
}

TEST(CropFrame, RasterTypesAndPresets) {
  EXPECT_EQ(image_format_from_path("/photos/PHOTO.JPEG"), 0);
  EXPECT_EQ(image_format_from_path("scan.Tif"), 1);
  EXPECT_EQ(image_format_from_path("x.heif"), 5);
  EXPECT_EQ(image_format_from_path("x.HIF"), 5);
  EXPECT_EQ(image_format_from_path("a.webp"), 3);
  // A known extension counts only at the end of the file name and after a stem: ".png" has no
  // stem, and "dir.jxl/file" has the extension on a folder. The last name is not valid UTF-8 and
  // must simply find no format.
  for (const char* none :
       {"x.jpe", ".png", "x.jpg.bak", "dir.jxl/file", "", "dir/", "x.\xff\xfe\xfd"}) {
    EXPECT_EQ(image_format_from_path(none), kNoRasterFormat) << none;
  }
  // Takes the extension without its dot, in any case.
  EXPECT_EQ(image_format_from_extension("AVIF"), 4);
  EXPECT_EQ(image_format_from_extension("jp"), kNoRasterFormat);
  EXPECT_EQ(white_balance_preset_code("Fluorescent"), 4);
  // Preset names are case-sensitive, unlike extensions. 255 means no code, and "As Shot" gets it
  // as well.
  EXPECT_EQ(white_balance_preset_code("daylight"), 255);
  EXPECT_EQ(white_balance_preset_code("As Shot"), 255);
}

Negative conversion(FilmKind film, std::array<float, 3> base, std::array<float, 3> dmin,
                    std::array<float, 3> dmax, NegativeMode mode = NegativeMode::kNegative) {
  return Negative{NegativeConversion{film, base, dmin, dmax}, mode};
}

// Changing the base moves each channel's densities by log10(new base / old base). Halving the base
// adds -0.30103, so dmin goes from 0 to -0.30103 and dmax from 1.5 to 1.19897.
TEST(NegativeScan, Rebase) {
  const Negative plain = conversion(FilmKind::kColour, {1, 1, 1}, {0, 0, 0}, {1.5f, 1.5f, 1.5f});
  const Negative half = rebase_negative_conversion(plain, {0.5f, 0.5f, 0.5f});
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(half.conversion.dmin[c], -0.30103f, 1e-6);
    EXPECT_NEAR(half.conversion.dmax[c], 1.5f - 0.30103f, 1e-6);
  }
  EXPECT_EQ(half.conversion.base, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  const Negative bw = conversion(FilmKind::kBlackWhite, {1, 1, 1}, {0.1f, 0.2f, 0.3f}, {2, 2, 2});
  EXPECT_EQ(rebase_negative_conversion(bw, {1, 1, 1}), bw);  // its own base: unchanged
  // The smallest change of base is enough to leave the shortcut above. Black-and-white film then
  // gets one value for all channels: 0.1, 0.2 and 0.3 end at 0.2.
  const Negative moved = rebase_negative_conversion(bw, {1, 1, 0.999999f});
  EXPECT_NEAR(moved.conversion.dmin[0], 0.2f, 1e-5);
  EXPECT_EQ(moved.conversion.dmin[0], moved.conversion.dmin[2]);
  const Negative tight = conversion(FilmKind::kColour, {1, 1, 1}, {0, 0, 9.89f}, {1, 1, 9.9f});
  // log10(10) adds 1, which would take dmin from 9.89 to 10.89, so it is held at 9.9. dmax must
  // still end at least 0.05 above it, or the density range would shrink to nothing.
  const Negative limited = rebase_negative_conversion(tight, {1, 1, 10});
  EXPECT_EQ(limited.conversion.dmin[2], 9.9f);
  EXPECT_GE(limited.conversion.dmax[2] - limited.conversion.dmin[2], 0.05f);
  const Negative deep = conversion(FilmKind::kColour, {1, 1, 1}, {-2, 0, 0}, {1, 1, 1});
  // log10(1e-10) is -10, so -2 would become -12 and is held at the lower limit of -9.9.
  EXPECT_EQ(rebase_negative_conversion(deep, {1e-10f, 1, 1}).conversion.dmin[0], -9.9f);
}

TEST(NegativeScan, ForPhoto) {
  PhotoDetails photo;
  const Negative plain = conversion(FilmKind::kColour, {1, 1, 1}, {0, 0, 0}, {1.5f, 1.5f, 1.5f});
  EXPECT_EQ(negative_conversion_for_photo(plain, photo), plain);  // no scan flag
  photo.scan_flag = true;
  // This negative is already in linear scan mode. Converting it again would encode its base twice,
  // so it comes back unchanged.
  const Negative linear = conversion(FilmKind::kColour, {0.5f, 0.4f, 0.3f}, {0, 0, 0}, {1, 1, 1},
                                     NegativeMode::kNegativeLinearScan);
  EXPECT_EQ(negative_conversion_for_photo(linear, photo), linear);
  // A base of 1 encodes to 1, so base and densities stay as they were and only the mode changes.
  const Negative r = negative_conversion_for_photo(plain, photo);
  EXPECT_EQ(r.conversion.base, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(r.conversion.dmin, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(r.conversion.dmax, (std::array<float, 3>{1.5f, 1.5f, 1.5f}));
  EXPECT_EQ(r.mode, NegativeMode::kNegativeLinearScan);
  // Densities left at the defaults for their base get the defaults for the encoded base.
  const Negative based =
      default_negative_conversion({0.6f, 0.4f, 0.3f}, FilmKind::kColour, NegativeMode::kNegative);
  EXPECT_FALSE(negative_conversion_customised(based));
  const Negative encoded = negative_conversion_for_photo(based, photo);
  const std::array<float, 3> n = scan_encode({0.6f, 0.4f, 0.3f});
  EXPECT_EQ(encoded.conversion.base, n);
  // The default dmin is log10 of the base, now taken from the encoded base n.
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_FLOAT_EQ(encoded.conversion.dmin[c], static_cast<float>(std::log10(double(n[c]))));
  // Changed densities are carried over through the colour they stand for.
  Negative custom = based;
  // One changed channel is enough to make the whole conversion count as customised.
  custom.conversion.dmax[1] += 0.2f;
  EXPECT_TRUE(negative_conversion_customised(custom));
  const Negative carried = negative_conversion_for_photo(custom, photo);
  // Equal values here would mean that the change to dmax had been lost to the defaults.
  EXPECT_NE(carried.conversion.dmax, encoded.conversion.dmax);
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_GE(carried.conversion.dmax[c] - carried.conversion.dmin[c], 0.05f);
}

}  // namespace
}  // namespace trevanoke::model
