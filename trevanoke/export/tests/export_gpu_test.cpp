// Exports rendered in bands on the export device (lavapipe, opted in by the test setting) against
// the CPU export of the same photo and recipe: the Canon EOS 30D raw of rawtran-doc at full size
// with bands forced small, so that several band boundaries fall inside the sharpening reach, and
// a mate-backgrounds JPEG at a long edge in each sample format and with two masks; the raw with
// noise reduction (run on the export device); bands sampled from photo strips through a
// straightened geometry; masks the device cannot sample or finish; the raw's HDR
// master, sharpened and resized, against the CPU master (or its refusal while the develop program
// declines HDR stages); a device lost during band 3 finishes the export on the CPU with the CPU's
// pixels and turns GPU export off; a full device retries once with smaller bands, then renders on
// the CPU and keeps the device; without a usable adapter the export renders on the CPU and writes
// nothing to standard error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"
#include "trevanoke/engine/tone/rendered_tone_inverse.h"
#include "trevanoke/export/export_render.h"
#include "trevanoke/export/tests/rendered_export_photo.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::exports {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/backgrounds/mate/nature/Garden.jpg";

struct Services {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  engine::RenderServices render{profiles, assets};
};

const engine::HdrMasterPhoto* raw_photo() {
  static const auto photo = []() -> std::optional<engine::HdrMasterPhoto> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto p = engine::testing::raw_render_photo(kRaw);
    if (!p) return std::nullopt;
    return engine::hdr_master_photo(std::move(*p));
  }();
  return photo ? &*photo : nullptr;
}

// The raw with its development, which the retouch layer (and so noise reduction) works on.
const engine::HdrMasterPhoto* developed_raw_photo() {
  static const auto photo = []() -> std::optional<engine::HdrMasterPhoto> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto p = engine::testing::raw_render_photo(kRaw);
    auto opened = decode::open_raw_photo(kRaw);
    if (!p || !opened) return std::nullopt;
    auto developed = decode::develop_raw_photo(std::move(*opened), true, nullptr);
    if (!developed) return std::nullopt;
    p->developed = std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
    return engine::hdr_master_photo(std::move(*p));
  }();
  return photo ? &*photo : nullptr;
}

const engine::HdrMasterPhoto* jpeg_photo() {
  static const auto photo = []() -> std::optional<engine::HdrMasterPhoto> {
    if (!std::filesystem::exists(kJpeg)) return std::nullopt;
    auto opened = decode::open_photo_file(kJpeg, decode::PhotoOpenServices{}, nullptr);
    if (!opened) return std::nullopt;
    const auto& developed = std::get<decode::DevelopedPhoto>(opened->photo);
    const base::ImageView3<const float> view = developed.image.pixels.base_view();
    auto image = base::Image3F::create(view.width(), view.height());
    if (!image) return std::nullopt;
    for (std::size_t c = 0; c < 3; ++c)
      base::copy_samples<float>(view.plane(c), image->view().plane(c));
    return testing::rendered_export_photo(std::make_shared<const base::Image3F>(std::move(*image)));
  }();
  return photo ? &*photo : nullptr;
}

model::Recipe base_recipe() {
  model::Recipe recipe = model::default_recipe();
  auto profile = std::make_shared<model::CameraProfile>(model::testing::named_profile("Test"));
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  return recipe;
}

// A state that tries the GPU, with bands of at most `band_rows` output rows.
std::unique_ptr<ExportGpu> gpu_state(std::optional<uint32_t> band_rows,
                                     std::optional<uint32_t> lose_at = std::nullopt) {
  auto gpu = std::make_unique<ExportGpu>(ExportGpuMode{true, {}});
  gpu->with_device_slot([&](ExportDeviceSlot& slot) {
    slot.band_rows_for_tests = band_rows;
    slot.lose_device_at_band_for_tests = lose_at;
    // lavapipe compiles each develop variant at its first dispatch, inside the band's wait.
    slot.wait_deadline_for_tests = std::chrono::minutes(2);
  });
  return gpu;
}

