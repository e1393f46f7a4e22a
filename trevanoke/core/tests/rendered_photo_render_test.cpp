// Rendered photos (JPEG, PNG, TIFF) through the render driver the way the facade renders them:
// at the default recipe of a rendered photo the render reproduces the file as the formats' own
// decoders read it, and each Edit-page slider moves the picture the way its name says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/model/saved_recipe.h"

namespace trevanoke::core {
namespace {

namespace raster = decode::test;

constexpr const char* kPhotoJpeg = "trevanoke/decode/raster/tests/data/photo.jpg";

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

// A rendered file opened and decoded by the facade, with the render photo the facade renders
// (the decode's pixels in the working space, the identity camera, the photo's facts) and its
// default recipe.
struct OpenedRendered {
  engine::RenderPhoto photo;
  model::Recipe recipe;
};

std::optional<OpenedRendered> open_rendered(const std::string& path) {
  auto opened = open_photo(context(), path);
  EXPECT_TRUE(opened) << path << ": " << (opened ? "" : opened.error().alternate());
  if (!opened) return std::nullopt;
  auto decoded = decode_photo(**opened, true, true, nullptr);
  EXPECT_TRUE(decoded) << path << ": " << (decoded ? "" : decoded.error().alternate());
  if (!decoded) return std::nullopt;
  auto photo = render_photo_of(**decoded);
  EXPECT_TRUE(photo) << path << ": " << (photo ? "" : photo.error().alternate());
  if (!photo) return std::nullopt;
  OpenedRendered out;
  out.photo = std::move(*photo);
  auto recipe = default_recipe_for_photo(**opened, {});
  EXPECT_TRUE(recipe);
  if (!recipe) return std::nullopt;
  out.recipe = recipe->recipe;
  return out;
}

// The engine's production render steps over the facade's profile services.
struct Driver {
  const model::ProfileServices& profiles = facade_profile_services();
  model::AssetStore assets;
  engine::RenderServices services = engine::engine_render_services(profiles, assets);
  engine::PreviewSteps steps = engine::engine_preview_steps(services);

  // The preview at a long edge (0: full size) as 8-bit sRGB, interleaved.
  std::vector<uint8_t> render(const engine::RenderPhoto& photo, const model::Recipe& recipe,
                              uint32_t long_edge = 0) {
    engine::PreviewRenderer renderer;
    auto out = engine::render_preview(renderer, photo, recipe, {long_edge, std::nullopt}, nullptr,
                                      nullptr, false, 1.0f, steps);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    if (!out || !std::holds_alternative<engine::OutputPixels>(*out)) return {};
    const engine::FloatRgbImage& image = std::get<engine::OutputPixels>(*out).image;
    if (long_edge == 0) {
      EXPECT_EQ(image.width, photo.tone->width());
      EXPECT_EQ(image.height, photo.tone->height());
    }
    std::vector<uint8_t> rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (const engine::RgbF& p : image.pixels)
      for (float v : p) rgb.push_back(engine::unit_to_u8(v));
    return rgb;
  }
};

// Differences against the peer's 8-bit RGB (or grey) samples.
struct Difference {
  int max = 0;
  double mean = 0;
};

Difference compare(const std::vector<uint8_t>& ours, const raster::Pnm& peer) {
  const std::size_t pixels = std::size_t{peer.width} * peer.height;
  if (ours.size() != pixels * 3 || pixels == 0) return {999, 999};
  Difference d;
  double total = 0;
  for (std::size_t i = 0; i < pixels * 3; ++i) {
    const int ref = peer.channels == 3 ? peer.samples[i] : peer.samples[i / 3];
    const int diff = std::abs(int{ours[i]} - ref);
    d.max = std::max(d.max, diff);
    total += diff;
  }
  d.mean = total / static_cast<double>(pixels * 3);
  return d;
}

struct FileCase {
  const char* name;
  // The photo: a file, or made into {out} by independent tools when `make` is given.
  std::string path;
  const char* make;
  const char* peer;  // the format's own decoder, writing a PNM to standard output
  // What the peer decodes when it is not the photo itself: a twin in 8-bit sRGB.
  std::string reference;
};

std::string fill(std::string command, const std::string& in, const std::string& out) {
  if (auto at = command.find("{in}"); at != std::string::npos)
    command.replace(at, 4, raster::quote(in));
  if (auto at = command.find("{out}"); at != std::string::npos)
    command.replace(at, 5, raster::quote(out));
  return command;
}

class RenderedDefault : public ::testing::TestWithParam<FileCase> {};

// The render through scene light and back is exact up to float rounding: every pixel within one
// level, clipped ones included, whether or not the photo reaches white.
TEST_P(RenderedDefault, ReproducesTheFileAsItsOwnDecoderReadsIt) {
  const FileCase& c = GetParam();
  if (!raster::have_file(c.path)) GTEST_SKIP() << c.path << " is not installed";
  if (!raster::have_tool(c.peer)) GTEST_SKIP() << c.peer << " is not installed";
  raster::TempDir dir;
  std::string path = c.path;
  if (c.make != nullptr) {
    path = dir.file("made.jpg");
    ASSERT_TRUE(raster::run("(" + fill(c.make, c.path, path) + ")")) << c.make;
  }
  const std::string out = dir.file("peer.pnm");
  const std::string reference = c.reference.empty() ? path : c.reference;
  ASSERT_TRUE(raster::run("(" + std::string(c.peer) + " " + raster::quote(reference) + " > " +
                          raster::quote(out) + ")"));
  const auto peer = raster::read_pnm(out);
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->maxval, 255u);

