// Lens-corrected, straightened, transparency-masked and full-size views sampled on Mesa's
// lavapipe (allowed through the test setting) against the CPU render driver: the Canon EOS 30D
// raw of rawtran-doc corrected with the Lensfun database's calibration of its kit lens (Debian's
// liblensfun-data-v1) and its measured lateral colour, a straightened and cropped JPEG of
// mate-backgrounds with manual distortion and lens vignetting, the JPEG behind a transparency
// mask, and a full-size region of the raw rendered from its GPU-denoised copy. Every case must
// sample on the device (the region the device kept), present there, and stay within one code of
// the CPU render; a lost device gives the CPU render exactly.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <optional>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/tests/gpu_test_support.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/lens/lens_data.h"
#include "trevanoke/lens/lensfun_install.h"
#include "trevanoke/model/lens_choice.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;
// The 30D's lens as Lensfun names it (the file says "EF-S18-55mm f/3.5-5.6").
constexpr const char* kKitLens = "Canon EF-S 18-55mm f/3.5-5.6";

// The system's Lensfun database installed in a cache folder of the test's own, as the first
// start installs it, with the lens-data services over it.
struct Lensfun {
  fs::path root;
  lens::LensDataServices services;
  std::shared_ptr<const model::LensfunDatabase> database;
};
// The test's folder, removed at exit.
struct TemporaryFolder {
  fs::path path = fs::temp_directory_path() / ("gpu-lens-view-" + std::to_string(::getpid()));
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
const Lensfun* lensfun() {
  static const TemporaryFolder folder;
  static const std::optional<Lensfun> installed = []() -> std::optional<Lensfun> {
    const fs::path source(lens::kSystemLensfunFolder);
    if (!fs::exists(source)) return std::nullopt;
    Lensfun l;
    l.root = folder.path;
    fs::remove_all(l.root);
    fs::create_directories(l.root / "data");
    const auto done = lens::install_lensfun_database(source, l.root / "cache" / "lensfun");
    if (!done || !*done) return std::nullopt;
    l.services = lens::make_lens_data_services(l.root / "cache", {l.root / "data"}, "test");
    l.database = l.services.lensfun->installed_lensfun_database("");
    if (l.database == nullptr) return std::nullopt;
    return l;
  }();
  return installed ? &*installed : nullptr;
}

std::shared_ptr<const EngineContext> new_context(bool gpu) {
  const Lensfun* l = lensfun();
  return testing::gpu_test_context(
      gpu, l != nullptr ? engine::make_lens_setup(l->services.lensfun) : nullptr);
}

using Photo = testing::GpuTestPhoto;
const Photo* raw() {
  return testing::gpu_test_raw();
}
const Photo* jpeg() {
  return testing::gpu_test_jpeg();
}

// The largest difference of two RGBA8 frames' channels.
int worst_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  }
  return worst;
}
void expect_within_one_code(const std::vector<uint8_t>& device, const std::vector<uint8_t>& cpu,
                            const char* what) {
  const int worst = worst_difference(device, cpu);
  std::printf("%s: worst %d codes over %zu channels\n", what, worst, device.size());
  EXPECT_LE(worst, 1) << what;
}

// The region the workspace's device sampled last (none when the render sampled on the CPU).
const engine::VulkanPreviewDevice* vulkan_of(const RenderWorkspace& workspace) {
  return dynamic_cast<const engine::VulkanPreviewDevice*>(workspace.renderer.gpu.device.get());
}

// A view rendered in a GPU workspace of a new context against the CPU render of the same view:
// the frame comes from the device, its region was sampled there, and it is within one code of
// the CPU's, which is given back.
std::optional<ViewFrame> expect_device_sampled_view(RenderWorkspace& workspace, const Photo& p,
                                                    const model::Recipe& recipe, const View& view,
                                                    const char* what) {
  auto on_device = render_view_frame(workspace, *p.decoded, recipe, view);
  auto on_cpu = render_view(*new_context(false), *p.decoded, recipe, view);
  EXPECT_TRUE(on_device) << (on_device ? "" : on_device.error().alternate());
  EXPECT_TRUE(on_cpu) << (on_cpu ? "" : on_cpu.error().alternate());
  if (!on_device || !on_cpu) return std::nullopt;
  const engine::PreviewGpu& used = workspace.renderer.gpu;
  EXPECT_TRUE(std::holds_alternative<Rgba8Pixels>(on_device->pixels)) << used.context.last_error;
  EXPECT_TRUE(vulkan_of(workspace) != nullptr && vulkan_of(workspace)->sampled_region() != nullptr)
      << "sampled on the CPU: " << what;
  EXPECT_EQ(on_device->width, on_cpu->width);
  EXPECT_EQ(on_device->height, on_cpu->height);
  expect_within_one_code(to_rgba8(on_device->pixels), to_rgba8(on_cpu->pixels), what);
  return std::move(*on_cpu);
}
void expect_device_sampled_view(const Photo& p, const model::Recipe& recipe, const View& view,
                                const char* what) {
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  RenderWorkspace workspace(*gpu, true);
  (void)expect_device_sampled_view(workspace, p, recipe, view, what);
}

