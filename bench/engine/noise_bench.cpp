// The photo-level noise reduction of the retouch layer on the whole Canon EOS 30D raw of
// Debian's rawtran-doc (8.2 megapixels, ISO 640), all threads: colour noise reduction at the raw
// default amount (0.25), luminance noise reduction at 0.5, and both; then the colour noise
// reduction of the quick half-size development the first previews are made from. Reports pixels
// per second (items/s) and the CPU time of the whole process (every thread). Without the file, or
// with PELQUORA_BENCH_QUICK=1, a small noisy synthetic photo stands in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "trevanoke/decode/develop.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"

namespace decode = trevanoke::decode;
namespace engine = trevanoke::engine;
namespace base = trevanoke::base;
namespace model = trevanoke::model;

namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

engine::SharedDevelopedPhoto make_photo(bool full) {
  if (!quick() && std::filesystem::exists(kRaw)) {
    auto opened = decode::open_raw_photo(kRaw);
    if (opened) {
      auto developed = decode::develop_raw_photo(std::move(*opened), full, nullptr);
      if (developed) return std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
    }
  }
  base::Image3F img = base::Image3F::create(600, 400).value();
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 0.01f);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 400; ++y)
      for (std::size_t x = 0; x < 600; ++x)
        img.row(c, y)[x] = 0.2f + 0.0005f * static_cast<float>(x) + n(rng);
  auto photo = std::make_shared<decode::DevelopedPhoto>();
  photo->image.width = 600;
  photo->image.height = 400;
  photo->description.image_size = {600, 400};
  photo->image.pixels = decode::PixelStore(std::move(img));
  return photo;
}

const engine::SharedDevelopedPhoto& photo(bool full) {
  static const engine::SharedDevelopedPhoto whole = make_photo(true);
  static const engine::SharedDevelopedPhoto half = make_photo(false);
  return full ? whole : half;
}

void run(benchmark::State& state, float chroma, float luma, bool full = true) {
  const engine::SharedDevelopedPhoto& p = photo(full);
  model::Recipe recipe;
  recipe.noise_chroma = chroma;
  recipe.noise_luma = luma;
  for (auto _ : state) {
    auto out = engine::denoise_photo(p, recipe, nullptr, nullptr);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out->get());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(p->image.pixels.pixel_count()));
}

void BM_ColourNoiseReduction(benchmark::State& state) {
  run(state, 0.25f, 0.0f);
}
void BM_LuminanceNoiseReduction(benchmark::State& state) {
  run(state, 0.0f, 0.5f);
}
void BM_ColourAndLuminanceNoiseReduction(benchmark::State& state) {
  run(state, 0.25f, 0.5f);
}
void BM_ColourNoiseReductionHalfSize(benchmark::State& state) {
  run(state, 0.25f, 0.0f, false);
}

}  // namespace

void timed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

BENCHMARK(BM_ColourNoiseReduction)->Apply(timed);
BENCHMARK(BM_LuminanceNoiseReduction)->Apply(timed);
BENCHMARK(BM_ColourAndLuminanceNoiseReduction)->Apply(timed);
BENCHMARK(BM_ColourNoiseReductionHalfSize)->Apply(timed);

BENCHMARK_MAIN();
