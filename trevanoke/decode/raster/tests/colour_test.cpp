// Colour management, colour descriptions and the working-space conversions.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>

#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/decode/raster/raster_colour.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/raster/working_space.h"

namespace trevanoke::decode {
namespace {

// The nine expected values are listed row by row, so a failure at entry 5 means row 1, column 2.
void expect_matrix_near(const Matrix3& m, const std::array<float, 9>& expected, float tolerance) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], tolerance) << "entry " << i;
}

TEST(WorkingMatrices, PrimariesAndCicpCodes) {
  auto bt601 = cicp_primaries_matrix(5);
  ASSERT_TRUE(bt601);
  // Each row sums to 1 within rounding (0.5526 + 0.3084 + 0.1390 = 1.0000), so a grey with equal
  // channels stays grey and white keeps its level.
  expect_matrix_near(
      bt601->matrix,
      {0.5526f, 0.3084f, 0.1390f, 0.1027f, 0.8695f, 0.0278f, 0.0176f, 0.1271f, 0.8554f}, 2e-4f);
  EXPECT_NEAR(bt601->luminance[0], 0.2220f, 2e-4f);
  EXPECT_NEAR(bt601->luminance[1], 0.7067f, 2e-4f);
  // These codes give an empty result, so a caller has to test the optional before reading the
  // matrix or the luminance.
  for (std::uint8_t absent : {1, 9, 12, 3, 23})
    EXPECT_FALSE(cicp_primaries_matrix(absent)) << int(absent);
  auto rec709 = primaries_to_working_matrix(0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290);
  ASSERT_TRUE(rec709);
  expect_matrix_near(
      rec709->matrix,
      {0.5293f, 0.3301f, 0.1406f, 0.0984f, 0.8735f, 0.0282f, 0.0169f, 0.1177f, 0.8657f}, 2e-4f);
  // Three primaries on one point span no triangle, which makes their matrix singular: the result
  // is empty instead of a matrix of meaningless numbers.
  EXPECT_FALSE(primaries_to_working_matrix(0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3127, 0.3290));
  // sRGB's own profile lands on the same matrix (D50-adapted colorants).
  auto srgb = profile_to_working_matrix(IccProfile::srgb());
  ASSERT_TRUE(srgb);
  // The tolerance is ten times the 2e-4 used above, because this matrix comes from the profile's
  // colorants and not directly from the chromaticities.
  expect_matrix_near(*srgb, rec709->matrix, 2e-3f);
}