// The view rendered on a context whose device was lost: the CPU's frame to the bit.
void expect_lost_device_gives(const Photo& p, const model::Recipe& recipe, const View& view,
                              const ViewFrame& reference) {
  auto lost = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*lost).has_device);
  engine::gpu::Device device = facade_gpu_device(*lost).device;
  device.force_device_loss_for_tests();
  RenderWorkspace workspace(*lost, true);
  auto frame = render_view_frame(workspace, *p.decoded, recipe, view);
  ASSERT_TRUE(frame) << frame.error().alternate();
  EXPECT_FALSE(frame->gpu_used);
  ASSERT_TRUE(std::holds_alternative<FloatRgbPixels>(frame->pixels));
  EXPECT_EQ(std::get<FloatRgbPixels>(frame->pixels).samples,
            std::get<FloatRgbPixels>(reference.pixels).samples);
}

// The raw with the Lensfun calibration of its lens chosen, and its measured lateral colour.
std::optional<model::Recipe> lensfun_recipe(const Photo& p) {
  const Lensfun* l = lensfun();
  if (l == nullptr) return std::nullopt;
  const model::LensfunLensEntry* entry = nullptr;
  for (const model::LensfunLensEntry& lens : l->database->lenses) {
    if (lens.model.name == kKitLens) entry = &lens;
  }
  auto photo = render_photo_of(*p.decoded);
  if (entry == nullptr || !photo || !photo->facts) return std::nullopt;
  const auto choice =
      l->services.lensfun->lensfun_calibration_for_recipe(*entry, *l->database, *photo->facts);
  if (!choice) return std::nullopt;
  model::Recipe recipe = p.recipe;
  recipe.lens_profile = true;
  model::set_custom_lensfun_choice(recipe.lens_profile_choice, *choice);
  recipe.lens_ca = true;
  recipe.sharpening = 0.4f;
  return recipe;
}

TEST(GpuLensView, TheRawCorrectedThroughLensfunSamplesOnTheDevice) {
  const Photo* p = raw();
  if (p == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const std::optional<model::Recipe> recipe = lensfun_recipe(*p);
  if (!recipe) GTEST_SKIP() << "the Lensfun database or its kit lens is not installed";
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  RenderWorkspace workspace(*gpu, true);
  const View view = ViewLongEdge{600};
  const std::optional<ViewFrame> corrected =
      expect_device_sampled_view(workspace, *p, *recipe, view, "Lensfun-corrected raw at 600");
  ASSERT_TRUE(corrected);
  // The correction moves the picture by many codes, so one code means the device applied it.
  model::Recipe plain = *recipe;
  plain.lens_profile = false;
  plain.lens_ca = false;
  const auto uncorrected = render_view(*new_context(false), *p->decoded, plain, view);
  ASSERT_TRUE(uncorrected);
  EXPECT_GT(worst_difference(to_rgba8(corrected->pixels), to_rgba8(uncorrected->pixels)), 20);
}

// Straightened and cropped, with manual distortion (pixels beyond the photo turn white) and the
// manual lens vignette (a radial gain table).
TEST(GpuLensView, AStraightenedCroppedJpegSamplesOnTheDevice) {
  const Photo* p = jpeg();
  if (p == nullptr) GTEST_SKIP() << "mate-backgrounds is not installed";
  model::Recipe recipe = p->recipe;
  recipe.straighten = 3.5f;
  recipe.crop = {0.06f, 0.05f, 0.9f, 0.93f};
  recipe.lens_manual_distortion = -0.3f;
  recipe.effects.lens_vignette = 0.6f;
  recipe.exposure = 0.3f;
  recipe.sharpening = 0.5f;
  expect_device_sampled_view(*p, recipe, ViewLongEdge{600}, "Straightened, cropped JPEG at 600");
}

// The JPEG behind a transparency mask whose left third and bottom-right cells are empty: the
// empty cells show white on the device as on the CPU, and the device binds the photo's mask.
TEST(GpuLensView, ATransparencyMaskedPreviewSamplesOnTheDevice) {
  const Photo* p = jpeg();
  if (p == nullptr) GTEST_SKIP() << "mate-backgrounds is not installed";
  auto photo = render_photo_of(*p->decoded);
  ASSERT_TRUE(photo);
  auto coverage = std::make_shared<engine::CoverageMask>();
  coverage->width = 24;
  coverage->height = 15;
  for (uint32_t y = 0; y < coverage->height; ++y) {
    for (uint32_t x = 0; x < coverage->width; ++x) {
      const bool empty = x < 8 || (x > 18 && y > 10);
      coverage->cells.push_back(empty ? static_cast<uint8_t>(60 + x) : static_cast<uint8_t>(200));
    }
  }
  photo->coverage = coverage;
  const model::Recipe recipe = recipe_for_render(*p->decoded, p->recipe);
  const engine::PreviewView view{480, std::nullopt};
  static const std::byte kDisplay{};
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  RenderWorkspace on_device(*gpu, true);
  auto shown = engine::render_display_frame({}, [&](bool with_display, bool judging) {
    on_device.renderer.judging = judging;
    auto out =
        engine::render_preview(on_device.renderer, *photo, recipe, view, nullptr,
                               with_display ? &kDisplay : nullptr, false, 1.0f, on_device.steps);
    on_device.renderer.judging = false;
    return out;
  });
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_TRUE(shown->gpu_frame) << on_device.renderer.gpu.context.last_error;
  ASSERT_NE(shown->gpu_frame->readback, nullptr);
  const engine::VulkanPreviewDevice* vulkan = vulkan_of(on_device);
  ASSERT_NE(vulkan, nullptr);
  EXPECT_NE(vulkan->sampled_region(), nullptr);
  const engine::ResidentSlot* slot =
      const_cast<engine::VulkanPreviewDevice*>(vulkan)->context().resident.get();
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->mask_owner);
  EXPECT_EQ(slot->mask_owner->lock(), coverage);

  RenderWorkspace on_cpu;
  auto cpu = engine::render_preview(on_cpu.renderer, *photo, recipe, view, nullptr, nullptr, false,
                                    1.0f, on_cpu.steps);
  ASSERT_TRUE(cpu) << cpu.error().message;
  auto* pixels = std::get_if<engine::OutputPixels>(&*cpu);
  ASSERT_NE(pixels, nullptr);
  FloatRgbPixels rgb;
  for (const engine::RgbF& v : pixels->image.pixels)
    rgb.samples.insert(rgb.samples.end(), v.begin(), v.end());
  const std::vector<uint8_t> reference = to_rgba8(rgb);
  // The empty cells are white on the CPU (top-left corner).
  EXPECT_EQ(reference[0], 255);
  expect_within_one_code(shown->gpu_frame->readback->samples, reference,
                         "Transparency-masked JPEG at 480");
}