struct Difference {
  int worst_code = 0;
  double share_over_one = 0;
  double worst_float = 0;
};

Difference compare(const engine::Rendered& a, const engine::Rendered& b) {
  Difference d;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.format(), b.format());
  if (a.format() == engine::ExportFormat::kF32) {
    const auto& x = std::get<0>(a.samples);
    const auto& y = std::get<0>(b.samples);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
      for (int c = 0; c < 3; ++c)
        d.worst_float = std::max(d.worst_float, static_cast<double>(std::fabs(x[i][c] - y[i][c])));
  }
  const bool wide = a.format() == engine::ExportFormat::kU16;
  std::size_t over = 0, n = 0;
  if (wide) {
    const std::vector<uint16_t> x = a.rgb16(), y = b.rgb16();
    n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int code = std::abs(int{x[i]} - int{y[i]}) / 257;
      d.worst_code = std::max(d.worst_code, code);
      over += code > 1;
    }
  } else {
    const std::vector<uint8_t> x = a.rgb8(), y = b.rgb8();
    n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      const int code = std::abs(int{x[i]} - int{y[i]});
      d.worst_code = std::max(d.worst_code, code);
      over += code > 1;
    }
  }
  d.share_over_one = n == 0 ? 0 : static_cast<double>(over) / static_cast<double>(n);
  return d;
}

#define REQUIRE_PHOTO(name, photo)                                  \
  const engine::HdrMasterPhoto* name = (photo);                     \
  if (name == nullptr) GTEST_SKIP() << "the test photo is missing"; \
  setenv(engine::gpu::kAllowCpuAdapterVariable, "1", 1)

// Renders on the GPU state and on a CPU-only state; skips when the device cannot be made.
struct Pair {
  engine::Rendered gpu, cpu;
};
std::optional<Pair> render_both(ExportGpu& gpu, const engine::HdrMasterPhoto& photo,
                                const model::Recipe& recipe, uint32_t long_edge,
                                engine::OutputSpace space, engine::ExportFormat format,
                                bool noise_reduction = false) {
  Services s;
  if (noise_reduction) s.render.noise_reduction = engine::noise_reduction_step();
  auto on_gpu =
      render_export_sdr(gpu, photo, recipe, nullptr, long_edge, space, format, nullptr, s.render);
  EXPECT_TRUE(on_gpu) << on_gpu.error().message;
  auto cpu_state = ExportGpu::cpu_only();
  auto on_cpu = render_export_sdr(*cpu_state, photo, recipe, nullptr, long_edge, space, format,
                                  nullptr, s.render);
  EXPECT_TRUE(on_cpu) << on_cpu.error().message;
  if (!on_gpu || !on_cpu) return std::nullopt;
  return Pair{std::move(*on_gpu), std::move(*on_cpu)};
}

// The largest difference of two HDR masters' samples relative to the second's (at least 0.5).
double worst_relative(const engine::FloatRgbImage& a, const engine::FloatRgbImage& b) {
  double worst = 0;
  for (std::size_t i = 0; i < b.pixels.size() && i < a.pixels.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      const double x = a.pixels[i][k], y = b.pixels[i][k];
      worst = std::max(worst, std::fabs(x - y) / std::max(std::fabs(y), 0.5));
    }
  }
  return worst;
}

// Whether the export device was made (a refused adapter records reason 1).
bool device_made(ExportGpu& gpu) {
  const ExportGpuStatus s = gpu.status();
  return s.gpu_exports > 0 || s.device_active || (s.reason_text && s.reason != 1);
}

