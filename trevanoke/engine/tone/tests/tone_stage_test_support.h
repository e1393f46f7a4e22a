// Small photos for the tone stage to measure and a constant local tone curve.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>

#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/local/local_tone_curve.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/local_tone_records.h"

namespace trevanoke::engine {

// A stand-in 48-bin curve: a constant change of `gain` log2 units.
inline std::shared_ptr<const LocalToneCurve> constant_tone_curve(float gain) {
  LocalToneCurve c;
  c.curve.v.fill(gain);
  return std::make_shared<const LocalToneCurve>(c);
}
inline float constant_gain(const LocalToneCurve& c) {
  return c.curve.v[0];
}

// A photo of w × h pixels whose value at (x, y) is f(x, y) on all three channels.
template <class F>
SharedPhoto make_photo(std::uint32_t w, std::uint32_t h, F&& f, bool rendered = false) {
  base::Image3F img;
  if (w != 0 && h != 0) img = base::Image3F::create(w, h).value();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Vec3 v = f(x, y);
      for (int c = 0; c < 3; ++c) img.row(static_cast<std::size_t>(c), y)[x] = v[c];
    }
  }
  auto p = std::make_shared<TonePhoto>();
  p->pixels = std::make_shared<const base::Image3F>(std::move(img));
  p->crop = {w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  p->rendered = rendered;
  return p;
}

// A smooth gradient with a dark corner.
inline SharedPhoto gradient_photo(std::uint32_t w = 64, std::uint32_t h = 48,
                                  bool rendered = false) {
  return make_photo(
      w, h,
      [&](std::uint32_t x, std::uint32_t y) {
        const float v = 0.002f + 0.9f * static_cast<float>(x * y) / static_cast<float>(w * h);
        return Vec3{v, v * 0.8f, v * 0.6f};
      },
      rendered);
}

}  // namespace trevanoke::engine
