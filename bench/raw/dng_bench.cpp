// DNG decoding of the EOS 30D samples (rawtran-doc) in two DNGs made by tifffile and cjxl: 256 x
// 256 Deflate tiles with horizontal differencing (LibRaw 0.20 does not read those, so its peer is
// the uncompressed DNG of the same samples) and lossless JPEG XL tiles (which LibRaw
// 0.20 cannot read at all). Ours with all threads and with one, beside LibRaw, in one run. With
// PELQUORA_BENCH_QUICK=1 or without the fixture tools nothing is timed.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <tbb/task_arena.h>

#include <cstdio>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"

namespace {

using namespace trevanoke::raw;

struct Input {
  std::vector<uint8_t> file;
  RawInfo info;
};

std::optional<Input> load(const char* name, bool full) {
  auto file = testing::dng_fixture(name, full);
  if (!file) return std::nullopt;
  auto info = parse_raw_container(trevanoke::base::ByteView(file->data(), file->size()));
  if (!info) return std::nullopt;
  return Input{std::move(*file), std::move(*info)};
}

void decode_ours(const Input& in) {
  auto image = decode_raw_pixels(trevanoke::base::ByteView(in.file.data(), in.file.size()), in.info,
                                 nullptr);
  benchmark::DoNotOptimize(image);
}

void libraw(std::vector<uint8_t>& file) {
  LibRaw lr;
  lr.open_buffer(file.data(), file.size());
  lr.unpack();
  benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
}

void BM_Placeholder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Placeholder);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (bench::quick()) return 0;
  auto deflate = load("deflate_pred2.dng", true);
  auto jxl = load("jxl_tiles.dng", true);
  auto tiled = testing::dng_fixture("uncompressed16.dng", true);
  if (!deflate || !jxl || !tiled) {
    std::printf("DNG fixtures could not be made: nothing timed\n");
    return 0;
  }
  tbb::task_arena one(1);
  const int threads = tbb::this_task_arena::max_concurrency();
  const double lr = bench::median_ms(5, [&] { libraw(*tiled); });
  for (auto* in : {&*deflate, &*jxl}) {
    const double all = bench::median_ms(5, [&] { decode_ours(*in); });
    const double single = bench::median_ms(5, [&] { one.execute([&] { decode_ours(*in); }); });
    std::printf(
        "%s (%u x %u): ours %.1f ms (%d threads), ours %.1f ms (1 thread), LibRaw %.1f ms "
        "(uncompressed strips of the same samples)\n",
        in == &*deflate ? "Deflate tiles" : "JPEG XL tiles", in->info.sensor_width,
        in->info.sensor_height, all, threads, single, lr);
    std::printf("  speed-up over LibRaw: %.2fx with all threads (target 4x), %.2fx with one\n",
                lr / all, lr / single);
  }
  return 0;
}
