// Lossless JPEG decoding of the Canon EOS 30D raw strip (rawtran-doc): ours with the pool's
// threads and with one thread, against LibRaw decoding the same file, in one run. With
// PELQUORA_BENCH_QUICK=1 a small synthetic stream stands in and LibRaw is left out.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/decompress/ljpeg_writer.h"

namespace {

using namespace trevanoke::raw;

struct Input {
  std::vector<uint8_t> file;  // the whole CR2 (empty in quick mode)
  std::vector<uint8_t> stream;
  LjpegHeader header;
};

// The static is built on the first call and every later call returns the same object, so all the
// decoders read the same bytes. main asks for it before any benchmark starts, which keeps loading
// out of the timings.
Input& input() {
  static Input in = [] {
    Input i;
    auto file = bench::quick() ? std::nullopt : load_eos30d();
    if (file) {
      auto strip = locate_cr2_strip(*file);
      if (strip) {
        // The strip is copied out before the file is moved into i.file, because its offset and
        // length index into *file.
        i.stream.assign(file->begin() + strip->offset,
                        file->begin() + strip->offset + strip->length);
        i.file = std::move(*file);
      }
    }
    // Reached in quick mode, and also when the sample file cannot be loaded or no strip is found
    // in it. i.file is still empty then, and main takes that as the sign to leave LibRaw out.
    if (i.stream.empty()) {
      testing::BitWriter w;
      std::mt19937 rng(1);
      // 4096 differences, one for each sample of the 64 x 64 image, each in -32..31. The fixed
      // seed gives the same stream on every run.
      for (int k = 0; k < 64 * 64; ++k) testing::put_diff(w, static_cast<int32_t>(rng() % 64) - 32);
      w.flush();
      i.stream = testing::ljpeg_stream(64, 64, 12, 1, 0, 0, {{1, 1, 1}}, w.out);
    }
    i.header = *parse_ljpeg_header(trevanoke::base::ByteView(i.stream.data(), i.stream.size()));
    return i;
  }();
  return in;
}

// Decodes into out, made the stream's size on first use.
void decode_ours(trevanoke::base::Plane<uint16_t>& out) {
  auto& in = input();
  // The caller keeps the plane between calls, so only its first decode pays for the allocation and
  // later ones write over the old samples.
  if (out.empty()) {
    const auto size = ljpeg_output_size(in.header);
    if (!size) return;
    out = std::move(*allocate_unset_samples(size->width, size->height));
  }
  (void)decode_ljpeg_with_retry(in.header,
                                trevanoke::base::ByteView(in.stream.data(), in.stream.size()),
                                nullptr, out.view());
}

std::size_t sample_count(const trevanoke::base::Plane<uint16_t>& p) {
  return p.width() * p.height();
}

void BM_LjpegOursDefaultThreads(benchmark::State& state) {
  trevanoke::base::Plane<uint16_t> out;
  for (auto _ : state) {
    decode_ours(out);
    benchmark::DoNotOptimize(out.view().data());
  }
  state.counters["threads"] = static_cast<double>(tbb::this_task_arena::max_concurrency());
  // The sample count is read after the loop because the plane has no size until the first decode.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample_count(out)));
}
// Wall-clock time is used because the library's default, the CPU time of the main thread, would
// miss the work done by the pool's threads.
BENCHMARK(BM_LjpegOursDefaultThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LjpegOursOneThread(benchmark::State& state) {
  // An arena of one slot holds just the calling thread, so parallel work started inside execute
  // runs on it alone.
  tbb::task_arena one(1);
  trevanoke::base::Plane<uint16_t> out;
  for (auto _ : state) {
    one.execute([&] { decode_ours(out); });
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample_count(out)));
}
BENCHMARK(BM_LjpegOursOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each call opens the whole file with a new LibRaw object, so its time covers reading the
// container as well as unpacking. LibRaw reads from the buffer in place; the static input outlives
// the call.
void libraw_unpack() {
  auto& in = input();
  LibRaw lr;
  lr.open_buffer(in.file.data(), in.file.size());
  lr.unpack();
  benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
}

void BM_LjpegLibRaw(benchmark::State& state) {
  for (auto _ : state) libraw_unpack();
}

}  // namespace

int main(int argc, char** argv) {
  // Registered here at run time, not at namespace scope, since it depends on whether a real file
  // was loaded. It must come before RunSpecifiedBenchmarks to be run.
  if (!input().file.empty())
    BENCHMARK(BM_LjpegLibRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (!input().file.empty()) {
    trevanoke::base::Plane<uint16_t> out;
    tbb::task_arena one(1);
    const double ours = bench::median_ms(7, [&] { decode_ours(out); });
    const double ours1 = bench::median_ms(7, [&] { one.execute([&] { decode_ours(out); }); });
    const double libraw = bench::median_ms(7, [] { libraw_unpack(); });
    std::printf(
        "EOS 30D lossless JPEG strip (%zu samples): ours %.1f ms (%d threads), ours %.1f ms (1 "
        "thread), "
        "LibRaw %.1f ms\n",
        sample_count(out), ours, tbb::this_task_arena::max_concurrency(), ours1, libraw);
    // The ratio is LibRaw's time over ours, so above 1 means ours is faster: 80 ms against 20 ms
    // prints 4.00x.
    std::printf(
        "speed-up over LibRaw: %.2fx with all threads (target 4x), %.2fx with one thread (target > "
        "1x)\n",
        libraw / ours, libraw / ours1);
  }
  benchmark::Shutdown();
  return 0;
}
