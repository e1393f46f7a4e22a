// Settings given as Auto in a photo's XMP, measured through the context's measurement services
// on the decoded Canon EOS 30D raw and on a JPEG: Auto tone sets the Basic tone values the
// photo's own preview gives, also for a recipe without a camera profile; Auto white balance lands
// in its range and marks the recipe, and on the JPEG it is the relative pair that neutralises
// its colours; the automatic black-and-white mix fills the grey mix; the measurement grid samples
// the raw where its render does; without a decoded photo nothing is measured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "trevanoke/core/auto_measurement.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/tests/photo_fixture.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/pixel/white_balance_matrix.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/measurement_render.h"
#include "trevanoke/engine/render/render_auto_measure.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/recipe_assets.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::core {
namespace {

using testing::crs_packet;
using testing::Photo;
using testing::photo_at;

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

const Photo& raw_photo() {
  static const Photo p = photo_at(kRaw, false);
  return p;
}

model::Recipe applied(std::string_view attributes, const DecodedPhoto* decoded,
                      const Photo& photo = raw_photo()) {
  auto settings = interop::read_xmp_sidecar("photo.xmp", crs_packet(attributes), true);
  EXPECT_TRUE(settings) << settings.error().message;
  auto r = apply_xmp_settings(*photo.opened, photo.start, *settings, decoded);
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
  auto settings =
      interop::read_xmp_sidecar("IMG_5952.xmp", crs_packet(R"(crs:AutoTone="True")"), true);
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

TEST(AutoMeasurement, TheGridOfTheRawSamplesWhereItsRenderSamples) {
  if (!raw_photo().opened) GTEST_SKIP() << "rawtran-doc is not installed";
  // A straightened crop from the XMP, through the raw's own default crop and orientation.
  const model::Recipe recipe =
      applied(R"(crs:HasCrop="True" crs:CropLeft="0.1" crs:CropTop="0.15" crs:CropRight="0.8")"
              R"( crs:CropBottom="0.9" crs:CropAngle="12")",
              nullptr);
  ASSERT_NE(recipe.straighten, 0.0f);
  auto photo = render_photo_of(*raw_photo().decoded);
  ASSERT_TRUE(photo) << photo.error().alternate();
  const engine::MeasuredPhoto measured(*photo);
  const engine::RenderServices render =
      engine::engine_render_services(facade_profile_services(), model::asset_store());
  const engine::MeasurementGrid grid = engine::auto_measurement_grid(measured, recipe, 256, render);
  // Mode 0 gives the camera samples times the white-balance multipliers.
  auto samples = engine::render_measurement_pixels(*photo, recipe, 0, 256, nullptr, render);
  ASSERT_TRUE(samples) << samples.error().message;
  ASSERT_EQ(grid.width, samples->width);
  ASSERT_EQ(grid.height, samples->height);
  ASSERT_GT(grid.samples.size(), std::size_t{grid.width} * grid.height * 9 / 10);
  // The grid takes the nearest pixel, the render interpolates: on a real photo most cells agree
  // closely, and the cell beside is much further off than the cell itself.
  const auto compare = [&](std::uint32_t shift, std::size_t& close) {
    double error = 0.0;
    std::size_t n = 0;
    for (const engine::GridSample& s : grid.samples) {
      if (s.column + shift >= samples->width) continue;
      const engine::RgbF& p =
          samples->pixels[std::size_t{s.row} * samples->width + s.column + shift];
      float d = 0.0f;
      for (int c = 0; c < 3; ++c) d += std::fabs(s.color[c] * recipe.wb[c] - p[c]);
      close += d < 0.1f * (p[0] + p[1] + p[2]) + 1e-4f;
      error += d;
      ++n;
    }
    return error / static_cast<double>(std::max<std::size_t>(n, 1));
  };
  std::size_t close = 0, beside_close = 0;
  const double own = compare(0, close), beside = compare(1, beside_close);
  EXPECT_GT(close, grid.samples.size() * 8 / 10) << close << " of " << grid.samples.size();
  EXPECT_LT(own, 0.5 * beside) << own << " " << beside;
}

TEST(AutoMeasurement, AJpegsAutoWhiteBalanceIsTheRelativePairThatNeutralisesIt) {
  const Photo jpeg = photo_at(kJpeg, false);
  if (!jpeg.opened) GTEST_SKIP() << "libjxl-testdata is not installed";
  ASSERT_TRUE(jpeg.opened->is_rendered());
  const model::Recipe r = applied(R"(crs:WhiteBalance="Auto")", jpeg.decoded.get(), jpeg);
  ASSERT_TRUE(r.auto_white_balance.has_value());
  EXPECT_EQ(r.auto_white_balance->temperature(), r.incremental_temperature);
  EXPECT_EQ(r.auto_white_balance->tint(), r.incremental_tint);
  EXPECT_EQ(r.wb, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));

  // The grey world of the photo's own linear colours, taken over the same usable range, before
  // and after the adaptation the render applies for the measured pair.
  const base::ImageView3<const float> px = jpeg.decoded->photo->image.pixels.base_view();
  std::array<double, 3> sum{};
  for (std::size_t y = 0; y < px.height(); y += 3) {
    for (std::size_t x = 0; x < px.width(); x += 3) {
      const engine::Vec3 c{px.row(0, y)[x], px.row(1, y)[x], px.row(2, y)[x]};
      if (!std::all_of(c.begin(), c.end(), [](float v) { return v > 0.002f && v < 0.9f; }))
        continue;
      for (int k = 0; k < 3; ++k) sum[k] += c[k];
    }
  }
  const engine::Vec3 mean{static_cast<float>(sum[0]), static_cast<float>(sum[1]),
                          static_cast<float>(sum[2])};
  const auto cast = [](const engine::Vec3& c) {
    return std::fabs(std::log(c[0] / c[1])) + std::fabs(std::log(c[2] / c[1]));
  };
  const engine::Matrix3 m = engine::white_balance_matrix_for_temperature(r.incremental_temperature,
                                                                         r.incremental_tint, true)
                                .matrix;
  const float before = cast(mean), after = cast(engine::mul(m, mean));
  EXPECT_GT(before, 0.1f);
  EXPECT_LT(after, 0.1f * before) << before << " " << after;
}

TEST(AutoMeasurement, AutoToneMeasuresWhatThePreviewShows) {
  // The Basic tone values of the photo's own preview at the measurement's size, against what
  // Auto tone measured, for the raw and for a JPEG.
  const Photo jpeg = photo_at(kJpeg, false);
  for (const Photo* photo : {&raw_photo(), &jpeg}) {
    if (!photo->opened) continue;
    SCOPED_TRACE(photo->opened->path.string());
    const model::Recipe r = applied(R"(crs:AutoTone="True")", photo->decoded.get(), *photo);
    // The edit names no camera profile, so it applies to the start of the photo's kind: its
    // preview takes that start's tone, which the measurement takes too, while the recipe keeps
    // the profile it was given.
    const model::Recipe kind = model::select_profile_for_recipe(
        model_facts_of(*photo->opened), {}, model::DefaultProfileKind::kAdobeDefault,
        facade_profile_services());
    EXPECT_EQ(r.profile, kind.profile);
    auto frame = render_view(*photo->opened->context, *photo->decoded, kind, ViewLongEdge{1024});
    ASSERT_TRUE(frame) << frame.error().alternate();
    const auto& samples = std::get<FloatRgbPixels>(frame->pixels).samples;
    std::vector<engine::Vec3> shown;
    for (std::size_t i = 0; i + 2 < samples.size(); i += 3)
      shown.push_back({samples[i], samples[i + 1], samples[i + 2]});
    auto expected = engine::auto_tone_values(shown);
    ASSERT_TRUE(expected) << expected.error().message;
    const std::array<float, 8> measured = {r.exposure, r.contrast, r.highlights, r.shadows,
                                           r.whites,   r.blacks,   r.saturation, r.vibrance};
    for (int i = 0; i < 8; ++i) {
      EXPECT_NEAR(measured[i], (*expected)[i], 0.021f) << i;
    }
  }
}

}  // namespace
}  // namespace trevanoke::core
