// The render driver's previews of a raw photo, timed as a photographer meets them: the first
// preview at a 1800-pixel long edge after opening (decode, the quick half-size development and
// render, with the full development made beside the render, as the application starts it once
// the quick one is there; PELQUORA_FULL_AT_OPEN=1 starts it beside the quick decode instead),
// the same from the full development for comparison, then each later preview from the full one:
// a re-render after one tone slider (Exposure), one colour slider (Saturation), Contrast and a
// local mask's change, each through one PreviewRenderer kept across the renders as the
// application keeps its workspaces; the reduced frames of a drag at 900 pixels; then the
// full-size quality render to 8-bit sRGB. Wall and CPU times (the machine may be shared: the CPU
// time is the steadier). Prints each time and the peak memory of the process. With a DUMP folder
// it also writes the last run's pixels there (the first preview and the re-renders after
// Exposure, Saturation, Contrast and the mask change as floats, the full-size render as bytes),
// for comparing the develop's output between builds with bench/engine/compare_dumps.py.
// PELQUORA_RERENDERS=N repeats the re-render after Exposure N more times in each run,
// PELQUORA_MASK_RERENDERS=N the mask change (for profiling either alone), and
// PELQUORA_FIRST_ONLY=1 times the first preview alone.
//   preview_render [RAW] [RUNS] [DUMP]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/render/tests/sky_mask.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace engine = trevanoke::engine;
namespace model = trevanoke::model;
namespace base = trevanoke::base;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

