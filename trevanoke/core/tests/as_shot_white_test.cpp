// The as-shot white balance a raw opens with, against the colour temperature its camera wrote
// (exiftool's ColorTempAsShot): the EOS 30D raw of rawtran-doc and the real files beside the
// project that give one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;

// The camera's own as-shot colour temperature as exiftool reads it; none without exiftool or
// the tag.
std::optional<float> exiftool_as_shot_kelvin(const fs::path& path) {
  const std::string cmd =
      "exiftool -s -s -s -n -ColorTempAsShot '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::array<char, 64> line{};
  const bool read = std::fgets(line.data(), line.size(), pipe) != nullptr;
  ::pclose(pipe);
  if (!read) return std::nullopt;
  const float k = std::strtof(line.data(), nullptr);
  if (!(k > 1000.0f)) return std::nullopt;
  return k;
}

std::optional<float> opened_as_shot_kelvin(const fs::path& path) {
  auto ctx = create_engine_context({}).value();
  auto opened = open_photo(ctx, path.string());
  if (!opened) return std::nullopt;
  auto defaults = set_raw_defaults(ctx, {});
  auto start = default_recipe_for_photo(**opened, *defaults);
  if (!start) return std::nullopt;
  return start->recipe.temperature;
}

// The as-shot kelvin comes from the camera neutral through the profile's colour matrix (the
// neutral-to-white iteration), so it agrees with the camera's own figure to within a few tens
// of mired; the 30D raw once opened at 7,000 K against the camera's 5,800 K.
TEST(AsShotWhite, FollowsTheCamerasColourTemperature) {
  const fs::path shared = "../shared/rawsamples/metadata-only";
  int compared = 0;
  for (const fs::path& p : {fs::path("/usr/share/doc/rawtran/IMG_5952.CR2"),
                            shared / "exiftool_CanonRaw.cr3", shared / "exiftool_DNG.dng"}) {
    if (!fs::exists(p)) continue;
    const auto camera = exiftool_as_shot_kelvin(p);
    const auto ours = opened_as_shot_kelvin(p);  // the DNG holds metadata only and does not open
    if (!camera || !ours) continue;
    ++compared;
    EXPECT_LT(std::fabs(1e6f / *ours - 1e6f / *camera), 20.0f)
        << p << ": ours " << *ours << " K, the camera's " << *camera << " K";
    if (p.filename() == "IMG_5952.CR2") {
      EXPECT_NEAR(*ours, 5800.0f, 150.0f);
    }
  }
  if (compared == 0) GTEST_SKIP() << "no raw with a camera colour temperature, or no exiftool";
}

// The GoPro HERO7's DNG calibrates its matrices under tungsten (CalibrationIlluminant1 3) and
// D50, and gives no forward matrix. Its standard profile keeps both matrices, and its
// AsShotNeutral (0.580499, 1, 0.483932) through them, mixed at each pass of the neutral-to-white
// iteration for the white's temperature, is a white of 4,510 K, tint +16.6 (the DNG reference
// iteration written apart from the engine, over exiftool's tag values, gives 4,510.4 K and
// +16.65). Its D65 blend alone (ColorMatrix2, D50 being the nearer) once gave 4,161 K, tint
// +12.8, and a refused illuminant before that left it at the 3,800 K of the plain Kelvin fit.
TEST(AsShotWhite, AGoProRawOpensAtTheWhiteOfItsOwnMatrix) {
  const fs::path gpr = "../shared/rawsamples/GoPro_HERO7-Black_GOPR8513.GPR";
  if (!fs::exists(gpr)) GTEST_SKIP() << "no shared raw samples";
  auto ctx = create_engine_context({}).value();
  auto opened = open_photo(ctx, gpr.string());
  ASSERT_TRUE(opened) << opened.error().display();
  const ProfileLibrary library = photo_profile_library(**opened);
  const auto standard = std::find_if(
      library.profiles.begin(), library.profiles.end(),
      [](const model::ProfileHandle& p) { return p && p->name == "Trevanoke Standard"; });
  ASSERT_NE(standard, library.profiles.end());
  EXPECT_TRUE((*standard)->color2.has_value());
  EXPECT_EQ((*standard)->kelvin1, 2850.0f);
  EXPECT_EQ((*standard)->kelvin2, 5003.0f);
  auto defaults = set_raw_defaults(ctx, {});
  auto start = default_recipe_for_photo(**opened, *defaults);
  ASSERT_TRUE(start) << start.error().display();
  EXPECT_NEAR(start->recipe.temperature, 4510.4f, 3.0f);
  EXPECT_NEAR(start->recipe.tint, 16.6f, 0.2f);
}

// A raw's model facts take camera RGB to linear sRGB: the GoPro's file matrix (its ColorMatrix2,
// XYZ to camera) gives a D65 white a camera response that they bring back to sRGB's white.
TEST(AsShotWhite, ModelFactsTakeCameraRgbToSrgb) {
  const fs::path gpr = "../shared/rawsamples/GoPro_HERO7-Black_GOPR8513.GPR";
  if (!fs::exists(gpr)) GTEST_SKIP() << "no shared raw samples";
  auto ctx = create_engine_context({}).value();
  auto opened = open_photo(ctx, gpr.string());
  ASSERT_TRUE(opened) << opened.error().display();
  const model::PhotoColorData colour = model_facts_of(**opened).color;
  const std::array<float, 9> xyz_to_camera = {1.0344f, -0.421f, -0.062f, -0.2315f, 1.0625f,
                                              0.1948f, 0.0093f, 0.1058f, 0.5541f};
  const std::array<float, 3> d65 = {0.95047f, 1.0f, 1.08883f};
  std::array<float, 3> scaled{};
  for (std::size_t r = 0; r < 3; ++r) {
    const float response = xyz_to_camera[3 * r] * d65[0] + xyz_to_camera[3 * r + 1] * d65[1] +
                           xyz_to_camera[3 * r + 2] * d65[2];
    scaled[r] = colour.scale[r] * response;
  }
  for (std::size_t r = 0; r < 3; ++r) {
    const float srgb = colour.camera_matrix[3 * r] * scaled[0] +
                       colour.camera_matrix[3 * r + 1] * scaled[1] +
                       colour.camera_matrix[3 * r + 2] * scaled[2];
    EXPECT_NEAR(srgb, 1.0f, 2e-3f) << r;
  }
}

}  // namespace
}  // namespace trevanoke::core
