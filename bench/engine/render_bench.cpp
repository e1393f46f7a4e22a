// The render driver's whole-image steps on the Canon EOS 30D raw of Debian's rawtran-doc, with
// all threads: highlight recovery of the developed photo (its light pushed two stops so that
// channels clip, since the file itself stays below clipping), the histogram and clipping codes
// of the full-size render, and the Lanczos3 resize of that render to a 1800-pixel long edge.
// Without the file, or with PELQUORA_BENCH_QUICK=1, a small synthetic photo stands in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/render_finishing.h"

namespace decode = trevanoke::decode;
namespace engine = trevanoke::engine;
namespace base = trevanoke::base;

namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q != nullptr && std::strcmp(q, "0") != 0;
}

// The developed light with white balance and two stops more exposure, clipped at each
// channel's sensor level.
struct Photo {
  base::Image3F light;
  decode::Rgb gains{2226.0f / 1024.0f, 1.0f, 1485.0f / 1024.0f};
};

Photo make_photo() {
  Photo photo;
  if (!quick() && std::filesystem::exists(kRaw)) {
    auto opened = decode::open_raw_photo(kRaw);
    if (opened) {
      if (opened->description.gains[1] > 0.0f) photo.gains = opened->description.gains;
      opened->description.gains = photo.gains;
      auto developed = decode::develop_raw_photo(std::move(*opened), true, nullptr);
      if (developed && developed->image.pixels.dense() != nullptr) {
        photo.light = std::move(*developed->image.pixels.dense());
      }
    }
  }
  if (photo.light.empty()) {
    photo.light = base::Image3F::create(600, 400).value();
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t y = 0; y < 400; ++y) {
        for (std::size_t x = 0; x < 600; ++x) {
          photo.light.row(c, y)[x] = 0.3f * photo.gains[c] * static_cast<float>(x + y) / 1000.0f;
        }
      }
    }
  }
  const auto levels = engine::clip_levels(photo.gains);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < photo.light.height(); ++y) {
      float* row = photo.light.row(c, y);
      for (std::size_t x = 0; x < photo.light.width(); ++x) {
        row[x] = std::min(row[x] * 4.0f, levels[c]);
      }
    }
  }
  return photo;
}

const Photo& photo() {
  static const Photo p = make_photo();
  return p;
}

// The light as a ROMM-encoded float render (white balance divided out, clipped at 1).
const engine::FloatRgbImage& render() {
  static const engine::FloatRgbImage image = [] {
    const Photo& p = photo();
    const auto w = static_cast<uint32_t>(p.light.width());
    const auto h = static_cast<uint32_t>(p.light.height());
    engine::FloatRgbImage out{std::vector<engine::RgbF>(std::size_t{w} * h), w, h};
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          out.pixels[std::size_t{y} * w + x][c] =
              engine::romm_encode(std::min(p.light.row(c, y)[x] / p.gains[c], 1.0f));
        }
      }
    }
    return out;
  }();
  return image;
}

decode::DevelopedPhoto fresh_photo() {
  decode::DevelopedPhoto d;
  d.description.gains = photo().gains;
  d.image.pixels = decode::PixelStore(photo().light.copy().value());
  d.image.width = static_cast<uint32_t>(photo().light.width());
  d.image.height = static_cast<uint32_t>(photo().light.height());
  return d;
}

void BM_HighlightRecovery(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    decode::DevelopedPhoto d = fresh_photo();
    state.ResumeTiming();
    auto finished = engine::finish_highlight_recovery(std::move(d), nullptr);
    benchmark::DoNotOptimize(finished.has_value());
  }
  state.counters["megapixels"] =
      static_cast<double>(photo().light.width() * photo().light.height()) / 1e6;
}

void BM_Histogram(benchmark::State& state) {
  const engine::FloatRgbImage& image = render();
  for (auto _ : state) {
    const engine::Judged judged = engine::rgb_histogram(image.pixels);
    benchmark::DoNotOptimize((*judged.histogram)[255]);
  }
}

void BM_Lanczos3ResizeTo1800(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    engine::FloatRgbImage copy{render().pixels, render().width, render().height};
    state.ResumeTiming();
    const engine::FloatRgbImage out = engine::resize_to_output(std::move(copy), 1800);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}

BENCHMARK(BM_HighlightRecovery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Histogram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lanczos3ResizeTo1800)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
