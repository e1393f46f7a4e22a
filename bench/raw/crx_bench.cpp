// CRX decoding of a test-encoded 24 MP mosaic (6000 × 4000 in two tiles side by side, as Canon's
// 24 MP bodies write it), lossless and C-RAW, with the pool's threads and with one thread. Then,
// where LibRaw is found, the built EOS M50 CR3 files (bench/raw/built_raws.h: the real file's
// container around a lossless or a C-RAW stream of 6288 × 4056) decoded whole, ours
// (read_raw_info + decode_raw_pixels) with the pool's threads and with one thread beside
// LibRaw's open_buffer + unpack with its OpenMP threads (OMP_NUM_THREADS=1 for its one-thread
// figures); the samples are checked against LibRaw's first. With PELQUORA_BENCH_QUICK=1 a
// 512 × 256 image stands in and the CR3 files are left out.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>
#ifdef PELQUORA_CRX_BENCH_LIBRAW
#include <libraw/libraw.h>

#include <memory>
#include <string>

#include "bench/raw/built_raws.h"
#include "trevanoke/raw/dispatch.h"
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/containers/cr3.h"
#include "trevanoke/raw/decompressors/crx_decoder.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/tests/decompress/crx_encoder.h"

namespace {

using namespace trevanoke::raw;

// A coded stream and the header that describes it. The two belong to one encode, since decode
// hands both to open_crx; after a failed encode the data is empty and the header keeps its
// defaults.
struct Input {
  std::vector<uint8_t> data;
  CrxHeader header;
};

// A smooth scene with sensor-like noise, 14 bits.
std::vector<uint16_t> scene(uint32_t w, uint32_t h) {
  // The fixed seed repeats the same noise from run to run, so the coded size and the decoding work
  // stay comparable.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 40);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The parity term lifts the four positions of each 2 × 2 cell by 0, 500, 500 and 1000, so
      // the colour planes differ as in a real mosaic. Without noise a sample lies between 2048 and
      // 2048 + 6000 + 1000 = 9048, well inside 14 bits; the clamp keeps the cast in range whatever
      // the noise adds.
      const double s = 2048 + 6000 * (0.5 + 0.5 * std::sin(x * 0.003) * std::cos(y * 0.004)) +
                       ((x % 2) + (y % 2)) * 500 + noise(rng);
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp(s, 0.0, 16383.0));
    }
  }
  return v;
}

Input make_input(uint8_t levels) {
  const uint32_t w = bench::quick() ? 512 : 6000, h = bench::quick() ? 256 : 4000;
  // The tiles are uneven: a width of 6000 gives a first tile of 3000 + 8 = 3008 columns and leaves
  // 2992 for the second; the quick width of 512 gives 264 and 248. Zero levels go with a zero q
  // for lossless coding, other levels with q 4.
  const testing::CrxEncodeOptions o{.width = w,
                                    .height = h,
                                    .tile_width = w / 2 + 8,
                                    .tile_height = h,
                                    .bits = 14,
                                    .levels = levels,
                                    .q = levels ? 4u : 0u};
  // Filled on the first call and shared by both inputs, so the lossless and the C-RAW stream code
  // the same scene. This relies on w and h being the same on later calls.
  static const std::vector<uint16_t> samples = scene(w, h);
  auto enc = testing::crx_encode(samples, o);
  Input in;
  if (!enc) return in;
  in.data = std::move(enc->data);
  // These values must repeat the encoder's options, as no container carries them here; the header
  // size is known only once the encoder has run.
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
  // Both inputs are built on the first call, whichever is asked for. That call comes before the
  // timed loop in run, so encoding is not measured. Any nonzero level count selects the
  // three-level stream.
  static const Input lossless = make_input(0);
  static const Input craw = make_input(3);
  return levels ? craw : lossless;
}

void decode(const Input& in, trevanoke::base::Plane<uint16_t>& out) {
  const trevanoke::base::ByteView data(in.data.data(), in.data.size());
  auto image = open_crx(data, in.header);
  if (!image) return;
  // The plane belongs to the caller and is allocated on the first pass only; later passes decode
  // into the same memory, which keeps allocation out of nearly all of the timing. Opening the
  // stream is timed on each pass.
  if (out.empty()) out = std::move(*allocate_samples(in.header.width, in.header.height));
  (void)crx_decode(*image, data, out.view(), nullptr);
}

