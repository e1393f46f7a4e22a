// The render geometry's per-sample mapping (a straightened, perspective-corrected, distorted
// 24-megapixel render: one Geometry::source per output pixel, single thread) and the fitting of
// a constrained crop under a Transform and under a manual distortion (a new edit on every run,
// so the per-thread memo never answers). PELQUORA_BENCH_QUICK=1 maps fewer samples.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "trevanoke/engine/geometry/render_geometry.h"

namespace engine = trevanoke::engine;
namespace model = trevanoke::model;

namespace {

bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

engine::DefaultCropFrame frame() {
  engine::DefaultCropFrame f;
  f.size = {6000, 4000};
  return f;
}

void BM_GeometrySource(benchmark::State& state) {
  model::Recipe r;
  r.straighten = 3.5f;
  r.transform.vertical = 0.2f;
  r.lens_manual_distortion = 0.3f;
  const engine::Geometry g = engine::build_geometry(frame(), {6000, 4000}, r, 0);
  const std::uint32_t w = quick() ? 600 : g.out[0], h = quick() ? 400 : g.out[1];
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::uint32_t y = 0; y < h; ++y) {
      const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(h);
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto p = g.source((static_cast<float>(x) + 0.5f) / static_cast<float>(w), v);
        sum += p[0] + p[1];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_GeometrySource)->Unit(benchmark::kMillisecond);

void BM_ConstrainedCrop(benchmark::State& state) {
  model::Recipe r;
  r.constrain_crop = true;
  const bool manual = state.range(0) != 0;
  float step = 0.0f;
  for (auto _ : state) {
    step += 1e-4f;
    if (manual) {
      r.lens_manual_distortion = 0.5f + step;
    } else {
      r.transform.vertical = 0.3f + step;
    }
    benchmark::DoNotOptimize(engine::build_geometry(frame(), {6000, 4000}, r, 2000).crop);
    if (step > 0.1f) step = 0.0f;
  }
}
BENCHMARK(BM_ConstrainedCrop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