TEST(ExportOnGpu, AFullSizeRawRenderedInBandsEqualsTheCpuExport) {
  REQUIRE_PHOTO(photo, raw_photo());
  model::Recipe recipe = base_recipe();
  recipe.exposure = 0.35f;
  recipe.contrast = 0.25f;
  recipe.saturation = 0.2f;
  recipe.sharpening = 0.7f;
  recipe.effects.vignette = -0.4f;
  recipe.effects.grain = 0.25f;
  auto gpu = gpu_state(300);
  auto both =
      render_both(*gpu, *photo, recipe, 0, engine::OutputSpace::kSrgb, engine::ExportFormat::kU8);
  ASSERT_TRUE(both);
  if (!device_made(*gpu))
    GTEST_SKIP() << "no export device: " << gpu->status().reason_text.value_or("");
  const ExportGpuStatus s = gpu->status();
  EXPECT_EQ(s.gpu_exports, 1u) << s.reason_text.value_or("");
  EXPECT_EQ(s.cpu_fallbacks, 0u);
  EXPECT_GT(both->gpu.height, 5 * 300u);
  const Difference d = compare(both->gpu, both->cpu);
  EXPECT_LE(d.worst_code, 2);
  EXPECT_LE(d.share_over_one, 0.001);
  std::printf(
      "[ export ] full-size raw %ux%u in bands of 300 rows: %d codes at worst, %.4f%% over 1\n",
      both->gpu.width, both->gpu.height, d.worst_code, 100 * d.share_over_one);
}

// Noise reduction runs on the export device in the clean-up layer's linear form, the one the CPU
// export runs, so the denoised raw develops to the CPU export's pixels.
TEST(ExportOnGpu, NoiseReductionOnTheDeviceEqualsTheCpuExport) {
  REQUIRE_PHOTO(photo, developed_raw_photo());
  model::Recipe recipe = base_recipe();
  recipe.exposure = 0.6f;
  recipe.noise_luma = 0.6f;
  recipe.noise_chroma = 0.5f;
  recipe.effects.luma_detail = 0.3f;
  recipe.effects.luma_contrast = 0.2f;
  recipe.sharpening = 0.3f;
  auto gpu = gpu_state(120);
  auto both = render_both(*gpu, *photo, recipe, 1200, engine::OutputSpace::kSrgb,
                          engine::ExportFormat::kU8, true);
  ASSERT_TRUE(both);
  if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
  EXPECT_EQ(gpu->status().gpu_exports, 1u) << gpu->status().reason_text.value_or("");
  const Difference d = compare(both->gpu, both->cpu);
  EXPECT_LE(d.worst_code, 2);
  EXPECT_LE(d.share_over_one, 0.001);
  // The noise reduction changes the export.
  model::Recipe noisy = recipe;
  noisy.noise_luma = 0.0f;
  noisy.noise_chroma = 0.0f;
  Services s;
  auto plain = render_export_sdr(*gpu, *photo, noisy, nullptr, 1200, engine::OutputSpace::kSrgb,
                                 engine::ExportFormat::kU8, nullptr, s.render);
  ASSERT_TRUE(plain);
  EXPECT_GT(compare(*plain, both->gpu).worst_code, 2);
  std::printf(
      "[ export ] IMG_5952 denoised on the device, 1200 px: %d codes at worst, %.4f%% "
      "over 1\n",
      d.worst_code, 100 * d.share_over_one);
}

// A photo uploaded in strips (forced for a photo that fits) samples each band from the rows its
// held rows reach, through a straightened and cropped geometry, in bands of 30 rows.
TEST(ExportOnGpu, BandsSampledFromPhotoStripsEqualTheCpuExport) {
  REQUIRE_PHOTO(photo, jpeg_photo());
  model::Recipe recipe = base_recipe();
  recipe.straighten = 6.0f;
  recipe.sharpening = 0.6f;
  recipe.exposure = 0.2f;
  for (const bool strips : {true, false}) {
    SCOPED_TRACE(strips ? "strips" : "whole photo");
    auto gpu = gpu_state(30);
    gpu->with_device_slot([&](ExportDeviceSlot& slot) { slot.photo_strips_for_tests = strips; });
    auto both = render_both(*gpu, *photo, recipe, 420, engine::OutputSpace::kSrgb,
                            engine::ExportFormat::kU8);
    ASSERT_TRUE(both);
    if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
    EXPECT_EQ(gpu->status().gpu_exports, 1u) << gpu->status().reason_text.value_or("");
    EXPECT_GT(both->gpu.height, 5 * 30u);
    const Difference d = compare(both->gpu, both->cpu);
    EXPECT_LE(d.worst_code, 2);
    EXPECT_LE(d.share_over_one, 0.001);
    std::printf("[ export ] straightened JPEG, %s, bands of 30 rows: %d codes at worst\n",
                strips ? "photo strips" : "whole photo", d.worst_code);
  }
}

