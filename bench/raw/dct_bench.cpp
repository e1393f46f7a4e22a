// DCT JPEG decoding of real 24-megapixel photographs (baseline 4:2:0, 4:4:4, 4:2:0 with restart
// markers, and progressive 4:2:0, made by make_dct_photos.sh at build time): ours with all cores
// and with one thread against libjpeg-turbo's accurate integer transform (JDCT_ISLOW), in one run,
// with the peak memory of each decoder measured in a child process of its own. Without the
// photographs (or with PELQUORA_BENCH_QUICK=1) a synthetic picture made in memory by libjpeg-turbo
// stands in.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tbb/task_arena.h>

#include "bench/raw/bench_common.h"
#include "trevanoke/raw/decompressors/dct_jpeg.h"
#include "trevanoke/raw/tests/turbo_jpeg.h"

namespace {

// Loads the JPEGs once into a process-wide list that every later stage refers to, then measures
// each decoder twice over: memory first, then time. For memory, main forks a child per decoder and
// image, and the child sends one double back through a pipe. The registered benchmarks run next,
// and a hand-written loop then interleaves the decoders and prints a table that joins its times to
// the earlier peaks by image index. The forks must come before any decoding in this process,
// because that would start the thread pool.
struct Jpeg {
  std::string name;
  std::vector<uint8_t> bytes;
  int width = 0, height = 0, components = 0;
};

// Mixes three kinds of content: red is a smooth wave, green a fine pattern that wraps modulo 256,
// and blue flat blocks of 37 by 23 pixels with hard edges. Width and height must be positive.
Jpeg synthetic(int width, int height) {
  Jpeg out;
  out.name = "synthetic 4:2:0";
  out.width = width;
  out.height = height;
  out.components = 3;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // The wave stays between 28 and 228, so the conversion to a byte cannot overflow.
      p[0] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.01) * std::cos(y * 0.013));
      p[1] = static_cast<uint8_t>((x * 7 + y * 3) ^ (x >> 3));
      // The block sum modulo 5 gives the levels 0, 50, 100, 150 and 200; at x = 74, y = 23 it is 2
      // + 1 = 3, hence 150.
      p[2] = static_cast<uint8_t>(((x / 37 + y / 23) % 5) * 50);
    }
  }
  out.bytes = trevanoke::raw::testing::turbo_encode(rgb, width, height, {.components = 3});
  return out;
}

std::vector<Jpeg> load_images() {
  std::vector<Jpeg> list;
#ifdef PELQUORA_DCT_PHOTOS
  if (!trevanoke::raw::bench::quick()) {
    for (const auto& [file, name] :
         {std::pair{"420", "photo 4:2:0"}, std::pair{"444", "photo 4:4:4"},
          std::pair{"420_restart", "photo 4:2:0 RST"},
          std::pair{"420_progressive", "photo progressive"}}) {
      const std::string path = std::string(PELQUORA_DCT_PHOTOS) + "/photo_" + file + ".jpg";
      std::ifstream in(path, std::ios::binary);
      // A photograph that cannot be opened, or whose frame header does not parse below, is left
      // out and the others still run.
      if (!in) continue;
      Jpeg j;
      j.name = name;
      j.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      auto info = trevanoke::raw::jpeg_frame_info(
          trevanoke::base::ByteView(j.bytes.data(), j.bytes.size()));
      if (!info) continue;
      j.width = static_cast<int>(info->width);
      j.height = static_cast<int>(info->height);
      j.components = static_cast<int>(info->components);
      list.push_back(std::move(j));
    }
  }
#endif
  // Also reached when the photo directory is not compiled in. It keeps the list from ever being
  // empty, which main relies on when it reads images()[0].
  if (list.empty()) {
    const bool q = trevanoke::raw::bench::quick();
    list.push_back(synthetic(q ? 256 : 6000, q ? 256 : 4000));
  }
  return list;
}

// Filled on the first call and not resized afterwards, so the references to its elements that the
// benchmark lambdas hold stay valid until the process ends.
std::vector<Jpeg>& images() {
  static std::vector<Jpeg> list = load_images();
  return list;
}

