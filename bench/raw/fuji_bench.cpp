// Fujifilm compressed decoding of test-encoded 24 MP images (6048 × 4032: 8 stripes, the last
// 672 wide), Bayer and X-Trans, lossless, with the pool's threads and with one thread, and of a
// 768 × 96 Bayer image for the cost of a call beyond its samples. There is no real compressed RAF
// to hand, so no comparison with LibRaw is made (the side-by-side bench compares built files).
// With PELQUORA_BENCH_QUICK=1 a 1536 × 240 image stands in for the large ones.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/fuji_compressed.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/tests/makers/fuji_encoder.h"

namespace {

using namespace trevanoke::raw;

struct Input {
  std::vector<uint8_t> block;
  FujiCompressedParams params;
};

// A smooth scene with sensor-like noise, 14 bits.
std::vector<uint16_t> scene(uint32_t w, uint32_t h) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 30);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double s =
          1024 + 7000 * (0.5 + 0.5 * std::sin(x * 0.002) * std::cos(y * 0.003)) + noise(rng);
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp(s, 0.0, 16383.0));
    }
  }
  return v;
}

Input make_input(bool xtrans, uint32_t w, uint32_t h) {
  const std::vector<uint16_t> samples = scene(w, h);
  auto enc = testing::fuji_encode(samples, {.width = w, .height = h, .bits = 14, .xtrans = xtrans});
  return Input{std::move(enc.block), FujiCompressedParams{w, h, 14, xtrans}};
}

uint32_t bench_width() {
  return bench::quick() ? 1536 : 6048;
}
uint32_t bench_height() {
  return bench::quick() ? 240 : 4032;
}

const Input& input(bool xtrans) {
  static const Input bayer = make_input(false, bench_width(), bench_height());
  static const Input xt = make_input(true, bench_width(), bench_height());
  return xtrans ? xt : bayer;
}

// One stripe of 16 line groups: what a call costs beyond its samples.
const Input& small_input() {
  static const Input small = make_input(false, 768, 96);
  return small;
}

void run_input(benchmark::State& state, const Input& in, bool one_thread) {
  auto opened =
      open_fuji_compressed(trevanoke::base::ByteView(in.block.data(), in.block.size()), in.params);
  if (!opened) {
    state.SkipWithError("the test encoder's block does not open");
    return;
  }
  auto out = allocate_samples(in.params.width, in.params.height);
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    arena.execute([&] { (void)fuji_compressed_decode(*opened, out->view(), nullptr); });
    benchmark::DoNotOptimize(out->view().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{in.params.width} * in.params.height);
  state.counters["coded_MB"] = static_cast<double>(in.block.size()) / 1e6;
}

void run(benchmark::State& state, bool xtrans, bool one_thread) {
  run_input(state, input(xtrans), one_thread);
}

void BM_FujiBayerAllThreads(benchmark::State& s) {
  run(s, false, false);
}
void BM_FujiBayerOneThread(benchmark::State& s) {
  run(s, false, true);
}
void BM_FujiXtransAllThreads(benchmark::State& s) {
  run(s, true, false);
}
void BM_FujiXtransOneThread(benchmark::State& s) {
  run(s, true, true);
}
void BM_FujiSmallBayerOneThread(benchmark::State& s) {
  run_input(s, small_input(), true);
}
BENCHMARK(BM_FujiBayerAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FujiBayerOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FujiXtransAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FujiXtransOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FujiSmallBayerOneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