void run(benchmark::State& state, uint8_t levels, bool one_thread) {
  const Input& in = input(levels);
  trevanoke::base::Plane<uint16_t> out;
  // An arena of one slot keeps TBB work started inside execute on the calling thread; the
  // automatic size takes the machine's default concurrency.
  tbb::task_arena arena(one_thread ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    arena.execute([&] { decode(in, out); });
    benchmark::DoNotOptimize(out.view().data());
  }
  // An item is one sensor sample, so the reported rate is samples per second: 24,000,000 items for
  // each full-size pass.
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
// Wall time is what counts here: by default the library measures the CPU time of the main thread,
// which misses work done on the pool's threads.
BENCHMARK(BM_CrxLosslessAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrxLosslessOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrxCrawAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrxCrawOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef PELQUORA_CRX_BENCH_LIBRAW
// The folder of the real samples: PELQUORA_RAW_SAMPLES, else ../shared/rawsamples beside the
// source tree.
std::string samples_dir() {
  const char* dir = std::getenv("PELQUORA_RAW_SAMPLES");
  return dir != nullptr && *dir != 0 ? dir : TREVANOKE_SOURCE_DIR "/../shared/rawsamples";
}

// The built CR3 files, made once; an empty file where the sample it is built from is missing.
bench::BuiltRaw& built_cr3(bool craw) {
  // Both files are built on the first call, and not before a CR3 benchmark runs, so a filter that
  // leaves those out also skips the encoding. The zero sizes are ignored, as these kinds take the
  // real file's size.
  static bench::BuiltRaw lossless =
      bench::build_raw(bench::BuiltKind::kCanonCrxLossless, 0, 0, samples_dir());
  static bench::BuiltRaw wavelet =
      bench::build_raw(bench::BuiltKind::kCanonCrxCraw, 0, 0, samples_dir());
  return craw ? wavelet : lossless;
}

std::unique_ptr<LibRaw> libraw_unpack(std::vector<uint8_t>& file) {
  auto lr = std::make_unique<LibRaw>();
  // LibRaw fills raw_image for single-component mosaics and leaves it null for other layouts, so a
  // null pointer counts as a failure too.
  if (lr->open_buffer(file.data(), file.size()) != LIBRAW_SUCCESS ||
      lr->unpack() != LIBRAW_SUCCESS || lr->imgdata.rawdata.raw_image == nullptr) {
    return nullptr;
  }
  return lr;
}

// Empty when our samples equal LibRaw's, else why not.
std::string differs_from_libraw(bench::BuiltRaw& built) {
  if (!built.missing.empty()) return built.missing;
  const trevanoke::base::ByteView bytes(built.file.data(), built.file.size());
  auto info = read_raw_info(bytes);
  if (!info) return info.error().display();
  auto ours = decode_raw_pixels(bytes, *info, nullptr);
  if (!ours) return ours.error().display();
  const auto lr = libraw_unpack(built.file);
  if (!lr) return "LibRaw refuses the file";
  const auto& sz = lr->imgdata.sizes;
  if (sz.raw_width != ours->samples.width() || sz.raw_height != ours->samples.height()) {
    return "the sizes differ";
  }
  for (uint32_t y = 0; y < sz.raw_height; ++y) {
    // LibRaw gives the pitch in bytes, hence the halving to step in 16-bit samples: an unpadded
    // row of 6288 samples has a pitch of 12576. Comparing raw_width samples leaves out any
    // padding.
    const uint16_t* theirs = lr->imgdata.rawdata.raw_image + uint64_t{y} * (sz.raw_pitch / 2);
    if (!std::equal(theirs, theirs + sz.raw_width, ours->samples.row(y))) {
      return "the samples differ on row " + std::to_string(y);
    }
  }
  return {};
}

void run_cr3(benchmark::State& state, bool craw, int who) {
  bench::BuiltRaw& built = built_cr3(craw);
  // Runs before the timed loop, so the check costs no measured time, and a missing sample file or
  // a mismatch shows as a skipped benchmark with its reason.
  if (const std::string why = differs_from_libraw(built); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const trevanoke::base::ByteView bytes(built.file.data(), built.file.size());
  tbb::task_arena arena(who == 1 ? 1 : tbb::task_arena::automatic);
  for (auto _ : state) {
    // The value of who picks the decoder: 0 is ours on all threads, 1 ours on one thread, 2
    // LibRaw. LibRaw stays outside the arena, which does not govern its OpenMP threads. Both sides
    // start from the file's bytes on each pass, parsing included.
    if (who == 2) {
      benchmark::DoNotOptimize(libraw_unpack(built.file));
    } else {
      arena.execute([&] {
        auto info = read_raw_info(bytes);
        if (info) benchmark::DoNotOptimize(decode_raw_pixels(bytes, *info, nullptr));
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t{built.width} * built.height);
}

// The tile-planes of a built file decoded one at a time on one thread, with the reconstruction's
// pass over each: the serial units of the decode, whose longest bounds the all-threads time from
// below. Counters: the longest and the shortest unit in ms.
void run_cr3_planes(benchmark::State& state, bool craw) {
  bench::BuiltRaw& built = built_cr3(craw);
  if (!built.missing.empty()) {
    state.SkipWithError(built.missing.c_str());
    return;
  }
  const trevanoke::base::ByteView bytes(built.file.data(), built.file.size());
  auto info = read_raw_info(bytes);
  if (!info) {
    state.SkipWithError(info.error().display().c_str());
    return;
  }
  const auto& l = std::get<Cr3Layout>(info->layout.payload);
  // The layout's offset counts from the start of the file; the view covers just the coded image,
  // as the calls below expect.
  const trevanoke::base::ByteView data(built.file.data() + l.offset, l.length);
  const CrxHeader header = trevanoke::raw::crx_header_of(l);
  auto image = open_crx(data, header);
  if (!image) {
    state.SkipWithError(image.error().display().c_str());
    return;
  }
  // One slot per tile and plane: plane p of tile n is at n * 4 + p, so plane 1 of the second tile
  // is at 5. The huge start value gives way to the first measurement.
  std::vector<double> best(image->tiles.size() * 4, 1e30);
  tbb::task_arena arena(1);
  for (auto _ : state) {
    arena.execute([&] {
      for (std::size_t n = 0; n < image->tiles.size(); ++n) {
        for (uint32_t p = 0; p < 4; ++p) {
          const auto start = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(
              crx_decode_plane(data, header, image->tiles[n], p, nullptr, nullptr));
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
          // Keeping the smallest time over the passes drops delays from other load on the machine.
          best[n * 4 + p] = std::min(best[n * 4 + p], ms);
        }
      }
    });
  }
  // The iteration time covers all units in sequence, so dividing it by this figure gives the
  // greatest speed-up from running units side by side: 800 ms in all with a longest of 200 ms
  // allows at most 4 times.
  state.counters["longest_ms"] = *std::max_element(best.begin(), best.end());
  state.counters["shortest_ms"] = *std::min_element(best.begin(), best.end());
}

void BM_Cr3LosslessPlanes(benchmark::State& s) {
  run_cr3_planes(s, false);
}
void BM_Cr3CrawPlanes(benchmark::State& s) {
  run_cr3_planes(s, true);
}

void BM_Cr3LosslessOursAllThreads(benchmark::State& s) {
  run_cr3(s, false, 0);
}
void BM_Cr3LosslessOursOneThread(benchmark::State& s) {
  run_cr3(s, false, 1);
}
void BM_Cr3LosslessLibRaw(benchmark::State& s) {
  run_cr3(s, false, 2);
}
void BM_Cr3CrawOursAllThreads(benchmark::State& s) {
  run_cr3(s, true, 0);
}
void BM_Cr3CrawOursOneThread(benchmark::State& s) {
  run_cr3(s, true, 1);
}
void BM_Cr3CrawLibRaw(benchmark::State& s) {
  run_cr3(s, true, 2);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows; whatever remains is reported as an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#ifdef PELQUORA_CRX_BENCH_LIBRAW
  if (!bench::quick()) {
    struct Named {
      const char* name;
      void (*fn)(benchmark::State&);
    };
    // Registered at run time, not by the macro, so that quick mode can leave them out; this has to
    // come before the benchmarks are run. The names are spelled out because a function pointer
    // carries none.
    for (const Named& b : {Named{"BM_Cr3LosslessOursAllThreads", BM_Cr3LosslessOursAllThreads},
                           Named{"BM_Cr3LosslessOursOneThread", BM_Cr3LosslessOursOneThread},
                           Named{"BM_Cr3LosslessLibRaw", BM_Cr3LosslessLibRaw},
                           Named{"BM_Cr3LosslessPlanes", BM_Cr3LosslessPlanes},
                           Named{"BM_Cr3CrawOursAllThreads", BM_Cr3CrawOursAllThreads},
                           Named{"BM_Cr3CrawOursOneThread", BM_Cr3CrawOursOneThread},
                           Named{"BM_Cr3CrawLibRaw", BM_Cr3CrawLibRaw},
                           Named{"BM_Cr3CrawPlanes", BM_Cr3CrawPlanes}}) {
      benchmark::RegisterBenchmark(b.name, b.fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
