// AI Auto-Adjust over a shoot of 300 real photos (links to Debian's mate-backgrounds
// wallpapers, 2560 pixels wide, decoded afresh for each link) through the job of
// run_ai_auto_adjust with the real engine bridge: analysis previews, Stage 1 predictions of the
// Natural & Clean starter, smoothing, sliders and the XMP sidecar of every photo, without the
// vision assist. The job runs with the application's metadata writer (argument 0: whole packets
// from each photo's recipe, the photo opened through the engine) and with the writer that reads
// file headers only (argument 1), which shows the adjust itself. Beside it, the analysis previews
// alone on the same workers. Goal: at least 20 photos per second. PELQUORA_BENCH_QUICK=1 runs
// 24 photos.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/ai_adjust/ai_adjust_commands.h"
#include "app/ai_adjust/neutral_preview.h"
#include "app/dispatcher.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/raw_engine/engine_service.h"

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;

const fs::path kWallpapers = "/usr/share/backgrounds/mate/nature";
const fs::path kStarter =
    fs::path(PELQUORA_SOURCE_DIR) / "data/ai_adjust_starter/natural-and-clean-starter.pqprofile";

std::size_t photo_count() {
  return std::getenv("PELQUORA_BENCH_QUICK") ? 24 : 300;
}

fs::path scratch() {
  static const fs::path root = fs::temp_directory_path() / "pelquora-auto-adjust-bench";
  return root;
}

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

struct Bench {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  Dispatcher d{[this] { return state; }, std::make_shared<NullSink>()};
  std::vector<fs::path> files;
  std::shared_ptr<const metadata::MetadataEngine> engine_writer;
  bool ready = false;

  Bench() {
    std::vector<fs::path> originals;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kWallpapers, ec)) originals.push_back(e.path());
    std::sort(originals.begin(), originals.end());
    if (originals.empty() || !fs::exists(kStarter)) return;
    fs::remove_all(scratch());
    const fs::path shoot = scratch() / "shoot";
    fs::create_directories(shoot);
    for (std::size_t i = 0; i < photo_count(); ++i) {
      const fs::path link = shoot / ("IMG_" + std::to_string(1000 + i) + ".jpg");
      fs::create_symlink(originals[i % originals.size()], link);
      files.push_back(link);
    }
    state->data_dir = scratch() / "data";
    state->cache_dir = scratch() / "cache";
    auto engine = raw_engine::start_engine_services(state->data_dir, state->cache_dir);
    if (!engine) return;
    state->services.engine = engine->photos;
    state->services.metadata = engine->metadata;
    engine_writer = engine->metadata;
    state->engine.set_resource_dir_once(scratch() / "resources");
    const fs::path starters = state->data_dir / "ai-profiles" / "starter-profiles";
    fs::create_directories(starters);
    fs::copy_file(kStarter, starters / kStarter.filename());
    ai_adjust::register_ai_adjust_commands(d, metadata::register_metadata_commands(d));
    ready = true;
  }

  void open_shoot() {
    auto session = state->library.edit_session();
    session->folder = (scratch() / "shoot").native();
    session->photos.clear();
    session->photo_index.clear();
    for (const fs::path& p : files) {
      PhotoEntry e;
      e.path = p.native();
      e.filename = p.filename().native();
      e.id = photo_id_for_path(p);
      session->photo_index[e.id] = session->photos.size();
      session->photos.push_back(e);
    }
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_AutoAdjustJob(benchmark::State& st) {
  Bench& b = bench();
  if (!b.ready) {
    st.SkipWithError("no wallpapers or engine");
    return;
  }
  b.state->services.metadata = st.range(0) == 0 ? b.engine_writer : nullptr;
  for (auto _ : st) {
    st.PauseTiming();
    for (const fs::path& p : b.files) fs::remove(fs::path(p).replace_extension(".xmp"));
    b.open_shoot();
    st.ResumeTiming();
    auto r = b.d.run("run_ai_auto_adjust", R"({"photoIds":[],"options":{"visionAssist":false}})");
    if (!r) st.SkipWithError(r.error().c_str());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(b.files.size()));
}

// The analysis previews alone, on as many workers as the job's analysis uses.
void BM_AnalysisPreviewsOnly(benchmark::State& st) {
  Bench& b = bench();
  if (!b.ready) {
    st.SkipWithError("no wallpapers or engine");
    return;
  }
  const unsigned p = std::thread::hardware_concurrency();
  const unsigned workers = p == 0 ? 4 : std::min(p, 8u);
  for (auto _ : st) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < b.files.size(); i = next++) {
          auto preview = ai_adjust::render_neutral_preview(*b.state, b.files[i], nullptr, true);
          benchmark::DoNotOptimize(preview);
        }
      });
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(b.files.size()));
}

BENCHMARK(BM_AutoAdjustJob)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_AnalysisPreviewsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
