// Settings given as Auto in a photo's XMP, measured on the decoded Canon EOS 30D raw through the
// context's measurement services: Auto tone sets the Basic tone values the engine's measurement
// gives, Auto white balance lands in its range and marks the recipe, the automatic
// black-and-white mix fills the grey mix, and without a decoded photo nothing is measured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "trevanoke/core/auto_measurement.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::core {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::string packet(std::string_view attributes) {
  return std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="15.0" crs:ProcessVersion="11.0" )") +
         std::string(attributes) + R"(/>
 </rdf:RDF>
</x:xmpmeta>)";
}

struct Photo {
  std::shared_ptr<const OpenedPhoto> opened;
  std::shared_ptr<const DecodedPhoto> decoded;
  model::Recipe start;
};

const Photo& raw_photo() {
  static const Photo p = [] {
    Photo x;
    if (!std::filesystem::exists(kRaw)) return x;
    auto ctx = create_engine_context({}).value();
    x.opened = open_photo(ctx, kRaw).value();
    x.decoded = decode_photo(*x.opened, false, false).value();
    auto defaults = set_raw_defaults(ctx, {});
    x.start = default_recipe_for_photo(*x.opened, *defaults).value().recipe;
    return x;
  }();
  return p;
}

model::Recipe applied(std::string_view attributes, const DecodedPhoto* decoded) {
  auto settings = interop::read_xmp_sidecar("IMG_5952.xmp", packet(attributes), true);
  EXPECT_TRUE(settings) << settings.error().message;
  auto r = apply_xmp_settings(*raw_photo().opened, raw_photo().start, *settings, decoded);
  EXPECT_TRUE(r) << r.error().alternate();
  return r ? r->recipe : model::Recipe{};
}

TEST(AutoMeasurement, AutoToneIsMeasuredOnTheDecodedPhoto) {
  if (!raw_photo().opened) GTEST_SKIP() << "rawtran-doc is not installed";
  const DecodedPhoto& decoded = *raw_photo().decoded;
  const model::Recipe unmeasured = applied(R"(crs:AutoTone="True")", nullptr);
  const model::Recipe measured = applied(R"(crs:AutoTone="True")", &decoded);
  // The same values as the engine's measurement of the photo under the starting recipe.
  auto direct = photo_auto_measure(*raw_photo().opened, decoded)->auto_tone(unmeasured);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(measured.exposure, direct->exposure);
  EXPECT_EQ(measured.contrast, direct->contrast);
  EXPECT_EQ(measured.highlights, direct->highlights);
  EXPECT_EQ(measured.shadows, direct->shadows);
  EXPECT_EQ(measured.whites, direct->whites);
  EXPECT_EQ(measured.blacks, direct->blacks);
  // The 30D frame is a dim interior: Auto brightens it, where nothing measured leaves 0.
  EXPECT_EQ(unmeasured.exposure, 0.0f);
  EXPECT_GT(measured.exposure, 0.1f);
  EXPECT_LE(measured.exposure, 5.0f);
  // An exposure the XMP gives itself is kept: Auto only fills what was not measured.
  const model::Recipe given = applied(R"(crs:AutoTone="True" crs:Exposure2012="-1.00")", &decoded);
  EXPECT_EQ(given.exposure, -1.0f);
}

TEST(AutoMeasurement, AutoWhiteBalanceAndTheAutomaticGreyMix) {
  if (!raw_photo().opened) GTEST_SKIP() << "rawtran-doc is not installed";
  const DecodedPhoto& decoded = *raw_photo().decoded;
  const model::Recipe unmeasured = applied(R"(crs:WhiteBalance="Auto")", nullptr);
  const model::Recipe measured = applied(R"(crs:WhiteBalance="Auto")", &decoded);
  EXPECT_FALSE(unmeasured.auto_white_balance.has_value());
  ASSERT_TRUE(measured.auto_white_balance.has_value());
  EXPECT_GE(measured.temperature, 2850.0f);
  EXPECT_LE(measured.temperature, 7500.0f);
  EXPECT_GE(measured.tint, 0.0f);
  EXPECT_LE(measured.tint, 30.0f);
  EXPECT_NE(measured.wb, unmeasured.wb);

  const std::string_view grey = R"(crs:ConvertToGrayscale="True" crs:AutoGrayscaleMix="True")";
  const model::Recipe plain = applied(grey, nullptr);
  const model::Recipe mixed = applied(grey, &decoded);
  EXPECT_TRUE(mixed.effects.monochrome);
  EXPECT_NE(mixed.effects.gray_mix, plain.effects.gray_mix);
  for (float v : mixed.effects.gray_mix) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
}

// Settings are measured only on a decode of the photo itself: another file's decode, or a decode
// of the same path whose content changed, is refused; a link to the same file counts as the same.
TEST(AutoMeasurement, OnlyADecodeOfThePhotoItselfIsMeasured) {
  if (!raw_photo().opened) GTEST_SKIP() << "rawtran-doc is not installed";
  auto settings = interop::read_xmp_sidecar("IMG_5952.xmp", packet(R"(crs:AutoTone="True")"), true);
  ASSERT_TRUE(settings) << settings.error().message;
  const OpenedPhoto& opened = *raw_photo().opened;
  const DecodedPhoto& decoded = *raw_photo().decoded;
  const auto dir =
      std::filesystem::temp_directory_path() / ("pelquora-decode-of-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "IMG_5952.CR2";
  std::filesystem::create_symlink(kRaw, link);

  struct Case {
    const char* name;
    std::string path;
    bool other_content;
    bool accepted;
  };
  const Case cases[] = {
      {"the same path", kRaw, false, true},
      {"a link to the same file", link.string(), false, true},
      {"another file", (dir / "other.CR2").string(), false, false},
      {"the same path with other content", kRaw, true, false},
  };
  for (const Case& c : cases) {
    DecodedPhoto other = decoded;
    other.path = std::make_shared<const std::string>(c.path);
    if (c.other_content && other.fingerprint) other.fingerprint->content_hash = "0000000000000000";
    auto r = apply_xmp_settings(opened, raw_photo().start, *settings, &other);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::of(ErrorKind::kInvalid)) << c.name;
      EXPECT_EQ(r.error().display(), c.path + " is not a decode of " + kRaw) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::core
