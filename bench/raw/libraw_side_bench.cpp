// Fujifilm compressed RAF (Bayer and X-Trans), Panasonic RW2 (delta, packed and seeded blocks),
// Sony curve-coded ARW and Nikon lossless NEF against LibRaw, side by side in one run: our
// identification and decoding of the whole file with the pool's threads and with one thread, and
// LibRaw's open_buffer + unpack of the same bytes. The files are built around the test encoders'
// streams, at the cameras' sensor sizes, the ARW and NEF in the real metadata-only files of
// ../shared/rawsamples (bench/raw/built_raws.h); make_built_raws writes them for rerunning any
// comparison by hand with rawinfo and unprocessed_raw. The real camera files at hand follow (the
// EOS D30 CRW and the Blackmagic DNG of ../shared/rawsamples, the EOS 30D CR2 of rawtran-doc),
// checked against LibRaw alone. LibRaw runs with its OpenMP threads (OMP_NUM_THREADS=1 gives its
// one-thread figures). Before timing, our samples are checked
// against the encoder's and LibRaw's, sample for sample. With PELQUORA_BENCH_QUICK=1 small
// pictures stand in (the ARW and NEF keep their size), each decoded once.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/raw/bench_common.h"
#include "bench/raw/built_raws.h"
#include "trevanoke/raw/dispatch.h"

namespace {

using namespace trevanoke::raw;
using trevanoke::base::ByteView;

RawResult<RawImage> decode_ours(const std::vector<uint8_t>& file) {
  const ByteView bytes(file.data(), file.size());
  TREVANOKE_ASSIGN_OR_RETURN(const RawInfo info, read_raw_info(bytes));
  return decode_raw_pixels(bytes, info, nullptr);
}

// LibRaw's reading of the file; null and a message when it refuses.
std::unique_ptr<LibRaw> decode_libraw(std::vector<uint8_t>& file, std::string& message) {
  auto lr = std::make_unique<LibRaw>();
  int rc = lr->open_buffer(file.data(), file.size());
  if (rc == LIBRAW_SUCCESS) rc = lr->unpack();
  if (rc != LIBRAW_SUCCESS || lr->imgdata.rawdata.raw_image == nullptr) {
    message = rc != LIBRAW_SUCCESS ? libraw_strerror(rc) : "no single-plane raw image";
    return nullptr;
  }
  return lr;
}

// "equal" or where the first difference lies.
std::string compare(const RawImage& ours, const bench::BuiltRaw& built, const LibRaw* lr) {
  if (ours.samples.width() != built.width || ours.samples.height() != built.height) {
    return "our size differs from the file's";
  }
  for (uint32_t y = 0; y < built.height; ++y) {
    const uint16_t* row = ours.samples.row(y);
    for (uint32_t x = 0; x < built.width; ++x) {
      if (!built.samples.empty() && row[x] != built.samples[uint64_t{y} * built.width + x]) {
        return "ours differs from the encoder's at " + std::to_string(x) + "," + std::to_string(y) +
               " (" + std::to_string(row[x]) + " against " +
               std::to_string(built.samples[uint64_t{y} * built.width + x]) + ")";
      }
    }
  }
  if (lr == nullptr) return "ours equals the encoder's";
  const auto& s = lr->imgdata.sizes;
  if (s.raw_width != built.width || s.raw_height != built.height) {
    return "LibRaw's raw size " + std::to_string(s.raw_width) + " x " +
           std::to_string(s.raw_height) + " differs";
  }
  const uint16_t* raw = lr->imgdata.rawdata.raw_image;
  const std::size_t pitch = s.raw_pitch / 2;
  for (uint32_t y = 0; y < built.height; ++y) {
    const uint16_t* row = ours.samples.row(y);
    for (uint32_t x = 0; x < built.width; ++x) {
      if (row[x] != raw[y * pitch + x]) {
        return "differs from LibRaw's at " + std::to_string(x) + "," + std::to_string(y) + " (" +
               std::to_string(row[x]) + " against " + std::to_string(raw[y * pitch + x]) + ")";
      }
    }
  }
  return built.samples.empty() ? "equal to LibRaw's" : "equal to LibRaw's and the encoder's";
}

// Our black per colour (red, green, blue, second green) and white against LibRaw's black plus
// its per-colour offsets and its maximum: "levels equal" or both.
std::string compare_levels(const RawImage& ours, const LibRaw& lr) {
  const auto& c = lr.imgdata.color;
  std::array<uint32_t, 4> theirs{};
  for (int i = 0; i < 4; ++i) theirs[i] = c.black + c.cblack[i];
  const bool black_equal = std::equal(theirs.begin(), theirs.end(), ours.black.begin());
  if (black_equal && ours.white == c.maximum) return "levels equal";
  std::string out = "levels: black ours";
  for (uint32_t b : ours.black) out += " " + std::to_string(b);
  out += ", LibRaw's";
  for (uint32_t b : theirs) out += " " + std::to_string(b);
  return out + "; white ours " + std::to_string(ours.white) + ", LibRaw's " +
         std::to_string(c.maximum);
}

}  // namespace

