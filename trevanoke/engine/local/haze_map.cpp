/*
 * Filters row-major float planes to smooth an estimate while following the edges of a guide plane.
 * bilateral_haze_map splits the guide's range into levels, blurs a weighted copy of the estimate
 * for each on a coarse grid, and blends the two nearest levels at every pixel. guided_haze_map
 * instead fits a local linear model of the estimate against the guide, using a box mean supplied
 * by the caller. three_box_blur is the shared smoother: it blurs rows, transposes, blurs again and
 * transposes back. Apart from the early return for an empty size, planes are expected to hold w *
 * h values.
 */
#include "trevanoke/engine/local/haze_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/error.h"
#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Width of the level weighting, in the guide's own units.
constexpr float kRangeSigma = 2.0f;

// One box pass over a row, reading the row as the previous pass left it.
void box_pass(const float* in, float* out, std::uint32_t length, std::uint32_t r) {
  // Positions outside the row repeat its end values. length must be at least 1, and in and out
  // must not overlap, since the sliding sum still reads samples behind x after out[x] is written.
  const auto at = [&](std::int64_t j) {
    return in[std::clamp<std::int64_t>(j, 0, static_cast<std::int64_t>(length) - 1)];
  };
  const std::int64_t rr = r;
  float s = 0.0f;
  for (std::int64_t j = -rr; j <= rr; ++j) s += at(j);
  const float n = static_cast<float>(2 * r + 1);
  for (std::int64_t x = 0; x < static_cast<std::int64_t>(length); ++x) {
    out[x] = s / n;
    // Slides the window by one sample, so the cost does not depend on r. For {3, 0, 0} and r = 1
    // the sums are 6, 3, 0 and the output is 2, 1, 0. A NaN that enters the sum stays in it to the
    // end of the row.
    s = s + (at(x + rr + 1) - at(x - rr));
  }
}

}  // namespace

// Minimum over a square of side 2r + 1, cut off at the borders, found as a row pass followed by a
// column pass over its result. NaN fails the comparison and is skipped; a window holding nothing
// else gives infinity.
HazePlane min_filter(std::span<const float> v, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
  if (w == 0 || h == 0) return HazePlane(v.size(), 0.0f);
  TREVANOKE_DASSERT(v.size() == std::size_t{w} * h);
  HazePlane t(v.size()), out(v.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    const float* row = v.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t a = x > r ? x - r : 0;
      // Added in 64 bits so that a huge radius cannot wrap around before it is limited to the last
      // column.
      const std::uint32_t b = std::min<std::uint64_t>(std::uint64_t{x} + r, w - 1);
      float m = kInf;
      for (std::uint32_t k = a; k <= b; ++k) {
        if (row[k] < m) m = row[k];
      }
      t[std::size_t{y} * w + x] = m;
    }
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t a = y > r ? y - r : 0;
    const std::uint32_t b = std::min<std::uint64_t>(std::uint64_t{y} + r, h - 1);
    for (std::uint32_t x = 0; x < w; ++x) {
      float m = kInf;
      for (std::uint32_t k = a; k <= b; ++k) {
        const float s = t[std::size_t{k} * w + x];
        if (s < m) m = s;
      }
      out[std::size_t{y} * w + x] = m;
    }
  }
  return out;
}

HazePlane box_blur_rows(std::span<const float> v, std::uint32_t length, std::uint32_t r) {
  HazePlane out(v.begin(), v.end());
  if (length == 0) return out;
  std::vector<float> tmp(length);
  // Three box passes in a row approximate a Gaussian. Values after the last complete row are
  // returned as they came.
  for (std::size_t start = 0; start + length <= out.size(); start += length) {
    float* row = out.data() + start;
    for (int pass = 0; pass < 3; ++pass) {
      box_pass(row, tmp.data(), length, r);
      std::copy(tmp.begin(), tmp.end(), row);
    }
  }
  return out;
}

// The result has width h and height w, so the call that undoes it must swap the two arguments.
HazePlane transpose_plane(std::span<const float> v, std::uint32_t w, std::uint32_t h) {
  HazePlane out(v.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      out[std::size_t{x} * h + y] = v[std::size_t{y} * w + x];
    }
  }
  return out;
}