// A failure is only reported on stderr; the caller is not told and its timing carries on.
void decode_ours(const Jpeg& j, trevanoke::base::Plane<uint16_t>& out) {
  auto r = trevanoke::raw::dct_jpeg_decode(
      trevanoke::base::ByteView(j.bytes.data(), j.bytes.size()), nullptr, out);
  if (!r) std::fprintf(stderr, "dct_jpeg_decode failed: %s\n", r.error().message.c_str());
}

void decode_turbo(const Jpeg& j, std::vector<uint8_t>& out) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_decompress, which may already report
  // errors through it.
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, j.bytes.data(), j.bytes.size());
  jpeg_read_header(&d, TRUE);
  // jpeg_read_header resets the decompression parameters to their defaults, so the transform is
  // chosen after it and before jpeg_start_decompress, which acts on it.
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  // The output dimensions are final only after jpeg_start_decompress. A 6000 x 4000 picture with 3
  // components takes 72,000,000 bytes; a caller that passes the same vector again for the same
  // image pays for no new allocation.
  out.resize(static_cast<size_t>(d.output_width) * d.output_height * d.output_components);
  while (d.output_scanline < d.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh each
    // time and the loop ends by itself.
    JSAMPROW row =
        &out[static_cast<size_t>(d.output_scanline) * d.output_width * d.output_components];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// The current and the peak resident size of this process in KiB, from /proc/self/status.
std::pair<long, long> rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long now = 0, peak = 0;
  while (std::getline(in, line)) {
    // The label is six characters long; stol skips the blanks after it and stops at the unit. A
    // field that is absent leaves its value at 0.
    if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {now, peak};
}

// The peak memory one decode adds, in MiB, measured in a child process (forked before the pool
// starts in this one): its high-water mark less its resident size before the decode.
template <class Fn>
double child_peak_mib(Fn&& fn) {
  // Returns -1 when the pipe, the fork or the child's report fails, so a negative figure in the
  // table means not measured.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Taken after the fork, so the images inherited from the parent count in the baseline and not
    // in the decoder's share.
    const long before = rss_kib().first;
    fn();
    // For example, 100,000 KiB before and a peak of 202,400 KiB give 102,400 / 1024 = 100 MiB.
    const double mib = static_cast<double>(rss_kib().second - before) / 1024.0;
    (void)!write(fds[1], &mib, sizeof mib);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could otherwise print the same text twice.
    _exit(0);
  }
  // The parent must drop its own write end before reading: otherwise a child that died without
  // writing would leave read waiting for ever instead of returning 0.
  close(fds[1]);
  double mib = -1;
  if (pid < 0 || read(fds[0], &mib, sizeof mib) != sizeof mib) mib = -1;
  close(fds[0]);
  // Reaps the child and makes sure it has ended before the next measurement starts.
  if (pid > 0) waitpid(pid, nullptr, 0);
  return mib;
}

