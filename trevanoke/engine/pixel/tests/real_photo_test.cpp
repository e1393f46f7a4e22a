// Develops the Canon EOS 30D raw of the rawtran-doc package with the default recipe through the
// tone stage and the engine's tone services, and compares the render with the camera's own
// embedded JPEG at 512 pixels (mean CIEDE2000).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// Lab (D65) of an 8-bit sRGB colour.
Vec3 lab_of_srgb8(float r, float g, float b) {
  const Vec3 lin = {srgb_decode(r / 255.0f), srgb_decode(g / 255.0f), srgb_decode(b / 255.0f)};
  const Matrix3 to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                          0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
  Vec3 xyz = mul(to_xyz, lin);
  const Vec3 white = {0.95047f, 1.0f, 1.08883f};
  const auto f = [](float t) {
    return t > 216.0f / 24389.0f ? std::cbrt(t) : (24389.0f / 27.0f * t + 16.0f) / 116.0f;
  };
  const float fx = f(xyz[0] / white[0]), fy = f(xyz[1] / white[1]), fz = f(xyz[2] / white[2]);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// CIEDE2000 (Sharma, Wu and Dalal 2005).
double ciede2000(const Vec3& a, const Vec3& b) {
  const double pi = 3.14159265358979323846;
  const double L1 = a[0], a1 = a[1], b1 = a[2], L2 = b[0], a2 = b[1], b2 = b[2];
  const double C1 = std::hypot(a1, b1), C2 = std::hypot(a2, b2);
  const double Cm = (C1 + C2) / 2,
               G = 0.5 * (1 - std::sqrt(std::pow(Cm, 7) / (std::pow(Cm, 7) + std::pow(25.0, 7))));
  const double a1p = (1 + G) * a1, a2p = (1 + G) * a2;
  const double C1p = std::hypot(a1p, b1), C2p = std::hypot(a2p, b2);
  const auto hue = [&](double x, double y) {
    if (x == 0 && y == 0) return 0.0;
    double h = std::atan2(y, x) * 180 / pi;
    return h < 0 ? h + 360 : h;
  };
  const double h1p = hue(a1p, b1), h2p = hue(a2p, b2);
  const double dLp = L2 - L1, dCp = C2p - C1p;
  double dhp = 0;
  if (C1p * C2p != 0) {
    dhp = h2p - h1p;
    if (dhp > 180) dhp -= 360;
    if (dhp < -180) dhp += 360;
  }
  const double dHp = 2 * std::sqrt(C1p * C2p) * std::sin(dhp * pi / 360);
  const double Lm = (L1 + L2) / 2, Cmp = (C1p + C2p) / 2;
  double hm = h1p + h2p;
  if (C1p * C2p != 0) {
    if (std::fabs(h1p - h2p) > 180) hm += h1p + h2p < 360 ? 360 : -360;
    hm /= 2;
  }
  const double T = 1 - 0.17 * std::cos((hm - 30) * pi / 180) + 0.24 * std::cos(2 * hm * pi / 180) +
                   0.32 * std::cos((3 * hm + 6) * pi / 180) -
                   0.20 * std::cos((4 * hm - 63) * pi / 180);
  const double dTheta = 30 * std::exp(-std::pow((hm - 275) / 25, 2));
  const double Rc = 2 * std::sqrt(std::pow(Cmp, 7) / (std::pow(Cmp, 7) + std::pow(25.0, 7)));
  const double Sl = 1 + 0.015 * std::pow(Lm - 50, 2) / std::sqrt(20 + std::pow(Lm - 50, 2));
  const double Sc = 1 + 0.045 * Cmp, Sh = 1 + 0.015 * Cmp * T;
  const double Rt = -std::sin(2 * dTheta * pi / 180) * Rc;
  return std::sqrt(std::pow(dLp / Sl, 2) + std::pow(dCp / Sc, 2) + std::pow(dHp / Sh, 2) +
                   Rt * (dCp / Sc) * (dHp / Sh));
}

TEST(RealPhoto, Canon30DAgainstItsEmbeddedJpeg) {
  // Sharma's first reference pair.
  EXPECT_NEAR(ciede2000({50, 2.6772f, -79.7751f}, {50, 0, -82.7485f}), 2.0425, 1e-3);
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = decode::open_raw_photo(kRaw);
  ASSERT_TRUE(opened) << opened.error().message;
  // This file's as-shot white balance does not reach the opened photo yet (its gains read 0),
  // which would develop it black: develop with unit gains and balance it below.
  const bool no_gains = !(opened->description.gains[1] > 0.0f);
  if (no_gains) opened->description.gains = {1, 1, 1};
  const decode::PhotoDescription description = opened->description;
  auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  ASSERT_TRUE(developed) << developed.error().message;
  const base::ImageView3<const float> camera = developed->image.pixels.base_view();
  auto preview = decode::largest_embedded_preview(kRaw, true, 512);
  ASSERT_TRUE(preview) << preview.error().message;
  const base::Image3<std::uint8_t>& jpeg = preview->rgb;

  // Camera RGB (white-balanced) to linear sRGB from the camera's XYZ matrix, rows normalised so
  // that white stays white.
  const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                               0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
  Matrix3 cam_from_srgb = colour::mat3_mul(description.xyz_to_camera, srgb_to_xyz);
  for (int r = 0; r < 3; ++r) {
    const float s = cam_from_srgb[3 * r] + cam_from_srgb[3 * r + 1] + cam_from_srgb[3 * r + 2];
    for (int c = 0; c < 3; ++c) cam_from_srgb[3 * r + c] /= s;
  }
  // The default recipe's profile: the camera matrix into linear ProPhoto and the ACR 3 default
  // tone curve.
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  model::Recipe recipe;
  recipe.profile = profile;
  ProfileRenderSetup setup;
  setup.camera = colour::mat3_mul(kRgbToPro, colour::mat3_inverse(cam_from_srgb));
  setup.camera_clip = {1, 1, 1};

  base::Image3F small =
      reduce_camera_image(camera, static_cast<std::uint32_t>(std::max(jpeg.width(), jpeg.height())))
          .value();
  if (no_gains) {
    // Grey world on the reduced copy, through the recipe's white-balance multipliers.
    std::array<double, 3> mean{};
    for (int c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < small.height(); ++y)
        for (std::size_t x = 0; x < small.width(); ++x) mean[c] += small.row(c, y)[x];
    for (int c = 0; c < 3; ++c) recipe.wb[c] = static_cast<float>(mean[1] / mean[c]);
  }

  // The tone stage over the reduced photo: the measurement, the
  // colour code's scene tone curve (with its default black) and the stage record the develop
  // reads.
  const auto w0 = static_cast<std::uint32_t>(small.width());
  const auto h0 = static_cast<std::uint32_t>(small.height());
  auto photo = std::make_shared<TonePhoto>();
  photo->crop = {w0, h0, w0, h0, 0, 0, 0, 0};
  photo->developed_width = w0;
  photo->developed_height = h0;
  photo->pixels = std::make_shared<const base::Image3F>(std::move(small));
  ToneRequest request;
  request.photo = photo;
  const PixelStages stages = tone_stage(request, recipe, setup, false, nullptr);
  const ToneKeys& k = stages.measurement;
  for (const float v : {k.white, k.brightest, k.darkest, k.black, k.highlight, k.region_high,
                        k.region_low, k.pivot}) {
    ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_FALSE(k.unmeasured);
  EXPECT_LE(k.darkest, k.black);
  EXPECT_LE(k.black, k.region_low);
  EXPECT_LE(k.region_low, k.region_high);
  EXPECT_LE(k.black, k.highlight);
  EXPECT_LE(k.highlight, k.white);
  ASSERT_NE(stages.scene_render, nullptr);
  ASSERT_NE(stages.scene_tables, nullptr);
  EXPECT_EQ(stages.scene_render->tone.white_rows, stages.scene_tables->curve.white_rows);

  const PixelContext ctx{recipe, stages, setup};
  const base::Image3F& in = *photo->pixels;
  base::Image3F render = base::Image3F::create(in.width(), in.height()).value();
  ASSERT_TRUE(develop_image(in.view(), ctx, render.view()).has_value());

  const std::size_t w = std::min(render.width(), jpeg.width());
  const std::size_t h = std::min(render.height(), jpeg.height());
  ASSERT_GE(w * 4, jpeg.width() * 3);
  double total = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t rx = x * render.width() / jpeg.width(),
                        ry = y * render.height() / jpeg.height();
      const Vec3 ours = lab_of_srgb8(std::round(render.row(0, ry)[rx] * 255),
                                     std::round(render.row(1, ry)[rx] * 255),
                                     std::round(render.row(2, ry)[rx] * 255));
      const Vec3 theirs = lab_of_srgb8(jpeg.row(0, y)[x], jpeg.row(1, y)[x], jpeg.row(2, y)[x]);
      total += ciede2000(ours, theirs);
    }
  }
  const double mean = total / static_cast<double>(w * h);
  RecordProperty("mean_ciede2000", std::to_string(mean));
  std::printf("mean CIEDE2000 against the embedded JPEG: %.2f\n", mean);

  const std::filesystem::path out_dir = PELQUORA_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(out_dir);
  std::ofstream ppm(out_dir / "IMG_5952_default_recipe.ppm", std::ios::binary);
  ppm << "P6\n" << render.width() << " " << render.height() << "\n255\n";
  for (std::size_t y = 0; y < render.height(); ++y)
    for (std::size_t x = 0; x < render.width(); ++x)
      for (int c = 0; c < 3; ++c)
        ppm.put(static_cast<char>(std::lround(std::clamp(render.row(c, y)[x], 0.0f, 1.0f) * 255)));
  // Measured 7.28 through the tone stage and the colour code's scene tone curve (7.0 before,
  // with the scene stage left out). The render's linear luminance sits about 0.4 EV below the
  // JPEG's at every percentile from 5 % to 99 %: the camera's baseline exposure, which the
  // recipe's camera_exposure would carry, is not in the camera facts for this body (with
  // camera_exposure 0.4 the figure is 6.29). The camera matrix and the ACR 3 curve still stand
  // in for the camera's own look, and without the local-contrast code there is no local tone.
  EXPECT_LT(mean, 8.0);
}

}  // namespace
}  // namespace trevanoke::engine
