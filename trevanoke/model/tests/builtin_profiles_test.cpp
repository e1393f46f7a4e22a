#include "trevanoke/model/builtin_profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/model/dcp.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::model {
namespace {

// The Canon EOS 30D's D65 colour matrix (XYZ to camera), as camera tables list it.
constexpr Matrix3 k30D = {0.6257f, -0.0303f, -0.1000f, -0.7880f, 1.5439f,
                          0.2579f, -0.1633f, 0.2222f,  0.7044f};

PhotoDetails photo_with(const Matrix3& m, std::string make = "Canon",
                        std::string model = "EOS 30D") {
  PhotoDetails p;
  p.make = std::move(make);
  p.model = std::move(model);
  p.color.xyz_to_camera = m;
  return p;
}

TEST(BuiltinProfiles, MatrixProfilesFromTheColourMatrix) {
  const auto matrix = camera_matrix_profile(photo_with(k30D));
  ASSERT_TRUE(matrix.has_value());
  EXPECT_EQ(matrix->name, "Camera Matrix");
  EXPECT_EQ(matrix->camera, "Canon EOS 30D");
  EXPECT_EQ(matrix->color1, k30D);
  EXPECT_EQ(matrix->forward1, matrix->forward2);
  EXPECT_EQ(matrix->tone, default_tone_curve());
  // The forward matrix sends the camera neutral to D50.
  const Vec3f white = colour::mat3_mul_vec(matrix->forward1, {1, 1, 1});
  EXPECT_NEAR(white[0], 0.9642956f, 2e-4f);
  EXPECT_NEAR(white[2], 0.8251045f, 2e-4f);
  // Its forward matrix is the one its colour matrix implies, so it follows the white.
  EXPECT_TRUE(fitted_matrix_profile_data(*matrix).has_value());

  const auto standard = builtin_standard_profile(photo_with(k30D));
  ASSERT_TRUE(standard.has_value());
  EXPECT_EQ(standard->name, "Trevanoke Standard");
  EXPECT_EQ(standard->forward1, matrix->forward1);

  EXPECT_FALSE(camera_matrix_profile(photo_with({})).has_value());
  const Matrix3 tiny = {1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-3f};  // |det| = 1e-9
  EXPECT_FALSE(camera_matrix_profile(photo_with(tiny)).has_value());
  EXPECT_FALSE(builtin_color_profile(photo_with({})).has_value());
  EXPECT_FALSE(builtin_look_base_profile(photo_with({})).has_value());
}

// A file calibrated under two lights (the GoPro HERO7's DNG: ColorMatrix1 under tungsten,
// ColorMatrix2 under D50, no forward matrix) gives matrix profiles that keep both, so its
// AsShotNeutral (0.580499, 1, 0.483932) reads as 4,510 K, tint +16.6: the DNG reference
// iteration, written apart from the engine over these tag values, gives 4,510.4 K and +16.65.
// Their mix for D65 alone (ColorMatrix2) reads 4,161 K, +12.8. The forward matrix and the render
// at D65 stay those of the mix, and the render still follows the white.
TEST(BuiltinProfiles, MatrixProfilesOfAFileCalibratedUnderTwoLights) {
  constexpr Matrix3 kTungsten = {1.8331f,  -0.8166f, -0.2478f, 0.1391f, 0.8961f,
                                 -0.0367f, 0.0822f,  0.0662f,  0.2597f};
  constexpr Matrix3 kD50 = {1.0344f, -0.421f, -0.062f, -0.2315f, 1.0625f,
                            0.1948f, 0.0093f, 0.1058f, 0.5541f};
  const CalibratedMatrices two{kTungsten, 2850.0f, kD50, 5003.0f};
  PhotoDetails one_matrix = photo_with(colour_matrix_for_d65(two), "GoPro", "HERO7 Black");
  ASSERT_EQ(one_matrix.color.xyz_to_camera, kD50);
  one_matrix.color.as_shot = {1.0f / 0.580499f, 1.0f, 1.0f / 0.483932f};
  PhotoDetails photo = one_matrix;
  photo.color.calibrated = two;

  const auto plain = camera_matrix_profile(one_matrix);
  const auto matrix = camera_matrix_profile(photo);
  const auto standard = builtin_standard_profile(photo);
  ASSERT_TRUE(plain && matrix && standard);
  for (const CameraProfile* p : {&*matrix, &*standard}) {
    EXPECT_EQ(p->color1, kTungsten);
    EXPECT_EQ(p->color2, kD50);
    EXPECT_EQ(p->kelvin1, 2850.0f);
    EXPECT_EQ(p->kelvin2, 5003.0f);
    EXPECT_EQ(p->forward1, plain->forward1);
    EXPECT_EQ(p->forward2, plain->forward1);
    EXPECT_TRUE(fitted_matrix_profile_data(*p).has_value());
  }
  EXPECT_EQ(profile_matrix_for_white(*standard, 6504.0f, 0.0f),
            profile_matrix_for_white(*plain, 6504.0f, 0.0f));
  EXPECT_NE(profile_matrix_for_white(*standard, 3000.0f, 0.0f),
            profile_matrix_for_white(*plain, 3000.0f, 0.0f));

  const auto white = neutral_to_white_xy(*standard, photo);
  ASSERT_TRUE(white.has_value());
  EXPECT_NEAR(white->first, 4510.4f, 1.0f);
  EXPECT_NEAR(white->second, 16.65f, 0.05f);
  const auto d65_blend = neutral_to_white_xy(*plain, one_matrix);
  ASSERT_TRUE(d65_blend.has_value());
  EXPECT_NEAR(d65_blend->first, 4160.9f, 1.0f);
  EXPECT_NEAR(d65_blend->second, 12.81f, 0.05f);
  // At that white the two-matrix profile asks for no change to the as-shot multipliers.
  const auto wb = white_balance_from_temperature(*standard, white->first, white->second, photo);
  ASSERT_TRUE(wb.has_value());
  for (float m : *wb) EXPECT_NEAR(m, 1.0f, 1e-3f);
}

TEST(BuiltinProfiles, StandardFallsBackOnThePhotosOwnDcp) {
  const std::filesystem::path dcp = "/usr/share/rawtherapee/dcpprofiles/Canon EOS 40D.dcp";
  if (!std::filesystem::exists(dcp)) GTEST_SKIP() << "rawtherapee-data is not installed";
  std::ifstream in(dcp, std::ios::binary);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
  PhotoDetails photo = photo_with({}, "Canon", "EOS 40D");
  photo.dcp_data = bytes;
  const auto standard = standard_profile_with_fallback(photo);
  ASSERT_TRUE(standard.has_value());
  const auto from_dcp = camera_profile_from_dcp(*bytes);
  ASSERT_TRUE(from_dcp.has_value());
  EXPECT_EQ(standard->color1, interpolate_profile_matrix(*from_dcp, 6504.0f));
}

TEST(BuiltinProfiles, TrevanokeColorTableAnchors) {
  const Table t = trevanoke_color_table();
  auto at = [&](std::size_t v, std::size_t h, std::size_t s) {
    return t.data[(v * 72 + h) * 8 + s];
  };
  const float k[8] = {1, 1, 1, 1, 1, 0.99934f, 0.94643f, 0.9f};
  for (std::size_t v = 0; v < 8; ++v) {
    for (std::size_t h = 0; h < 72; ++h) {
      EXPECT_EQ(at(v, h, 0).hue_shift, 0.0f);
      EXPECT_EQ(at(v, h, 0).value_scale, 1.0f);
      EXPECT_NEAR(at(v, h, 0).saturation_scale, k[v], 1e-5f);
    }
  }
  struct Anchor {
    std::size_t v, h, s;
    HsvEntry want;
  };
  for (const Anchor& a : {Anchor{0, 0, 7, {0, 1.028308f, 1}}, Anchor{7, 0, 7, {0, 0.925477f, 1}},
                          Anchor{0, 6, 7, {1.490766f, 0.970185f, 1.009938f}},
                          Anchor{0, 6, 1, {0.542332f, 0.989153f, 1.003616f}},
                          Anchor{3, 48, 5, {-2.956413f, 1.049274f, 0.970436f}}}) {
    const HsvEntry e = at(a.v, a.h, a.s);
    EXPECT_NEAR(e.hue_shift, a.want.hue_shift, 2e-6f) << a.v << " " << a.h << " " << a.s;
    EXPECT_NEAR(e.saturation_scale, a.want.saturation_scale, 2e-6f);
    EXPECT_NEAR(e.value_scale, a.want.value_scale, 2e-6f);
  }
  const auto color = builtin_color_profile(photo_with(k30D));
  ASSERT_TRUE(color.has_value());
  EXPECT_EQ(color->name, "Trevanoke Color");
  ASSERT_TRUE(color->enhanced.has_value());
  EXPECT_EQ(color->enhanced->uuid, "4BDC01C1BFEE4C4F9B18CEBC8B5ADBAD");
  EXPECT_EQ(color->enhanced->base_name, "Trevanoke Standard");
}

TEST(BuiltinProfiles, LookBaseCameraRules) {
  auto base = [](const char* make, const char* model) {
    return builtin_look_base_profile(photo_with(k30D, make, model));
  };
  EXPECT_EQ(base("FUJIFILM", "  X-T30 II ")->exposure, 0.25f);
  EXPECT_EQ(base("FUJIFILM", "X-T30 III")->exposure, 0.0f);
  EXPECT_EQ(base(" FUJIFILM", "X-T30")->exposure, 0.0f);
  EXPECT_EQ(base("fujifilm", "x-t30")->exposure, 0.15f);
  const auto plain = builtin_standard_profile(photo_with(k30D));
  EXPECT_NE(base(" Nikon ", "Z f")->forward1, plain->forward1);
  EXPECT_EQ(base("Nikon", "Z fc")->forward1, plain->forward1);
}

TEST(BuiltinProfiles, EmbeddedProfile) {
  const CameraProfile e = embedded_profile(photo_with({}));
  EXPECT_EQ(e.name, "Embedded");
  EXPECT_EQ(e.camera, "Canon EOS 30D");
  EXPECT_FALSE(e.color1.has_value());
  EXPECT_EQ(e.forward1, kProPhotoToXyzD50);
  EXPECT_EQ(e.black_render, BlackRender::kNone);
}

// Code 0 (a fitted camera look is sought) only for a raw whose matrix has no recorded source,
// whose file has no embedded profile and which no plain installed profile fits, or whose matrix
// source allows it.
TEST(BuiltinProfiles, ProfileUsability) {
  const PhotoDetails raw = photo_with(k30D);
  auto handle = [](std::optional<CameraProfile> p) {
    return ProfileHandle(std::make_shared<const CameraProfile>(std::move(*p)));
  };
  const ProfileHandle standard = handle(builtin_standard_profile(raw));
  const ProfileHandle color = handle(builtin_color_profile(raw));
  const std::vector<ProfileHandle> builtins = {standard, color};
  EXPECT_EQ(profile_usability(raw, {}), 0);
  EXPECT_EQ(profile_usability(raw, builtins), 0);
  // A plain profile made for the camera (a DCP, say) makes the fit unnecessary; one made for
  // another camera does not.
  CameraProfile dcp = *builtin_standard_profile(raw);
  dcp.name = "Canon EOS 30D Faithful";
  std::vector<ProfileHandle> with_dcp = builtins;
  with_dcp.push_back(std::make_shared<const CameraProfile>(dcp));
  EXPECT_EQ(profile_usability(raw, with_dcp), 3);
  dcp.camera = "Nikon D750";
  with_dcp.back() = std::make_shared<const CameraProfile>(dcp);
  EXPECT_EQ(profile_usability(raw, with_dcp), 0);

  PhotoDetails rendered = raw;
  rendered.rendered = true;
  EXPECT_EQ(profile_usability(rendered, with_dcp), 4);
  struct Case {
    std::uint8_t status, source, want;
  };
  for (const Case c : {Case{1, 0, 1}, Case{3, 0, 1}, Case{2, 0, 4}, Case{4, 0, 4}, Case{0, 1, 4},
                       Case{0, 2, 2}, Case{2, 3, 4}, Case{0, 4, 2}, Case{0, 5, 2}, Case{0, 6, 4},
                       Case{0, 7, 0}, Case{1, 7, 1}, Case{3, 7, 1}}) {
    PhotoDetails p = raw;
    p.embedded_profile_status = c.status;
    p.color_matrix_source = c.source;
    EXPECT_EQ(profile_usability(p, {}), c.want) << int{c.status} << " " << int{c.source};
  }
  // A matrix source that allows a fit still needs a standard profile to be made.
  PhotoDetails no_matrix = photo_with({});
  no_matrix.color_matrix_source = 7;
  EXPECT_EQ(profile_usability(no_matrix, {}), 1);
}

}  // namespace
}  // namespace trevanoke::model