TEST(ExportOnGpu, AJpegAtALongEdgeEqualsTheCpuExportInEverySampleFormat) {
  REQUIRE_PHOTO(photo, jpeg_photo());
  struct Case {
    const char* what;
    engine::OutputSpace space;
    engine::ExportFormat format;
    float sharpening, vignette, grain, exposure;
  };
  const Case cases[] = {
      {"sRGB float, sharpened", engine::OutputSpace::kSrgb, engine::ExportFormat::kF32, 0.9f, 0, 0,
       0.2f},
      {"Adobe RGB 16-bit, vignette", engine::OutputSpace::kAdobeRgb, engine::ExportFormat::kU16,
       0.4f, -0.5f, 0, -0.3f},
      {"ProPhoto 8-bit, grain", engine::OutputSpace::kProPhoto, engine::ExportFormat::kU8, 0.0f,
       0.3f, 0.4f, 0},
  };
  // One device serves every export, its kept buffers and develop variants reused.
  auto gpu = gpu_state(50);
  uint64_t exports = 0;
  for (const Case& c : cases) {
    model::Recipe recipe = base_recipe();
    recipe.sharpening = c.sharpening;
    recipe.effects.vignette = c.vignette;
    recipe.effects.grain = c.grain;
    recipe.exposure = c.exposure;
    auto both = render_both(*gpu, *photo, recipe, 480, c.space, c.format);
    ASSERT_TRUE(both) << c.what;
    if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
    EXPECT_EQ(gpu->status().gpu_exports, ++exports)
        << c.what << ": " << gpu->status().reason_text.value_or("");
    EXPECT_EQ(std::max(both->gpu.width, both->gpu.height), 480u);
    const Difference d = compare(both->gpu, both->cpu);
    EXPECT_LE(d.worst_code, 2) << c.what;
    EXPECT_LE(d.share_over_one, 0.001) << c.what;
    if (c.format == engine::ExportFormat::kF32) {
      EXPECT_LE(d.worst_float, 2e-3) << c.what;
    }
    std::printf("[ export ] %s: %d codes at worst, %.4f%% over 1, float %.3g\n", c.what,
                d.worst_code, 100 * d.share_over_one, d.worst_float);
  }
}

// Two masks weighed band by band on the CPU, developed on the device.
TEST(ExportOnGpu, MasksWeighEveryBandAsTheCpuDoes) {
  REQUIRE_PHOTO(photo, jpeg_photo());
  model::Recipe recipe = base_recipe();
  recipe.sharpening = 0.4f;
  model::MaskGroup linear;
  linear.components.push_back(model::MaskComponent{});
  linear.components.back().shape = model::MaskShape::Linear{{0.2f, 0.1f}, {0.7f, 0.9f}};
  linear.adjust.exposure = 0.8f;
  linear.adjust.temperature = 0.3f;
  model::MaskGroup radial;
  radial.components.push_back(model::MaskComponent{});
  radial.components.back().shape = model::MaskShape::Radial{{0.5f, 0.5f}, {0.3f, 0.2f}, 20, 0.5f};
  radial.adjust.saturation = -0.6f;
  radial.adjust.contrast = 0.4f;
  recipe.masks = {linear, radial};
  auto gpu = gpu_state(45);
  auto both =
      render_both(*gpu, *photo, recipe, 360, engine::OutputSpace::kSrgb, engine::ExportFormat::kU8);
  ASSERT_TRUE(both);
  if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
  EXPECT_EQ(gpu->status().gpu_exports, 1u) << gpu->status().reason_text.value_or("");
  const Difference d = compare(both->gpu, both->cpu);
  EXPECT_LE(d.worst_code, 2);
  EXPECT_LE(d.share_over_one, 0.001);
  // The masks change the export: it is not the unmasked render.
  model::Recipe plain = base_recipe();
  plain.sharpening = 0.4f;
  Services s;
  auto unmasked = render_export_sdr(*gpu, *photo, plain, nullptr, 360, engine::OutputSpace::kSrgb,
                                    engine::ExportFormat::kU8, nullptr, s.render);
  ASSERT_TRUE(unmasked);
  EXPECT_GT(compare(*unmasked, both->gpu).worst_code, 10);
  std::printf("[ export ] two masks over bands of 45 rows: %d codes at worst, %.4f%% over 1\n",
              d.worst_code, 100 * d.share_over_one);
}

