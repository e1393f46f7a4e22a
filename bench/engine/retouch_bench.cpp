// The retouch layer in the preview: a re-render at a 1800-pixel long edge after one spot of ten
// is moved, beside the render driver's re-render after an Exposure change of a recipe without
// retouch (the goal: under 1.5 times that). Both run through one PreviewRenderer kept across
// renders, on the Canon EOS 30D raw of Debian's rawtran-doc; without the file, or with
// PELQUORA_BENCH_QUICK=1, a small synthetic photo stands in. Also the heal of one spot alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/retouch/heal.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace engine = trevanoke::engine;
namespace model = trevanoke::model;
namespace decode = trevanoke::decode;
namespace base = trevanoke::base;

namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// Unset or exactly "0" means the full benchmark; any other value, even "00" or "no", selects the
// small photo.
bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

// The photo with its development, which the retouch layer works on.
engine::RenderPhoto make_photo() {
  engine::RenderPhoto photo;
  if (!quick() && std::filesystem::exists(kRaw)) {
    // A raw that fails to load leaves the photo without its tone part, so the test below falls
    // through to the synthetic image just as it does for a missing file.
    if (auto raw = engine::testing::raw_render_photo(kRaw)) photo = std::move(*raw);
  }
  if (!photo.tone) {
    auto image = base::Image3F::create(900, 600).value();
    // A repeating diagonal pattern, equal in all three channels, with values from 0.1 to just
    // under 0.4. At x = 10, y = 5 the sum is 70 + 65 = 135, which leaves 38 modulo 97 and gives
    // about 0.218. Neighbouring pixels differ, so a heal has some structure to work on.
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < 600; ++y)
        for (std::size_t x = 0; x < 900; ++x)
          image.row(c, y)[x] = 0.1f + 0.3f * static_cast<float>((x * 7 + y * 13) % 97) / 97.0f;
    auto tone = std::make_shared<engine::TonePhoto>();
    // The crop must agree with the image made above, since the development below takes its width
    // and height from the crop and not from the pixels.
    tone->crop = engine::DefaultCropFacts{900, 600, 900, 600, 900, 600, 0, 0};
    tone->developed_width = 900;
    tone->developed_height = 600;
    tone->orientation = 1;
    tone->pixels = std::make_shared<const base::Image3F>(std::move(image));
    photo.tone = tone;
    auto facts = std::make_shared<model::PhotoDetails>();
    facts->full_size = {900, 600};
    photo.facts = facts;
  }
  // Runs for the real and the synthetic photo alike and replaces any development the loader set,
  // so in both cases it is built from the same pixels as the tone part.
  auto developed = std::make_shared<decode::DevelopedPhoto>();
  developed->image.pixels = decode::PixelStore(photo.tone->pixels);
  developed->image.width = photo.tone->crop.width;
  developed->image.height = photo.tone->crop.height;
  developed->description.image_size = {photo.tone->crop.full_width, photo.tone->crop.full_height};
  photo.developed = developed;
  return photo;
}

// Built on the first call and shared by all benchmarks. Each of them reaches it before its timed
// loop, through a first render or its setup, so loading the raw is not counted in the timings.
const engine::RenderPhoto& photo() {
  static const engine::RenderPhoto p = make_photo();
  return p;
}

// Makes spot i of a fixed layout: x grows by 0.09 a spot and y cycles through five rows. Spot 4
// lies at x = 0.08 + 0.36 = 0.44, y = 0.25 + 0.48 = 0.73. Spots 2, 5 and 8 clone and the other
// seven of the ten heal. The index has to stay small, as x passes 1 from i = 11 on.
model::RetouchOp spot(int i, float shift) {
  model::RetouchOp op;
  op.mode = i % 3 == 2 ? model::RetouchMode::kClone : model::RetouchMode::kHeal;
  op.shape = model::RetouchSpot{
      {0.08f + 0.09f * static_cast<float>(i) + shift, 0.25f + 0.12f * static_cast<float>(i % 5)},
      0.01f};
  op.offset = {0.03f, -0.04f};
  op.feather = 0.5f;
  return op;
}

