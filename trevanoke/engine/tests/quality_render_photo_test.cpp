// A full quality render of the Canon EOS 30D raw of the rawtran-doc package: every pixel
// developed, none NaN, and a region equal to the same region of the whole render.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/quality_render.h"
#include "trevanoke/engine/render_geometry.h"
#include "trevanoke/engine/tests/engine_tone_test_support.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

// Where the package is absent the test is skipped, not failed.
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// Keeps a reference only, so the sampling services must outlive it.
class KeepCorrections final : public StageCacheServices {
 public:
  explicit KeepCorrections(const SamplingServices& s) : sampling_(s) {}
  bool lens_profile_keeps_stored_corrections(const model::Recipe&,
                                             const TonePhoto&) const override {
    return false;
  }
  const SamplingServices& sampling() const override { return sampling_; }

 private:
  const SamplingServices& sampling_;
};

// Both calls answer with an error instead of an empty result, so no texture data can come from
// here unnoticed.
class NoTexture final : public TextureServices {
 public:
  base::Result<std::shared_ptr<const TexturePyramid>> texture_pyramid_photo(
      const TonePhoto&, float, const base::CancelFlag*) const override {
    return base::fail(base::ErrorKind::kUnsupported, "No Texture here");
  }
  base::Result<SharedPhoto> texture_photo(const TonePhoto&, const TexturePyramid&, float, float,
                                          const base::CancelFlag*) const override {
    return base::fail(base::ErrorKind::kUnsupported, "No Texture here");
  }
};

// The empty body leaves the rows it is handed as they are.
class NoLocalTexture final : public LocalTextureServices {
 public:
  void texture_mask_rows_worker(std::span<float>, uint32_t, const model::Recipe&, float,
                                const TexturePyramid&, const MaskWeights&, uint32_t, uint32_t,
                                const RegionSamples&) const override {}
};

TEST(QualityRenderPhoto, Canon30DDevelopsWithoutNan) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = decode::open_raw_photo(kRaw);
  ASSERT_TRUE(opened) << opened.error().message;
  // Written as a negated comparison so that a NaN gain is replaced too, not just zero or a
  // negative one. It must happen before the photo is developed.
  if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
  // Copied now, because the next step moves the opened photo away and the colour matrix is still
  // needed below.
  const decode::PhotoDescription description = opened->description;
  auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  ASSERT_TRUE(developed) << developed.error().message;
  const base::ImageView3<const float> camera = developed->image.pixels.base_view();
  // The samples are copied into an image of its own, which the tone photo can then own through a
  // shared pointer.
  auto image = base::Image3F::create(camera.width(), camera.height()).value();
  for (std::size_t c = 0; c < 3; ++c)
    base::copy_samples<float>(camera.plane(c), image.view().plane(c));
  // Read before the image is moved into the tone photo.
  const auto w = static_cast<uint32_t>(image.width());
  const auto h = static_cast<uint32_t>(image.height());

  // The camera's XYZ matrix into linear ProPhoto, rows normalised so that white stays white.
  const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                               0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
  // Applied right to left: linear sRGB to XYZ, then XYZ to camera.
  Matrix3 cam_from_srgb = colour::mat3_mul(description.xyz_to_camera, srgb_to_xyz);
  // Each row is divided by its sum, so that (1, 1, 1) maps to (1, 1, 1): a row of 0.6, 0.5, 0.1
  // sums to 1.2 and becomes 0.5, 0.417, 0.083. The inverse taken below keeps white as well.
  for (int r = 0; r < 3; ++r) {
    const float s = cam_from_srgb[3 * r] + cam_from_srgb[3 * r + 1] + cam_from_srgb[3 * r + 2];
    for (int c = 0; c < 3; ++c) cam_from_srgb[3 * r + c] /= s;
  }
  auto tone = std::make_shared<TonePhoto>();
  tone->pixels = std::make_shared<const base::Image3F>(std::move(image));
  tone->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  tone->orientation = 1;
  // Camera to linear sRGB through the inverse, then on to ProPhoto.
  tone->camera = colour::mat3_mul(kRgbToPro, colour::mat3_inverse(cam_from_srgb));
  RenderPhoto photo;
  photo.tone = tone;
  auto facts = std::make_shared<model::PhotoFacts>();
  facts->full_size = {w, h};
  photo.facts = facts;

  // Declared before its users, since stage_cache refers to a member of it and locals are destroyed
  // in reverse order.
  const testing::FullFramePeers peers;
  const EngineToneServices tone_services(peers);
  const KeepCorrections stage_cache(peers.sampling());
  const NoTexture texture;
  const NoLocalTexture local;
  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const RenderServices services{tone_services, stage_cache, texture, local, profiles, assets};

  model::Recipe recipe = model::default_recipe();
  recipe.exposure = 0.5f;
  // No region is given, so the whole frame is rendered; it is the reference for the partial render
  // below.
  auto whole = render_pixels(photo, recipe, 0, std::nullopt, nullptr, services);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->width, w);
  EXPECT_EQ(whole->height, h);
  std::size_t nan = 0;
  double mean = 0;
  for (const RgbF& p : whole->pixels) {
    for (float v : p) {
      // Adds one for each NaN sample. A single NaN would also spoil the sum, so the count tells
      // that case apart from a wrong brightness.
      nan += std::isnan(v);
      mean += v;
    }
  }
  EXPECT_EQ(nan, 0u);
  mean /= 3.0 * static_cast<double>(whole->pixels.size());
  // Wide bounds that only rule out a frame that is almost black or almost white.
  EXPECT_GT(mean, 0.05);
  EXPECT_LT(mean, 0.95);

  // Starts away from the origin, so a render that ignored the offset would show other pixels. On a
  // 3000 × 2000 frame it would begin at (1000, 500).
  const RenderRegion r{w / 3, h / 4, 301, 203};
  auto part = render_pixels(photo, recipe, 0, r, nullptr, services);
  ASSERT_TRUE(part) << part.error().message;
  float worst = 0;
  // Pixel (x, y) of the region is compared with (left + x, top + y) of the whole; the rows of each
  // buffer have their own length, r.width and w.
  for (uint32_t y = 0; y < r.height; ++y)
    for (uint32_t x = 0; x < r.width; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::fabs(part->pixels[y * r.width + x][c] -
                                          whole->pixels[(r.top + y) * w + r.left + x][c]));
  EXPECT_LE(worst, 1e-6f);
}

}  // namespace
}  // namespace trevanoke::engine