HazePlane three_box_blur(std::span<const float> v, std::uint32_t w, std::uint32_t h, float sigma) {
  if (w == 0 || h == 0 || !(sigma >= 0.5f)) return HazePlane(v.begin(), v.end());
  // Three boxes of width d have a combined variance of 3 * (d * d - 1) / 12, which gives d =
  // sqrt(12 * sigma^2 / 3 + 1). For sigma 3 that is sqrt(37), about 6.08, so r = 3 and each box is
  // 7 wide. A sigma below 0.5, or NaN, has already returned the input unchanged.
  float t = 12.0f * sigma;
  t = t * sigma;
  t = t / 3.0f;
  t = t + 1.0f;
  const float half = std::round(std::sqrt(t) * 0.5f);
  const std::uint32_t r = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(half));
  const HazePlane rows = box_blur_rows(v, w, r);
  const HazePlane columns = box_blur_rows(transpose_plane(rows, w, h), h, r);
  return transpose_plane(columns, h, w);
}

HazeLevel block_mean_downsample(std::span<const float> v, std::uint32_t w, std::uint32_t h,
                                std::uint32_t cell) {
  HazeLevel out;
  if (cell <= 1) {
    out.values.assign(v.begin(), v.end());
    out.gw = w;
    out.gh = h;
    return out;
  }
  // Rounded up so that leftover pixels get a cell of their own: width 10 with cell 4 gives 3
  // columns, the last covering 2 pixels. Dividing by the real count keeps such a cell a true mean.
  out.gw = (w + cell - 1) / cell;
  out.gh = (h + cell - 1) / cell;
  std::vector<float> sum(std::size_t{out.gw} * out.gh, 0.0f);
  std::vector<std::uint32_t> count(sum.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::size_t x = i % w, y = i / w;
    const std::size_t g = (y / cell) * out.gw + x / cell;
    sum[g] += v[i];
    count[g] += 1;
  }
  out.values.resize(sum.size());
  for (std::size_t g = 0; g < sum.size(); ++g) {
    out.values[g] = sum[g] / static_cast<float>(count[g]);
  }
  return out;
}

// Bilinear read of a reduced level at a full-size pixel. cell must be the one the level was
// reduced with.
float sample_haze_level(std::uint32_t cell, const HazeLevel& level, std::uint32_t x,
                        std::uint32_t y) {
  if (cell <= 1) return level.values[std::size_t{y} * level.gw + x];
  const float c = static_cast<float>(cell);
  const auto axis = [&](std::uint32_t p, std::uint32_t n) {
    // Grid values sit at block centres. With cell 4, pixel 6 lands at 6.5 / 4 - 0.5 = 1.125, and
    // pixel 0 lands at -0.375 and is held to 0, so the borders repeat the outermost cell.
    float g = (static_cast<float>(p) + 0.5f) / c - 0.5f;
    if (!(g >= 0.0f)) g = 0.0f;
    return std::min(g, static_cast<float>(n - 1));
  };
  const float gx = axis(x, level.gw), gy = axis(y, level.gh);
  const std::uint32_t ix = static_cast<std::uint32_t>(gx), iy = static_cast<std::uint32_t>(gy);
  const std::uint32_t jx = std::min(ix + 1, level.gw - 1), jy = std::min(iy + 1, level.gh - 1);
  const float tx = gx - static_cast<float>(ix), ty = gy - static_cast<float>(iy);
  const auto g = [&](std::uint32_t a, std::uint32_t b) {
    return level.values[std::size_t{b} * level.gw + a];
  };
  return ty * (tx * g(jx, jy) + (1.0f - tx) * g(ix, jy)) +
         (1.0f - ty) * (tx * g(jx, iy) + (1.0f - tx) * g(ix, iy));
}

