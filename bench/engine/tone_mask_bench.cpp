// Tone measurement and tone base of a 24-megapixel photo (its 512- and 128-pixel copies made
// from the photo on every run; target under 40 ms with all threads), the same with a reused
// base, the weights of 16 masks over an 1800 × 1200 preview region, and the rasterisation of a
// 500-stroke brush mask, cold and from the brush-raster cache.
// PELQUORA_BENCH_QUICK=1 uses small images and fewer strokes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/tone/measurement_copy.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/tests/tone_test_support.h"

namespace engine = trevanoke::engine;
namespace model = trevanoke::model;
using engine::Vec3;

namespace {

// Unset or exactly "0" runs the full sizes; any other value shrinks the images and stroke counts.
bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

// Fills each channel with a diagonal ramp that wraps at 1.1, so the samples cover 0 up to just
// under 1.1 and some lie above 1. For x = 1000, y = 500, channel 1 the sum is 0.7 + 0.55 + 0.2 =
// 1.45, which wraps to 0.35. The 0.2 step between channels keeps the image from being grey.
std::shared_ptr<trevanoke::base::Image3F> camera_image(std::size_t w, std::size_t h) {
  auto img =
      std::make_shared<trevanoke::base::Image3F>(trevanoke::base::Image3F::create(w, h).value());
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      float* r = img->row(c, y);
      for (std::size_t x = 0; x < w; ++x) {
        r[x] = std::fmod(0.0007f * static_cast<float>(x) + 0.0011f * static_cast<float>(y) +
                             0.2f * static_cast<float>(c),
                         1.1f);
      }
    }
  }
  return img;
}

// A request without ready-made copies, so that the copies are reduced from the full photo on
// every call, as a first measurement of a photo makes them (default crop 2 % inside each edge).
engine::ToneRequest reducing_request(std::shared_ptr<const trevanoke::base::Image3F> image) {
  // The size is read before the image pointer is moved away below; afterwards the pointer is empty
  // and must not be dereferenced.
  const auto w = static_cast<std::uint32_t>(image->width());
  const auto h = static_cast<std::uint32_t>(image->height());
  auto photo = engine::testing::photo_of(std::move(image));
  // Integer division sets the margins: 6000 × 4000 gives a crop of 5760 × 3840 at offset 120, 80,
  // and the quick 600 × 400 gives 576 × 384 at 12, 8.
  photo->crop = {w, h, w, h, w - w / 25, h - h / 25, w / 50, h / 50};
  engine::ToneRequest request;
  request.photo = std::move(photo);
  return request;
}

// The same request with its copies made once, as the render driver's stage cache hands them in.
engine::ToneRequest ready_request(const engine::ToneRequest& reducing) {
  engine::ToneRequest request = reducing;
  // Both copies are reduced from the request that has none, so each comes from the full photo and
  // the small one does not depend on the 512-pixel one.
  request.measurement_copy = engine::reduced_measurement_copy(reducing, 512, true);
  request.small_copy = engine::reduced_measurement_copy(reducing, 128, false);
  return request;
}

// Shared body of the three measurement benchmarks. With ready, the two copies are made before the
// loop and their cost drops out of the timing; with reuse, so does the tone base.
void tone(benchmark::State& state, bool reuse, bool ready) {
  const auto photo = quick() ? camera_image(600, 400) : camera_image(6000, 4000);
  const engine::ToneRequest reducing = reducing_request(photo);
  const engine::ToneRequest request = ready ? ready_request(reducing) : reducing;
  model::Recipe recipe;
  recipe.wb = {2.0f, 1.0f, 1.5f};
  const engine::ProfileRenderSetup setup;
  // Stays null unless reuse is set, and a null base makes each timed call work out its own.
  std::shared_ptr<const engine::ToneBase> base;
  // Measured with the same request, recipe and setup as the timed calls, so the base handed back
  // belongs to exactly this photo and these settings.
  if (reuse) base = engine::measure_request_tone(request, recipe, setup, nullptr).base;
  for (auto _ : state) {
    const engine::ToneMeasurement t = engine::measure_request_tone(request, recipe, setup, base);
    // Using one result keeps the compiler from dropping the measurement as dead code.
    benchmark::DoNotOptimize(t.highlight);
  }
  state.counters["MP"] = static_cast<double>(photo->width() * photo->height()) / 1e6;
}
void BM_ToneMeasurement24Mp(benchmark::State& state) {
  tone(state, false, false);
}
void BM_ToneMeasurement24MpCopiesReady(benchmark::State& state) {
  tone(state, false, true);
}
void BM_ToneMeasurement24MpCopiesReadyReusedBase(benchmark::State& state) {
  tone(state, true, true);
}

// Builds random strokes from a fixed seed, so repeated runs of one build time the same work. The
// standard leaves the distributions' algorithm to the library, so another standard library may
// give other strokes.
std::vector<model::BrushStroke> strokes(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.05f, 0.95f), step(-0.01f, 0.01f),
      radius(0.01f, 0.05f), unit(0.2f, 1.0f);
  std::vector<model::BrushStroke> out;
  for (int s = 0; s < count; ++s) {
    std::vector<model::MaskPoint> pts;
    float x = pos(rng), y = pos(rng);
    // Each stroke is a random walk of 20 points with steps of at most 0.01 on each axis. The last
    // point lies at most 0.19 from the first, so a stroke that starts near 0.95 can run past 1,
    // out of the image.
    for (int p = 0; p < 20; ++p) {
      pts.push_back({x, y});
      x += step(rng);
      y += step(rng);
    }
    out.push_back(
        engine::testing::stroke(std::move(pts), radius(rng), unit(rng), unit(rng), unit(rng)));
    // Every seventh stroke erases, beginning with index 6: 71 of 500 strokes, 5 of 40, and none of
    // the 5 in a quick run.
    out.back().erase = s % 7 == 6;
  }
  return out;
}