// A mask's local Texture changes the samples, so its bands are sampled on the CPU and still
// develop on the device; a mask's local sharpness needs a masked finish, which the device has
// not, so that export renders on the CPU.
TEST(ExportOnGpu, MasksTheDeviceCannotSampleOrFinishTakeTheirOwnPaths) {
  REQUIRE_PHOTO(photo, jpeg_photo());
  struct Case {
    const char* what;
    float model::LocalAdjust::*value;
    bool on_device;
  };
  const Case cases[] = {{"local Texture", &model::LocalAdjust::texture, true},
                        {"local sharpness", &model::LocalAdjust::sharpness, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::Recipe recipe = base_recipe();
    recipe.sharpening = 0.4f;
    model::MaskGroup radial;
    radial.components.push_back(model::MaskComponent{});
    radial.components.back().shape = model::MaskShape::Radial{{0.4f, 0.5f}, {0.3f, 0.25f}, 0, 0.5f};
    radial.adjust.*c.value = 0.7f;
    radial.adjust.exposure = 0.3f;
    recipe.masks = {radial};
    auto gpu = gpu_state(40);
    auto both = render_both(*gpu, *photo, recipe, 320, engine::OutputSpace::kSrgb,
                            engine::ExportFormat::kU8);
    ASSERT_TRUE(both);
    if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
    const ExportGpuStatus st = gpu->status();
    EXPECT_EQ(st.gpu_exports, c.on_device ? 1u : 0u) << st.reason_text.value_or("");
    const Difference d = compare(both->gpu, both->cpu);
    if (c.on_device) {
      EXPECT_LE(d.worst_code, 2);
      EXPECT_LE(d.share_over_one, 0.001);
    } else {
      EXPECT_EQ(st.fallback_counts, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 1}}));
      EXPECT_EQ(both->gpu.rgb8(), both->cpu.rgb8());
    }
  }
}

// The HDR master pass: the develop program finishes the master on the device and the bands,
// sharpened and resized, equal the CPU master; were the develop to decline its stages, the band's
// develop would refuse the master (reason 2) before any band and the CPU master would be the
// export's.
TEST(ExportOnGpu, AnHdrMasterRendersInBandsOrFallsBackBeforeAnyBand) {
  REQUIRE_PHOTO(photo, raw_photo());
  model::Recipe recipe = base_recipe();
  recipe.hdr.enabled = true;
  recipe.exposure = 1.0f;
  recipe.sharpening = 0.8f;
  auto gpu = gpu_state(200);
  Services s;
  auto on_gpu = render_export_hdr(*gpu, *photo, recipe, nullptr, 500, nullptr, s.render);
  ASSERT_TRUE(on_gpu) << on_gpu.error().message;
  if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
  auto cpu_state = ExportGpu::cpu_only();
  auto on_cpu = render_export_hdr(*cpu_state, *photo, recipe, nullptr, 500, nullptr, s.render);
  ASSERT_TRUE(on_cpu) << on_cpu.error().message;
  EXPECT_EQ(on_gpu->headroom, on_cpu->headroom);
  ASSERT_EQ(on_gpu->image.width, 500u);
  ASSERT_EQ(on_gpu->image.height, on_cpu->image.height);
  const ExportGpuStatus status = gpu->status();
  if (status.gpu_exports == 0) {
    EXPECT_EQ(status.fallback_counts, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 1}}));
    EXPECT_TRUE(status.device_active);  // a refusal keeps the device
    EXPECT_EQ(on_gpu->image.pixels, on_cpu->image.pixels);
    std::printf("[ export ] HDR master: the develop program declines HDR stages; CPU master\n");
    return;
  }
  const double worst = worst_relative(on_gpu->image, on_cpu->image);
  EXPECT_LE(worst, 1e-4);
  std::printf("[ export ] HDR master 500 px on the device: worst %.3g relative\n", worst);
}

