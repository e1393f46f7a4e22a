// A raw's listing facts (its description and starting white balance, what opening a folder
// reads of each raw) from the whole file, as folder scans read them before, and through the
// partial-read planner, on the real camera raws beside the project and the EOS 30D raw of
// rawtran-doc. The figure is facts per second over the set; the page cache is warm for both,
// so the difference is the reading and hashing of the pixel data, not the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace trevanoke;

const std::vector<fs::path>& raws() {
  static const std::vector<fs::path> list = [] {
    std::vector<fs::path> out;
    for (const char* p : {"/usr/share/doc/rawtran/IMG_5952.CR2",
                          PELQUORA_SHARED_DIR "/rawsamples/Canon_EOS-D30.CRW",
                          PELQUORA_SHARED_DIR "/rawsamples/Blackmagic_PocketCinema4K_12bit.dng",
                          PELQUORA_SHARED_DIR "/rawsamples/GoPro_HERO7-Black_GOPR8513.GPR"}) {
      if (fs::exists(p)) out.emplace_back(p);
    }
    return out;
  }();
  return list;
}

template <class Open>
void facts_of_each(benchmark::State& st, Open open) {
  if (raws().empty()) {
    st.SkipWithError("no real raws here");
    return;
  }
  auto ctx = core::create_engine_context({}).value();
  auto defaults = core::set_raw_defaults(ctx, {});
  uint64_t bytes = 0;
  for (const fs::path& p : raws()) bytes += fs::file_size(p);
  for (auto _ : st) {
    for (const fs::path& p : raws()) {
      auto photo = open(ctx, p);
      if (!photo) {
        st.SkipWithError("a raw did not open");
        return;
      }
      auto start = core::default_recipe_for_photo(**photo, *defaults);
      benchmark::DoNotOptimize(start);
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(raws().size()));
  st.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_FactsFromTheWholeFile(benchmark::State& st) {
  facts_of_each(st, [](auto ctx, const fs::path& p) { return core::open_photo(ctx, p); });
}
void BM_FactsThroughThePartialReadPlanner(benchmark::State& st) {
  facts_of_each(st, [](auto ctx, const fs::path& p) { return core::open_photo_metadata(ctx, p); });
}

BENCHMARK(BM_FactsFromTheWholeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FactsThroughThePartialReadPlanner)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