// Wall-clock time is used throughout, since the CPU time of the calling thread would miss work
// done by the pool's threads. The lambdas run only later, from RunSpecifiedBenchmarks, and so
// capture references into images().
void register_benchmarks() {
  for (const Jpeg& j : images()) {
    benchmark::RegisterBenchmark(("DctOurs/" + j.name).c_str(),
                                 [&j](benchmark::State& state) {
                                   trevanoke::base::Plane<uint16_t> out;
                                   for (auto _ : state) {
                                     decode_ours(j, out);
                                     benchmark::DoNotOptimize(out.view().data());
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("DctOursOneThread/" + j.name).c_str(),
                                 [&j](benchmark::State& state) {
                                   // An arena of one slot is filled by the calling thread itself,
                                   // so no pool worker can join the decode.
                                   tbb::task_arena one(1);
                                   trevanoke::base::Plane<uint16_t> out;
                                   for (auto _ : state) {
                                     one.execute([&] { decode_ours(j, out); });
                                     benchmark::DoNotOptimize(out.view().data());
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // The reduced decoder reads the same codes without any inverse transform: the entropy cost.
    benchmark::RegisterBenchmark(("DctOursReducedEighth/" + j.name).c_str(),
                                 [&j](benchmark::State& state) {
                                   trevanoke::base::Plane<uint16_t> out;
                                   for (auto _ : state) {
                                     (void)trevanoke::raw::dct_jpeg_decode_dc(
                                         trevanoke::base::ByteView(j.bytes.data(), j.bytes.size()),
                                         nullptr, out);
                                     benchmark::DoNotOptimize(out.view().data());
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("DctLibjpegTurboIslow/" + j.name).c_str(),
                                 [&j](benchmark::State& state) {
                                   std::vector<uint8_t> out;
                                   for (auto _ : state) {
                                     decode_turbo(j, out);
                                     benchmark::DoNotOptimize(out.data());
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Memory first, before this process starts the pool: one child per decoder and image.
  std::vector<std::pair<double, double>> peaks;
  // The first call to images() loads everything here, before any fork, so no child pays for the
  // loading.
  for (const Jpeg& j : images()) {
    // The output buffer is created inside the child's function so that its memory counts towards
    // the peak.
    const double ours = child_peak_mib([&] {
      trevanoke::base::Plane<uint16_t> out;
      decode_ours(j, out);
    });
    const double turbo = child_peak_mib([&] {
      std::vector<uint8_t> out;
      decode_turbo(j, out);
    });
    peaks.emplace_back(ours, turbo);
  }
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The three decoders take turns, so that a change in the machine's load reaches them alike;
  // the median and the best of the runs are given.
  const int runs = trevanoke::raw::bench::quick() ? 3 : 11;
  std::printf("\n%-16s %-7s %9s %9s %9s %7s %7s %9s %9s %9s\n", "image", "of runs", "ours ms",
              "ours 1t", "turbo", "ratio", "1t ratio", "ours MiB", "turbo MiB", "image MiB");
  for (std::size_t i = 0; i < images().size(); ++i) {
    const Jpeg& j = images()[i];
    trevanoke::base::Plane<uint16_t> a;
    std::vector<uint8_t> b;
    tbb::task_arena one(1);
    std::vector<double> ours, turbo, ours1;
    for (int k = 0; k < runs; ++k) {
      ours.push_back(trevanoke::raw::bench::times_ms(1, [&] { decode_ours(j, a); })[0]);
      turbo.push_back(trevanoke::raw::bench::times_ms(1, [&] { decode_turbo(j, b); })[0]);
      ours1.push_back(
          trevanoke::raw::bench::times_ms(1, [&] { one.execute([&] { decode_ours(j, a); }); })[0]);
    }
    // Each decoder's times are sorted on their own, so the printed ratios are ratios of medians or
    // of bests, not the median of the ratios per run.
    for (auto* v : {&ours, &turbo, &ours1}) std::sort(v->begin(), v->end());
    // Two bytes per sample: 6000 x 4000 x 3 x 2 bytes is about 137.3 MiB. Starting from a double
    // keeps the product out of int range limits.
    const double image_mib =
        static_cast<double>(j.width) * j.height * j.components * 2 / (1024.0 * 1024.0);
    for (int best = 0; best < 2; ++best) {
      // After the ascending sort, index 0 is the fastest run and size / 2 the median: index 5 of
      // 11 runs, or 1 of 3.
      const std::size_t at = best ? 0 : ours.size() / 2;
      std::printf("%-16s %-7s %9.1f %9.1f %9.1f %7.2f %7.2f", j.name.c_str(),
                  best ? "best" : "median", ours[at], ours1[at], turbo[at], ours[at] / turbo[at],
                  ours1[at] / turbo[at]);
      // Memory is measured once per image, so it appears on the median row alone.
      if (!best) std::printf(" %9.1f %9.1f %9.1f", peaks[i].first, peaks[i].second, image_mib);
      std::printf("\n");
    }
  }
  std::printf(
      "(%dx%d; targets: ratio <= 1.3 with all cores, <= 2 with one thread, ours MiB <= 2 x image "
      "MiB,\n"
      " the image being our 16-bit output; MiB is the peak a decode adds, in a child process)\n",
      images()[0].width, images()[0].height);
  benchmark::Shutdown();
  return 0;
}
