// The render driver's previews of a raw photo, timed as a photographer meets them: the first
// preview at a 1800-pixel long edge after opening (decode, development, render), a re-render
// after one tone slider (Exposure), then after one colour slider (Saturation), each through one
// PreviewRenderer kept across the renders; then the full-size quality render to 8-bit sRGB.
// Prints each time and the peak memory of the process. With a DUMP folder it also writes the last
// run's pixels there (the two re-renders as floats, the full-size render as bytes), for comparing
// the develop's output between builds with bench/engine/compare_dumps.py. PELQUORA_RERENDERS=N
// repeats the re-render after Exposure N more times in each run (for profiling it alone).
//   preview_render [RAW] [RUNS] [DUMP]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace engine = trevanoke::engine;
namespace model = trevanoke::model;
namespace base = trevanoke::base;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

engine::RenderPhoto render_photo_of(const std::filesystem::path& path) {
  auto photo = engine::testing::raw_render_photo(path);
  if (!photo) {
    std::fprintf(stderr, "preview_render: %s\n", photo.error().c_str());
    std::exit(1);
  }
  return std::move(*photo);
}

void dump(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The float pixels of a CPU render, written as they are.
void dump_pixels(const std::filesystem::path& path, const engine::RenderOutput& out) {
  if (const auto* p = std::get_if<engine::OutputPixels>(&out)) {
    dump(path, p->image.pixels.data(), p->image.pixels.size() * sizeof(p->image.pixels[0]));
  }
}

long peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path raw = argc > 1 ? argv[1] : "/usr/share/doc/rawtran/IMG_5952.CR2";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::filesystem::path dumps = argc > 3 ? argv[3] : "";
  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const engine::RenderServices services = engine::engine_render_services(profiles, assets);
  const engine::PreviewSteps steps = engine::engine_preview_steps(services);
  const engine::PreviewView view{1800, std::nullopt};

  std::vector<double> first, tone, colour_change, full;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    const engine::RenderPhoto photo = render_photo_of(raw);
    engine::PreviewRenderer renderer;
    model::Recipe recipe = model::default_recipe();
    auto out =
        engine::render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps);
    if (!out) {
      std::fprintf(stderr, "preview_render: %s\n", out.error().message.c_str());
      return 1;
    }
    first.push_back(ms_since(start));

    recipe.exposure = 0.4f;
    auto t = Clock::now();
    out =
        engine::render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps);
    if (!out) return 1;
    tone.push_back(ms_since(t));
    if (!dumps.empty()) dump_pixels(dumps / "exposure.f32", *out);

    // For profiling the re-render alone: PELQUORA_RERENDERS=N repeats it N more times, the
    // Exposure moving between two values so every render is a slider change.
    if (const char* more = std::getenv("PELQUORA_RERENDERS")) {
      for (int i = 0, n = std::atoi(more); i < n; ++i) {
        recipe.exposure = i % 2 == 0 ? 0.3f : 0.4f;
        t = Clock::now();
        if (!engine::render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f,
                                    steps)) {
          return 1;
        }
        tone.push_back(ms_since(t));
      }
    }

    recipe.saturation = 0.25f;
    t = Clock::now();
    out =
        engine::render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps);
    if (!out) return 1;
    colour_change.push_back(ms_since(t));
    if (!dumps.empty()) dump_pixels(dumps / "saturation.f32", *out);

    t = Clock::now();
    auto pixels = engine::render_pixels(photo, recipe, 0, std::nullopt, nullptr, services);
    if (!pixels) return 1;
    std::vector<uint8_t> bytes(pixels->pixels.size() * 3);
    for (std::size_t i = 0; i < pixels->pixels.size(); ++i)
      for (int c = 0; c < 3; ++c)
        bytes[3 * i + static_cast<std::size_t>(c)] = engine::unit_to_u8(pixels->pixels[i][c]);
    full.push_back(ms_since(t));
    if (!dumps.empty()) dump(dumps / "full.u8", bytes.data(), bytes.size());
  }
  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("%s, best of %d\n", raw.c_str(), runs);
  std::printf("first preview at 1800 px (decode, develop, render)  %7.1f ms  (target 250)\n",
              best(first));
  std::printf("re-render after Exposure                             %7.1f ms  (target 45)\n",
              best(tone));
  std::printf("re-render after Saturation                           %7.1f ms  (target 45)\n",
              best(colour_change));
  std::printf("full-size quality render to 8-bit sRGB               %7.1f ms\n", best(full));
  std::printf("peak memory                                          %7ld MiB\n", peak_mib());
  return 0;
}
