// The JPEG export job against one photo's export: a run over a shoot of real photos (JPEGs from
// Debian packages and the Canon 30D raw) beside the same photos exported one call at a time
// through the engine's exporter. The job's throughput over the per-photo time times the count
// tells how well each render keeps the cores busy and, at a long edge (where the job decodes the
// next photo while it writes the current one), what that overlap gains.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/export_jobs/export_jpegs.h"
#include "app/raw_engine/raw_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;

const fs::path kSources[] = {"/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg",
                             "/usr/share/backgrounds/mate/nature/Aqua.jpg",
                             "/usr/share/doc/rawtran/IMG_5952.CR2"};

fs::path scratch() {
  static const fs::path root = fs::temp_directory_path() / "pelquora-export-jobs-bench";
  return root;
}

// The engine the runs share. It has a cache folder, so it fits camera looks in the background:
// it is let go before the process ends (main), so that a fit still running is stopped and joined
// while the libraries it calls are there, never after their exit handlers have run.
std::shared_ptr<const PhotoExporter>& exporter_slot() {
  static std::shared_ptr<const PhotoExporter> e;
  return e;
}
std::shared_ptr<const PhotoExporter> exporter() {
  std::shared_ptr<const PhotoExporter>& e = exporter_slot();
  if (!e) {
    e = raw_engine::make_photo_exporter(
        raw_engine::init_raw_engine(scratch() / "data", scratch() / "cache").value());
  }
  return e;
}

std::vector<PhotoEntry> shoot() {
  std::vector<PhotoEntry> photos;
  for (const fs::path& p : kSources) {
    if (!fs::exists(p)) continue;
    PhotoEntry e;
    e.id = p.filename().string();
    e.filename = p.filename().string();
    e.path = p.string();
    photos.push_back(e);
  }
  return photos;
}

void BM_OnePhotoAtATime(benchmark::State& st) {
  const auto photos = shoot();
  const uint32_t long_edge = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    const fs::path out = scratch() / "single";
    fs::remove_all(out);
    fs::create_directories(out);
    for (const PhotoEntry& p : photos) {
      auto r = exporter()->export_photo(p.path, p.edits, out / (p.id + ".jpg"), long_edge, 90);
      if (!r) st.SkipWithError(r.error().c_str());
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(photos.size()));
}

void BM_ExportJob(benchmark::State& st) {
  const auto photos = shoot();
  auto state = std::make_shared<AppState>();
  state->services.exporter = exporter();
  for (auto _ : st) {
    const fs::path out = scratch() / "job";
    fs::remove_all(out);
    auto job = begin_background_job(state, "bench");
    export_jobs::ExportJpegsJob input{
        nullptr, out, photos, static_cast<uint32_t>(st.range(0)), 90, std::move(*job), state};
    auto r = export_jobs::export_jpegs_task(std::move(input));
    if (!r || r->failed != 0) st.SkipWithError("a photo failed");
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(photos.size()));
}

BENCHMARK(BM_OnePhotoAtATime)->Arg(2048)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJob)->Arg(2048)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  exporter_slot().reset();
  return 0;
}
