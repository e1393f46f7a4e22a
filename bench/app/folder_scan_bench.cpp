// Opening a shoot folder through the photo metadata's XMP state, at 1,000, 2,500 and 5,000
// photos without sidecars (a few with one): the time per photo should stay flat as the folder
// grows. Each photo is a tiny JPEG, so that its embedded packet is looked for as in use; the facts
// reader is a constant, so that the figure is the scan's own work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "app/app_state.h"
#include "app/library/folder_scan.h"
#include "app/library/library_services.h"
#include "app/metadata/photo_metadata.h"

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;

bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}

struct ConstantFacts : library::PlaceholderEngine {
  PhotoFacts read_photo_facts(AppState&, const fs::path&, bool) const override {
    return PhotoFacts{.width = 6000, .height = 4000};
  }
};

// A folder of `n` photos, one in 50 with a sidecar of another letter case.
struct Folder {
  fs::path root;
  explicit Folder(std::size_t n) {
    std::random_device rd;
    root = fs::temp_directory_path() / ("pelquora-scan-bench-" + std::to_string(rd()));
    fs::create_directories(root);
    // The smallest JPEG: SOI, a comment, EOI; the scan reads its head for an XMP packet.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xFE\x00\x06scan\xFF\xD9", 12);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "IMG_" + std::to_string(100000 + i);
      std::ofstream(root / (name + ".jpg"), std::ios::binary) << jpeg;
      if (i % 50 == 0) std::ofstream(root / (name + ".JPG.XMP")) << "<x:xmpmeta/>";
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_OpenFolderThroughTheXmpState(benchmark::State& st) {
  const std::size_t n =
      quick() ? static_cast<std::size_t>(st.range(0)) / 20 : static_cast<std::size_t>(st.range(0));
  Folder folder(n);
  auto state = std::make_shared<AppState>();
  state->data_dir = folder.root / ".data";  // the recent-folder list goes there
  fs::create_directories(state->data_dir);
  state->services.engine = metadata::with_xmp_state(std::make_shared<ConstantFacts>());
  for (auto _ : st) {
    auto r = library::open_shoot_folder(nullptr, folder.root, std::nullopt, state);
    if (!r || r->photos.size() != n) st.SkipWithError("scan failed");
    benchmark::DoNotOptimize(r);
  }
  st.counters["photos"] = static_cast<double>(n);
  st.counters["us_per_photo"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(st.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenFolderThroughTheXmpState)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
