// Auto-adjust on real photographs (mate-backgrounds, decoded by djpeg): the 96-value feature
// vector of one photo at 384 pixels (goal: under 10 ms), training a profile on 500 samples
// (scenes of the photos re-lit by known exposure and colour changes), and the Stage 1 prediction
// for 1,000 photos from their feature vectors. PELQUORA_BENCH_QUICK=1 trains on 60 samples.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <random>

#include "extensions/ai_adjust/tests/wallpaper_photos.h"
#include "extensions/ai_adjust/training_pipeline.h"

namespace {

namespace ai = pelquora::ai_adjust;

// Only the presence of the variable counts, so setting it to 0 selects the quick run too.
bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}

// Decoded once, at the first call, and shared by the benchmarks; they call it before their timed
// loops, so decoding is not measured. The list is empty when no photo could be loaded.
const std::vector<ai::NeutralPreview>& scenes() {
  static const std::vector<ai::NeutralPreview> list = [] {
    std::vector<ai::NeutralPreview> out;
    for (const auto& path : ai::testing::wallpaper_photos()) {
      if (auto photo = ai::testing::load_photo_preview(path, 384)) {
        for (auto& scene : ai::testing::scenes_of(*photo)) out.push_back(std::move(scene));
      }
    }
    return out;
  }();
  return list;
}

std::vector<ai::TrainingSample> make_samples(std::size_t n) {
  std::vector<ai::TrainingSample> out;
  const auto& all = scenes();
  // Returning here also protects the modulo below from a division by zero.
  if (all.empty()) return out;
  // The fixed seed gives each call the same draws, so the training and the prediction benchmark
  // work on equal samples.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> stops(-1.5f, 1.5f), cast(-0.4f, 0.4f);
  for (std::size_t i = 0; i < n; ++i) {
    const ai::NeutralPreview relit =
        ai::testing::relight(all[i % all.size()], stops(rng), cast(rng));
    const ai::FeatureVector f = ai::extract_features(relit);
    const ai::testing::LookOffsets off = ai::testing::look_offsets(relit);
    ai::TrainingSample s;
    s.key = std::to_string(i);
    s.features.assign(f.begin(), f.end());
    // The target is the correction, so the measured offset is negated: 1.2 gives -1.2, and 3.5 is
    // held at -3. The warmth target is counted from neutral instead: a warmth of 0.5 adds 20. The
    // other targets keep their defaults.
    s.targets[0] = std::clamp(-off.exposure, -3.0f, 3.0f);
    s.targets[11] = ai::kNeutralTemperatureMired + 40.0f * off.warmth;
    s.has_raw_wb = true;
    // One minute apart in sample order, so sample 10 is 600 seconds younger than sample 0.
    s.trained_unix = 1'700'000'000 + i * 60;
    out.push_back(std::move(s));
  }
  return out;
}

// The samples of a run, or nothing (and the benchmark skipped) without the photos.
std::optional<std::vector<ai::TrainingSample>> run_samples(benchmark::State& state) {
  auto samples = make_samples(quick() ? 60 : 500);
  if (samples.empty()) {
    state.SkipWithError("mate-backgrounds or djpeg is not installed");
    return std::nullopt;
  }
  return samples;
}

ai::PelquoraProfile bench_profile() {
  ai::PelquoraProfile profile;
  profile.id = "bench";
  profile.name = "Bench";
  return profile;
}

void BM_ExtractFeatures384(benchmark::State& state) {
  const auto& all = scenes();
  if (all.empty()) {
    state.SkipWithError("mate-backgrounds or djpeg is not installed");
    return;
  }
  const ai::NeutralPreview& photo = all.front();  // a whole frame, 384 px on its longer side
  for (auto _ : state) benchmark::DoNotOptimize(ai::extract_features(photo));
  state.SetLabel(std::to_string(photo.width) + "x" + std::to_string(photo.height));
}
BENCHMARK(BM_ExtractFeatures384)->Unit(benchmark::kMillisecond);

void BM_TrainOn500Samples(benchmark::State& state) {
  const auto samples = run_samples(state);
  if (!samples) return;
  // Unchanged by the loop, so each iteration trains from the same empty profile.
  const ai::PelquoraProfile profile = bench_profile();
  for (auto _ : state) {
    auto r = ai::train_from_samples(profile, {}, *samples, std::nullopt);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(samples->size()) + " samples");
}
BENCHMARK(BM_TrainOn500Samples)->Unit(benchmark::kMillisecond);

void BM_Predict1000Photos(benchmark::State& state) {
  const auto samples = run_samples(state);
  if (!samples) return;
  // Trained once outside the timed loop; the model below is a reference into this result, which
  // must outlive it.
  auto trained = ai::train_from_samples(bench_profile(), {}, *samples, std::nullopt);
  if (!trained) {
    state.SkipWithError(trained.error().c_str());
    return;
  }
  const ai::RidgeModel& model = *trained->profile.stage1;
  for (auto _ : state) {
    // One iteration covers 1,000 photos, so its time is compared with the goal directly. 500
    // samples are each used twice; in the quick run of 60, the first 40 are used 17 times and the
    // rest 16 times.
    for (std::size_t i = 0; i < 1000; ++i) {
      benchmark::DoNotOptimize(ai::predict_ridge(model, (*samples)[i % samples->size()].features));
    }
  }
  // A kernel part makes each prediction do different work, so the label tells which kind of model
  // was timed.
  state.SetLabel(model.kernel_blend > 0.0f ? "linear and kernel" : "linear");
}
BENCHMARK(BM_Predict1000Photos)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
