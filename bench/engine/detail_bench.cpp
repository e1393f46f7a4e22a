// The local contrast and detail stages on a 24-megapixel photo and on an 1800-pixel preview, all
// threads: the local tone map (its one-time grid parts, then the per-pixel gain of Shadows,
// Highlights and Clarity), colour noise reduction, sharpening, and the whole detail chain of a
// preview redraw (local tone gain, sharpening, vignette and grain), whose target is 25 ms.
// Reports pixels per second (items/s). PELQUORA_BENCH_QUICK=1 uses small images.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/clarity.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace engine = trevanoke::engine;
namespace base = trevanoke::base;

namespace {

// As the test is for anything but exactly 0, setting the variable to 1 is one of many ways to turn
// the small images on.
bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

struct Size {
  std::size_t w, h;
};
// The full size is 24,000,000 pixels and the quick one 240,000, both in the ratio 3:2.
Size photo_size() {
  return quick() ? Size{600, 400} : Size{6000, 4000};
}
// 2,160,000 pixels, or 86,400 in the quick pass.
Size preview_size() {
  return quick() ? Size{360, 240} : Size{1800, 1200};
}

// A linear photo: a sky-to-shadow gradient, a bright window, texture and sensor noise.
base::Image3F make_photo(Size s, float noise = 0.004f) {
  base::Image3F img = base::Image3F::create(s.w, s.h).value();
  (void)base::parallel_for(s.h, [&](std::size_t y) {
    // Each row has a generator seeded with its own number. The noise therefore does not depend on
    // which thread handles a row or in which order, and no generator is shared between threads.
    std::mt19937 rng(static_cast<unsigned>(y));
    std::normal_distribution<float> n(0.0f, noise);
    for (std::size_t x = 0; x < s.w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(s.w);
      const float fy = static_cast<float>(y) / static_cast<float>(s.h);
      // The brightness falls by six stops from the top, 2^-1 = 0.5, to the bottom, about 2^-7 =
      // 0.008. The sine adds a ripple of up to 30 percent across the width.
      float v = std::exp2(-7.0f + 6.0f * (1.0f - fy)) * (1.0f + 0.3f * std::sin(40.0f * fx));
      // The window covers a fifth of the width and three tenths of the height, and its hard edges
      // give the local stages strong contrast to deal with.
      if (fx > 0.6f && fx < 0.8f && fy > 0.2f && fy < 0.5f) v = 0.9f;
      for (std::size_t c = 0; c < 3; ++c) {
        // The channels are scaled by 0.9, 1.0 and 1.1, so before noise the window is 0.81, 0.9 and
        // 0.99. Noise can exceed the signal in the shadows, hence the floor at 0.
        img.row(c, y)[x] = std::max(v * (0.9f + 0.1f * static_cast<float>(c)) + n(rng), 0.0f);
      }
    }
  });
  return img;
}

// One value per pixel in row-major order. The weights add up to 1, so a grey pixel keeps its
// value.
std::vector<float> luminance(const base::Image3F& img) {
  std::vector<float> lum(img.width() * img.height());
  for (std::size_t y = 0; y < img.height(); ++y)
    for (std::size_t x = 0; x < img.width(); ++x) {
      lum[y * img.width() + x] = 0.2880402f * img.row(0, y)[x] + 0.7118741f * img.row(1, y)[x] +
                                 0.0000857f * img.row(2, y)[x];
    }
  return lum;
}

// Builds the grid from a copy reduced to 512, so the grid itself does not grow with the photo,
// although the reduction still reads all of it.
std::shared_ptr<engine::MapGrid> make_grid(const base::Image3F& img) {
  const base::Image3F small = engine::reduce_camera_image(img.view(), 512).value();
  return engine::make_map_grid(luminance(small), small.width(), small.height(), std::nullopt, 0.0f,
                               false)
      .value();
}

// The size given is that of the image whose pixels will be toned and not of the reduced copy
// behind the grid, because tone_pixels passes its coordinates in full-image pixels.
engine::LocalToneStageInputs inputs(const std::shared_ptr<engine::MapGrid>& grid, Size s) {
  engine::LocalToneStageInputs in;
  in.grid = grid;
  in.image_width = static_cast<std::uint32_t>(s.w);
  in.image_height = static_cast<std::uint32_t>(s.h);
  in.shadows = 0.6f;
  in.highlights = -0.5f;
  in.clarity = 0.4f;
  return in;
}

// The per-pixel gain over a whole image, rows on the pool.
void tone_pixels(base::Image3F& img, const std::vector<float>& lum, const engine::LocalToneMap& map,
                 const engine::LocalToneStageInputs& in) {
  const std::size_t w = img.width();
  (void)base::parallel_for(img.height(), [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The stops come from the separate luminance list and not from the pixel being changed, so
      // repeated calls on one image apply the same gain each time.
      const float stops = engine::clarity::local_tone_stops(
          &map, lum[y * w + x], in.shadows, in.highlights, in.clarity, static_cast<float>(x),
          static_cast<float>(y), nullptr);
      // Stops are powers of two: 1 doubles the pixel and -1 halves it. One gain for all three
      // channels keeps their ratios, and with them the hue.
      const float g = std::exp2(stops);
      for (std::size_t c = 0; c < 3; ++c) img.row(c, y)[x] *= g;
    }
  });
}