TEST(ToneCurves, LinearityWithinTolerance) {
  struct Case {
    ToneCurve curve;
    bool linear;
  };
  // The cases bracket the tolerance from both sides. A gamma off by 0.000005 passes and one off by
  // 0.00002 fails; a table ending at 65533 is 2/65535 = 0.00003 short and fails, while a midpoint
  // of 32768 is only half a step from the ideal 32767.5 and passes. A table with one entry is a
  // gamma in 1/256 steps, so 256 is 1.0 and 512 is 2.0, and an empty table is the identity.
  const Case cases[] = {
      {{1, {1.000005f}, {}}, true},
      {{1, {1.00002f}, {}}, false},
      {{0, {}, {0, 65535}}, true},
      {{0, {}, {0, 65533}}, false},
      {{0, {}, {0, 32768, 65535}}, true},
      {{0, {}, {}}, true},
      {{0, {}, {256}}, true},
      {{0, {}, {512}}, false},
      {{4, {1, 1, 0, 0.5, 0}, {}}, true},  // d <= 0
      {{2, {1, 1, 0.1}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_linear_curve(c.curve), c.linear);
  EXPECT_FALSE(has_linear_curves(IccProfile::srgb()));
  EXPECT_TRUE(has_linear_curves(IccProfile::linear_prophoto()));
  EXPECT_TRUE(has_linear_curves(IccProfile::srgb().linearised()));
}

TEST(WorkingTransform, ColourSpacesAndFallback) {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  auto lab_profile = IccProfile::adopt(lab);
  auto refused = working_space_transform(lab_profile, kRgb8);
  ASSERT_FALSE(refused);
  // The message is the bare name of the colour space, with no sentence around it.
  EXPECT_EQ(refused.error().message, "Lab");
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  auto grey = IccProfile::adopt(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
  // lcms keeps its own copy of the curve once it is written to the profile, so the local one is
  // freed here. The adopted profile handle is not closed by the test.
  cmsFreeToneCurve(gamma);
  auto rgb_image = working_space_transform(grey, kRgb8);
  ASSERT_TRUE(rgb_image);
  // With one and the same grey profile, grey_input follows the sample type: false for kRgb8, true
  // for kGrey16. Three-channel pixels under a grey profile are no reason to fall back to sRGB.
  EXPECT_FALSE(rgb_image->grey_input);
  EXPECT_FALSE(rgb_image->fell_back_to_srgb);
  auto grey_image = working_space_transform(grey, kGrey16);
  ASSERT_TRUE(grey_image);
  EXPECT_TRUE(grey_image->grey_input);
}

TEST(HdrProfiles, DescriptionsAndCicpProfiles) {
  // The arguments are small indices, not CICP codes: transfer 1 is HLG here, and the finished
  // profile states it as 18. The bytes are parsed again so that the serialised form is what gets
  // checked.
  auto p3_hlg = hdr_icc_profile(1, 1);
  ASSERT_TRUE(p3_hlg);
  auto parsed = IccProfile::parse(ByteView(p3_hlg->data(), p3_hlg->size()));
  ASSERT_TRUE(parsed);
  char text[64] = {};
  cmsGetProfileInfoASCII(parsed->handle(), cmsInfoDescription, "en", "US", text, sizeof(text));
  EXPECT_STREQ(text, "Display P3 HLG");
  ASSERT_TRUE(parsed->cicp());
  EXPECT_EQ(parsed->cicp()->transfer, 18);
  auto linear = hdr_icc_profile(0, 2);
  ASSERT_TRUE(linear);
  auto lp = IccProfile::parse(ByteView(linear->data(), linear->size()));
  cmsGetProfileInfoASCII(lp->handle(), cmsInfoDescription, "en", "US", text, sizeof(text));
  EXPECT_STREQ(text, "Rec. 2020 Linear (32-bit float)");
  // Plain sRGB needs no profile; BT.2020 with the reserved transfer gives sRGB's curve.
  EXPECT_FALSE(heif_icc_profile(std::nullopt, Cicp{1, 13, 1, true}));
  // Code 2 means unspecified for both primaries and transfer, so there is nothing to build a
  // profile from.
  EXPECT_FALSE(heif_icc_profile(std::nullopt, Cicp{2, 2, 1, true}));
  EXPECT_TRUE(heif_icc_profile(std::nullopt, Cicp{9, 3, 1, true}));
  EXPECT_FALSE(heif_icc_profile(std::nullopt, std::nullopt));
}

TEST(RasterColour, JpegXlEncodings) {
  JxlColorEncoding e{};
  e.color_space = JXL_COLOR_SPACE_RGB;
  e.white_point = JXL_WHITE_POINT_D65;
  e.primaries = JXL_PRIMARIES_2100;
  e.transfer_function = JXL_TRANSFER_FUNCTION_PQ;
  RasterColour c = jxl_colour_to_raster_colour(e);
  EXPECT_EQ(c.tag, 0);
  EXPECT_EQ(c.payload, (std::array<std::uint8_t, 3>{0, 0, 0}));
  // The peak is counted in graphics whites. 10000 cd/m² over 49.261 gives a graphics white of 203
  // cd/m², and the HLG peak below is a tenth of PQ's, 1000 / 203 = 4.926.
  EXPECT_FLOAT_EQ(stated_colour_peak(c), 49.261086f);
  e.transfer_function = JXL_TRANSFER_FUNCTION_HLG;
  c = jxl_colour_to_raster_colour(e);
  EXPECT_EQ(c.payload, (std::array<std::uint8_t, 3>{0, 0, 1}));
  EXPECT_FLOAT_EQ(stated_colour_peak(c), 4.926108f);
  e.transfer_function = JXL_TRANSFER_FUNCTION_PQ;
  // The 2100 primaries with a DCI white get tag 2, where the colour carries its own matrix; the
  // first payload byte is then the transfer, 0 for PQ.
  e.white_point = JXL_WHITE_POINT_DCI;
  c = jxl_colour_to_raster_colour(e);
  EXPECT_EQ(c.tag, 2);
  EXPECT_EQ(c.payload[0], 0);
  auto direct = primaries_to_working_matrix(0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.314, 0.351);
  // The comparison is exact, so the encoding has to go through the same computation with the same
  // chromaticities.
  EXPECT_EQ(c.matrix, direct->matrix);
  // The white point and primaries from the step above are still set; with the sRGB transfer the
  // result is no stated colour at all.
  e.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  EXPECT_EQ(jxl_colour_to_raster_colour(e).tag, RasterColour::kNone);
}

TEST(Srgb8, AnchorsAndShoulder) {
  auto image = base::Image3F::create(4, 1);
  ASSERT_TRUE(image);
  const float values[4][3] = {
      {1, 1, 1}, {0, 0, 0}, {-1, -0.5f, -2}, {0.0031308f, 0.0031308f, 0.0031308f}};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) image->row(c, 0)[x] = values[x][c];
  // (0.0031308, …) in ProPhoto is grey; convert the sRGB-side anchor through the inverse matrix.
  auto srgb = prophoto_to_srgb8(*image);
  ASSERT_TRUE(srgb);
  // Pixels are three interleaved bytes, so offsets 0, 3, 6 and 9 are the red samples of the four
  // pixels. The third pixel is negative in each channel and has to clamp to 0, not wrap.
  const std::uint8_t* row = srgb->pixels.row(0);
  EXPECT_EQ(row[0], 255);
  EXPECT_EQ(row[3], 0);
  EXPECT_EQ(row[6], 0);
  EXPECT_EQ(row[9], 10);  // round(0.0031308 × 12.92 × 255): grey maps to grey
  // One factor scales the whole pixel: 2 comes down to 0.99950 and 1 to 0.49975, still 2 to 1, so
  // the hue holds.
  const auto s = highlight_shoulder({2, 1, 0});
  EXPECT_NEAR(s[0], 0.99950f, 1e-5f);
  EXPECT_NEAR(s[1], 0.49975f, 1e-5f);
  EXPECT_EQ(s[2], 0);
  // A pixel whose largest channel is 0.8 comes back bit for bit, hence the comparison without a
  // tolerance.
  EXPECT_EQ(highlight_shoulder({0.8f, 0.5f, 0.1f}), (std::array<float, 3>{0.8f, 0.5f, 0.1f}));
}

TEST(HdrSignal, PqAndHlgAnchors) {
  // PQ 1.0 is 10000 cd/m²: white of 49.26 graphics whites, grey in any primaries.
  const auto pq = decode_hdr_signal_color({1, 1, 1}, 2, 0);
  for (float v : pq) EXPECT_NEAR(v, 49.261086f, 0.05f);
  // The second argument selects the primaries and the last the transfer, 0 for PQ and 1 for HLG.
  // The primaries differ between the three calls because they must not affect a grey.
  const auto hlg = decode_hdr_signal_color({1, 1, 1}, 0, 1);
  for (float v : hlg) EXPECT_NEAR(v, 4.926108f, 0.01f);
  const auto black = decode_hdr_signal_color({0, 0, 0}, 1, 0);
  for (float v : black) EXPECT_NEAR(v, 0, 1e-6f);
}

// The table road of matrix-and-curves sources gives what lcms's own float transform gives.
TEST(WorkingTransform, CurveTablesMatchTheColourEngine) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE adobe = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.19921875);
  // All three channels share one curve handle, so it is freed once.
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  const IccProfile wide = IccProfile::adopt(cmsCreateRGBProfile(&d65, &adobe, curves));
  cmsFreeToneCurve(gamma);
  for (const IccProfile& profile : {IccProfile::srgb(), wide}) {
    for (const ColourType type : {kRgb8, kRgb16, kGrey8}) {
      auto image = DecodedImage::create(64, 3, type);
      ASSERT_TRUE(image);
      std::visit(
          [&](auto& plane) {
            using T = std::remove_cvref_t<decltype(plane(0, 0))>;
            for (std::size_t y = 0; y < 3; ++y)
              for (std::size_t x = 0; x < plane.width(); ++x)
                plane(x, y) =
                    static_cast<T>((x * 1031 + y * 7919) % (sizeof(T) == 1 ? 256 : 65536));
          },
          image->samples());
      RasterTransform fast;
      auto t = working_space_transform(profile, type);
      ASSERT_TRUE(t);
      // Without a shaper both runs below would take the lcms path, and the comparison would prove
      // nothing.
      ASSERT_TRUE(t->shaper);
      fast.transform = *t;
      // The copy keeps the same lcms transform and loses only its tables, so a difference can come
      // only from the path taken.
      RasterTransform engine = fast;
      engine.transform.shaper.reset();
      auto a = transform_raster_pixels(fast, *image, nullptr);
      auto b = transform_raster_pixels(engine, *image, nullptr);
      ASSERT_TRUE(a && b);
      float max = 0;
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t y = 0; y < 3; ++y)
          for (std::size_t x = 0; x < 64; ++x)
            max = std::max(max, std::fabs(a->row(c, y)[x] - b->row(c, y)[x]));
      // 2e-5 is about 1.3 steps of a 16-bit sample (1/65535 = 1.53e-5).
      EXPECT_LT(max, 2e-5f);
    }
  }
}

