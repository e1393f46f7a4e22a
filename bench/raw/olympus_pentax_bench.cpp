// Olympus and Pentax decoding of test-encoded 20 MP mosaics (5184 × 3888, 12 bits). The Olympus
// codec runs on the calling thread by design; the Pentax codec decodes speculatively on the
// pool's threads or sequentially on one. There are no real ORF or PEF files with image data to
// hand, so no comparison with LibRaw is made. With PELQUORA_BENCH_QUICK=1 a 512 × 256 image
// stands in.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/olympus.h"
#include "trevanoke/raw/decompressors/pentax.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/tests/makers/olympus_encoder.h"
#include "trevanoke/raw/tests/makers/pentax_encoder.h"

namespace {

using namespace trevanoke::raw;

uint32_t width() {
  return bench::quick() ? 512 : 5184;
}
uint32_t height() {
  return bench::quick() ? 256 : 3888;
}

const std::vector<uint16_t>& scene() {
  static const std::vector<uint16_t> v = bench::smooth_scene(width(), height(), 17);
  return v;
}

void BM_Olympus(benchmark::State& state) {
  static const auto data = testing::olympus_encode(scene(), width(), height(), 7);
  auto out = allocate_samples(width(), height());
  for (auto _ : state) {
    (void)olympus_decode(trevanoke::base::ByteView(data.data(), data.size()), {7}, out->view(),
                         nullptr);
    benchmark::DoNotOptimize(out->view().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width()} * height());
}

void BM_Pentax(benchmark::State& state, bool one_thread) {
  static const auto data = testing::pentax_encode(scene(), width(), height());
  static const auto table_bytes = testing::pentax_test_table(false);
  const auto table = pentax_huffman_table(
      trevanoke::base::ByteView(table_bytes.data(), table_bytes.size()), false);
  auto out = allocate_samples(width(), height());
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    arena.execute([&] {
      (void)pentax_decode(trevanoke::base::ByteView(data.data(), data.size()), *table, out->view(),
                          {}, nullptr);
    });
    benchmark::DoNotOptimize(out->view().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{width()} * height());
}

BENCHMARK(BM_Olympus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pentax, AllThreads, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pentax, OneThread, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
