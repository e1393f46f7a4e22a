// The colour and scene-tone set-up of one render (targets: under 2 ms), the dehaze measurement
// of a 24-megapixel photo (reduced to the tone stage's 512-pixel measurement copy first), and
// Auto tone with Auto white balance on the Canon EOS 30D raw of rawtran-doc once its developed
// preview exists (target: under 30 ms). PELQUORA_BENCH_QUICK=1 uses small images.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/local/dehaze.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/render_auto_measure.h"
#include "trevanoke/engine/tone/auto_measure.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace engine = trevanoke::engine;
namespace base = trevanoke::base;
using engine::Vec3;

namespace {

// Any value other than exactly 0 selects the small images.
bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

// A running-sum box mean (edge samples repeated), standing in for the local-contrast code's.
engine::HazePlane box_mean(std::span<const float> v, std::uint32_t w, std::uint32_t h,
                           std::uint32_t r) {
  // Averages one line of n samples that lie stride apart. The cost per sample does not depend on
  // r, because the window's sum is carried along. Input and output must be different buffers:
  // samples behind the current one are still read after their output has been written.
  const auto pass = [r](const float* in, float* out, std::size_t n, std::size_t stride) {
    const auto at = [&](std::int64_t j) {
      return in[static_cast<std::size_t>(
                    std::clamp<std::int64_t>(j, 0, static_cast<std::int64_t>(n) - 1)) *
                stride];
    };
    // The sum is kept in double, since a float would gather rounding error over thousands of
    // additions and subtractions.
    double s = 0;
    // Starts with the 2r + 1 samples centred on sample 0, with the first sample standing in for
    // those before the edge.
    for (std::int64_t j = -static_cast<std::int64_t>(r); j <= static_cast<std::int64_t>(r); ++j)
      s += at(j);
    for (std::size_t x = 0; x < n; ++x) {
      out[x * stride] = static_cast<float>(s / (2 * r + 1));
      // Adds the sample that enters the window and takes off the one that leaves. For 3, 6, 9 with
      // r = 1 the sums are 12, 18 and 24, which gives means of 4, 6 and 8. The signed conversion
      // lets x - r go below zero, where the clamp catches it.
      s += at(static_cast<std::int64_t>(x + r + 1)) - at(static_cast<std::int64_t>(x) - r);
    }
  };
  // A square mean splits into a pass over rows into t and a pass over columns into out, the second
  // stepping by w to walk down a column.
  engine::HazePlane t(v.size()), out(v.size());
  for (std::uint32_t y = 0; y < h; ++y)
    pass(v.data() + std::size_t{y} * w, t.data() + std::size_t{y} * w, w, 1);
  for (std::uint32_t x = 0; x < w; ++x) pass(t.data() + x, out.data() + x, h, w);
  return out;
}

// A colour gradient under a veil that is strongest in the top row and fades towards the bottom,
// giving the dehaze measurement something to find. The formula has no random part, so every run
// sees the same pixels.
base::Image3F synthetic_photo(std::size_t w, std::size_t h) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(w);
      const float fy = static_cast<float>(y) / static_cast<float>(h);
      // The veil is 0.5 at the top. There the top left pixel is 0.05 + 0.4 = 0.45 in red, 0.08 +
      // 0.41 = 0.49 in green and 0.02 + 0.2 + 0.425 = 0.645 in blue.
      const float haze = 0.5f * (1.0f - fy);
      img.row(0, y)[x] = 0.05f + 0.4f * fx * fy + haze * 0.8f;
      img.row(1, y)[x] = 0.08f + 0.3f * fy + haze * 0.82f;
      img.row(2, y)[x] = 0.02f + 0.2f * (1 - fx) + haze * 0.85f;
    }
  }
  return img;
}

void BM_ColourAndSceneToneSetUp(benchmark::State& state) {
  trevanoke::model::Recipe r;
  // Each of the eight bands gets different values, the first running from 0.2 down to -0.15 and
  // the last from -0.2 up to 0.15, so that the set-up does not work on a neutral recipe.
  for (int b = 0; b < 8; ++b) r.hsl[b] = {0.2f - 0.05f * b, 0.3f, -0.2f + 0.05f * b};
  r.saturation = -0.2f;
  r.vibrance = 0.35f;
  r.effects.calibration = {{{0.2f, -0.1f}, {0.1f, 0.3f}, {-0.2f, 0.1f}}};
  r.hdr.sdr.brightness = 0.3f;
  for (auto _ : state) {
    // The stages are built from nothing in every iteration, so no earlier result is reused.
    engine::PixelStages st;
    engine::fill_colour_stages(st, r, true, false);
    auto tone = engine::build_scene_tone_curve({0.5f, 0.0f, 0.5f, 0.5f}, 0.3f, -0.2f, -6.0f, -11.0f,
                                               true, false);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(tone);
  }
}