void BM_LocalToneGridOnce(benchmark::State& state) {
  const base::Image3F img = make_photo(photo_size());
  for (auto _ : state) {
    // A new grid in every iteration makes each one pay for the parts that are otherwise built once
    // per photo, the reduction included.
    const auto grid = make_grid(img);
    auto map = engine::local_tone_stage(inputs(grid, photo_size()));
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_LocalToneGridOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The template argument picks the image size, so one body serves both the full photo and the
// preview.
template <bool kPreview>
void BM_LocalTonePixels(benchmark::State& state) {
  const Size s = kPreview ? preview_size() : photo_size();
  base::Image3F img = make_photo(s);
  const std::vector<float> lum = luminance(img);
  const auto grid = make_grid(img);
  // The inputs share the grid by pointer, so every later call of the stage works from the same
  // one.
  const engine::LocalToneStageInputs in = inputs(grid, s);
  const auto map = engine::local_tone_stage(in);  // one-time parts built outside the timing
  for (auto _ : state) {
    auto again = engine::local_tone_stage(in);  // a slider change: rescaled curves only
    tone_pixels(img, lum, *again, in);
  }
  // Counts pixels over all iterations, which the library divides by the elapsed time to report
  // items per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.w * s.h));
}
// The explicit name replaces the template argument in the report.
BENCHMARK(BM_LocalTonePixels<false>)
    ->Name("BM_LocalTonePixels/24MP")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LocalTonePixels<true>)
    ->Name("BM_LocalTonePixels/preview")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <bool kPreview>
void BM_Clarity(benchmark::State& state) {
  const Size s = kPreview ? preview_size() : photo_size();
  base::Image3F img = make_photo(s);
  const std::vector<float> lum = luminance(img);
  engine::LocalToneStageInputs in = inputs(make_grid(img), s);
  // With the other two sliders at 0, only Clarity at full strength shapes the gain.
  in.shadows = in.highlights = 0.0f;
  in.clarity = 1.0f;
  (void)engine::local_tone_stage(in);
  // The map is a temporary that lives until the end of the whole statement, so the reference
  // passed to tone_pixels stays valid throughout the call.
  for (auto _ : state) tone_pixels(img, lum, *engine::local_tone_stage(in), in);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.w * s.h));
}
BENCHMARK(BM_Clarity<false>)->Name("BM_Clarity/24MP")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Clarity<true>)
    ->Name("BM_Clarity/preview")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <bool kPreview>
