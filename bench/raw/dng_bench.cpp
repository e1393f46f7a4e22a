// DNG decoding of the EOS 30D samples (rawtran-doc) in three DNGs of 256 x 256 tiles made by
// independent tools: lossless JPEG tiles (GDCM), Deflate tiles with horizontal differencing
// (tifffile) and lossless JPEG XL tiles (cjxl). Ours with all threads and with one, each beside
// the fastest peer that reads the same file: LibRaw for the lossless JPEG tiles (LibRaw 0.20
// reads neither Deflate nor JPEG XL DNGs), zlib's inflate with libtiff's horizontal predictor
// tile after tile for Deflate (what libtiff does for each tile), and libjxl decoding the tiles one
// after another, once on one thread and once with its own parallel runner on all threads (what
// djxl does for each tile), for JPEG XL. With PELQUORA_BENCH_QUICK=1 or without the fixture
// tools nothing is timed.
#include <benchmark/benchmark.h>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <libraw/libraw.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/dng_fixtures.h"

namespace {

using namespace trevanoke::raw;

struct Input {
  std::vector<uint8_t> file;
  RawInfo info;
  const DngLayout* layout = nullptr;
};

std::optional<Input> load(const char* name) {
  auto file = testing::dng_fixture(name, true);
  if (!file) return std::nullopt;
  auto info = parse_raw_container(trevanoke::base::ByteView(file->data(), file->size()));
  if (!info) return std::nullopt;
  Input in{std::move(*file), std::move(*info)};
  in.layout = std::get<std::shared_ptr<const DngLayout>>(in.info.layout.payload).get();
  return in;
}

void decode_ours(const Input& in) {
  auto image = decode_raw_pixels(trevanoke::base::ByteView(in.file.data(), in.file.size()), in.info,
                                 nullptr);
  if (!image) std::printf("decode failed: %s\n", image.error().message.c_str());
  benchmark::DoNotOptimize(image);
}

void libraw(std::vector<uint8_t>& file) {
  LibRaw lr;
  lr.open_buffer(file.data(), file.size());
  lr.unpack();
  benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
}

// libtiff's way with a Deflate tile: inflate into the tile buffer, then undo the horizontal
// predictor row by row (16-bit samples in the file's order, little-endian here).
void zlib_tiles(const Input& in) {
  const DngLayout& l = *in.layout;
  std::vector<uint16_t> tile(uint64_t{l.tile_width} * l.tile_height);
  for (const DngTileRange& t : l.tiles) {
    uLongf size = tile.size() * 2;
    uncompress(reinterpret_cast<Bytef*>(tile.data()), &size, in.file.data() + t.offset, t.length);
    for (uint32_t y = 0; y < l.tile_height; ++y) {
      uint16_t* s = tile.data() + uint64_t{y} * l.tile_width;
      for (uint32_t x = 1; x < l.tile_width; ++x) s[x] = static_cast<uint16_t>(s[x] + s[x - 1]);
    }
    benchmark::DoNotOptimize(tile.data());
  }
}

// libjxl over every tile in turn, into a 16-bit buffer; `runner` null for one thread.
void jxl_tiles(const Input& in, void* runner) {
  const DngLayout& l = *in.layout;
  std::vector<uint16_t> tile(uint64_t{l.tile_width} * l.tile_height);
  const JxlPixelFormat format{1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  for (const DngTileRange& t : l.tiles) {
    JxlDecoder* dec = JxlDecoderCreate(nullptr);
    if (runner != nullptr) JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner);
    JxlDecoderSubscribeEvents(dec, JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(dec, in.file.data() + t.offset, t.length);
    JxlDecoderCloseInput(dec);
    for (;;) {
      const JxlDecoderStatus s = JxlDecoderProcessInput(dec);
      if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        JxlDecoderSetImageOutBuffer(dec, &format, tile.data(), tile.size() * 2);
      } else if (s != JXL_DEC_FULL_IMAGE) {
        break;
      }
    }
    JxlDecoderDestroy(dec);
    benchmark::DoNotOptimize(tile.data());
  }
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
  auto ljpeg = load("ljpeg_tiles.dng");
  auto deflate = load("deflate_pred2.dng");
  auto jxl = load("jxl_tiles.dng");
  if (!ljpeg || !deflate || !jxl) {
    std::printf("DNG fixtures could not be made: nothing timed\n");
    return 0;
  }
  tbb::task_arena one(1);
  const int threads = tbb::this_task_arena::max_concurrency();
  // Ours and the peer in turns, so that a change in the machine's load falls on both alike.
  auto paired = [](int runs, auto&& a, auto&& b) { return bench::paired_median_ms(runs, a, b); };
  auto single = [&](const Input& in) { return [&] { one.execute([&] { decode_ours(in); }); }; };
  auto all = [&](const Input& in) { return [&] { decode_ours(in); }; };
  std::printf(
      "DNG of the EOS 30D samples, %u x %u, 256 x 256 tiles; median ms of runs taken in "
      "turns with the peer's\n",
      ljpeg->info.sensor_width, ljpeg->info.sensor_height);
  std::printf("%-22s %9s %9s  %-44s %8s  %s\n", "tiles", "ours all", "ours 1", "peer", "peer",
              "vs peer: all threads / one");
  decode_ours(*ljpeg);  // warm the pool and the page cache
  const auto [lj1, lr] = paired(7, single(*ljpeg), [&] { libraw(ljpeg->file); });
  const auto [ljn, lr2] = paired(7, all(*ljpeg), [&] { libraw(ljpeg->file); });
  std::printf("%-22s %9.1f %9.1f  %-44s %8.1f  %.2fx / %.2fx (target 4x / 1x)\n",
              "lossless JPEG (7)", ljn, lj1, "LibRaw open_buffer + unpack", lr, lr2 / ljn,
              lr / lj1);

  const auto [d1, z] = paired(7, single(*deflate), [&] { zlib_tiles(*deflate); });
  const auto [dn, z2] = paired(7, all(*deflate), [&] { zlib_tiles(*deflate); });
  std::printf("%-22s %9.1f %9.1f  %-44s %8.1f  %.2fx / %.2fx\n", "Deflate (8), pred. 2", dn, d1,
              "zlib inflate + predictor per tile (libtiff)", z, z2 / dn, z / d1);

  const auto [j1, p1] = paired(5, single(*jxl), [&] { jxl_tiles(*jxl, nullptr); });
  void* runner = JxlThreadParallelRunnerCreate(nullptr, std::thread::hardware_concurrency());
  const auto [jn, pn] = paired(5, all(*jxl), [&] { jxl_tiles(*jxl, runner); });
  JxlThreadParallelRunnerDestroy(runner);
  std::printf("%-22s %9.1f %9.1f  %-44s %8.1f  -     / %.2fx\n", "JPEG XL (52546)", jn, j1,
              "libjxl per tile, one thread", p1, p1 / j1);
  std::printf("%-22s %9s %9s  %-44s %8.1f  %.2fx / -\n", "", "", "",
              "libjxl per tile, its runner on all threads", pn, pn / jn);
  std::printf("(ours all: %d threads; LibRaw 0.20 reads neither Deflate nor JPEG XL DNGs)\n",
              threads);
  return 0;
}
