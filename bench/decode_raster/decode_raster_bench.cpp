// Decoding a photo to the working space (colour conversion included, every thread) against the
// format's own decoder on the same file, side by side: JPEG (djpeg), HEIC (heif-convert), AVIF
// (avifdec) and JPEG XL (djxl); and the reduced JPEG preview against the full decode.
//
// The photo is libjxl-testdata's flower, mirrored and tiled to 6000 × 4000 (24 MP; 512 × 384
// with PELQUORA_BENCH_QUICK=1), encoded once by cjpeg, heif-enc, avifenc and cjxl. The peers
// write their cheapest output: PPM for djpeg and djxl, Y4M (no RGB conversion) for
// heif-convert and avifdec, each into /dev/null through a symbolic link that carries the file
// name's suffix, so no peer pays for writing its output to disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/raster_preview.h"
#include "trevanoke/decode/raster/rendered_photo.h"

// Builds one synthetic photo in four formats, times our decoder and a peer program on each, and
// prints a comparison table. The first call of files() makes the fixtures in a temporary folder
// and later calls return the same record. Every benchmark goes through timed(), which stores its
// mean time in the seconds() map under a name such as "ours jpeg". After the run, main looks up
// the same names, so the strings in the benchmarks and in main must agree. A benchmark that fails
// or is filtered out leaves no time, and its row is left out.
extern char** environ;

namespace {

using namespace trevanoke::decode;

// Only the first character is looked at, so 1 turns the quick pass on and 0 leaves it off.
bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && q[0] == '1';
}

// Runs one program found on PATH, waits for it and returns its exit status. Both a failed start
// and an end by signal give -1, so comparing with 0 is enough for callers.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and messages are dropped so that they do not mix with the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Paths of the fixtures. The flag turns true only when all four encoders have succeeded, while dir
// is filled in before anything can fail, so main can clean up in either case.
struct Files {
  std::string dir, jpeg, heic, avif, jxl;
  bool ok = false;
};

// Reads a binary P6 PPM.
bool read_ppm(const std::string& path, std::uint32_t* w, std::uint32_t* h,
              std::vector<std::uint8_t>* rgb) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> *w >> *h >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Formatted extraction would
  // go on to skip pixel bytes that happen to look like spaces.
  in.get();
  // A header that does not parse, for example one with a comment line, leaves maxval at 0 and is
  // refused here as well.
  if (magic != "P6" || maxval != 255) return false;
  rgb->resize(std::size_t{*w} * *h * 3);
  in.read(reinterpret_cast<char*>(rgb->data()), static_cast<std::streamsize>(rgb->size()));
  // The stream turns false if the file holds fewer bytes than width × height × 3.
  return static_cast<bool>(in);
}

const Files& files() {
  static const Files f = [] {
    Files f;
    // This must be a writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/decode_raster_bench_XXXXXX";
    f.dir = ::mkdtemp(pattern);
    const std::string source = "/usr/share/libjxl-testdata/jxl/flower/flower.pnm";
    std::uint32_t sw = 0, sh = 0;
    std::vector<std::uint8_t> src;
    if (!read_ppm(source, &sw, &sh, &src)) {
      std::fprintf(stderr, "decode_raster_bench: %s is missing (libjxl-testdata)\n",
                   source.c_str());
      return f;
    }
    const std::uint32_t w = quick() ? 512 : 6000, h = quick() ? 384 : 4000;
    const std::string ppm = f.dir + "/photo.ppm";
    {
      // The enclosing block closes and flushes the stream before the encoders read the file.
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << w << " " << h << "\n255\n";
      std::vector<std::uint8_t> row(std::size_t{w} * 3);
      for (std::uint32_t y = 0; y < h; ++y) {
        // Every second tile is mirrored so that neighbouring tiles meet on equal rows and no seam
        // appears. With a source 4 rows high, rows 0 to 7 read source rows 0, 1, 2, 3, 3, 2, 1, 0:
        // row 5 is in tile 1 and gives 4 - 1 - 1 = 2.
        const std::uint32_t ty = y / sh, sy = ty % 2 == 0 ? y % sh : sh - 1 - y % sh;
        for (std::uint32_t x = 0; x < w; ++x) {
          // Columns are mirrored in the same way as rows.
          const std::uint32_t tx = x / sw, sx = tx % 2 == 0 ? x % sw : sw - 1 - x % sw;
          for (int c = 0; c < 3; ++c) row[3 * x + c] = src[(std::size_t{sy} * sw + sx) * 3 + c];
        }
        out.write(reinterpret_cast<const char*>(row.data()),
                  static_cast<std::streamsize>(row.size()));
      }
    }
    // Removing the folder later deletes these links and not the device they point to.
    for (const char* sink : {"/null.ppm", "/null.y4m"}) {
      std::filesystem::create_symlink("/dev/null", f.dir + sink);
    }
    f.jpeg = f.dir + "/photo.jpg";
    f.heic = f.dir + "/photo.heic";
    f.avif = f.dir + "/photo.avif";
    f.jxl = f.dir + "/photo.jxl";
    // The order matters: heif-enc and avifenc read the JPEG that cjpeg has just written, while
    // cjxl reads the PPM. The chain stops at the first failure.
    f.ok = run_program({"cjpeg", "-quality", "90", "-outfile", f.jpeg, ppm}) == 0 &&
           run_program({"heif-enc", "-q", "80", "-p", "preset=ultrafast", "-o", f.heic, f.jpeg}) ==
               0 &&
           run_program({"avifenc", "-j", "all", "-s", "10", "-y", "420", f.jpeg, f.avif}) == 0 &&
           run_program({"cjxl", "-e", "3", "-d", "1", "--lossless_jpeg=0", ppm, f.jxl}) == 0;
    if (!f.ok) std::fprintf(stderr, "decode_raster_bench: an encoder is missing or failed\n");
    return f;
  }();
  return f;
}

