// The tone stage on a 24-megapixel photo with all threads: cold (the measurement copy made from
// the full photo, every measurement run; the box reduction of the 24 megapixels dominates), the
// first render with the render driver's ready-made copy, and a Shadows drag through the stage
// cache's tone list (the measurement, dehaze map and local-tone source shared, the calibration per
// value), with the engine's own colour and local-contrast steps. PELQUORA_BENCH_QUICK=1 uses a
// small photo.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace engine = trevanoke::engine;

namespace {

bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

struct ToneRender {
  engine::ToneRequest request;
  trevanoke::model::Recipe recipe;
  ToneRender() {
    const std::uint32_t w = quick() ? 600 : 6000, h = quick() ? 400 : 4000;
    request.photo = engine::gradient_photo(w, h);
    recipe.contrast = 0.3f;
    recipe.shadows = 0.4f;
    recipe.highlights = -0.5f;
    recipe.effects.clarity = 0.2f;
    recipe.effects.dehaze = 0.2f;
  }
};

void BM_ToneStage24MpCold(benchmark::State& state) {
  ToneRender r;
  for (auto _ : state) {
    const engine::PixelStages st = engine::tone_stage(r.request, r.recipe, {}, false, nullptr);
    benchmark::DoNotOptimize(st.scene_tables.get());
  }
}

// The render driver's first render of a photo: its ready-made 512-pixel copy, an empty tone list.
void BM_ToneStageReadyCopy(benchmark::State& state) {
  ToneRender r;
  r.request.measurement_copy = engine::measurement_copy_for(r.request, r.recipe);
  for (auto _ : state) {
    r.request.tone_list = std::make_shared<engine::ToneList>();
    const engine::PixelStages st = engine::tone_stage(r.request, r.recipe, {}, false, nullptr);
    benchmark::DoNotOptimize(st.scene_tables.get());
  }
}

void BM_ToneStageShadowsDrag(benchmark::State& state) {
  ToneRender r;
  r.request.measurement_copy = engine::measurement_copy_for(r.request, r.recipe);
  r.request.tone_list = std::make_shared<engine::ToneList>();
  int step = 0;
  for (auto _ : state) {
    r.recipe.shadows = static_cast<float>(step++ % 100) / 100.0f;
    const engine::PixelStages st = engine::tone_stage(r.request, r.recipe, {}, false, nullptr);
    benchmark::DoNotOptimize(st.scene_tables.get());
  }
}

BENCHMARK(BM_ToneStage24MpCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToneStageReadyCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToneStageShadowsDrag)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