// The order of the members matters: C++ initialises them as declared, and the services are made
// from the profiles and assets, then the steps from the services. Moving one up would hand over an
// object not yet constructed.
struct Preview {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  engine::RenderServices services = engine::engine_render_services(profiles, assets);
  engine::PreviewSteps steps = engine::engine_preview_steps(services);
  engine::PreviewRenderer renderer;
  const engine::PreviewView view{1800, std::nullopt};

  // A failed render is reported on the benchmark state as an error, so that its time is not taken
  // for a valid result.
  void render(const model::Recipe& recipe, benchmark::State& state) {
    auto out = engine::render_preview(renderer, photo(), recipe, view, nullptr, nullptr, false,
                                      1.0f, steps);
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out.has_value());
  }
};

void BM_ReRenderAfterExposureWithoutRetouch(benchmark::State& state) {
  Preview preview;
  model::Recipe recipe = model::default_recipe();
  // This untimed render fills the renderer first; without it the first iteration would time a
  // first render and not a re-render.
  preview.render(recipe, state);
  int i = 0;
  for (auto _ : state) {
    // Alternates 0.4 and 0.3, starting with 0.4, so each iteration's recipe differs from the one
    // before and the renderer cannot simply meet an unchanged recipe.
    recipe.exposure = ++i % 2 == 0 ? 0.3f : 0.4f;
    preview.render(recipe, state);
  }
}

void BM_ReRenderAfterSpotEdit(benchmark::State& state) {
  Preview preview;
  model::Recipe recipe = model::default_recipe();
  for (int i = 0; i < 10; ++i) recipe.retouch.push_back(spot(i, 0.0f));
  preview.render(recipe, state);
  int i = 0;
  for (auto _ : state) {
    // Only spot 4 changes; the other nine stay equal to the previous render. Its x switches
    // between 0.444 and 0.44, starting with the moved place, so even the first timed iteration
    // differs from the untimed render.
    recipe.retouch[4] = spot(4, ++i % 2 == 0 ? 0.0f : 0.004f);
    preview.render(recipe, state);
  }
}

// The retouch layer alone with its cache: one spot of ten moved.
void BM_RetouchLayerAfterSpotEdit(benchmark::State& state) {
  model::Recipe recipe = model::default_recipe();
  for (int i = 0; i < 10; ++i) recipe.retouch.push_back(spot(i, 0.0f));
  engine::RetouchCache cache;
  // The request keeps a pointer to the recipe, so the edits in the loop reach it without building
  // a new request. Recipe and cache must both outlive it.
  engine::RetouchRequest request{photo().developed, &recipe};
  request.cache = &cache;
  (void)engine::apply_retouch_layers(request);
  int i = 0;
  for (auto _ : state) {
    recipe.retouch[4] = spot(4, ++i % 2 == 0 ? 0.0f : 0.004f);
    auto layers = engine::apply_retouch_layers(request);
    benchmark::DoNotOptimize(layers.has_value());
  }
}

void BM_HealOneSpot(benchmark::State& state) {
  const engine::RetouchFrame frame =
      engine::retouch_frame(photo().tone->crop, 1,
                            {static_cast<uint32_t>(photo().tone->pixels->width()),
                             static_cast<uint32_t>(photo().tone->pixels->height())});
  // Spot 4 is a heal spot (4 modulo 3 is 1), so this times healing and not cloning. The step is
  // worked out once, outside the loop.
  const engine::SpotStep step = engine::spot_step(spot(4, 0.0f), frame);
  decode::DevelopedPhoto working;
  // The patch is written into the working photo, so it gets its own copy of the pixels; the shared
  // photo must stay unchanged for the other benchmarks. Each iteration works on the result of the
  // previous one.
  working.image.pixels = decode::PixelStore(photo().tone->pixels->copy().value());
  for (auto _ : state) engine::heal_clone_patch(step, working);
  state.counters["radius_px"] = step.radius_px;
}

// Real time is what counts here: work done on other threads would not show in the main thread's
// CPU time.
BENCHMARK(BM_ReRenderAfterExposureWithoutRetouch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReRenderAfterSpotEdit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RetouchLayerAfterSpotEdit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealOneSpot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