int main(int argc, char** argv) {
  // Google Benchmark only reads the flags CTest passes: the table below is the measurement.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool quick = bench::quick();
  const int runs = quick ? 1 : 5;
  tbb::task_arena one(1);
  const int threads = tbb::this_task_arena::max_concurrency();
  std::printf(
      "median ms of %d runs, ours and LibRaw %s in turns (ours: read_raw_info + "
      "decode_raw_pixels; LibRaw %s: open_buffer + unpack)\n",
      runs, LIBRAW_VERSION_STR, LIBRAW_VERSION_STR);
  std::printf("%-24s %-8s %12s %9s %9s %9s  %-13s  %s\n", "file", "camera", "size", "ours all",
              "ours 1", "LibRaw", "x LibRaw", "samples");
  bool all_equal = true;
  // The built files, then the real camera files to hand (checked against LibRaw alone).
  std::vector<bench::BuiltRaw> files;
  for (bench::BuiltKind kind : bench::kBuiltKinds) {
    uint32_t w = 0, h = 0;
    bench::built_size(kind, quick, w, h);
    files.push_back(
        bench::build_raw(kind, w, h, std::string(TREVANOKE_SOURCE_DIR) + "/../shared/rawsamples"));
  }
  for (const auto& [path, name] :
       {std::pair{"/../shared/rawsamples/Canon_EOS-D30.CRW", "real Canon_EOS-D30.CRW"},
        std::pair{"/../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng",
                  "real Blackmagic.dng"},
        std::pair{"", "real IMG_5952.CR2"}}) {
    bench::BuiltRaw real;
    real.name = name;
    if (std::string_view(name).ends_with(".dng")) {
      real.libraw_differs = "its tiles are 12-bit DCT streams, whose transform LibRaw rounds apart";
    }
    const std::string file = *path ? std::string(TREVANOKE_SOURCE_DIR) + path
                                   : std::string("/usr/share/doc/rawtran/IMG_5952.CR2");
    std::ifstream in(file, std::ios::binary);
    real.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string refused;
    if (real.file.empty()) {
      real.missing = file + " is not there";
    } else if (auto lr = decode_libraw(real.file, refused)) {
      real.width = lr->imgdata.sizes.raw_width;
      real.height = lr->imgdata.sizes.raw_height;
    } else {
      real.missing = "LibRaw refuses it: " + refused;
    }
    files.push_back(std::move(real));
  }
  for (bench::BuiltRaw& built : files) {
    const uint32_t w = built.width, h = built.height;
    if (!built.missing.empty()) {
      std::printf("%-24s not built: %s\n", built.name.c_str(), built.missing.c_str());
      continue;
    }
    auto ours = decode_ours(built.file);
    if (!ours) {
      std::printf("%-24s our decoding failed: %s\n", built.name.c_str(),
                  ours.error().display().c_str());
      all_equal = false;
      continue;
    }
    std::string refused;
    const std::unique_ptr<LibRaw> lr = decode_libraw(built.file, refused);
    const std::string verdict = compare(*ours, built, lr.get());
    const std::string levels = lr ? "; " + compare_levels(*ours, *lr) : "";
    // A file LibRaw refuses is checked against the encoder alone; a known difference from
    // LibRaw is printed with its note.
    const bool known = !built.libraw_differs.empty() && verdict.starts_with("differs from LibRaw");
    all_equal =
        all_equal && (verdict.starts_with("equal") || verdict.starts_with("ours equals") || known);
    const std::string camera = lr ? lr->imgdata.idata.model : "-";
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    auto ours_all = [&] { benchmark::DoNotOptimize(decode_ours(built.file)); };
    auto ours_one = [&] {
      one.execute([&] { benchmark::DoNotOptimize(decode_ours(built.file)); });
    };
    if (!lr) {
      const double n = bench::median_ms(runs, ours_all), o = bench::median_ms(runs, ours_one);
      std::printf("%-24s %-8s %12s %9.1f %9.1f %9s  %-13s  %s; LibRaw refuses: %s\n",
                  built.name.c_str(), camera.c_str(), size.c_str(), n, o, "-", "-", verdict.c_str(),
                  refused.c_str());
      continue;
    }
    std::string message;
    auto libraw = [&] { benchmark::DoNotOptimize(decode_libraw(built.file, message)); };
    const auto [n, l1] = bench::paired_median_ms(runs, ours_all, libraw);
    const auto [o, l2] = bench::paired_median_ms(runs, ours_one, libraw);
    const double l = (l1 + l2) / 2;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f / %.1f", l1 / n, l2 / o);
    std::printf("%-24s %-8s %12s %9.1f %9.1f %9.1f  %-13s  %s%s%s%s\n", built.name.c_str(),
                camera.c_str(), size.c_str(), n, o, l, ratio, verdict.c_str(),
                known ? "; known: " : "", known ? built.libraw_differs.c_str() : "",
                levels.c_str());
  }
  std::printf(
      "(ours all: %d threads; x LibRaw: its time over ours, all threads / one thread; "
      "target 4x with all threads)\n",
      threads);
  benchmark::Shutdown();
  return all_equal ? 0 : 1;
}
