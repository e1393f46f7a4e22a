// Decoding of Nikon High Efficiency, Nikon Huffman-coded, ARW6, Sony curve-coded and ARW v1 data
// made by the tests' writers: ours with the pool's threads and with one thread, and the NEF
// Huffman and Sony curve-coded data also in bands of 64 rows (decode_*_in_bands) beside whole. No
// LibRaw comparison: the sample folder holds no full NEF or ARW file (only files whose image data
// was cut), so there is no real file both decoders could read. With PELQUORA_BENCH_QUICK=1 the
// images are small.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/containers/arw.h"
#include "trevanoke/raw/decompressors/arw6.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/decompressors/nef_he.h"
#include "trevanoke/raw/decompressors/row_bands.h"
#include "trevanoke/raw/decompressors/sony.h"
#include "trevanoke/raw/tests/decompress/arw6_encoder.h"
#include "trevanoke/raw/tests/decompress/nef_encoder.h"
#include "trevanoke/raw/tests/decompress/nef_he_encoder.h"

namespace {

using namespace trevanoke::raw;
using trevanoke::base::ByteView;

// Encoded streams with the picture size each was made for. The decoders take the size from here,
// so a stream and its width and height must change together.
struct Inputs {
  uint32_t he_width = 0, he_height = 0;
  std::vector<uint8_t> he;
  uint32_t arw6_width = 0, arw6_height = 0;
  std::vector<uint8_t> arw6;
  uint32_t sony_width = 0, sony_height = 0;
  std::vector<uint8_t> sony;  // curve-coded rows and ARW v1 data alike
  uint32_t nef_width = 0, nef_height = 0;
  std::vector<uint8_t> nef;  // 12-bit lossless Huffman-coded
};

// Everything is made once, on first use, from one generator with a fixed seed. The sections draw
// from it in turn, so changing how many numbers one of them takes also changes the data of those
// after it.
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
    // The count comes to one value a sample: 8 x 3024 x 1008 = 24,385,536 = 6048 x 4032. Starting
    // the product with a size_t keeps it in size_t arithmetic. The values drawn below lie in
    // -256..255.
    std::vector<int32_t> coded(std::size_t{8} * (s.width / 2) * (s.height / 4));
    for (auto& v : coded) v = static_cast<int32_t>(rng() % 512) - 256;
    i.he = testing::encode_he(s, coded).stream;
    i.he_width = s.width;
    i.he_height = s.height;

