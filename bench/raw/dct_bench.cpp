// DCT JPEG decoding of a 24-megapixel baseline 4:2:0 JPEG: ours against libjpeg-turbo's
// accurate integer transform (JDCT_ISLOW), in one run. The JPEG is made in memory by
// libjpeg-turbo from a synthetic picture; PELQUORA_BENCH_QUICK=1 uses 256 x 256.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cmath>
#include <vector>

#include <jpeglib.h>
#include <tbb/task_arena.h>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/dct_jpeg.h"

namespace {

struct Jpeg {
  std::vector<uint8_t> bytes;
  int width = 0, height = 0;
};

Jpeg& jpeg() {
  static Jpeg j = [] {
    Jpeg out;
    const bool q = trevanoke::raw::bench::quick();
    out.width = q ? 256 : 6000;
    out.height = q ? 256 : 4000;
    std::vector<uint8_t> rgb(static_cast<size_t>(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        uint8_t* p = &rgb[(static_cast<size_t>(y) * out.width + x) * 3];
        p[0] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
        p[1] = static_cast<uint8_t>((x * 7 + y * 3) ^ (x >> 3));
        p[2] = static_cast<uint8_t>(((x / 37 + y / 23) % 5) * 50);
      }
    }
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = out.width;
    c.image_height = out.height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = &rgb[static_cast<size_t>(c.next_scanline) * out.width * 3];
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    out.bytes.assign(mem, mem + size);
    jpeg_destroy_compress(&c);
    free(mem);
    return out;
  }();
  return j;
}

void decode_ours(trevanoke::base::Plane<uint16_t>& out) {
  auto& j = jpeg();
  (void)trevanoke::raw::dct_jpeg_decode(trevanoke::base::ByteView(j.bytes.data(), j.bytes.size()), nullptr, out);
}

void decode_turbo(std::vector<uint8_t>& out) {
  auto& j = jpeg();
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, j.bytes.data(), j.bytes.size());
  jpeg_read_header(&d, TRUE);
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  out.resize(static_cast<size_t>(d.output_width) * d.output_height * d.output_components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &out[static_cast<size_t>(d.output_scanline) * d.output_width * d.output_components];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

void BM_DctOurs(benchmark::State& state) {
  trevanoke::base::Plane<uint16_t> out;
  for (auto _ : state) {
    decode_ours(out);
    benchmark::DoNotOptimize(out.view().data());
  }
}
BENCHMARK(BM_DctOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DctOursOneThread(benchmark::State& state) {
  tbb::task_arena one(1);
  trevanoke::base::Plane<uint16_t> out;
  for (auto _ : state) {
    one.execute([&] { decode_ours(out); });
    benchmark::DoNotOptimize(out.view().data());
  }
}
BENCHMARK(BM_DctOursOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reduced decoder reads the same codes without any inverse transform: the entropy cost.
void BM_DctOursReducedEighth(benchmark::State& state) {
  trevanoke::base::Plane<uint16_t> out;
  auto& j = jpeg();
  for (auto _ : state) {
    (void)trevanoke::raw::dct_jpeg_decode_dc(trevanoke::base::ByteView(j.bytes.data(), j.bytes.size()), nullptr, out);
    benchmark::DoNotOptimize(out.view().data());
  }
}
BENCHMARK(BM_DctOursReducedEighth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DctLibjpegTurboIslow(benchmark::State& state) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    decode_turbo(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DctLibjpegTurboIslow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  trevanoke::base::Plane<uint16_t> a;
  std::vector<uint8_t> b;
  const int runs = trevanoke::raw::bench::quick() ? 3 : 5;
  const double ours = trevanoke::raw::bench::median_ms(runs, [&] { decode_ours(a); });
  const double turbo = trevanoke::raw::bench::median_ms(runs, [&] { decode_turbo(b); });
  tbb::task_arena one(1);
  const double ours1 = trevanoke::raw::bench::median_ms(runs, [&] { one.execute([&] { decode_ours(a); }); });
  std::printf("ours with one thread %.1f ms (ratio %.2f)\n", ours1, ours1 / turbo);
  std::printf("%dx%d baseline JPEG (%zu bytes): ours %.1f ms, libjpeg-turbo islow %.1f ms, ratio %.2f (target <= 2)\n",
              jpeg().width, jpeg().height, jpeg().bytes.size(), ours, turbo, ours / turbo);
  benchmark::Shutdown();
  return 0;
}