HazePlane bilateral_haze_map(std::span<const float> guide, std::span<const float> estimate,
                             std::uint32_t w, std::uint32_t h, float sigma) {
  float gmin = kInf, gmax = -kInf;
  for (const float g : guide) {
    if (std::isnan(g)) continue;
    gmin = std::min(gmin, g);
    gmax = std::max(gmax, g);
  }
  // A guide that is flat, infinite or entirely NaN offers no edges to follow, and its span could
  // not be divided into levels, so a plain blur is returned.
  if (!std::isfinite(gmin) || !std::isfinite(gmax) || gmax - gmin < 0.000001f) {
    return three_box_blur(estimate, w, h, sigma);
  }
  const float span = gmax - gmin;
  // Levels lie less than one guide unit apart until the cap of 16 takes over: a span of 5 gives 7
  // levels with a step of 5 / 6, a span of 30 gives 16 with a step of 2.
  const std::uint32_t n = std::min<std::uint32_t>(
      std::max<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(span)) + 2, 2), 16);
  const float step = span / static_cast<float>(n - 1);
  // Keeps the blur at no more than 3 cells of sigma, whatever the requested size: sigma 20 gives
  // cell 7 and about 2.86 cells. Up to sigma 3 the grid stays at full resolution.
  const std::uint32_t cell =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(sigma / 3.0f)));
  const float sigma_cells = sigma / static_cast<float>(cell);
  const std::size_t count = guide.size();
  auto levels = base::parallel_map(n, [&](std::size_t k) {
    const float c = static_cast<float>(k) * step + gmin;
    std::vector<float> weight(count), value(count);
    for (std::size_t i = 0; i < count; ++i) {
      const float u = (guide[i] - c) / kRangeSigma;
      // Pixels whose guide is near this level's value c count most, so the estimate does not bleed
      // across strong guide edges.
      weight[i] = std::exp(-0.5f * u * u);
      value[i] = weight[i] * estimate[i];
    }
    HazeLevel wg = block_mean_downsample(weight, w, h, cell);
    HazeLevel vg = block_mean_downsample(value, w, h, cell);
    const HazePlane wb = three_box_blur(wg.values, wg.gw, wg.gh, sigma_cells);
    const HazePlane vb = three_box_blur(vg.values, vg.gw, vg.gh, sigma_cells);
    HazeLevel level;
    level.gw = wg.gw;
    level.gh = wg.gh;
    level.values.resize(wb.size());
    for (std::size_t j = 0; j < wb.size(); ++j) {
      // Dividing the blurred products by the blurred weights makes a weighted mean, which is why
      // both planes must go through the same reduction and blur. The floor avoids dividing by zero
      // where no nearby pixel is close to this level.
      const float d = std::isnan(wb[j]) ? 1e-12f : std::max(wb[j], 1e-12f);
      level.values[j] = vb[j] / d;
    }
    return level;
  });
  const std::vector<HazeLevel>& lv = *levels;
  HazePlane out(count);
  const float last = static_cast<float>(n - 1);
  static_cast<void>(base::parallel_for(h, [&](std::size_t y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      const float t = std::clamp((guide[i] - gmin) / step, 0.0f, last);
      const float tt = std::isnan(t) ? 0.0f : t;
      // Held to n - 2 so that level k + 1 exists. A guide equal to gmax gives k = n - 2 and f = 1,
      // which takes the top level alone. A NaN guide reads level 0.
      const std::uint32_t k = std::min(static_cast<std::uint32_t>(tt), n - 2);
      const float f = tt - static_cast<float>(k);
      const float s0 = sample_haze_level(cell, lv[k], x, static_cast<std::uint32_t>(y));
      const float s1 = sample_haze_level(cell, lv[k + 1], x, static_cast<std::uint32_t>(y));
      out[i] = s1 * f + (1.0f - f) * s0;
    }
  }));
  return out;
}

// Fits estimate ≈ slope * guide + offset in each window, from the means of the guide, the
// estimate, the guide squared and their product.
GuidedHazeMap guided_haze_map(std::span<const float> guide, std::span<const float> estimate,
                              std::uint32_t w, std::uint32_t h, std::uint32_t radius,
                              BoxMeanFn box_mean) {
  const std::size_t n = guide.size();
  GuidedHazeMap out;
  if (box_mean == nullptr) {
    // Without the box filter the model is the estimate itself: slope 0, offset the estimate.
    out.slope.assign(n, 0.0f);
    out.offset.assign(estimate.begin(), estimate.end());
    return out;
  }
  std::vector<float> i2(n), ip(n);
  for (std::size_t i = 0; i < n; ++i) {
    i2[i] = guide[i] * guide[i];
    ip[i] = guide[i] * estimate[i];
  }
  const HazePlane mi = box_mean(guide, w, h, radius);
  const HazePlane mp = box_mean(estimate, w, h, radius);
  const HazePlane mii = box_mean(i2, w, h, radius);
  const HazePlane mip = box_mean(ip, w, h, radius);
  std::vector<float> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rounding can push the variance slightly below zero, hence the floor. The added 0.02 damps
    // the slope where the guide hardly varies: a variance of 0.02 halves it, and a flat guide
    // gives slope 0 and the mean estimate as offset.
    const float var = std::max(mii[i] - mi[i] * mi[i], 0.0f) + 0.02f;
    a[i] = (mip[i] - mi[i] * mp[i]) / var;
    b[i] = mp[i] - a[i] * mi[i];
  }
  // Every pixel lies in many windows with differing fits; averaging the coefficients joins them
  // into smooth planes.
  out.slope = box_mean(a, w, h, radius);
  out.offset = box_mean(b, w, h, radius);
  return out;
}

}  // namespace trevanoke::engine