    // The picture size follows from the tile grid: 8 x 6 tiles of 512 x 512 give 4096 x 3072, and
    // in quick mode 2 x 2 tiles of 64 x 32 give 128 x 64.
    const uint32_t tile_w = quick ? 64 : 512, tile_h = quick ? 32 : 512;
    const uint32_t across = quick ? 2 : 8, down = quick ? 2 : 6;
    std::vector<testing::Arw6Tile> tiles;
    // Tiles are added row by row, left to right, each carrying its own pixel position.
    for (uint32_t ty = 0; ty < down; ++ty) {
      for (uint32_t tx = 0; tx < across; ++tx) {
        testing::Arw6Tile t{tx * tile_w, ty * tile_h, tile_w, tile_h, 4, {}, {}, {}, {}};
        // Each of the four lists gets a quarter of the tile's samples: 256 x 256 = 65,536 values
        // for a 512 x 512 tile. a and b lie in 1000..1399, c1 and c2 in -50..49.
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
    // One byte a sample, filled with random bytes without an encoder: 6048 x 4024 gives 24,337,152
    // bytes.
    i.sony.resize(std::size_t{i.sony_width} * i.sony_height);
    for (auto& b : i.sony) b = static_cast<uint8_t>(rng());
    i.nef_width = quick ? 256 : 6048;
    i.nef_height = quick ? 64 : 4024;
    std::vector<uint16_t> image(std::size_t{i.nef_width} * i.nef_height);
    // A smooth picture with noise, coded in about 8 bits a sample as a camera's is.
    for (std::size_t k = 0; k < image.size(); ++k) {
      // k % width is the column, so the ramp runs along each row and rows differ only by their
      // noise of 0..63. The largest possible value is 1000 + 6047 / 8 + 63 = 1818, well inside the
      // 12-bit limit of 4095.
      image[k] = static_cast<uint16_t>(1000 + (k % i.nef_width) / 8 + rng() % 64);
    }
    i.nef = testing::encode_nef_huffman(image, i.nef_width, i.nef_height,
                                        testing::nef_lossless12_tree());
    return i;
  }();
  return in;
}

trevanoke::base::Plane<uint16_t> plane(uint32_t w, uint32_t h) {
  return std::move(*allocate_samples(w, h));
}

// The decoder returns its own result instead of filling a caller's plane, so making that result is
// part of the time measured.
void decode_he() {
  auto& in = inputs();
  auto out =
      nef_he_decode(ByteView(in.he.data(), in.he.size()), in.he_width, in.he_height, nullptr);
  benchmark::DoNotOptimize(out);
}
// Writes into a plane the caller made beforehand with the size in Inputs, so allocation stays out
// of the timing. decode_curve and decode_v1 work the same way.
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

// Describes the bare Huffman stream as if it were a parsed file: one strip that starts at offset 0
// and covers the whole buffer. The bit depth and tree kind must agree with what inputs() encoded.
NefLayout nef_layout() {
  auto& in = inputs();
  NefLayout l;
  l.strips = {{0, in.nef.size()}};
  l.compression = NefCompression{};
  // The line above gives compression a value first; its version can only be reached once there is
  // one.
  l.compression->version = {0x46, 0x30};
  l.width = in.nef_width;
  l.height = in.nef_height;
  l.bits = 12;
  return l;
}

// The whole NEF (speculative in parallel unless `serial`), or its bands of 64 rows.
void decode_nef(bool serial, bool bands) {
  auto& in = inputs();
  // When bands is set, serial has no effect, as the band path returns before it is looked at.
  const ByteView file(in.nef.data(), in.nef.size());
  const NefLayout layout = nef_layout();
  if (bands) {
    // The sink touches the first sample of each band so that the decoded rows count as used. It
    // has a name because BandRequest takes its address, and it must live until the decode returns.
    const SampleBandSink sink = [](uint32_t, trevanoke::base::PlaneView<const uint16_t> rows) {
      benchmark::DoNotOptimize(rows.row(0)[0]);
      return RawStatus{};
    };
    // 4024 rows do not divide evenly by 64: 62 full bands cover 3968 and leave 56.
    auto image = nef_decode_in_bands({}, layout, file, BandRequest{64, &sink}, nullptr);
    benchmark::DoNotOptimize(image);
    return;
  }
  // The plane is allocated on every call, so the whole-image NEF times include it, unlike those of
  // decode_arw6 and decode_curve.
  auto out = plane(in.nef_width, in.nef_height);
  NefHuffmanParams p{.bits = 12, .compression = layout.compression};
  (void)nef_huffman_decode(file, p, out.view(), nullptr, {.allow_speculative = !serial});
  benchmark::DoNotOptimize(out);
}

// The Sony curve-coded rows through decode_arw, whole or in bands of 64 rows.
void decode_arw_curve(bool bands) {
  auto& in = inputs();
  const ByteView file(in.sony.data(), in.sony.size());
  RawInfo info;
  // No container is parsed here, so the plan is set by hand and the rest of RawInfo keeps its
  // defaults. The layout below is likewise one range over the whole buffer.
  info.plan = DecodePlan::kArwCurve;
  const ArwLayout layout{
      {{0, in.sony.size()}}, 0x0C00'0800'0600'0400ull, in.sony_width, in.sony_height};
  if (bands) {
    const SampleBandSink sink = [](uint32_t, trevanoke::base::PlaneView<const uint16_t> rows) {
      benchmark::DoNotOptimize(rows.row(0)[0]);
      return RawStatus{};
    };
    auto image = decode_arw_in_bands(file, info, layout, BandRequest{64, &sink}, nullptr);
    benchmark::DoNotOptimize(image);
    return;
  }
  auto image = decode_arw(file, info, layout, nullptr);
  benchmark::DoNotOptimize(image);
}

void BM_NefHuffman(benchmark::State& state) {
  // The argument picks the mode: 0 is whole with speculation allowed, 1 is whole and serial, 2 is
  // bands. The label below must follow the same mapping.
  const bool serial = state.range(0) == 1, bands = state.range(0) == 2;
  for (auto _ : state) decode_nef(serial, bands);
  state.SetLabel(bands ? "bands of 64 rows (serial)" : serial ? "whole, serial" : "whole");
  // The product runs from left to right, starting with the 64-bit iteration count. 200 iterations
  // of 24,337,152 samples already pass 4.8 billion, more than 32 bits hold.
  state.SetItemsProcessed(state.iterations() * inputs().nef_width * inputs().nef_height);
}
// Real time is needed because the main thread's CPU time leaves out what the pool's threads do.
BENCHMARK(BM_NefHuffman)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArwCurveFile(benchmark::State& state) {
  // Argument 1 selects the bands and 0 the whole image.
  for (auto _ : state) decode_arw_curve(state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "bands of 64 rows" : "whole");
  state.SetItemsProcessed(state.iterations() * inputs().sony_width * inputs().sony_height);
}
BENCHMARK(BM_ArwCurveFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HighEfficiencyDefaultThreads(benchmark::State& state) {
  for (auto _ : state) decode_he();
  state.counters["threads"] = static_cast<double>(tbb::this_task_arena::max_concurrency());
  state.SetItemsProcessed(state.iterations() * inputs().he_width * inputs().he_height);
}
BENCHMARK(BM_HighEfficiencyDefaultThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HighEfficiencyOneThread(benchmark::State& state) {
  // The arena is made once outside the loop, so its set-up is not timed; with one slot, only the
  // calling thread decodes.
  tbb::task_arena one(1);
  for (auto _ : state) one.execute([] { decode_he(); });
  state.SetItemsProcessed(state.iterations() * inputs().he_width * inputs().he_height);
}
BENCHMARK(BM_HighEfficiencyOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Arw6(benchmark::State& state) {
  // Asking for the size here also builds the inputs before the loop starts, so neither that nor
  // the allocation is timed.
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

// Uses the same bytes and size as BM_SonyCurve, so the two differ only in the decoder that reads
// them.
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
  // Makes sure the data exists before the first median is taken, even when a filter on the command
  // line left every benchmark out.
  auto& in = inputs();
  tbb::task_arena one(1);
  // A single run in quick mode, where the numbers only show that the code works through; otherwise
  // the median of five.
  const int runs = bench::quick() ? 1 : 5;
  const double he = bench::median_ms(runs, [] { decode_he(); });
  const double he1 = bench::median_ms(runs, [&] { one.execute([] { decode_he(); }); });
  std::printf("High Efficiency %u x %u: %.1f ms (%d threads), %.1f ms (1 thread)\n", in.he_width,
              in.he_height, he, tbb::this_task_arena::max_concurrency(), he1);
  auto out6 = plane(in.arw6_width, in.arw6_height);
  const double a6 = bench::median_ms(runs, [&] { decode_arw6(out6); });
  std::printf("ARW6 %u x %u: %.1f ms (one thread by design: tiles in order)\n", in.arw6_width,
              in.arw6_height, a6);
  // One plane serves both Sony decoders, as they share a size and each writes its own output over
  // it.
  auto outs = plane(in.sony_width, in.sony_height);
  const double curve = bench::median_ms(runs, [&] { decode_curve(outs); });
  const double v1 = bench::median_ms(runs, [&] { decode_v1(outs); });
  std::printf("Sony curve-coded %u x %u: %.1f ms (all threads); ARW v1: %.1f ms (one thread)\n",
              in.sony_width, in.sony_height, curve, v1);
  // The flags are serial, then bands: these three calls are the same modes as arguments 0, 1 and 2
  // of BM_NefHuffman.
  const double nef = bench::median_ms(runs, [] { decode_nef(false, false); });
  const double nef_serial = bench::median_ms(runs, [] { decode_nef(true, false); });
  const double nef_bands = bench::median_ms(runs, [] { decode_nef(false, true); });
  std::printf("NEF Huffman %u x %u: whole %.1f ms, whole serial %.1f ms, bands %.1f ms\n",
              in.nef_width, in.nef_height, nef, nef_serial, nef_bands);
  const double arw = bench::median_ms(runs, [] { decode_arw_curve(false); });
  const double arw_bands = bench::median_ms(runs, [] { decode_arw_curve(true); });
  std::printf("ARW curve-coded file %u x %u: whole %.1f ms, bands %.1f ms\n", in.sony_width,
              in.sony_height, arw, arw_bands);
  std::printf("no LibRaw comparison: no full NEF or ARW file is available to both decoders\n");
  benchmark::Shutdown();
  return 0;
}
