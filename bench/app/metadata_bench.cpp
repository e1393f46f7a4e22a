// Photo metadata costs: opening a folder of photos with sidecars (every packet read into the
// photos' state) and saving a flag to 500 of them, side by side with exiftool reading the ratings
// of the same sidecars (`exiftool -fast -XMP:Rating -r`).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/app_state.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/photo_workers.h"

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;
using namespace pelquora::app::metadata;

bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}
std::size_t photo_count() {
  return quick() ? 100 : 1000;
}
std::size_t saved_count() {
  return quick() ? 50 : 500;
}

// A Lightroom sidecar from the samples when they are there, else one of our own form.
std::string sidecar_text() {
  const fs::path sample = fs::path(PELQUORA_SOURCE_DIR) /
                          "../shared/xmpsamples/sidecars/el_DSC_3000_bw_lens_crop_angle.xmp";
  std::ifstream in(sample, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
         "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" xmp:Rating=\"3\" "
         "crs:Exposure2012=\"+0.50\" crs:Contrast2012=\"+10\"/></rdf:RDF></x:xmpmeta>";
}

struct World {
  fs::path folder;
  AppState state;
  std::vector<PhotoEntry> photos;

  World() {
    std::random_device rd;
    folder = fs::temp_directory_path() / ("pelquora-meta-bench-" + std::to_string(rd()));
    fs::create_directories(folder);
    const std::string xmp = sidecar_text();
    for (std::size_t i = 0; i < photo_count(); ++i) {
      const fs::path p = folder / ("DSC_" + std::to_string(10000 + i) + ".NEF");
      std::ofstream(p) << "raw";
      std::ofstream(folder / ("DSC_" + std::to_string(10000 + i) + ".xmp")) << xmp;
      PhotoEntry e;
      e.path = p.native();
      e.id = photo_id_for_path(p);
      e.is_raw = true;
      photos.push_back(e);
    }
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// What opening the folder reads: each photo's packets into its state, on the scan's workers.
void BM_OpenFolderReadEveryPacket(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    PhotoWorkAccumulators acc;
    std::vector<XmpPhotoState> states(w.photos.size());
    const trevanoke::base::CancelFlag never;
    auto run = run_parallel_photo_workers(
        w.photos.size(), never,
        [&](std::size_t i) {
          states[i] = read_xmp_photo_state(fs::path(w.photos[i].path), true, 5500, 0);
        },
        acc);
    benchmark::DoNotOptimize(states.data());
    if (!run) st.SkipWithError(run.error().c_str());
  }
  st.counters["photos"] = static_cast<double>(w.photos.size());
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(w.photos.size()));
}
BENCHMARK(BM_OpenFolderReadEveryPacket)->Unit(benchmark::kMillisecond)->UseRealTime();

// A flag saved to 500 photos: every sidecar is patched and replaced (the flag alternates, so
// each round writes every file).
void BM_SaveFlagTo500Photos(benchmark::State& st) {
  World& w = world();
  MetadataWriteOrder order;
  int flag = 1;
  for (auto _ : st) {
    std::vector<PendingWrite> writes;
    for (std::size_t i = 0; i < saved_count(); ++i) {
      PhotoEntry p = w.photos[i];
      p.flag = flag;
      writes.push_back({p, order.next_sequence()});
    }
    auto saved = save_photo_metadata(w.state, order, writes);
    if (!saved || saved->written.size() != writes.size()) st.SkipWithError("a save failed");
    flag = -flag;
  }
  st.counters["photos"] = static_cast<double>(saved_count());
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(saved_count()));
}
BENCHMARK(BM_SaveFlagTo500Photos)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: exiftool reading the rating of every sidecar of the folder.
void BM_ExiftoolReadsTheSameSidecars(benchmark::State& st) {
  World& w = world();
  if (std::system("command -v exiftool >/dev/null 2>&1") != 0) {
    st.SkipWithError("exiftool is not installed");
    return;
  }
  const std::string command =
      "exiftool -fast -XMP:Rating -r -ext xmp '" + w.folder.string() + "' >/dev/null 2>&1";
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) st.SkipWithError("exiftool failed");
  }
  st.counters["photos"] = static_cast<double>(w.photos.size());
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(w.photos.size()));
}
BENCHMARK(BM_ExiftoolReadsTheSameSidecars)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