void BM_DehazeMeasurement24Mp(benchmark::State& state) {
  const std::size_t w = quick() ? 1200 : 6000, h = quick() ? 800 : 4000;
  const base::Image3F photo = synthetic_photo(w, h);
  // The registration below passes 0 and then 1, so both kinds of photo are measured.
  const bool rendered = state.range(0) != 0;
  for (auto _ : state) {
    // The reduction is timed as well, and it is the step that has to read the full-size photo.
    const base::Image3F copy = engine::reduce_camera_image(photo.view(), 512).value();
    std::vector<Vec3> px(copy.width() * copy.height());
    for (std::size_t y = 0; y < copy.height(); ++y) {
      for (std::size_t x = 0; x < copy.width(); ++x) {
        // Packs the three separate planes into one row-major list of pixels, the form in which
        // dehaze_stage takes them.
        px[y * copy.width() + x] = {copy.row(0, y)[x], copy.row(1, y)[x], copy.row(2, y)[x]};
      }
    }
    const engine::Dehazing d = engine::dehaze_stage(
        px, px, static_cast<std::uint32_t>(copy.width()), static_cast<std::uint32_t>(copy.height()),
        rendered, std::nullopt, box_mean);
    benchmark::DoNotOptimize(d);
  }
}

// The developed preview as the render driver's measurements read it.
engine::MeasuredPhoto measured_preview(std::shared_ptr<const base::Image3F> img) {
  // The size is read first because the image pointer is moved away just below.
  const auto w = static_cast<std::uint32_t>(img->width());
  const auto h = static_cast<std::uint32_t>(img->height());
  auto tone = std::make_shared<engine::TonePhoto>();
  tone->pixels = std::move(img);
  // Every size given here and below is that of the preview and the offsets are 0, so the preview
  // stands for a whole uncropped photo.
  tone->crop = engine::DefaultCropFacts{w, h, w, h, w, h, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  auto facts = std::make_shared<trevanoke::model::PhotoDetails>();
  facts->full_size = {w, h};
  facts->image_size = {w, h};
  engine::RenderPhoto photo;
  photo.tone = std::move(tone);
  photo.facts = std::move(facts);
  return engine::MeasuredPhoto(std::move(photo));
}

// The raw is developed on the first call only. A null result is kept too, so after a failure later
// calls return null without trying again.
std::shared_ptr<const base::Image3F> developed_30d() {
  static const std::shared_ptr<const base::Image3F> img =
      []() -> std::shared_ptr<const base::Image3F> {
    const char* path = "/usr/share/doc/rawtran/IMG_5952.CR2";
    if (!std::filesystem::exists(path)) return nullptr;
    auto opened = trevanoke::decode::open_raw_photo(path);
    if (!opened) return nullptr;
    // Written as a negated test so that a NaN green gain is replaced along with zero and negative
    // ones.
    if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
    // The false asks for the half-size form, which is enough for a preview.
    auto developed = trevanoke::decode::develop_raw_photo(std::move(*opened), false, nullptr);
    if (!developed) return nullptr;
    // The preview the application keeps of an opened photo (2048 pixels on its long edge).
    auto preview = engine::reduce_camera_image(developed->image.pixels.base_view(), 2048);
    if (!preview) return nullptr;
    return std::make_shared<const base::Image3F>(std::move(*preview));
  }();
  return img;
}

void BM_AutoToneAndWhiteBalance30D(benchmark::State& state) {
  const auto img = developed_30d();
  if (!img) {
    state.SkipWithError("rawtran-doc is not installed");
    return;
  }
  const engine::MeasuredPhoto photo = measured_preview(img);
  // The profiles and the asset store are declared before the services built on them, and therefore
  // outlive both the services and the measurement.
  const trevanoke::model::testing::FakeProfileServices profiles;
  trevanoke::model::AssetStore assets;
  const engine::RenderServices services = engine::engine_render_services(profiles, assets);
  const engine::AutoMeasure measure(photo, services);
  const trevanoke::model::Recipe recipe;
  for (auto _ : state) {
    // Both measurements run in each iteration, so the reported time is that of the pair.
    auto wb = measure.auto_white_balance(recipe);
    auto tone = measure.auto_tone(recipe);
    if (!wb || !tone) state.SkipWithError("measurement failed");
    benchmark::DoNotOptimize(wb);
    benchmark::DoNotOptimize(tone);
  }
}

// The percentiles and slider rules of Auto tone alone, on a 1024 × 683 measurement render.
void BM_AutoToneValues(benchmark::State& state) {
  std::vector<Vec3> px(1024 * 683);
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Spreads the tones without a random generator. The multiplier ends in 761, which shares no
    // factor with 1000, so every run of 1000 pixels takes each value from 0 to 0.999 once: pixel 1
    // gets 0.761 and pixel 2 gets 0.522.
    const float t = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
    px[i] = {t, t * 0.8f, t * t};
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine::auto_tone_values(px));
}

}  // namespace

BENCHMARK(BM_AutoToneValues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourAndSceneToneSetUp)->Unit(benchmark::kMillisecond);
// The two arguments reach the benchmark as state.range(0). Wall-clock time also counts work done
// on other threads.
BENCHMARK(BM_DehazeMeasurement24Mp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AutoToneAndWhiteBalance30D)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