  auto opened = open_rendered(path);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->photo.tone->rendered);
  ASSERT_TRUE(opened->recipe.profile);
  EXPECT_EQ(opened->recipe.profile->name, "Embedded");
  Driver driver;
  const Difference d = compare(driver.render(opened->photo, opened->recipe), *peer);
  EXPECT_LE(d.max, 1) << c.path;
  EXPECT_LE(d.mean, 0.05) << c.path;
}

constexpr const char* kCameraPixls = "/usr/share/libjxl-testdata/external/raw.pixls/";
constexpr const char* kFlowerSmall =
    "/usr/share/libjxl-testdata/jxl/flower/flower_small.q85_444_non_interleaved.jpg";

INSTANTIATE_TEST_SUITE_P(
    Files, RenderedDefault,
    ::testing::Values(
        FileCase{"Jpeg", kPhotoJpeg, nullptr, "djpeg"},
        FileCase{"FlowerJpeg", kFlowerSmall, nullptr, "djpeg"},
        FileCase{"GreyJpeg", "trevanoke/decode/raster/tests/data/grey.jpg", nullptr, "djpeg"},
        // Half as bright: the photo never reaches white, so its scene levels differ.
        FileCase{"DarkJpeg", kPhotoJpeg,
                 "djpeg {in} | pamfunc -multiplier=0.5 | cjpeg -quality 95 > {out}", "djpeg"},
        FileCase{"Png",
                 "/usr/share/libjxl-testdata/external/wesaturate/500px/"
                 "tmshre_riaphotographs_srgb8.png",
                 nullptr, "pngtopnm"},
        FileCase{"Tiff", "trevanoke/decode/raster/tests/data/photo.tif", nullptr, "tifftopnm"},
        // A linear 16-bit camera render with its Rec. 709 profile against the 8-bit sRGB render
        // Krita made of the same frame.
        FileCase{"Linear16BitPng", kCameraPixls + std::string("DJI-FC6310-16bit_709_v4_krita.png"),
                 nullptr, "pngtopnm",
                 kCameraPixls + std::string("DJI-FC6310-16bit_srgb8_v4_krita.png")}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A preview at half the size (the reduced path) against djpeg's own half-size decode.
TEST(RenderedDefault, AReducedPreviewKeepsTheFilesTonesAndColours) {
  if (!raster::have_file(kFlowerSmall)) GTEST_SKIP() << kFlowerSmall << " is not installed";
  raster::TempDir dir;
  const std::string out = dir.file("half.ppm");
  ASSERT_TRUE(raster::run("djpeg -scale 1/2 -outfile " + raster::quote(out) + " " +
                          raster::quote(kFlowerSmall)));
  const auto peer = raster::read_pnm(out);
  ASSERT_TRUE(peer);
  auto opened = open_rendered(kFlowerSmall);
  ASSERT_TRUE(opened);
  Driver driver;
  const std::vector<uint8_t> ours = driver.render(opened->photo, opened->recipe, 266);
  ASSERT_EQ(ours.size(), peer->samples.size());
  double mean[3] = {}, peer_mean[3] = {};
  const Difference d = compare(ours, *peer);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    mean[i % 3] += ours[i];
    peer_mean[i % 3] += peer->samples[i];
  }
  // The two resize filters differ at edges; the tones and colours must not.
  EXPECT_LE(d.mean, 1.0);
  const double pixels = static_cast<double>(ours.size() / 3);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c] / pixels, peer_mean[c] / pixels, 0.5) << c;
}

