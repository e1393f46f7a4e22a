// CRX decoding of a test-encoded 24 MP mosaic (6000 × 4000 in two tiles side by side, as Canon's
// 24 MP bodies write it), lossless and C-RAW, with the pool's threads and with one thread. There
// is no real CR3 with image data to hand, so no comparison with LibRaw is made. With
// PELQUORA_BENCH_QUICK=1 a 512 × 256 image stands in.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/crx_decoder.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/tests/decompress/crx_encoder.h"

namespace {

using namespace trevanoke::raw;

struct Input {
  std::vector<uint8_t> data;
  CrxHeader header;
};

// A smooth scene with sensor-like noise, 14 bits.
std::vector<uint16_t> scene(uint32_t w, uint32_t h) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 40);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double s = 2048 + 6000 * (0.5 + 0.5 * std::sin(x * 0.003) * std::cos(y * 0.004)) +
                       ((x % 2) + (y % 2)) * 500 + noise(rng);
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp(s, 0.0, 16383.0));
    }
  }
  return v;
}

Input make_input(uint8_t levels) {
  const uint32_t w = bench::quick() ? 512 : 6000, h = bench::quick() ? 256 : 4000;
  const testing::CrxEncodeOptions o{.width = w,
                                    .height = h,
                                    .tile_width = w / 2 + 8,
                                    .tile_height = h,
                                    .bits = 14,
                                    .levels = levels,
                                    .q = levels ? 4u : 0u};
  static const std::vector<uint16_t> samples = scene(w, h);
  auto enc = testing::crx_encode(samples, o);
  Input in;
  if (!enc) return in;
  in.data = std::move(enc->data);
  in.header = CrxHeader{.width = w,
                        .height = h,
                        .tile_width = o.tile_width,
                        .tile_height = h,
                        .header_size = enc->header_size,
                        .version = 0x100,
                        .bits = 14,
                        .planes = 4,
                        .levels = levels};
  return in;
}

const Input& input(uint8_t levels) {
  static const Input lossless = make_input(0);
  static const Input craw = make_input(3);
  return levels ? craw : lossless;
}

void decode(const Input& in, trevanoke::base::Plane<uint16_t>& out) {
  const trevanoke::base::ByteView data(in.data.data(), in.data.size());
  auto image = open_crx(data, in.header);
  if (!image) return;
  if (out.empty()) out = std::move(*allocate_samples(in.header.width, in.header.height));
  (void)crx_decode(*image, data, out.view(), nullptr);
}

void run(benchmark::State& state, uint8_t levels, bool one_thread) {
  const Input& in = input(levels);
  trevanoke::base::Plane<uint16_t> out;
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    arena.execute([&] { decode(in, out); });
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{in.header.width} * in.header.height);
  state.counters["coded_MB"] = static_cast<double>(in.data.size()) / 1e6;
}

void BM_CrxLosslessAllThreads(benchmark::State& s) {
  run(s, 0, false);
}
void BM_CrxLosslessOneThread(benchmark::State& s) {
  run(s, 0, true);
}
void BM_CrxCrawAllThreads(benchmark::State& s) {
  run(s, 3, false);
}
void BM_CrxCrawOneThread(benchmark::State& s) {
  run(s, 3, true);
}
BENCHMARK(BM_CrxLosslessAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrxLosslessOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrxCrawAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrxCrawOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
