// Panasonic RW2 decoding of test-encoded 20 MP images (5184 × 3888): the delta-coded rotated
// blocks of the older bodies and the prefix-coded strips of the newer ones (eight strips side
// by side), with the pool's threads and with one thread. There is no real RW2 with image data to
// hand, so no comparison with LibRaw is made. With PELQUORA_BENCH_QUICK=1 a 512 × 256 image
// stands in.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/panasonic.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/tests/makers/panasonic_encoder.h"

namespace {

using namespace trevanoke::raw;

uint32_t width() {
  return bench::quick() ? 512 : 5184;
}
uint32_t height() {
  return bench::quick() ? 256 : 3888;
}

const std::vector<uint16_t>& scene() {
  static const std::vector<uint16_t> v = bench::smooth_scene(width(), height(), 13);
  return v;
}

void BM_PanasonicBlocks(benchmark::State& state, bool one_thread) {
  static const auto enc =
      testing::panasonic_encode_blocks(scene(), testing::PanaKind::kDelta, 12, true);
  const PanasonicBlockParams params{PanasonicBlockKind::kDelta, 12, true};
  auto out = allocate_samples(width(), height());
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  const trevanoke::base::ByteView data(enc.stream.data(), enc.stream.size());
  for (auto _ : state) {
    arena.execute([&] { (void)panasonic_decode_blocks(data, params, out->view(), nullptr); });
    benchmark::DoNotOptimize(out->view().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width()} * height());
}

void BM_PanasonicStrips(benchmark::State& state, bool one_thread) {
  static const std::vector<testing::PanaStrip> coded = [] {
    std::vector<testing::PanaStrip> v;
    for (uint32_t i = 0; i < 8; ++i) {
      v.push_back(testing::panasonic_encode_strip(scene(), width(), height(), i * width() / 8,
                                                  width() / 8));
    }
    return v;
  }();
  std::vector<PanasonicStrip> strips;
  for (uint32_t i = 0; i < 8; ++i) {
    strips.push_back({trevanoke::base::ByteView(coded[i].bytes.data(), coded[i].bytes.size()),
                      i * width() / 8, width() / 8});
  }
  const auto table = build_panasonic_code_table(testing::panasonic_test_codes());
  auto out = allocate_samples(width(), height());
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    arena.execute([&] { (void)panasonic_decode_strips(strips, *table, out->view(), nullptr); });
    benchmark::DoNotOptimize(out->view().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width()} * height());
}

BENCHMARK_CAPTURE(BM_PanasonicBlocks, AllThreads, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PanasonicBlocks, OneThread, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PanasonicStrips, AllThreads, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PanasonicStrips, OneThread, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