// Mean seconds per iteration by benchmark name, filled by timed() and read by main.
std::map<std::string, double>& seconds() {
  static std::map<std::string, double> s;
  return s;
}

// Keeps its own clock beside the library's, because main needs the means after the run for its
// ratios. The function under test returns false on failure, which skips the benchmark and stores
// nothing.
template <class Fn>
void timed(benchmark::State& state, const std::string& name, Fn&& fn) {
  // This first use of files() encodes the fixtures before the loop starts, so that work is in no
  // measurement.
  if (!files().ok) {
    state.SkipWithError("fixtures could not be made");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    if (!fn()) {
      state.SkipWithError("decoding failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  }
  // Five iterations that take 1.0 s together store 0.2. A repeated run of the same benchmark
  // overwrites the earlier value.
  seconds()[name] = total / static_cast<double>(state.iterations());
}

// Starts from the path, so reading the file is part of our time just as it is part of the peer's.
bool ours(const std::string& path) {
  auto photo = decode_rendered_photo(path, nullptr);
  benchmark::DoNotOptimize(photo);
  return photo.has_value();
}

void BM_Ours_Jpeg(benchmark::State& s) {
  timed(s, "ours jpeg", [] { return ours(files().jpeg); });
}
void BM_Peer_Djpeg(benchmark::State& s) {
  timed(s, "peer jpeg", [] {
    return run_program({"djpeg", "-outfile", files().dir + "/null.ppm", files().jpeg}) == 0;
  });
}
void BM_Ours_Heic(benchmark::State& s) {
  timed(s, "ours heic", [] { return ours(files().heic); });
}
void BM_Peer_HeifConvert(benchmark::State& s) {
  timed(s, "peer heic", [] {
    return run_program({"heif-convert", files().heic, files().dir + "/null.y4m"}) == 0;
  });
}
void BM_Ours_Avif(benchmark::State& s) {
  timed(s, "ours avif", [] { return ours(files().avif); });
}
void BM_Peer_Avifdec(benchmark::State& s) {
  timed(s, "peer avif", [] {
    // The peer is given all cores, to match our decoder running on every thread.
    return run_program({"avifdec", "-j", "all", files().avif, files().dir + "/null.y4m"}) == 0;
  });
}
void BM_Ours_Jxl(benchmark::State& s) {
  timed(s, "ours jxl", [] { return ours(files().jxl); });
}
void BM_Peer_Djxl(benchmark::State& s) {
  timed(s, "peer jxl", [] {
    return run_program({"djxl", files().jxl, files().dir + "/null.ppm"}) == 0;
  });
}
// The baseline for the reduced preview: both convert to 8-bit sRGB through the same call and
// differ only in what they ask of decode_raster.
void BM_JpegFullToSrgb8(benchmark::State& s) {
  timed(s, "full preview", [] {
    auto raster = decode_raster(files().jpeg, false, 0);
    if (!raster) return false;
    auto image = raster_to_srgb8(std::move(*raster), files().jpeg);
    return image.has_value();
  });
}
void BM_JpegReducedPreview(benchmark::State& s) {
  timed(s, "reduced preview", [] {
    // Asks for the reduced form with 384 as its size, where the full decode passes false and 0.
    auto raster = decode_raster(files().jpeg, true, 384);
    if (!raster) return false;
    auto image = raster_to_srgb8(std::move(*raster), files().jpeg);
    return image.has_value();
  });
}

// A fixed iteration count stops the library from calling a benchmark again with growing counts,
// which would be slow with decodes this large. It also makes the stored mean cover 5 decodes, or a
// single one in the quick pass.
#define RASTER_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(quick() ? 1 : 5)
RASTER_BENCH(BM_Ours_Jpeg);
RASTER_BENCH(BM_Peer_Djpeg);
RASTER_BENCH(BM_Ours_Heic);
RASTER_BENCH(BM_Peer_HeifConvert);
RASTER_BENCH(BM_Ours_Avif);
RASTER_BENCH(BM_Peer_Avifdec);
RASTER_BENCH(BM_Ours_Jxl);
RASTER_BENCH(BM_Peer_Djxl);
RASTER_BENCH(BM_JpegFullToSrgb8);
RASTER_BENCH(BM_JpegReducedPreview);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = seconds();
  std::printf("\n%-8s %12s %12s %8s\n", "format", "ours ms", "peer ms", "ratio");
  for (const char* f : {"jpeg", "heic", "avif", "jxl"}) {
    // Looking up a missing name inserts 0, and the test below then drops the row. With 0.12 s for
    // ours and 0.10 s for the peer the row reads 120.0, 100.0 and 1.20, so a ratio below 1 means
    // that ours is faster.
    const double o = s[std::string("ours ") + f], p = s[std::string("peer ") + f];
    if (o > 0 && p > 0) std::printf("%-8s %12.1f %12.1f %8.2f\n", f, o * 1e3, p * 1e3, o / p);
  }
  // All three times are needed, as the reduced preview is compared with both full decodes.
  if (s["full preview"] > 0 && s["reduced preview"] > 0 && s["ours jpeg"] > 0) {
    std::printf(
        "JPEG reduced preview %.1f ms: %.1f times faster than the full decode to 8-bit sRGB "
        "(%.1f ms), %.1f times faster than the full decode to the working space (%.1f ms)\n",
        s["reduced preview"] * 1e3, s["full preview"] / s["reduced preview"],
        s["full preview"] * 1e3, s["ours jpeg"] / s["reduced preview"], s["ours jpeg"] * 1e3);
  }
  std::filesystem::remove_all(files().dir);
  return 0;
}