// The loops below add 4 × 2 + 3 × 2 + 2 = 16 groups of one component each, covering five kinds of
// mask. A change to a loop bound changes the count in the benchmark's name.
void BM_MaskWeights16Masks(benchmark::State& state) {
  const std::uint32_t w = quick() ? 180 : 1800, h = quick() ? 120 : 1200;
  engine::testing::SmallPhoto p(w, h);
  std::vector<model::MaskGroup> groups;
  using engine::testing::component;
  using engine::testing::group_of;
  for (int i = 0; i < 4; ++i) {
    // Moves each pair to the right: f runs 0, 0.2, 0.4, 0.6, so the last gradient ends at x = 0.9
    // and the last radial centre sits at 0.8, both inside the image.
    const float f = 0.2f * static_cast<float>(i);
    groups.push_back(group_of({component(model::MaskShape::Linear{{f, 0.1f}, {f + 0.3f, 0.5f}})}));
    groups.push_back(group_of({component(model::MaskShape::Radial{
        {0.2f + f, 0.3f}, {0.2f, 0.1f}, 15.0f * static_cast<float>(i), 0.4f})}));
  }
  for (int i = 0; i < 3; ++i) {
    // Seeds 10, 11 and 12 give each brush mask its own strokes, so no two of them are equal and
    // can share one raster.
    groups.push_back(
        group_of({component(model::MaskShape::Brush{strokes(quick() ? 5 : 40, 10 + i)})}));
    // The luminance bands are 0 to 0.2, 0.25 to 0.45 and 0.5 to 0.7, before any softening at their
    // ends.
    const float lo = 0.25f * static_cast<float>(i);
    groups.push_back(
        group_of({component(model::MaskShape::LuminanceRange{lo, lo + 0.2f, {0.1f, 0.1f}})}));
  }
  for (int i = 0; i < 2; ++i) {
    model::MaskShape::ColorRange range;
    range.amount = 0.5f;
    range.samples = {model::StoredSample{model::OklabColor{0.6f, 0.05f * i, 0.02f}},
                     model::StoredSample{model::OklabColor{0.4f, -0.03f, 0.04f * i}}};
    groups.push_back(group_of({component(range)}));
  }
  model::AssetStore store;
  // Built once, before the loop, so the timing covers the evaluation of the weights and not the
  // setup of the masks.
  const engine::MaskSet set = engine::build_mask_set(p.photo, groups, nullptr, {}, store);
  // One colour for each pixel of the region, row by row. Widening w first makes the product a
  // size_t and keeps it from overflowing 32 bits.
  std::vector<Vec3> colours(std::size_t{w} * h);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    // Cycles every 997 pixels, which does not divide the width, so each row of 1800 starts 803
    // steps further on and the colours vary down the image too. Index 500 gives about 0.50, 0.50,
    // 0.25.
    const float v = static_cast<float>(i % 997) / 997.0f;
    colours[i] = {v, 1.0f - v, 0.5f * v};
  }
  for (auto _ : state) {
    const auto weights = engine::evaluate_mask_weights(set, p.render(), p.whole(), colours);
    benchmark::DoNotOptimize(weights->weights()->data());
  }
  state.counters["masks"] = static_cast<double>(set.masks.size());
}

void BM_Brush500StrokesCold(benchmark::State& state) {
  const auto s = strokes(quick() ? 50 : 500, 1);
  for (auto _ : state) {
    // Calls the rasteriser directly with no cache object, so each iteration draws all the strokes
    // again.
    const auto raster = engine::rasterize_brush_mask(s, 1.0f, 2.0f / 3.0f, nullptr);
    benchmark::DoNotOptimize(raster->values.data());
  }
}

void BM_Brush500StrokesCached(benchmark::State& state) {
  const auto s = strokes(quick() ? 50 : 500, 1);
  engine::testing::SmallPhoto p(8, 8);
  engine::BrushRasterCache cache;
  // Fills the cache before the timing starts; the loop repeats this call with the same arguments
  // apart from the separate copy of the strokes.
  cache.raster_for(s, 1.0f, 2.0f / 3.0f, p.photo, {});
  const std::vector<model::BrushStroke> same = s;  // another recipe's copy of the strokes
  for (auto _ : state) {
    const auto raster = cache.raster_for(same, 1.0f, 2.0f / 3.0f, p.photo, {});
    benchmark::DoNotOptimize(raster.get());
  }
}

BENCHMARK(BM_ToneMeasurement24Mp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToneMeasurement24MpCopiesReady)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToneMeasurement24MpCopiesReadyReusedBase)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MaskWeights16Masks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Brush500StrokesCold)->Unit(benchmark::kMillisecond)->UseRealTime();
// Reported in microseconds, unlike the others, so compare the unit as well as the number with the
// cold run.
BENCHMARK(BM_Brush500StrokesCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
