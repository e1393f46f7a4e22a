// The photo library's costs: scanning a shoot folder of many small files (first scan, and the
// second scan that reuses the collection's cached rows) against the bare file-system walk of
// the same folder, and the collection operations over a library of 1,000 collections.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/app_state.h"
#include "app/library/collections.h"
#include "app/library/folder_scan.h"
#include "app/library/library_database.h"
#include "app/library/library_services.h"
#include "app/library/photo_cache.h"

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;
using namespace pelquora::app::library;

// Only the variable's presence counts: PELQUORA_BENCH_QUICK=0, or even an empty value, still
// selects the small sizes.
bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}
// Sets both how many files World writes and how many photos each scan must return, so the variable
// has to stay the same for the whole run.
std::size_t photo_count() {
  return quick() ? 200 : 10000;
}
// Counts the shoot's own collection too: with 1000, World makes "Bench" and then C1 to C999.
std::size_t collection_count() {
  return quick() ? 50 : 1000;
}

// Facts and thumbnails as constants.
struct ConstantEngine : PlaceholderEngine {
  PhotoFacts read_photo_facts(AppState&, const fs::path&, bool) const override {
    return PhotoFacts{.width = 6000, .height = 4000};
  }
  std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState&, const PhotoEntry&,
                                                              uint32_t) const override {
    return JpegBytes{0xff, 0xd8, 0xff, 0xd9};
  }
};

// The library on disk that the benchmarks share: one flat shoot folder, a database beside it, and
// a collection linked to that folder. Changes made by one benchmark remain for the next, so those
// that depend on the cached rows set them up themselves.
struct World {
  fs::path root;
  fs::path folder;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Library> library;
  std::string collection_id;

