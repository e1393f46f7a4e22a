// The per-pixel develop (the real colour, camera-profile and scene-tone code, called directly)
// over a 24-megapixel linear image with a busy recipe (all threads and one thread) and over an
// 1800-pixel preview region. Reports megapixels per second; a slider drag
// redraws every 45 ms, so the preview region must develop in well under that.
// PELQUORA_BENCH_QUICK=1 uses small images.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/colour_mixer.h"

namespace engine = trevanoke::engine;
using engine::Vec3;

namespace {

// Any value except exactly "0" turns quick mode on, so "false" or "no" does too; only an unset
// variable or "0" runs the full sizes.
bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

// Samples x^gamma over n intervals, so the table has n + 1 entries and includes both ends: with n
// = 1024, entry 0 is 0, entry 512 is 0.5^gamma and entry 1024 is 1. n must be positive, since it
// is the divisor.
std::shared_ptr<std::vector<float>> curve(int n, float gamma) {
  auto c = std::make_shared<std::vector<float>>(n + 1);
  for (int i = 0; i <= n; ++i) (*c)[i] = std::pow(static_cast<float>(i) / n, gamma);
  return c;
}

struct BusyRender {
  trevanoke::model::Recipe recipe;
  engine::PixelStages stages;
  engine::ProfileRenderSetup setup;
  BusyRender() {
    recipe.wb = {2.0f, 1.0f, 1.5f};
    recipe.black_point = 0.02f;
    recipe.white_point = 0.97f;
    recipe.midtone = 1.1f;
    recipe.curve_saturation = 0.5f;
    // exp2 turns stops into a linear factor: +0.7 stops is a gain of about 1.62.
    stages.exposure_gain = std::exp2(0.7f);
    stages.shadow_tint = 0.2f;
    // Each run of three sums to 1 (1.02 - 0.01 - 0.01); keep that when changing a coefficient.
    stages.calibration = {1.02f, -0.01f, -0.01f, 0, 1, 0, -0.01f, 0.0f, 1.01f};
    stages.raw_saturation = 0.15f;
    stages.contrast_table = curve(1024, 1.1f);
    stages.parametric = curve(1024, 0.95f);
    stages.master = curve(4096, 0.9f);
    // Only the first and third channels carry a curve; the null entry leaves the second without a
    // table.
    stages.channels = {curve(4096, 1.02f), nullptr, curve(4096, 0.98f)};
    std::array<std::array<float, 3>, 8> hsl{};
    hsl[2] = {0.2f, -0.3f, 0.1f};
    stages.mixer =
        engine::colour_mixer_record(*engine::mixer_tables(hsl, 0.1f, 0.0f, false, false));
    engine::PointSwatch sw;
    sw.saturation = 0.5f;
    sw.luminance = 0.5f;
    sw.hue_ramp = {-1, -0.5f, 0.5f, 1};
    sw.saturation_ramp = {0, 0.1f, 1, 1.1f};
    sw.luminance_ramp = {0, 0.1f, 1, 1.1f};
    sw.hue_shift = 0.2f;
    sw.saturation_shift = 0.3f;
    stages.point_swatches = {sw};
    stages.grade = std::make_shared<std::vector<float>>(64 * 3, 1.05f);
    stages.adjust = true;
  }
  engine::PixelContext context() const { return {recipe, stages, setup}; }
};

// A diagonal ramp, offset by 0.2 per channel and wrapped at 1.1, so some samples lie above 1. At x
// = 1000, y = 500, channel 1, the sum 0.7 + 0.55 + 0.2 = 1.45 wraps to 0.35.
trevanoke::base::Image3F camera_image(std::size_t w, std::size_t h) {
  auto img = trevanoke::base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      float* r = img.row(c, y);
      for (std::size_t x = 0; x < w; ++x) {
        r[x] = std::fmod(0.0007f * static_cast<float>(x) + 0.0011f * static_cast<float>(y) +
                             0.2f * static_cast<float>(c),
                         1.1f);
      }
    }
  }
  return img;
}

// The recipe tables and both images are made before the loop, so their cost stays out of the
// timing.
void develop(benchmark::State& state, std::size_t w, std::size_t h, std::size_t threads) {
  const BusyRender render;
  const auto in = camera_image(w, h);
  auto out = trevanoke::base::Image3F::create(w, h).value();
  for (auto _ : state) {
    auto status = engine::develop_image(in.view(), render.context(), out.view(), threads);
    if (!status) state.SkipWithError("develop failed");
    benchmark::DoNotOptimize(out.row(0, 0));
  }
  const double mp = static_cast<double>(w * h) / 1e6;
  // The library multiplies this per-iteration figure by the iterations and divides by the elapsed
  // time: 24 MP at 500 ms an iteration reports 48 MP/s.
  state.counters["MP/s"] = benchmark::Counter(mp, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] =
      static_cast<double>(threads == 0 ? trevanoke::base::default_thread_count() : threads);
}

void BM_Develop24MpAllThreads(benchmark::State& state) {
  quick() ? develop(state, 600, 400, 0) : develop(state, 6000, 4000, 0);
}
void BM_Develop24MpOneThread(benchmark::State& state) {
  quick() ? develop(state, 600, 400, 1) : develop(state, 6000, 4000, 1);
}
// The preview region a slider drag redraws (long edge 1800); compare its time with 45 ms.
void BM_DevelopPreview1800(benchmark::State& state) {
  // 1800 x 1200 is 2.16 MP, so meeting 45 ms takes at least 48 MP/s.
  quick() ? develop(state, 180, 120, 0) : develop(state, 1800, 1200, 0);
}

// Wall time is needed because the main thread's CPU time would miss work done on pool threads.
BENCHMARK(BM_Develop24MpAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Develop24MpOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DevelopPreview1800)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