// The starting profiles: a rendered photo's "Embedded" profile survives its saved form (the
// reader gives it back its default tone curve), and a raw starts with its library's colour
// profile.
TEST(RenderedDefault, TheEmbeddedProfileIsSavedAndRawsGetTheirLibrarysColour) {
  auto opened = open_rendered(kPhotoJpeg);
  ASSERT_TRUE(opened);
  const model::ProfileHandle& embedded = opened->recipe.profile;
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->black_render, model::BlackRender::kNone);
  EXPECT_FALSE(embedded->color1);
  EXPECT_EQ(embedded->tone.size(), 1025u);
  auto saved = model::write_saved_recipe(opened->recipe);
  ASSERT_TRUE(saved) << saved.error().message;
  auto loaded = load_saved_recipe(*saved);
  ASSERT_TRUE(loaded) << loaded.error().alternate();
  ASSERT_TRUE(loaded->profile);
  EXPECT_EQ(*loaded->profile, *embedded);

  constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!raster::have_file(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto raw = open_photo(context(), kRaw);
  ASSERT_TRUE(raw) << raw.error().alternate();
  auto start = default_recipe_for_photo(**raw, {});
  ASSERT_TRUE(start) << start.error().alternate();
  ASSERT_TRUE(start->recipe.profile);
  EXPECT_EQ(start->recipe.profile->name, "Trevanoke Color");
}

// Measures of an 8-bit sRGB render, each over the pixels the base render puts in a class.
struct Pixel {
  float r, g, b;
  float luma() const { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
  float chroma() const { return std::max({r, g, b}) - std::min({r, g, b}); }
  // Hue in degrees, 0 red, 120 green, 240 blue.
  float hue() const {
    const float hi = std::max({r, g, b}), c = chroma();
    if (!(c > 0.0f)) return 0.0f;
    float h = hi == r   ? std::fmod((g - b) / c + 6.0f, 6.0f)
              : hi == g ? (b - r) / c + 2.0f
                        : (r - g) / c + 4.0f;
    return h * 60.0f;
  }
};

std::vector<Pixel> pixels_of(const std::vector<uint8_t>& rgb) {
  std::vector<Pixel> out(rgb.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {rgb[3 * i] / 255.0f, rgb[3 * i + 1] / 255.0f, rgb[3 * i + 2] / 255.0f};
  return out;
}

using Measure = std::function<float(const Pixel&)>;
using Select = std::function<bool(const Pixel&)>;

float mean_over(const std::vector<Pixel>& image, const std::vector<Pixel>& base, const Select& in,
                const Measure& m) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (!in(base[i])) continue;
    sum += m(image[i]);
    ++n;
  }
  return n > 0 ? static_cast<float>(sum / static_cast<double>(n)) : NAN;
}

float luma_spread(const std::vector<Pixel>& image) {
  double sum = 0, square = 0;
  for (const Pixel& p : image) {
    sum += p.luma();
    square += double{p.luma()} * p.luma();
  }
  const double n = static_cast<double>(image.size());
  return static_cast<float>(std::sqrt(std::max(square / n - (sum / n) * (sum / n), 0.0)));
}