// A full-size region of the raw with noise reduction: the workspace denoises the photo on the
// device, keeps its host copy and present resources, and renders the view from the resident
// denoised copy through the GPU view (no CPU noise reduction, no upload), within one code of the
// CPU's quality render; a lost device gives the CPU render to the bit.
TEST(GpuLensView, TheFullSizeViewRendersFromTheDeviceDenoisedPhoto) {
  const Photo* p = raw();
  if (p == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  model::Recipe recipe = p->recipe;
  recipe.noise_luma = 0.3f;
  ASSERT_GT(recipe.noise_chroma, 0.0f);
  recipe.sharpening = 0.5f;
  const auto size = view_output_size(*p->decoded, recipe, ViewFull{});
  ASSERT_TRUE(size);
  const View view = ViewViewport{(size->first - 560) / 2, (size->second - 420) / 2, 560, 420};
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  RenderWorkspace workspace(*gpu, true);
  const std::optional<ViewFrame> on_cpu =
      expect_device_sampled_view(workspace, *p, recipe, view, "Full-size GPU view of the raw");
  ASSERT_TRUE(on_cpu);
  const engine::GpuStageState& stages = workspace.renderer.gpu_stages;
  ASSERT_NE(stages.denoised, nullptr);
  EXPECT_NE(stages.present_resources, nullptr);
  // The device sampled the denoised copy it made, resident under the host copy.
  auto* vulkan = const_cast<engine::VulkanPreviewDevice*>(vulkan_of(workspace));
  ASSERT_NE(vulkan, nullptr);
  const engine::ResidentSlot* slot = vulkan->context().resident.get();
  ASSERT_TRUE(slot != nullptr && slot->current);
  EXPECT_TRUE(slot->current->first ==
              (engine::gpu::PhotoIdentity{engine::PhotoKind::kPhoto, stages.denoised}));
  expect_lost_device_gives(*p, recipe, view, *on_cpu);
}

// A lost device renders the lens-corrected JPEG view on the CPU, to the bit.
TEST(GpuLensView, ALostDeviceRendersTheCorrectedViewOnTheCpu) {
  const Photo* p = jpeg();
  if (p == nullptr) GTEST_SKIP() << "mate-backgrounds is not installed";
  model::Recipe recipe = p->recipe;
  recipe.straighten = -2.0f;
  recipe.effects.lens_vignette = 0.5f;
  const View view = ViewLongEdge{480};
  auto reference = render_view(*new_context(false), *p->decoded, recipe, view);
  ASSERT_TRUE(reference);
  expect_lost_device_gives(*p, recipe, view, *reference);
}

}  // namespace
}  // namespace trevanoke::core
