// One whole camera-look fit of real camera files (the Canon EOS 30D raw of rawtran-doc and the
// shared raw samples): the time from the raw file to a fitted look or a refusal, and for an
// accepted look its held-out CIEDE2000 to the camera's preview beside the standard profile's.
// Files that are absent are skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "trevanoke/core/camera_look/reference_preview.h"

namespace {

namespace fs = std::filesystem;
using namespace trevanoke::core::look;

void fit_file(benchmark::State& state, const fs::path& path,
              std::optional<AlignmentThresholds> thresholds) {
  if (!fs::exists(path)) {
    state.SkipWithError(("absent: " + path.string()).c_str());
    return;
  }
  CameraLookOutcome outcome;
  FitReport report;
  for (auto _ : state) {
    report = {};
    const FitControls controls{&report, thresholds};
    outcome = choose_reference_preview(path, nullptr, &controls);
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["accepted"] = outcome.look ? 1.0 : 0.0;
  if (report.accepted) {
    state.counters["held_out_de00_fitted"] = report.accepted->mean_de00;
    state.counters["held_out_de00_default"] = report.baseline.mean_de00;
    state.counters["held_out_pairs"] = static_cast<double>(report.accepted->count);
  }
  state.SetLabel(outcome.look ? "Camera Look (fitted)" : outcome.refusal);
}

const fs::path kCanon30D = "/usr/share/doc/rawtran/IMG_5952.CR2";
const fs::path kSamples = PELQUORA_SHARED_DIR "/rawsamples";

void BM_FitCanon30D(benchmark::State& state) {
  fit_file(state, kCanon30D, std::nullopt);
}
void BM_FitCanonD30Crw(benchmark::State& state) {
  fit_file(state, kSamples / "Canon_EOS-D30.CRW", std::nullopt);
}
void BM_FitBlackmagicDng(benchmark::State& state) {
  fit_file(state, kSamples / "Blackmagic_PocketCinema4K_12bit.dng", std::nullopt);
}

// A fit takes seconds: three runs each, one in the quick run of the test suite.
const int kRuns = std::getenv("PELQUORA_BENCH_QUICK") != nullptr ? 1 : 3;
BENCHMARK(BM_FitCanon30D)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_FitCanonD30Crw)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_FitBlackmagicDng)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

BENCHMARK_MAIN();