// The mean absolute difference of each pixel's luma from its right and lower neighbours: fine
// detail and local contrast.
float local_contrast(const std::vector<Pixel>& image, uint32_t width) {
  double sum = 0;
  std::size_t n = 0;
  const std::size_t height = image.size() / width;
  for (std::size_t y = 0; y + 1 < height; ++y) {
    for (std::size_t x = 0; x + 1 < width; ++x) {
      const float v = image[y * width + x].luma();
      sum += std::fabs(v - image[y * width + x + 1].luma()) +
             std::fabs(v - image[(y + 1) * width + x].luma());
      n += 2;
    }
  }
  return static_cast<float>(sum / static_cast<double>(n));
}

bool any(const Pixel&) {
  return true;
}
bool bright(const Pixel& p) {
  return p.luma() > 0.7f;
}
bool dark(const Pixel& p) {
  return p.luma() < 0.25f;
}
// The flowers' petals and the leaves.
bool magenta(const Pixel& p) {
  return p.chroma() > 0.15f && p.hue() > 285.0f && p.hue() < 335.0f;
}
bool green(const Pixel& p) {
  return p.chroma() > 0.1f && p.hue() > 75.0f && p.hue() < 150.0f;
}

float warmth(const Pixel& p) {
  return p.r - p.b;
}
float magenta_cast(const Pixel& p) {
  return 0.5f * (p.r + p.b) - p.g;
}

struct SliderCase {
  const char* name;
  std::function<void(model::Recipe&)> set;
  // The measure of the whole render, or of a class of the base render's pixels, and the change
  // it must make at least (its sign is the direction).
  std::function<float(const std::vector<Pixel>& image, const std::vector<Pixel>& base,
                      uint32_t width)>
      measure;
  float change;
};

std::function<float(const std::vector<Pixel>&, const std::vector<Pixel>&, uint32_t)> mean_of(
    Select in, Measure m) {
  return [in, m](const std::vector<Pixel>& image, const std::vector<Pixel>& base, uint32_t) {
    return mean_over(image, base, in, m);
  };
}

const Measure kLuma = [](const Pixel& p) { return p.luma(); };
const Measure kChroma = [](const Pixel& p) { return p.chroma(); };
const auto kSpread = [](const std::vector<Pixel>& image, const std::vector<Pixel>&, uint32_t) {
  return luma_spread(image);
};
const auto kLocal = [](const std::vector<Pixel>& image, const std::vector<Pixel>&, uint32_t w) {
  return local_contrast(image, w);
};

class RenderedSlider : public ::testing::TestWithParam<SliderCase> {};

