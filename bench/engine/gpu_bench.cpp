// The GPU steps beside their CPU counterparts on a real photograph (a mate-backgrounds JPEG,
// decoded by djpeg): the quality preview's finish (sharpening, then the Lanczos3 resize to an
// 1800-pixel long edge), the sampling of an 1800 x 1200 preview region with a lens model, and a
// whole export at an 1800-pixel long edge rendered in bands on the export device beside the CPU
// export. Wall time per call, GPU submission and wait included. PELQUORA_BENCH_QUICK=1 uses a
// smaller region and long edge.
//
// On Mesa's lavapipe, a Vulkan device that runs on the CPU (the only device here, allowed by the
// benchmark through the test setting), the GPU figures only show that the GPU path runs: they
// say nothing about a graphics card. The design goal on a real device: an 1800-pixel re-render
// after one slider under 15 ms of GPU time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/gpu/preview_finishing.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/engine/tone/rendered_tone_inverse.h"
#include "trevanoke/export/export_render.h"
#include "trevanoke/export/tests/rendered_export_photo.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace engine = trevanoke::engine;
namespace gpu = trevanoke::engine::gpu;
namespace base = trevanoke::base;

namespace {

bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

std::uint32_t long_edge() {
  return quick() ? 600 : 1800;
}

const engine::RgbImage* photo() {
  static const std::optional<engine::RgbImage> image =
      gpu::testing::decode_with_djpeg(gpu::testing::kMatePhotos[1]);
  return image ? &*image : nullptr;
}

std::shared_ptr<const base::Image3F> planar_photo() {
  static const std::shared_ptr<const base::Image3F> planar = [] {
    std::shared_ptr<const base::Image3F> out;
    if (photo() == nullptr) return out;
    const engine::RgbImage& p = *photo();
    auto image = base::Image3F::create(p.width, p.height).value();
    for (std::size_t y = 0; y < p.height; ++y)
      for (std::size_t x = 0; x < p.width; ++x)
        for (std::size_t c = 0; c < 3; ++c) image.row(c, y)[x] = p.pixels[y * p.width + x][c];
    out = std::make_shared<const base::Image3F>(std::move(image));
    return out;
  }();
  return planar;
}

std::optional<gpu::Device> device() {
  static const std::optional<gpu::Device> opened = []() -> std::optional<gpu::Device> {
    std::printf(
        "GPU figures come from Mesa's lavapipe, a Vulkan device on the CPU: they only show that "
        "the GPU path runs. Design goal on a real GPU: an 1800 px re-render after one slider "
        "under 15 ms of GPU time.\n");
    setenv(gpu::kAllowCpuAdapterVariable, "1", 1);
    auto d = gpu::Device::open({"Trevanoke benchmark"});
    if (!d) return std::nullopt;
    return *d;
  }();
  return opened;
}

trevanoke::model::Recipe sharpened() {
  trevanoke::model::Recipe r = trevanoke::model::default_recipe();
  r.sharpening = 0.5f;
  return r;
}

void BM_FinishOnGpu(benchmark::State& state) {
  auto d = device();
  if (!d || photo() == nullptr) return state.SkipWithError("no device or no photo");
  auto context = engine::create_preview_finisher(*d, true);
  if (!context) return state.SkipWithError(context.error().message.c_str());
  const trevanoke::model::Recipe recipe = sharpened();
  // Warm: the first finish makes the working buffers (and the driver compiles the pipelines).
  (void)engine::finish_preview_on_gpu(*context, *photo(), recipe, 1.0f, long_edge(), nullptr);
  for (auto _ : state) {
    auto out =
        engine::finish_preview_on_gpu(*context, *photo(), recipe, 1.0f, long_edge(), nullptr);
    if (!out) return state.SkipWithError("the GPU finish failed");
    benchmark::DoNotOptimize(out->pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(photo()->pixels.size()));
  state.SetLabel("lavapipe: shows the path runs");
}

void BM_FinishOnCpu(benchmark::State& state) {
  if (planar_photo() == nullptr) return state.SkipWithError("no photo");
  const trevanoke::model::Recipe recipe = sharpened();
  for (auto _ : state) {
    base::Image3F copy =
        base::Image3F::create(planar_photo()->width(), planar_photo()->height()).value();
    for (std::size_t c = 0; c < 3; ++c)
      base::copy_samples<float>(planar_photo()->view().plane(c), copy.view().plane(c));
    (void)engine::quality::sharpen_with_radius(copy.view(), recipe, 1.0f, nullptr, 0);
    engine::FloatRgbImage pixels{std::vector<engine::RgbF>(copy.width() * copy.height()),
                                 static_cast<uint32_t>(copy.width()),
                                 static_cast<uint32_t>(copy.height())};
    for (std::size_t y = 0; y < copy.height(); ++y)
      for (std::size_t x = 0; x < copy.width(); ++x)
        for (std::size_t c = 0; c < 3; ++c)
          pixels.pixels[y * copy.width() + x][c] = copy.row(c, y)[x];
    benchmark::DoNotOptimize(
        engine::resize_to_output(std::move(pixels), long_edge()).pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(photo()->pixels.size()));
}

// A geometry with a slight straighten and a lens model with distortion and lateral colour.
struct Sampling {
  engine::Geometry geometry;
  engine::Sampler sampler;
  std::uint32_t w = 0, h = 0;
};
Sampling sampling_setup() {
  Sampling s;
  s.w = static_cast<std::uint32_t>(planar_photo()->width());
  s.h = static_cast<std::uint32_t>(planar_photo()->height());
  s.geometry.width = s.w;
  s.geometry.height = s.h;
  s.geometry.out = {long_edge(), long_edge() * 2 / 3};
  s.geometry.oriented = {static_cast<float>(s.w), static_cast<float>(s.h)};
  s.geometry.angle = 0.02f;
  s.geometry.zoom = 1.03f;
  auto correction = std::make_shared<trevanoke::model::LensCorrection>();
  correction->distortion =
      trevanoke::model::RadialTable{{0.0f, 0.5f, 1.0f, 1.4f}, {1.0f, 1.02f, 1.05f, 1.08f}};
  correction->ca_red = trevanoke::model::RadialTable{{0.0f, 1.0f}, {1.0f, 1.001f}};
  correction->ca_blue = trevanoke::model::RadialTable{{0.0f, 1.0f}, {1.0f, 0.999f}};
  s.sampler.lens.cx = 0.5f * static_cast<float>(s.w);
  s.sampler.lens.cy = 0.5f * static_cast<float>(s.h);
  s.sampler.lens.radius_unit = std::sqrt(static_cast<float>(s.w) * static_cast<float>(s.w) +
                                         static_cast<float>(s.h) * static_cast<float>(s.h)) /
                               2;
  s.sampler.lens.correction = correction;
  return s;
}

void BM_SampleRegionOnGpu(benchmark::State& state) {
  auto d = device();
  if (!d || planar_photo() == nullptr) return state.SkipWithError("no device or no photo");
  const Sampling s = sampling_setup();
  std::vector<float> params(engine::sampling::kHeaderLen, 0.0f);
  engine::write_geometry_header(s.geometry, params);
  std::vector<float> tables;
  const auto lens = engine::sampling::lens_gpu_params(&s.sampler, tables);
  std::copy(lens.begin(), lens.end(), params.begin() + 35);
  params.insert(params.end(), tables.begin(), tables.end());
  params[6] = static_cast<float>(s.geometry.out[0]);
  params[7] = static_cast<float>(s.geometry.out[1]);
  engine::GpuContext context(*d, true);
  int key = 0;
  auto sample = [&] {
    engine::RegionSampleRequest request;
    request.key = engine::SamplingKey{std::make_shared<int>(++key), nullptr};  // never cached
    request.params = params;
    request.photo = engine::shared_photo_source(planar_photo(), planar_photo()->view(), nullptr);
    request.width = s.geometry.out[0];
    request.height = s.geometry.out[1];
    return engine::sample_resident_region(context, nullptr, std::move(request));
  };
  // Warm: the first sampling uploads the photo and builds the pipeline; later ones find both.
  (void)sample();
  for (auto _ : state) {
    auto region = sample();
    if (!region) return state.SkipWithError(context.resident_error.value_or("no region").c_str());
    // The develop pass would read the samples next; here the queue is drained instead.
    if (!context.device().wait_for_submission(context.device().last_submission(), nullptr, true)) {
      return state.SkipWithError("the wait failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * s.geometry.out[0] * s.geometry.out[1]);
  state.SetLabel("lavapipe: shows the path runs");
}

void BM_SampleRegionOnCpu(benchmark::State& state) {
  if (planar_photo() == nullptr) return state.SkipWithError("no photo");
  const Sampling s = sampling_setup();
  const engine::SamplingPhoto photo_view{planar_photo()->view(), false, nullptr};
  const engine::GeometryView view(s.geometry);
  const engine::RegionPass pass{
      0,    0,           s.geometry.out[0], s.geometry.out[1], s.geometry.out[0], s.geometry.out[1],
      0.0f, std::nullopt};
  const std::size_t n = std::size_t{s.geometry.out[0]} * s.geometry.out[1];
  std::vector<float> out(3 * n);
  for (auto _ : state) {
    (void)base::parallel_for(s.geometry.out[1], [&](std::size_t y) {
      for (std::size_t x = 0; x < s.geometry.out[0]; ++x) {
        const std::size_t i = y * s.geometry.out[0] + x;
        const engine::RegionSample r =
            engine::next_region_sample(pass, photo_view, &s.sampler, view, i);
        out[3 * i] = r.sample[0];
      }
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// The photo as an export renders it: a rendered file's pixels with the whole frame as its crop.
const engine::HdrMasterPhoto* export_photo() {
  static const std::optional<engine::HdrMasterPhoto> made =
      []() -> std::optional<engine::HdrMasterPhoto> {
    if (planar_photo() == nullptr) return std::nullopt;
    return trevanoke::exports::testing::rendered_export_photo(planar_photo());
  }();
  return made ? &*made : nullptr;
}

trevanoke::model::Recipe export_recipe() {
  trevanoke::model::Recipe r = sharpened();
  auto profile = std::make_shared<trevanoke::model::CameraProfile>(
      trevanoke::model::testing::named_profile("Bench"));
  profile->tone = trevanoke::model::default_tone_curve();
  r.profile = profile;
  r.exposure = 0.3f;
  r.effects.vignette = -0.3f;
  return r;
}

void run_exports(benchmark::State& state, trevanoke::exports::ExportGpu& gpu) {
  trevanoke::model::testing::FakeProfileServices profiles;
  trevanoke::model::AssetStore assets;
  const engine::RenderServices services{profiles, assets};
  const trevanoke::model::Recipe recipe = export_recipe();
  const auto once = [&] {
    return trevanoke::exports::render_export_sdr(gpu, *export_photo(), recipe, nullptr, long_edge(),
                                                 engine::OutputSpace::kSrgb,
                                                 engine::ExportFormat::kU8, nullptr, services);
  };
  // Warm: the first export makes the device, its pipelines and the develop variant.
  if (!once()) return state.SkipWithError("the export failed");
  for (auto _ : state) {
    auto out = once();
    if (!out) return state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out->width);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(photo()->pixels.size()));
}

void BM_ExportOnGpu(benchmark::State& state) {
  if (!device() || export_photo() == nullptr) return state.SkipWithError("no device or no photo");
  // Kept to the end of the process, never destroyed (its device is not dropped during exit).
  static auto* const gpu =
      new trevanoke::exports::ExportGpu(trevanoke::exports::ExportGpuMode{true, {}});
  // lavapipe compiles each pipeline at its first dispatch, inside the first band's wait.
  gpu->with_device_slot([](trevanoke::exports::ExportDeviceSlot& slot) {
    slot.wait_deadline_for_tests = std::chrono::minutes(2);
  });
  run_exports(state, *gpu);
  if (gpu->status().gpu_exports == 0) return state.SkipWithError("the export fell back to the CPU");
  state.SetLabel("lavapipe: shows the export path runs on the device");
}

void BM_ExportOnCpu(benchmark::State& state) {
  if (export_photo() == nullptr) return state.SkipWithError("no photo");
  run_exports(state, *trevanoke::exports::ExportGpu::cpu_only());
}

BENCHMARK(BM_FinishOnGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FinishOnCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleRegionOnGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleRegionOnCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportOnGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportOnCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