// A gain-map export of an HDR edit: one pass on the device renders the HDR master and the SDR
// base (counted once, nothing on the CPU), each equal to the CPU gain-map export's rendition; a
// recipe whose SDR rendition GPU develop does not take (a range mask) renders the two apart.
TEST(ExportOnGpu, AGainMapExportRendersBothRenditionsInOnePassAsTheCpuDoes) {
  REQUIRE_PHOTO(photo, raw_photo());
  model::Recipe recipe = base_recipe();
  recipe.hdr.enabled = true;
  recipe.exposure = 0.8f;
  recipe.contrast = 0.2f;
  recipe.sharpening = 0.6f;
  Services s;
  ASSERT_TRUE(gain_map_pass_possible(*photo, recipe, s.render));
  auto gpu = gpu_state(200);
  auto on_gpu = render_export_sdr_and_hdr(*gpu, *photo, recipe, nullptr, 500, nullptr, s.render);
  ASSERT_TRUE(on_gpu) << on_gpu.error().message;
  if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
  auto cpu_state = ExportGpu::cpu_only();
  auto on_cpu =
      render_export_sdr_and_hdr(*cpu_state, *photo, recipe, nullptr, 500, nullptr, s.render);
  ASSERT_TRUE(on_cpu) << on_cpu.error().message;
  const ExportGpuStatus status = gpu->status();
  EXPECT_EQ(status.gpu_exports, 1u) << status.reason_text.value_or("");
  EXPECT_EQ(status.cpu_fallbacks, 0u);

  EXPECT_EQ(on_gpu->hdr.headroom, on_cpu->hdr.headroom);
  ASSERT_EQ(on_gpu->hdr.image.width, 500u);
  ASSERT_EQ(on_gpu->hdr.image.height, on_cpu->hdr.image.height);
  const double worst = worst_relative(on_gpu->hdr.image, on_cpu->hdr.image);
  EXPECT_LE(worst, 1e-4);
  const Difference d = compare(on_gpu->sdr, on_cpu->sdr);
  EXPECT_EQ(on_gpu->sdr.width, 500u);
  EXPECT_LE(d.worst_float, 1e-4);
  std::printf("[ export ] gain-map pass 500 px: master worst %.3g relative, base worst %.3g\n",
              worst, d.worst_float);

  model::Recipe ranged = recipe;
  model::MaskGroup group;
  group.adjust.exposure = 0.5f;
  model::MaskComponent component;
  component.shape.value = model::MaskShape::LuminanceRange{0.2f, 0.8f, {0.1f, 0.1f}};
  group.components.push_back(component);
  ranged.masks.push_back(group);
  EXPECT_FALSE(gain_map_pass_possible(*photo, ranged, s.render));
}