  World() {
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("pelquora-bench-" + std::to_string(rd()));
    folder = root / "shoot";
    fs::create_directories(folder);
    // Filler, not a picture: the width and height come from ConstantEngine, whatever the file
    // holds.
    std::string bytes(2048, '\x5a');
    for (std::size_t i = 0; i < photo_count(); ++i) {
      // Every fifth file, from i = 0, gets the raw extension: of 10,000 files 2,000 are .cr2 and
      // 8,000 .jpg. Counting from 100000 keeps all names the same length.
      std::ofstream(folder / ("IMG_" + std::to_string(100000 + i) + (i % 5 ? ".jpg" : ".cr2")),
                    std::ios::binary)
          << bytes;
    }
    state = std::make_shared<AppState>();
    state->data_dir = root / "data";
    library = *open_library_database(state->data_dir);
    // The engine's facts stand in as constants: what is measured is the library's own work.
    state->services.engine = std::make_shared<ConstantEngine>();
    state->services.library = library;
    collection_id =
        create_collection_row(*library, {.name = "Bench", .folder_path = folder.string()})->id;
    // Starts at 1 because "Bench" is already a row; from 0 the total would be one above what
    // BM_ListCollections expects.
    for (std::size_t i = 1; i < collection_count(); ++i) {
      fs::path f = root / "collections" / std::to_string(i);
      fs::create_directories(f);
      (void)create_collection_row(*library,
                                  {.name = "C" + std::to_string(i), .folder_path = f.string()});
    }
  }
  ~World() {
    // The state's services hold a second reference to the library, so both pointers are dropped
    // before the folder with the database is removed.
    state.reset();
    library.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call. Each benchmark calls it ahead of its timing loop, so the set-up of
// files and rows stays out of the figures.
World& world() {
  static World w;
  return w;
}

// The counter is multiplied by the iterations and divided by the elapsed time: 10,000 files over 4
// iterations in 2 s give 20,000 files per second.
void files_rate(benchmark::State& st) {
  st.counters["files_per_s"] = benchmark::Counter(static_cast<double>(photo_count()),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: list the folder and stat every entry twice (the scan's listing and worker reads).
void BM_FileSystemWalk(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(w.folder)) {
      struct stat sb;
      ::stat(e.path().c_str(), &sb);
      ::stat(e.path().c_str(), &sb);
      n += S_ISREG(sb.st_mode);
    }
    benchmark::DoNotOptimize(n);
  }
  files_rate(st);
}
BENCHMARK(BM_FileSystemWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstScan(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    auto r = open_shoot_folder(nullptr, w.folder, std::nullopt, w.state);
    // A scan that lost files would look faster than it is, so a wrong count becomes an error
    // instead of a figure.
    if (!r || r->photos.size() != photo_count()) st.SkipWithError("scan failed");
  }
  files_rate(st);
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstScanOfLinkedCollection(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    // The previous round's scan left its rows in the collection's cache. Refreshing with an empty
    // list brings back the state of a first scan, outside the measured time.
    st.PauseTiming();
    (void)refresh_cached_photos(*w.library, w.collection_id, {});
    st.ResumeTiming();
    auto r = open_shoot_folder(nullptr, w.folder, w.collection_id, w.state);
    if (!r || r->photos.size() != photo_count()) st.SkipWithError("scan failed");
  }
  files_rate(st);
}
BENCHMARK(BM_FirstScanOfLinkedCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedScanOfLinkedCollection(benchmark::State& st) {
  World& w = world();
  (void)open_shoot_folder(nullptr, w.folder, w.collection_id, w.state);  // fills the cache
  for (auto _ : st) {
    auto r = open_shoot_folder(nullptr, w.folder, w.collection_id, w.state);
    if (!r || r->photos.size() != photo_count()) st.SkipWithError("scan failed");
  }
  files_rate(st);
}
BENCHMARK(BM_CachedScanOfLinkedCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCachedPhotos(benchmark::State& st) {
  World& w = world();
  (void)open_shoot_folder(nullptr, w.folder, w.collection_id, w.state);
  for (auto _ : st)
    benchmark::DoNotOptimize(read_cached_photos(*w.library, w.collection_id).size());
  files_rate(st);
}
BENCHMARK(BM_ReadCachedPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshCachedPhotos(benchmark::State& st) {
  World& w = world();
  (void)open_shoot_folder(nullptr, w.folder, w.collection_id, w.state);
  auto map = read_cached_photos(*w.library, w.collection_id);
  std::vector<CachedPhoto> rows;
  // The rows are copied out once, before timing, so each round stores the same full set.
  for (auto& [name, row] : map) rows.push_back(row);
  for (auto _ : st) {
    if (!refresh_cached_photos(*w.library, w.collection_id, rows))
      st.SkipWithError("refresh failed");
  }
  files_rate(st);
}
BENCHMARK(BM_RefreshCachedPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListCollections(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    auto list = list_collection_rows(*w.library);
    if (!list || list->size() != collection_count()) st.SkipWithError("list failed");
  }
  st.counters["collections"] = static_cast<double>(collection_count());
}
BENCHMARK(BM_ListCollections)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindCollectionByFolder(benchmark::State& st) {
  World& w = world();
  // Joined from the same root in the same way as in World, so the text equals the stored path;
  // number 7 exists at the quick size too.
  const std::string folder = (w.root / "collections" / "7").string();
  for (auto _ : st) benchmark::DoNotOptimize(find_collection_row_by_folder(*w.library, folder));
}
BENCHMARK(BM_FindCollectionByFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UpdateCollection(benchmark::State& st) {
  World& w = world();
  uint64_t i = 0;
  for (auto _ : st) {
    // The note's number grows each round, so an update never repeats the text already stored. Name
    // and folder are left unset here.
    UpdateCollectionInput in{.id = w.collection_id,
                             .notes = "note " + std::to_string(i++),
                             .tags = std::vector<std::string>{"a", "b"}};
    if (!update_collection_fields(*w.library, in)) st.SkipWithError("update failed");
  }
}
BENCHMARK(BM_UpdateCollection)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