engine::RenderPhoto render_photo_of(const std::filesystem::path& path, bool full = true) {
  auto photo = engine::testing::raw_render_photo(path, full);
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

// One timed re-render: the best wall time and the process's CPU time of it.
struct Timing {
  std::vector<double> wall, cpu;
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
};

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

using engine::testing::sky_mask;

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
  // The reduced frame of a drag: a quarter of the preview's pixels.
  const engine::PreviewView drag_view{900, std::nullopt};

  const bool first_only = std::getenv("PELQUORA_FIRST_ONLY") != nullptr;
  Timing first, full_ready, first_full, tone, fresh_tone, colour_change, contrast, mask, drag, full;
  for (int run = 0; run < runs; ++run) {
    // The first preview from the quick development, the full one made beside its render.
    auto start = Clock::now();
    double c0 = cpu_ms();
    const bool full_at_open = std::getenv("PELQUORA_FULL_AT_OPEN") != nullptr;
    std::future<engine::RenderPhoto> full_photo;
    const auto develop_full = [&] {
      full_photo = std::async(std::launch::async, [&] { return render_photo_of(raw, true); });
    };
    if (full_at_open) develop_full();
    model::Recipe recipe = model::default_recipe();
    {
      const engine::RenderPhoto quick = render_photo_of(raw, false);
      if (!full_at_open) develop_full();
      engine::PreviewRenderer quick_renderer;
      auto shown = engine::render_preview(quick_renderer, quick, recipe, view, nullptr, nullptr,
                                          false, 1.0f, steps);
      if (!shown) {
        std::fprintf(stderr, "preview_render: %s\n", shown.error().message.c_str());
        return 1;
      }
      first.add(ms_since(start), cpu_ms() - c0);
      if (!dumps.empty()) dump_pixels(dumps / "first.f32", *shown);
    }
    (void)full_photo.get();
    full_ready.add(ms_since(start), cpu_ms() - c0);
    if (first_only) continue;

    // The same first preview waiting on the full development, which the later previews use.
    start = Clock::now();
    c0 = cpu_ms();
    const engine::RenderPhoto photo = render_photo_of(raw, true);
    engine::PreviewRenderer renderer;
    auto out =
        engine::render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps);
    if (!out) {
      std::fprintf(stderr, "preview_render: %s\n", out.error().message.c_str());
      return 1;
    }
    first_full.add(ms_since(start), cpu_ms() - c0);

    // One slider change and the re-render it asks for, timed.
    auto rerender = [&](Timing& timing, const engine::PreviewView& v) {
      const auto t = Clock::now();
      const double c = cpu_ms();
      out =
          engine::render_preview(renderer, photo, recipe, v, nullptr, nullptr, false, 1.0f, steps);
      if (!out) {
        std::fprintf(stderr, "preview_render: %s\n", out.error().message.c_str());
        std::exit(1);
      }
      timing.add(ms_since(t), cpu_ms() - c);
    };
    recipe.exposure = 0.4f;
    rerender(tone, view);
    if (!dumps.empty()) dump_pixels(dumps / "exposure.f32", *out);

    // For profiling the re-render alone: PELQUORA_RERENDERS=N repeats it N more times, the
    // Exposure at a new value each time (a value seen just before may still have its scene-stage
    // results kept), then back at 0.4.
    if (const char* more = std::getenv("PELQUORA_RERENDERS")) {
      for (int i = 0, n = std::atoi(more); i < n; ++i) {
        recipe.exposure = 0.3f + 0.001f * static_cast<float>(i % 100);
        rerender(tone, view);
      }
      recipe.exposure = 0.4f;
    }

    // What a render workspace built for each call (the facade's way before it kept them) pays.
    {
      recipe.exposure = 0.3f;
      const auto t = Clock::now();
      const double c = cpu_ms();
      engine::PreviewRenderer fresh;
      if (!engine::render_preview(fresh, photo, recipe, view, nullptr, nullptr, false, 1.0f,
                                  steps)) {
        return 1;
      }
      fresh_tone.add(ms_since(t), cpu_ms() - c);
      recipe.exposure = 0.4f;
    }

    recipe.saturation = 0.25f;
    rerender(colour_change, view);
    if (!dumps.empty()) dump_pixels(dumps / "saturation.f32", *out);
    recipe.contrast = 0.2f;
    rerender(contrast, view);
    if (!dumps.empty()) dump_pixels(dumps / "contrast.f32", *out);
    recipe.masks = {sky_mask(0.5f)};
    (void)engine::render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f,
                                 steps);
    recipe.masks = {sky_mask(-0.5f)};
    rerender(mask, view);
    if (!dumps.empty()) dump_pixels(dumps / "mask.f32", *out);
    // PELQUORA_MASK_RERENDERS=N repeats the mask change N more times, each to a new value (for
    // profiling it alone).
    if (const char* more = std::getenv("PELQUORA_MASK_RERENDERS")) {
      for (int i = 0, n = std::atoi(more); i < n; ++i) {
        recipe.masks = {sky_mask(0.4f - 0.001f * static_cast<float>(i % 100))};
        rerender(mask, view);
      }
      recipe.masks = {sky_mask(-0.5f)};
    }
    // The frames of a Contrast drag at a quarter of the pixels (PELQUORA_DRAG_FRAMES of them,
    // 4 by default).
    const char* frames = std::getenv("PELQUORA_DRAG_FRAMES");
    for (int i = 0, n = frames ? std::max(1, std::atoi(frames)) : 4; i < n; ++i) {
      recipe.contrast = 0.1f * static_cast<float>(i);
      rerender(drag, drag_view);
    }

    auto t = Clock::now();
    const double c = cpu_ms();
    auto pixels = engine::render_pixels(photo, recipe, 0, std::nullopt, nullptr, services);
    if (!pixels) return 1;
    std::vector<uint8_t> bytes(pixels->pixels.size() * 3);
    for (std::size_t i = 0; i < pixels->pixels.size(); ++i)
      for (int ch = 0; ch < 3; ++ch)
        bytes[3 * i + static_cast<std::size_t>(ch)] = engine::unit_to_u8(pixels->pixels[i][ch]);
    full.add(ms_since(t), cpu_ms() - c);
    if (!dumps.empty()) dump(dumps / "full.u8", bytes.data(), bytes.size());
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto line = [&](const char* what, const Timing& timing, const char* target) {
    std::printf("%-52s %7.1f ms  (CPU %7.1f ms)  %s\n", what, best(timing.wall), best(timing.cpu),
                target);
  };
  std::printf("%s, best of %d\n", raw.c_str(), runs);
  line("first preview at 1800 px (decode, quick develop)", first, "(target 200)");
  line("  the full development there (made beside it)", full_ready, "");
  if (first_only) {
    std::printf("peak memory                                          %7ld MiB\n", peak_mib());
    return 0;
  }
  line("  first preview from the full development", first_full, "");
  line("re-render after Exposure", tone, "(target 45)");
  line("  the same in a workspace built for the call", fresh_tone, "");
  line("re-render after Saturation", colour_change, "(target 45)");
  line("re-render after Contrast", contrast, "(target 45)");
  line("re-render after a mask change", mask, "(target 45)");
  line("reduced drag frame at 900 px (Contrast)", drag, "(target 15)");
  line("full-size quality render to 8-bit sRGB", full, "");
  std::printf("peak memory                                          %7ld MiB\n", peak_mib());
  return 0;
}