// A profile lcms cannot build a transform from (an RGB profile without tone curves) still opens
// the photo as sRGB, and the photo's notes say so.
TEST(WorkingTransform, UnusableProfileFallsBackToSrgbWithANote) {
  if (!test::have_tool("cjpeg") || !test::have_tool("djpeg"))
    GTEST_SKIP() << "libjpeg-turbo-progs missing";
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  // Writing a null tag deletes it, which leaves the colorants in place but no curves.
  cmsWriteTag(p, cmsSigRedTRCTag, nullptr);
  cmsWriteTag(p, cmsSigGreenTRCTag, nullptr);
  cmsWriteTag(p, cmsSigBlueTRCTag, nullptr);
  test::TempDir dir;
  const std::string icc = dir.file("broken.icc"), jpeg = dir.file("tagged.jpg");
  ASSERT_TRUE(cmsSaveProfileToFile(p, icc.c_str()));
  cmsCloseProfile(p);
  // Decoding and re-encoding the fixture attaches the profile without converting any pixels.
  ASSERT_TRUE(test::run("djpeg " + test::quote(test::fixture("orientation_1.jpg")) +
                        " | cjpeg -quality 95 -icc " + test::quote(icc) + " -outfile " +
                        test::quote(jpeg)));
  auto tagged = decode_rendered_photo(jpeg, nullptr);
  ASSERT_TRUE(tagged) << tagged.error().message;
  ASSERT_EQ(tagged->notes.size(), 1u);
  EXPECT_EQ(tagged->notes[0], kProfileFallbackNote);
  // The untagged fixture is the control: it must produce no note, and its pixels show what an sRGB
  // reading looks like.
  auto plain = decode_rendered_photo(test::fixture("orientation_1.jpg"), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->notes.empty());
  auto a = prophoto_to_srgb8(tagged->pixels);
  auto b = prophoto_to_srgb8(plain->pixels);
  ASSERT_TRUE(a && b);
  int max = 0;
  for (std::uint32_t y = 0; y < a->height; ++y)
    for (std::uint32_t i = 0; i < a->width * 3; ++i)
      max = std::max(max, std::abs(int(a->pixels.row(y)[i]) - int(b->pixels.row(y)[i])));
  EXPECT_LE(max, 8);  // re-encoded at quality 95
}

}  // namespace
}  // namespace trevanoke::decode
