/*
 * Resamples, widens and masks float RGB images at the end of a render. A resize runs from
 * resize_to_output through resize_keep_highlights to lanczos3_resize, which takes its weights for
 * each output row and column from filter_taps. The highlight scaling has to surround the resize,
 * because the last pass clamps to 0..1. mark_outside writes NaN into uncovered pixels, and the
 * clamps here let it through. Parallel rows and chunks each write only their own pixels, so they
 * need no lock.
 */
#include "trevanoke/engine/render/render_finishing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/sharpening.h"

namespace trevanoke::engine {
namespace {

constexpr float kLanczosSupport = 3.0f;

float sinc(float t) {
  const float a = t * std::numbers::pi_v<float>;
  // At 0 the quotient would be 0 / 0, which is NaN.
  return t == 0.0f ? 1.0f : std::sin(a) / a;
}

float lanczos3(float x) {
  return std::fabs(x) < kLanczosSupport ? sinc(x) * sinc(x / kLanczosSupport) : 0.0f;
}

// Clamp as the image library writes it: NaN falls through both tests.
float clamp_unit(float v) {
  return clamp_to_output(v);
}

// The source taps of one output position along an axis: the first source index and the
// normalised weights.
struct Taps {
  uint32_t first = 0;
  std::vector<float> weights;
};

// Shrinking stretches the kernel by the ratio so that no source pixel is skipped; enlarging keeps
// its own width. From 6000 to 2000 the ratio is 3 and the support 9: output 0 has its centre at
// 1.5, so the left end, -8, is cut to 0, the right end is 11, and sources 0 to 10 are its taps.
// Both sizes must be above 0, which lanczos3_resize checks first.
std::vector<Taps> filter_taps(uint32_t source, uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = kLanczosSupport * sratio;
  std::vector<Taps> taps(target);
  for (uint32_t out = 0; out < target; ++out) {
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - support)), 0,
                                             int64_t{source} - 1);
    const int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + support)),
                                              left + 1, int64_t{source});
    const float position = centre - 0.5f;
    Taps& t = taps[out];
    t.first = static_cast<uint32_t>(left);
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float w = lanczos3((static_cast<float>(i) - position) / sratio);
      t.weights.push_back(w);
      sum += w;
    }
    // Taps cut off at an image edge change the raw sum; dividing by it keeps a flat area at its
    // own value.
    for (float& w : t.weights) w /= sum;
  }
  return taps;
}

}  // namespace

// 6000 × 4000 at 1500 gives 1500 × 1000. A very thin image can round to a zero side, as 10000 × 3
// at 1000 gives 1000 × 0, and lanczos3_resize then returns no pixels.
ResizeTarget resize_target(uint32_t width, uint32_t height, uint32_t long_edge) {
  const double longest = std::max(width, height);
  if (longest == 0) return {};
  return {static_cast<uint32_t>(std::round(static_cast<double>(width) * long_edge / longest)),
          static_cast<uint32_t>(std::round(static_cast<double>(height) * long_edge / longest))};
}

FloatRgbImage lanczos3_resize(const FloatRgbImage& image, uint32_t width, uint32_t height) {
  const std::size_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || width == 0 || height == 0 || image.pixels.size() != w * h) {
    return FloatRgbImage{{}, width, height};
  }
  if (width == w && height == h) {
    return FloatRgbImage{image.pixels, image.width, image.height};
  }
  // Vertical pass: height rows of the source width, unclamped.
  const std::vector<Taps> vertical = filter_taps(image.height, height);
  // Overshoot and negative values stay in this buffer, since clamping them here would change the
  // sums of the second pass.
  std::vector<RgbF> middle(w * std::size_t{height});
  (void)base::parallel_for(std::size_t{height}, [&](std::size_t y) {
    RgbF* out = middle.data() + y * w;
    std::fill_n(out, w, RgbF{0.0f, 0.0f, 0.0f});
    const Taps& t = vertical[y];
    for (std::size_t i = 0; i < t.weights.size(); ++i) {
      const RgbF* in = image.pixels.data() + (t.first + i) * w;
      const float weight = t.weights[i];
      for (std::size_t x = 0; x < w; ++x) {
        out[x][0] += in[x][0] * weight;
        out[x][1] += in[x][1] * weight;
        out[x][2] += in[x][2] * weight;
      }
    }
  });
  // Horizontal pass, clamped to the float sample range.
  const std::vector<Taps> horizontal = filter_taps(image.width, width);
  FloatRgbImage result{std::vector<RgbF>(std::size_t{width} * height), width, height};
  (void)base::parallel_for(std::size_t{height}, [&](std::size_t y) {
    const RgbF* in = middle.data() + y * w;
    RgbF* out = result.pixels.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      const Taps& t = horizontal[x];
      RgbF sum{0.0f, 0.0f, 0.0f};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const RgbF& p = in[t.first + i];
        sum[0] += p[0] * t.weights[i];
        sum[1] += p[1] * t.weights[i];
        sum[2] += p[2] * t.weights[i];
      }
      out[x] = {clamp_unit(sum[0]), clamp_unit(sum[1]), clamp_unit(sum[2])};
    }
  });
  return result;
}

