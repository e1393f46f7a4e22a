// The cull's measures on real photographs (mate-backgrounds, decoded by djpeg and scaled by
// pamscale): the three hashes and the built-in verdict of one analysis image without faces and
// with two faces, the straighten angle, and a whole shoot of 500 photos (hashes, verdicts, burst
// grouping). Beside them, the engine bridge's analysis images of the same photos
// (render_analysis_image at the cull's 480 pixels), which the measures must stay well below.
// Every measure runs on one thread. PELQUORA_BENCH_QUICK=1 shortens the shoot to 24 photos.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "trevanoke/cull/burst_grouping.h"
#include "trevanoke/cull/photo_verdict.h"
#include "trevanoke/cull/straighten.h"
#include "trevanoke/cull/tests/photo_fixtures.h"

#if defined(PELQUORA_BENCH_ANALYSIS_IMAGES)
#include "app/raw_engine/raw_engine.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace trevanoke::cull;

const std::vector<const char*> kPhotos = {"Aqua.jpg",        "Blinds.jpg",    "Dune.jpg",
                                          "FreshFlower.jpg", "Garden.jpg",    "GreenMeadow.jpg",
                                          "LadyBird.jpg",    "RainDrops.jpg", "Storm.jpg",
                                          "TwoWings.jpg",    "Wood.jpg",      "YellowFlower.jpg"};

bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}

const std::vector<RgbImage>& photos(unsigned edge) {
  static std::map<unsigned, std::vector<RgbImage>> cache;
  auto& list = cache[edge];
  if (list.empty()) {
    for (const char* name : kPhotos) {
      if (auto p = testing::analysis_photo(testing::kMatePhotos / name, edge))
        list.push_back(std::move(*p));
    }
  }
  return list;
}

// Two faces on the photo, where a portrait would have them.
std::vector<Face> two_faces(const RgbImage& image) {
  std::vector<Face> faces;
  const float w = static_cast<float>(image.width);
  const float h = static_cast<float>(image.height);
  for (float cx : {0.35f, 0.65f}) {
    Face f;
    f.width = 0.16f * w;
    f.height = 0.22f * h;
    f.x = cx * w - f.width / 2;
    f.y = 0.3f * h;
    f.landmarks[0] = {f.x + 0.3f * f.width, f.y + 0.4f * f.height};
    f.landmarks[1] = {f.x + 0.7f * f.width, f.y + 0.4f * f.height};
    f.landmarks[2] = {f.x + 0.5f * f.width, f.y + 0.6f * f.height};
    f.score = 0.9f;
    faces.push_back(f);
  }
  return faces;
}

// What the cull job computes for one photo once its analysis image and faces are known.
CullItem measure(const RgbImage& image, std::span<const Face> faces, int64_t when) {
  CullItem item;
  item.hashes = PhotoHashes{difference_hash(image.view()), center_hash(image.view()),
                            face_region_hash(image.view(), faces)};
  item.result = analyze_photo(image.view(), faces, CullMeasureOptions{});
  item.captured_unix = when;
  return item;
}

void BM_MeasuresOfOnePhoto(benchmark::State& state) {
  const auto edge = static_cast<unsigned>(state.range(0));
  const bool with_faces = state.range(1) != 0;
  const auto& list = photos(edge);
  if (list.empty()) {
    state.SkipWithError("mate-backgrounds is not installed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const RgbImage& image = list[i++ % list.size()];
    const std::vector<Face> faces = with_faces ? two_faces(image) : std::vector<Face>();
    benchmark::DoNotOptimize(measure(image, faces, 0));
  }
  state.SetLabel(std::to_string(edge) + " px" + (with_faces ? ", two faces" : ", no faces"));
}
BENCHMARK(BM_MeasuresOfOnePhoto)
    ->Args({480, 0})
    ->Args({480, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond);

void BM_StraightenAngle(benchmark::State& state) {
  const auto& list = photos(1024);
  if (list.empty()) {
    state.SkipWithError("mate-backgrounds is not installed");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(estimate_straighten_angle(list[i++ % list.size()].view()));
  state.SetLabel("1024 px");
}
BENCHMARK(BM_StraightenAngle)->Unit(benchmark::kMillisecond);

std::size_t shoot_size() {
  return quick() ? 24 : 500;
}

void BM_WholeShootMeasures(benchmark::State& state) {
  const auto& list = photos(480);
  if (list.empty()) {
    state.SkipWithError("mate-backgrounds is not installed");
    return;
  }
  const std::size_t n = shoot_size();
  for (auto _ : state) {
    std::vector<CullItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of four frames of one scene, a second apart.
      items.push_back(measure(list[(i / 4) % list.size()], {}, static_cast<int64_t>(i)));
    }
    group_bursts(items, 0.5f);
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["photos_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(n) + " photos at 480 px");
}
BENCHMARK(BM_WholeShootMeasures)->Unit(benchmark::kMillisecond);

#if defined(PELQUORA_BENCH_ANALYSIS_IMAGES)
void BM_WholeShootAnalysisImages(benchmark::State& state) {
  if (!fs::exists(testing::kMatePhotos)) {
    state.SkipWithError("mate-backgrounds is not installed");
    return;
  }
  static const fs::path root = fs::temp_directory_path() / "pelquora-cull-bench";
  static const auto engine =
      pelquora::app::raw_engine::init_raw_engine(root / "data", root / "cache");
  if (!engine) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const std::size_t n = shoot_size();
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      const fs::path photo = testing::kMatePhotos / kPhotos[(i / 4) % kPhotos.size()];
      benchmark::DoNotOptimize(pelquora::app::raw_engine::render_analysis_image(
          *engine, photo, false, pelquora::app::raw_engine::kCullAnalysisLongEdge));
    }
  }
  state.counters["photos_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(n) + " analysis images at 480 px");
}
BENCHMARK(BM_WholeShootAnalysisImages)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