// Each slider of the Edit page moves a rendered photo the way its name says, against the render
// of the photo's default recipe.
TEST_P(RenderedSlider, MovesThePictureItsWay) {
  const SliderCase& c = GetParam();
  static const std::optional<OpenedRendered> opened = open_rendered(kPhotoJpeg);
  ASSERT_TRUE(opened);
  Driver driver;
  static const std::vector<Pixel> base = pixels_of(driver.render(opened->photo, opened->recipe));
  ASSERT_FALSE(base.empty());
  model::Recipe recipe = opened->recipe;
  c.set(recipe);
  const std::vector<Pixel> image = pixels_of(driver.render(opened->photo, recipe));
  ASSERT_EQ(image.size(), base.size());
  const uint32_t w = opened->photo.tone->width();
  const float before = c.measure(base, base, w), after = c.measure(image, base, w);
  ASSERT_FALSE(std::isnan(before)) << "no pixel of the measured class";
  if (c.change > 0) {
    EXPECT_GE(after - before, c.change) << c.name << ": " << before << " to " << after;
  } else {
    EXPECT_LE(after - before, c.change) << c.name << ": " << before << " to " << after;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EditPage, RenderedSlider,
    ::testing::Values(
        SliderCase{"ExposureUp", [](model::Recipe& r) { r.exposure = 1.0f; }, mean_of(any, kLuma),
                   0.1f},
        SliderCase{"ExposureDown", [](model::Recipe& r) { r.exposure = -1.0f; },
                   mean_of(any, kLuma), -0.1f},
        SliderCase{"ContrastUp", [](model::Recipe& r) { r.contrast = 0.8f; }, kSpread, 0.02f},
        SliderCase{"ContrastDown", [](model::Recipe& r) { r.contrast = -0.8f; }, kSpread, -0.02f},
        SliderCase{"HighlightsDown", [](model::Recipe& r) { r.highlights = -1.0f; },
                   mean_of(bright, kLuma), -0.05f},
        SliderCase{"ShadowsUp", [](model::Recipe& r) { r.shadows = 1.0f; }, mean_of(dark, kLuma),
                   0.03f},
        SliderCase{"WhitesUp", [](model::Recipe& r) { r.whites = 1.0f; }, mean_of(bright, kLuma),
                   0.05f},
        SliderCase{"WhitesDown", [](model::Recipe& r) { r.whites = -1.0f; }, mean_of(bright, kLuma),
                   -0.03f},
        SliderCase{"BlacksDown", [](model::Recipe& r) { r.blacks = -1.0f; }, mean_of(dark, kLuma),
                   -0.05f},
        SliderCase{"BlacksUp", [](model::Recipe& r) { r.blacks = 1.0f; }, mean_of(dark, kLuma),
                   0.03f},
        SliderCase{"Warmer", [](model::Recipe& r) { r.incremental_temperature = 50.0f; },
                   mean_of(any, warmth), 0.1f},
        SliderCase{"Cooler", [](model::Recipe& r) { r.incremental_temperature = -50.0f; },
                   mean_of(any, warmth), -0.1f},
        SliderCase{"TintMagenta", [](model::Recipe& r) { r.incremental_tint = 50.0f; },
                   mean_of(any, magenta_cast), 0.03f},
        SliderCase{"TintGreen", [](model::Recipe& r) { r.incremental_tint = -50.0f; },
                   mean_of(any, magenta_cast), -0.03f},
        SliderCase{"VibranceUp", [](model::Recipe& r) { r.vibrance = 1.0f; }, mean_of(any, kChroma),
                   0.02f},
        SliderCase{"VibranceDown", [](model::Recipe& r) { r.vibrance = -1.0f; },
                   mean_of(any, kChroma), -0.02f},
        SliderCase{"SaturationUp", [](model::Recipe& r) { r.saturation = 1.0f; },
                   mean_of(any, kChroma), 0.08f},
        SliderCase{"SaturationOff", [](model::Recipe& r) { r.saturation = -1.0f; },
                   mean_of(any, kChroma), -0.15f},
        SliderCase{"TextureUp", [](model::Recipe& r) { r.effects.texture = 1.0f; }, kLocal, 0.007f},
        SliderCase{"TextureDown", [](model::Recipe& r) { r.effects.texture = -1.0f; }, kLocal,
                   -0.007f},
        SliderCase{"ClarityUp", [](model::Recipe& r) { r.effects.clarity = 1.0f; }, kLocal, 0.002f},
        SliderCase{"ClarityDown", [](model::Recipe& r) { r.effects.clarity = -1.0f; }, kLocal,
                   -0.007f},
        SliderCase{"DehazeUp", [](model::Recipe& r) { r.effects.dehaze = 1.0f; }, kSpread, 0.005f},
        SliderCase{"DehazeDown", [](model::Recipe& r) { r.effects.dehaze = -1.0f; }, kSpread,
                   -0.02f},
        // The colour mixer's bands: the flower's magenta petals, its green leaves.
        SliderCase{"MagentaSaturationUp", [](model::Recipe& r) { r.hsl[7][1] = 1.0f; },
                   mean_of(magenta, kChroma), 0.1f},
        SliderCase{"MagentaLuminanceDown", [](model::Recipe& r) { r.hsl[7][2] = -1.0f; },
                   mean_of(magenta, kLuma), -0.04f},
        SliderCase{"MagentaHueUp", [](model::Recipe& r) { r.hsl[7][0] = 1.0f; },
                   mean_of(magenta, [](const Pixel& p) { return p.hue(); }), 8.0f},
        SliderCase{"GreenLuminanceUp", [](model::Recipe& r) { r.hsl[3][2] = 1.0f; },
                   mean_of(green, kLuma), 0.03f}),
    [](const ::testing::TestParamInfo<SliderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trevanoke::core
