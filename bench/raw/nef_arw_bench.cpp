// Decoding of Nikon High Efficiency, ARW6, Sony curve-coded and ARW v1 data made by the tests'
// writers: ours with the pool's threads and with one thread. No LibRaw comparison: the sample
// folder holds no full NEF or ARW file (only files whose image data was cut), so there is no real
// file both decoders could read. With PELQUORA_BENCH_QUICK=1 the images are small.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/arw6.h"
#include "trevanoke/raw/decompressors/nef_he.h"
#include "trevanoke/raw/decompressors/sony.h"
#include "trevanoke/raw/tests/decompress/arw6_encoder.h"
#include "trevanoke/raw/tests/decompress/nef_he_encoder.h"

namespace {

using namespace trevanoke::raw;
using trevanoke::base::ByteView;

struct Inputs {
  uint32_t he_width = 0, he_height = 0;
  std::vector<uint8_t> he;
  uint32_t arw6_width = 0, arw6_height = 0;
  std::vector<uint8_t> arw6;
  uint32_t sony_width = 0, sony_height = 0;
  std::vector<uint8_t> sony;  // curve-coded rows and ARW v1 data alike
};

Inputs& inputs() {
  static Inputs in = [] {
    Inputs i;
    const bool quick = bench::quick();
    std::mt19937 rng(1);
    testing::HeEncodeSpec s;
    s.width = quick ? 128 : 6048;
    s.height = quick ? 64 : 4032;
    s.levels = {5, 5, 5, 5};
    s.slice_height = 16;
    s.significance_size = 8;
    std::vector<int32_t> coded(std::size_t{8} * (s.width / 2) * (s.height / 4));
    for (auto& v : coded) v = static_cast<int32_t>(rng() % 512) - 256;
    i.he = testing::encode_he(s, coded).stream;
    i.he_width = s.width;
    i.he_height = s.height;

    const uint32_t tile_w = quick ? 64 : 512, tile_h = quick ? 32 : 512;
    const uint32_t across = quick ? 2 : 8, down = quick ? 2 : 6;
    std::vector<testing::Arw6Tile> tiles;
    for (uint32_t ty = 0; ty < down; ++ty) {
      for (uint32_t tx = 0; tx < across; ++tx) {
        testing::Arw6Tile t{tx * tile_w, ty * tile_h, tile_w, tile_h, 4, {}, {}, {}, {}};
        for (std::size_t k = 0; k < std::size_t{tile_w / 2} * (tile_h / 2); ++k) {
          const int32_t a = 1000 + static_cast<int32_t>(rng() % 400);
          const int32_t b = 1000 + static_cast<int32_t>(rng() % 400);
          t.a.push_back(a);
          t.b.push_back(b);
          t.c1.push_back(static_cast<int32_t>(rng() % 100) - 50);
          t.c2.push_back(static_cast<int32_t>(rng() % 100) - 50);
        }
        tiles.push_back(std::move(t));
      }
    }
    i.arw6 = testing::write_arw6_strip(tiles);
    i.arw6_width = tile_w * across;
    i.arw6_height = tile_h * down;

    i.sony_width = quick ? 256 : 6048;
    i.sony_height = quick ? 64 : 4024;
    i.sony.resize(std::size_t{i.sony_width} * i.sony_height);
    for (auto& b : i.sony) b = static_cast<uint8_t>(rng());
    return i;
  }();
  return in;
}

trevanoke::base::Plane<uint16_t> plane(uint32_t w, uint32_t h) {
  return std::move(*allocate_samples(w, h));
}

void decode_he() {
  auto& in = inputs();
  auto out =
      nef_he_decode(ByteView(in.he.data(), in.he.size()), in.he_width, in.he_height, nullptr);
  benchmark::DoNotOptimize(out);
}
void decode_arw6(trevanoke::base::Plane<uint16_t>& out) {
  auto& in = inputs();
  (void)arw6_decode(ByteView(in.arw6.data(), in.arw6.size()), out.view(), nullptr);
}
void decode_curve(trevanoke::base::Plane<uint16_t>& out) {
  auto& in = inputs();
  (void)sony_curve_decode(ByteView(in.sony.data(), in.sony.size()), out.view(), nullptr);
}
void decode_v1(trevanoke::base::Plane<uint16_t>& out) {
  auto& in = inputs();
  (void)arw_v1_decode(ByteView(in.sony.data(), in.sony.size()), out.view(), nullptr);
}

void BM_HighEfficiencyDefaultThreads(benchmark::State& state) {
  for (auto _ : state) decode_he();
  state.counters["threads"] = static_cast<double>(tbb::this_task_arena::max_concurrency());
  state.SetItemsProcessed(state.iterations() * inputs().he_width * inputs().he_height);
}
BENCHMARK(BM_HighEfficiencyDefaultThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HighEfficiencyOneThread(benchmark::State& state) {
  tbb::task_arena one(1);
  for (auto _ : state) one.execute([] { decode_he(); });
  state.SetItemsProcessed(state.iterations() * inputs().he_width * inputs().he_height);
}
BENCHMARK(BM_HighEfficiencyOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Arw6(benchmark::State& state) {
  auto out = plane(inputs().arw6_width, inputs().arw6_height);
  for (auto _ : state) decode_arw6(out);
  state.SetItemsProcessed(state.iterations() * inputs().arw6_width * inputs().arw6_height);
}
BENCHMARK(BM_Arw6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SonyCurve(benchmark::State& state) {
  auto out = plane(inputs().sony_width, inputs().sony_height);
  for (auto _ : state) decode_curve(out);
  state.SetItemsProcessed(state.iterations() * inputs().sony_width * inputs().sony_height);
}
BENCHMARK(BM_SonyCurve)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArwV1(benchmark::State& state) {
  auto out = plane(inputs().sony_width, inputs().sony_height);
  for (auto _ : state) decode_v1(out);
  state.SetItemsProcessed(state.iterations() * inputs().sony_width * inputs().sony_height);
}
BENCHMARK(BM_ArwV1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  auto& in = inputs();
  tbb::task_arena one(1);
  const int runs = bench::quick() ? 1 : 5;
  const double he = bench::median_ms(runs, [] { decode_he(); });
  const double he1 = bench::median_ms(runs, [&] { one.execute([] { decode_he(); }); });
  std::printf("High Efficiency %u x %u: %.1f ms (%d threads), %.1f ms (1 thread)\n", in.he_width,
              in.he_height, he, tbb::this_task_arena::max_concurrency(), he1);
  auto out6 = plane(in.arw6_width, in.arw6_height);
  const double a6 = bench::median_ms(runs, [&] { decode_arw6(out6); });
  std::printf("ARW6 %u x %u: %.1f ms (one thread by design: tiles in order)\n", in.arw6_width,
              in.arw6_height, a6);
  auto outs = plane(in.sony_width, in.sony_height);
  const double curve = bench::median_ms(runs, [&] { decode_curve(outs); });
  const double v1 = bench::median_ms(runs, [&] { decode_v1(outs); });
  std::printf("Sony curve-coded %u x %u: %.1f ms (all threads); ARW v1: %.1f ms (one thread)\n",
              in.sony_width, in.sony_height, curve, v1);
  std::printf("no LibRaw comparison: no full NEF or ARW file is available to both decoders\n");
  benchmark::Shutdown();
  return 0;
}