TEST(ExportOnGpu, ADeviceLostDuringBandThreeFinishesTheExportOnTheCpu) {
  REQUIRE_PHOTO(photo, jpeg_photo());
  model::Recipe recipe = base_recipe();
  recipe.sharpening = 0.5f;
  auto gpu = gpu_state(40, 2);
  auto both =
      render_both(*gpu, *photo, recipe, 400, engine::OutputSpace::kSrgb, engine::ExportFormat::kU8);
  ASSERT_TRUE(both);
  const ExportGpuStatus s = gpu->status();
  if (s.reason == 1) GTEST_SKIP() << "no export device: " << s.reason_text.value_or("");
  EXPECT_EQ(s.gpu_exports, 0u);
  EXPECT_EQ(s.cpu_fallbacks, 1u);
  EXPECT_TRUE(s.reason == 5 || s.reason == 6) << int{s.reason};
  EXPECT_FALSE(s.device_active || s.untried);
  gpu->with_device_slot(
      [](ExportDeviceSlot& slot) { EXPECT_EQ(slot.state, DeviceSlotState::kDisabled); });
  EXPECT_EQ(both->gpu.rgb8(), both->cpu.rgb8());
  // The next export goes straight to the CPU, counted under the recorded reason.
  Services services;
  auto again = render_export_sdr(*gpu, *photo, recipe, nullptr, 200, engine::OutputSpace::kSrgb,
                                 engine::ExportFormat::kU8, nullptr, services.render);
  ASSERT_TRUE(again);
  EXPECT_EQ(gpu->status().cpu_fallbacks, 2u);
}

TEST(ExportOnGpu, AFullDeviceRetriesOnceThenRendersOnTheCpuAndKeepsTheDevice) {
  REQUIRE_PHOTO(photo, jpeg_photo());
  const model::Recipe recipe = base_recipe();
  auto gpu = gpu_state(64);
  Services services;
  auto first = render_export_sdr(*gpu, *photo, recipe, nullptr, 160, engine::OutputSpace::kSrgb,
                                 engine::ExportFormat::kU8, nullptr, services.render);
  ASSERT_TRUE(first);
  if (!device_made(*gpu)) GTEST_SKIP() << "no export device";
  gpu->with_device_slot([](ExportDeviceSlot& slot) {
    slot.device->device.set_memory_limit_for_tests(slot.device->device.allocated_bytes() + 4096);
    slot.device->release_kept_buffers();
  });
  auto both =
      render_both(*gpu, *photo, recipe, 300, engine::OutputSpace::kSrgb, engine::ExportFormat::kU8);
  ASSERT_TRUE(both);
  const ExportGpuStatus s = gpu->status();
  EXPECT_EQ(s.gpu_exports, 1u);
  EXPECT_EQ(s.cpu_fallbacks, 1u);
  EXPECT_EQ(s.fallback_counts, (std::vector<std::pair<uint8_t, uint64_t>>{{4, 1}}));
  EXPECT_TRUE(s.device_active);  // out of memory keeps the device for the next export
  EXPECT_EQ(both->gpu.rgb8(), both->cpu.rgb8());
}

TEST(ExportOnGpu, WithoutAUsableAdapterTheExportRendersOnTheCpuQuietly) {
  const engine::HdrMasterPhoto* photo = jpeg_photo();
  if (photo == nullptr) GTEST_SKIP() << "the test photo is missing";
  engine::gpu::testing::ScopedEnvironment refuse({{engine::gpu::kAllowCpuAdapterVariable, "0"}});
  model::Recipe recipe = base_recipe();
  auto gpu = gpu_state(std::nullopt);
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  auto both =
      render_both(*gpu, *photo, recipe, 240, engine::OutputSpace::kSrgb, engine::ExportFormat::kU8);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both);
  const ExportGpuStatus s = gpu->status();
  if (s.gpu_exports == 1) GTEST_SKIP() << "this machine has a hardware adapter";
  EXPECT_EQ(s.cpu_fallbacks, 1u);
  EXPECT_EQ(s.reason, 1);
  EXPECT_TRUE(s.reason_text.has_value());
  EXPECT_EQ(both->gpu.rgb8(), both->cpu.rgb8());
  EXPECT_EQ(printed.find("error"), std::string::npos) << printed;
}

}  // namespace
}  // namespace trevanoke::exports