void BM_ColourNoiseReduction(benchmark::State& state) {
  // The noise is set at 0.01, above the 0.004 that make_photo uses by default, to give this stage
  // more to remove.
  const Size s = kPreview ? preview_size() : photo_size();
  const base::Image3F img = make_photo(s, 0.01f);

  trevanoke::model::Recipe r;
  r.noise_chroma = 0.5f;
  // The plan depends on the recipe alone and is made once, outside the timing.
  const auto plan = engine::color_noise::noise_reduction_plan(r).value();
  for (auto _ : state) {
    // The planes are built anew in each iteration because the reduction takes them by move. Their
    // allocation and filling are therefore part of the measured time.
    engine::color_noise::ChromaPlane plane{base::PlaneF::create(s.w, s.h).value(),
                                           base::PlaneF::create(s.w, s.h).value()};
    (void)base::parallel_for(s.h, [&](std::size_t y) {
      for (std::size_t x = 0; x < s.w; ++x) {
        // Colour is held as red minus green and blue minus green, so a grey pixel gives 0 in both.
        // The window, without noise, gives 0.81 - 0.9 = -0.09 and 0.99 - 0.9 = 0.09.
        plane.a(x, y) = img.row(0, y)[x] - img.row(1, y)[x];
        plane.b(x, y) = img.row(2, y)[x] - img.row(1, y)[x];
      }
    });
    auto out = engine::color_noise::color_noise_reduce(
        std::move(plane), plan.chroma_strengths,
        engine::color_noise::PhotoGuide{img.view(), {1, 1, 1}}, 0, 0, 0, 0.0f);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.w * s.h));
}
BENCHMARK(BM_ColourNoiseReduction<false>)
    ->Name("BM_ColourNoiseReduction/24MP")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ColourNoiseReduction<true>)
    ->Name("BM_ColourNoiseReduction/preview")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <bool kPreview>
void BM_Sharpening(benchmark::State& state) {
  const Size s = kPreview ? preview_size() : photo_size();
  base::Image3F img = make_photo(s);
  trevanoke::model::Recipe r;
  r.sharpening = 0.6f;
  // The radius follows from the recipe, which does not change, so it is worked out before the
  // loop.
  const float sigma = engine::sharpening::Sharpener::from_recipe(r).sigma;
  for (auto _ : state) {
    auto done = engine::quality::sharpen_with_radius(img.view(), r, sigma, nullptr, 0);
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.w * s.h));
}
BENCHMARK(BM_Sharpening<false>)
    ->Name("BM_Sharpening/24MP")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Sharpening<true>)
    ->Name("BM_Sharpening/preview")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_VignetteGrainPreview(benchmark::State& state) {
  const Size s = preview_size();
  base::Image3F img = make_photo(s);
  trevanoke::model::Recipe r;
  r.effects.grain = 0.3f;
  r.effects.vignette = -0.4f;
  for (auto _ : state) {
    // The call returns no new image: it works through the view on img itself, so copying the photo
    // is not part of the time.
    engine::effects::spatial_finish_scaled(img.view(), r, 0, 0, static_cast<std::uint32_t>(s.w),
                                           static_cast<std::uint32_t>(s.h), 1.0f, 0);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.w * s.h));
}
BENCHMARK(BM_VignetteGrainPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

// A preview redraw after a slider change: local tone gain, sharpening, vignette and grain.
void BM_DetailChainPreview(benchmark::State& state) {
  const Size s = preview_size();
  base::Image3F img = make_photo(s);
  const std::vector<float> lum = luminance(img);
  // The first call of the stage, just below, builds the one-time parts before the loop, as a first
  // render would have done before a slider moves.
  const engine::LocalToneStageInputs in = inputs(make_grid(img), s);
  (void)engine::local_tone_stage(in);
  trevanoke::model::Recipe r;
  r.sharpening = 0.6f;
  r.effects.grain = 0.3f;
  r.effects.vignette = -0.4f;
  const float sigma = engine::sharpening::Sharpener::from_recipe(r).sigma;
  // Tone gain, sharpening and finish follow one another in each iteration, so the reported time is
  // that of a whole redraw and can be held against the target.
  for (auto _ : state) {
    tone_pixels(img, lum, *engine::local_tone_stage(in), in);
    auto done = engine::quality::sharpen_with_radius(img.view(), r, sigma, nullptr, 0);
    benchmark::DoNotOptimize(done);
    engine::effects::spatial_finish_scaled(img.view(), r, 0, 0, static_cast<std::uint32_t>(s.w),
                                           static_cast<std::uint32_t>(s.h), 1.0f, 0);
  }
  // At 2,160,000 pixels a redraw, the 25 ms target corresponds to 86.4 million items per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.w * s.h));
}
BENCHMARK(BM_DetailChainPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