bool resize_keeps_size(uint32_t width, uint32_t height, uint32_t long_edge) {
  return long_edge == 0 || long_edge >= std::max(width, height);
}

FloatRgbImage resize_keep_highlights(FloatRgbImage image, uint32_t long_edge) {
  if (resize_keeps_size(image.width, image.height, long_edge)) return image;
  const ResizeTarget target = resize_target(image.width, image.height, long_edge);
  // The brightest finite sample: NaN is ignored, and so is infinity, which would turn every
  // other sample into 0 × ∞ = NaN after the resize.
  float brightest = -INFINITY;
  for (const RgbF& p : image.pixels) {
    for (float v : p) {
      if (v > brightest && std::isfinite(v)) brightest = v;
    }
  }
  // Lanczos weights can lift a result above its brightest input, so the scale leaves room for
  // twice that. With a brightest sample of 4, u is 8, finite samples go in at 0.5 or less, and
  // results up to 8 come back uncut. Negative results still end at 0.
  const float u = brightest > 1.0f ? 2.0f * brightest : 1.0f;
  if (u != 1.0f) {
    for (RgbF& p : image.pixels) {
      for (float& v : p) v /= u;
    }
  }
  FloatRgbImage resized = lanczos3_resize(image, target.width, target.height);
  image = {};
  if (u != 1.0f) {
    for (RgbF& p : resized.pixels) {
      for (float& v : p) v *= u;
    }
  }
  return resized;
}

FloatRgbImage resize_to_output(FloatRgbImage image, uint32_t long_edge) {
  FloatRgbImage resized = resize_keep_highlights(std::move(image), long_edge);
  // The clamp is needed on both paths: multiplying back by u can leave samples above 1, and an
  // image that keeps its size was never clamped.
  constexpr std::size_t kPiece = 1 << 16;
  (void)base::parallel_chunks(std::span<RgbF>(resized.pixels), kPiece,
                              [](std::size_t, std::span<RgbF> chunk) {
                                for (RgbF& p : chunk) {
                                  for (float& v : p) v = clamp_unit(v);
                                }
                              });
  return resized;
}

// Left 10, width 100 and margin 16 give 0 to 126. The sums are 64-bit so that the far side cannot
// wrap before it is cut. The widened region must begin inside the output, as the sizes are
// unsigned differences.
RenderRegion expand_region(const RenderRegion& r, uint32_t margin, uint32_t out_w, uint32_t out_h) {
  const uint32_t x0 = r.left > margin ? r.left - margin : 0;
  const uint32_t y0 = r.top > margin ? r.top - margin : 0;
  const uint64_t right = std::min<uint64_t>(uint64_t{r.left} + r.width + margin, out_w);
  const uint64_t bottom = std::min<uint64_t>(uint64_t{r.top} + r.height + margin, out_h);
  return {x0, y0, static_cast<uint32_t>(right - x0), static_cast<uint32_t>(bottom - y0)};
}

void mark_outside(std::span<RgbF> pixels, const CoverageRender& render,
                  const RenderRegion& region) {
  if (!render.geometry->perspective_or_manual() && render.photo->coverage == nullptr) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t width = std::max<uint32_t>(region.width, 1);
  const std::size_t rows = base::chunk_count(pixels.size(), width);
  (void)base::parallel_for(rows, [&](std::size_t row) {
    const std::size_t end = std::min(pixels.size(), (row + 1) * width);
    for (std::size_t k = row * width; k < end; ++k) {
      const float x = static_cast<float>(k % width + region.left);
      const float y = static_cast<float>(k / width + region.top);
      // Positions are pixel centres within the full output, not the region: column 0 of a region
      // with left 10, in an output 100 wide, gives u = 10.5 / 100 = 0.105.
      const float u = (x + 0.5f) / static_cast<float>(render.out_width);
      const float v = (y + 0.5f) / static_cast<float>(render.out_height);
      if (!sample_output_position(*render.photo, render.lens, *render.geometry, u, v)) {
        pixels[k] = {nan, nan, nan};
      }
    }
  });
}

}  // namespace trevanoke::engine
