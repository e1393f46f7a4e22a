/*
 * Smooths a plane of log levels at four scales without mixing levels that lie far apart.
 * clarity_scale_planes runs the whole path: it derives the level spacing and cell sizes from the
 * plane, builds one set of small blurred grids per level, then reads each pixel back from the two
 * levels around its own value. Building and reading share the same parameters and must agree on
 * them, and all levels have to exist before the first pixel is read. The box blurs and block means
 * are the steps used to build a level.
 */
#include "trevanoke/engine/local/clarity_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine::clarity {
namespace {

// Levels start this far below the lowest sample and lie kStep apart. build_clarity_level and
// slice_clarity_levels both compute level positions from these two values, so they must change
// together.
constexpr float kOffset = 2.0f;
constexpr float kStep = 0.8f;
constexpr float kRangeSigma = 2.0f;
constexpr std::array<float, 4> kScaleFactors = {0.004f, 0.015f, 0.05f, 0.15f};
// A level count past this would mean a plane spanning thousands of stops: refused by capping.
constexpr std::size_t kMaxLevels = 4096;

// Three box passes of radius r along each row of length `length`, the edges held: each pass
// keeps a running sum, s = s + (in[x + r + 1] - in[x - r]), the positions clamped to the row.
void box_blur_rows(std::vector<float>& v, std::size_t length, std::size_t r) {
  if (length == 0) return;
  const auto last = static_cast<std::ptrdiff_t>(length) - 1;
  const auto rr = static_cast<std::ptrdiff_t>(r);
  const float divisor = static_cast<float>(2 * r + 1);
  // The columns whose window lies inside the row read it without clamping.
  const std::ptrdiff_t inner_from = std::min<std::ptrdiff_t>(rr, last + 1);
  // With length 10 and r = 2, columns 2 to 6 skip the clamp: column 6 reads positions 4 and 9, the
  // last one. When r reaches past the row, the range is empty and the clamped loops do all the
  // work.
  const std::ptrdiff_t inner_to = std::max<std::ptrdiff_t>(inner_from, last - rr);
  std::vector<float> row(length);
  for (std::size_t start = 0; start + length <= v.size(); start += length) {
    float* data = v.data() + start;
    for (int pass = 0; pass < 3; ++pass) {
      // The pass overwrites data while the running sum still needs older samples to its left, so
      // it reads from a copy.
      std::copy_n(data, length, row.data());
      const float* in = row.data();
      const auto at = [&](std::ptrdiff_t j) {
        return in[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, last))];
      };
      float s = 0.0f;
      // The window for x = 0 reaches r positions before the row, where the first sample is
      // repeated.
      for (std::ptrdiff_t j = -rr; j <= rr; ++j) s += at(j);
      std::ptrdiff_t x = 0;
      for (; x < inner_from; ++x) {
        data[x] = s / divisor;
        s = s + (at(x + rr + 1) - at(x - rr));
      }
      for (; x < inner_to; ++x) {
        data[x] = s / divisor;
        s = s + (in[x + rr + 1] - in[x - rr]);
      }
      for (; x <= last; ++x) {
        data[x] = s / divisor;
        s = s + (at(x + rr + 1) - at(x - rr));
      }
    }
  }
}

// box_blur_rows along the columns of a w × h plane, every column's sums kept side by side: the
// same sums in the same order for each column as box_blur_rows gives the transposed plane.
void box_blur_columns(std::vector<float>& v, std::size_t w, std::size_t h, std::size_t r) {
  if (w == 0 || h == 0 || v.size() < w * h) return;
  const auto last = static_cast<std::ptrdiff_t>(h) - 1;
  const auto rr = static_cast<std::ptrdiff_t>(r);
  const float divisor = static_cast<float>(2 * r + 1);
  // s holds one running sum per column, which lets the plane be walked row by row in memory order.
  std::vector<float> in(w * h), s(w);
  const auto row = [&](std::ptrdiff_t j) {
    return in.data() + static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, last)) * w;
  };
  for (int pass = 0; pass < 3; ++pass) {
    std::copy_n(v.data(), w * h, in.data());
    std::fill(s.begin(), s.end(), 0.0f);
    for (std::ptrdiff_t j = -rr; j <= rr; ++j) {
      const float* a = row(j);
      for (std::size_t x = 0; x < w; ++x) s[x] += a[x];
    }
    for (std::ptrdiff_t y = 0; y <= last; ++y) {
      float* out = v.data() + static_cast<std::size_t>(y) * w;
      const float* add = row(y + rr + 1);
      const float* take = row(y - rr);
      for (std::size_t x = 0; x < w; ++x) {
        out[x] = s[x] / divisor;
        s[x] = s[x] + (add[x] - take[x]);
      }
    }
  }
}

}  // namespace

ClarityGridParams clarity_grid_params(std::span<const float> logs, std::size_t width,
                                      std::size_t height) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (float v : logs) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // An empty plane, one with only NaN, or one with an infinite sample falls back to a range of
  // zero.
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = 0.0f;
  ClarityGridParams p;
  p.lmin = lo;
  // The 4 leaves 2 of margin at each end. A range of 10 gives floor(14 / 0.8) + 1 = 18 levels, the
  // last one 11.6 above lmin.
  const float count = std::floor((hi - lo + 4.0f) / kStep) + 1.0f;
  // At least two levels are needed, because slicing reads level k and level k + 1.
  p.level_count = std::clamp<std::size_t>(static_cast<std::size_t>(count), 2, kMaxLevels);
  const auto side = static_cast<float>(std::max(width, height));
  for (std::size_t t = 0; t < 4; ++t) {
    // Sigma follows the longer side, and a cell is about a third of it. With a side of 1000, the
    // factor 0.05 gives sigma 50 and a cell of 16, while 0.004 gives sigma 4 and a cell of 1.
    p.sigma[t] = side * kScaleFactors[t];
    p.cell[t] = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(p.sigma[t] / 3.0f)));
  }
  return p;
}

// The result is h samples wide and w high: sample (x, y) moves to x * h + y.
std::vector<float> transpose_plane(std::span<const float> v, std::size_t w, std::size_t h) {
  std::vector<float> out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) out[x * h + y] = v[y * w + x];
  return out;
}

std::vector<float> three_box_blur(std::span<const float> v, std::size_t w, std::size_t h,
                                  float sigma) {
  std::vector<float> out(v.begin(), v.end());
  // A sigma under 0.5, or NaN, returns the plane unblurred.
  if (w == 0 || h == 0 || !(sigma >= 0.5f)) return out;
  // Three boxes of width W have a variance of 3 * (W * W - 1) / 12. Setting that equal to sigma
  // squared gives W, and half of W is rounded to the radius: sigma 3.125 gives 3.16, so r = 3.
  const float ideal = std::sqrt(12.0f * sigma * sigma / 3.0f + 1.0f) * 0.5f;
  const auto r = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(ideal)));
  box_blur_rows(out, w, r);
  box_blur_columns(out, w, h, r);
  return out;
}

std::vector<float> block_mean_downsample(std::span<const float> v, std::size_t w, std::size_t h,
                                         std::size_t cell, std::size_t& gw, std::size_t& gh) {
  if (cell <= 1) {
    gw = w;
    gh = h;
    return {v.begin(), v.end()};
  }
  // Rounded up, so a partial block at the edge gets its own cell: a width of 10 with cells of 4
  // gives 3 cells.
  gw = (w + cell - 1) / cell;
  gh = (h + cell - 1) / cell;
  std::vector<float> sum(gw * gh, 0.0f);
  if (v.size() < w * h) return sum;
  // Each block's samples are added in the plane's order, row by row.
  for (std::size_t y = 0; y < h; ++y) {
    const float* in = v.data() + y * w;
    float* out = sum.data() + (y / cell) * gw;
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const std::size_t x1 = std::min(w, (gx + 1) * cell);
      float acc = out[gx];
      for (std::size_t x = gx * cell; x < x1; ++x) acc += in[x];
      out[gx] = acc;
    }
  }
  for (std::size_t gy = 0; gy < gh; ++gy) {
    // Edge blocks are divided by the samples they really hold. In the example of width 10 the last
    // block has 2 columns, not 4, and dividing by 4 would darken it.
    const std::size_t rows = std::min(h, (gy + 1) * cell) - gy * cell;
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const std::size_t columns = std::min(w, (gx + 1) * cell) - gx * cell;
      const auto count = static_cast<std::uint32_t>(rows * columns);
      sum[gy * gw + gx] = sum[gy * gw + gx] / static_cast<float>(count);
    }
  }
  return sum;
}

// Each sample is weighted by how near its value is to this level, and the weights and weighted
// values go through the same averaging and blur. Their quotient is therefore a local mean of the
// samples near this level, which keeps strong edges from bleeding.
ClarityLevel build_clarity_level(const ClarityGridParams& p, std::span<const float> logs,
                                 std::size_t w, std::size_t h, std::size_t level) {
  const float c = (p.lmin - kOffset) + static_cast<float>(level) * kStep;
  const std::size_t n = w * h;
  std::vector<float> weight(n), value(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float u = (logs[i] - c) / kRangeSigma;
    weight[i] = std::exp(-0.5f * u * u);
    value[i] = weight[i] * logs[i];
  }
  ClarityLevel out;
  for (std::size_t t = 0; t < 4; ++t) {
    ClarityScaleGrid& g = out[t];
    g.cell = p.cell[t];
    const std::vector<float> ws = block_mean_downsample(weight, w, h, g.cell, g.gw, g.gh);
    const std::vector<float> vs = block_mean_downsample(value, w, h, g.cell, g.gw, g.gh);
    // The blur runs on the small grid, so sigma is converted from pixels to cells: 50 with a cell
    // of 16 becomes 3.125.
    const float s = p.sigma[t] / static_cast<float>(g.cell);
    const std::vector<float> wb = three_box_blur(ws, g.gw, g.gh, s);
    const std::vector<float> vb = three_box_blur(vs, g.gw, g.gh, s);
    g.values.resize(wb.size());
    for (std::size_t j = 0; j < wb.size(); ++j) {
      // Where no sample lies near this level the weight falls towards zero; the floor keeps the
      // division finite.
      const float wt = std::isnan(wb[j]) ? 1e-12f : std::max(wb[j], 0.000000000001f);
      g.values[j] = vb[j] / wt;
    }
  }
  return out;
}

float sample_clarity_grid(const ClarityScaleGrid& g, std::size_t x, std::size_t y) {
  if (g.cell <= 1) return g.values[y * g.gw + x];
  const auto cell = static_cast<float>(g.cell);
  const auto axis = [&](std::size_t p, std::size_t n) {
    // Maps a pixel centre to grid coordinates in which whole numbers are cell centres. With a cell
    // of 4, pixel 5 lands at 0.875, between cells 0 and 1, and pixel 0 lands at -0.375, which is
    // raised to 0.
    float v = (static_cast<float>(p) + 0.5f) / cell - 0.5f;
    if (!(v > 0.0f)) v = 0.0f;
    return std::min(v, static_cast<float>(n - 1));
  };
  const float gx = axis(x, g.gw), gy = axis(y, g.gh);
  const auto ix = static_cast<std::size_t>(gx), iy = static_cast<std::size_t>(gy);
  const std::size_t jx = std::min(ix + 1, g.gw - 1), jy = std::min(iy + 1, g.gh - 1);
  const float tx = gx - static_cast<float>(ix), ty = gy - static_cast<float>(iy);
  const auto G = [&](std::size_t a, std::size_t b) { return g.values[b * g.gw + a]; };
  return ty * (tx * G(jx, jy) + (1.0f - tx) * G(ix, jy)) +
         (1.0f - ty) * (tx * G(jx, iy) + (1.0f - tx) * G(ix, iy));
}

float slice_clarity_levels(const ClarityGridParams& p, std::span<const float> logs, std::size_t w,
                           const std::vector<ClarityLevel>& levels, std::size_t scale,
                           std::size_t i) {
  const float l = logs[i];
  const float raw = std::floor((l - p.lmin + kOffset) / kStep);
  const float top = static_cast<float>(p.level_count - 2);
  // The upper bound keeps k + 1 inside levels. A NaN takes level 0, so the conversion to an index
  // stays defined.
  const float kf = std::min(std::max(std::isnan(raw) ? 0.0f : raw, 0.0f), top);
  const auto k = static_cast<std::size_t>(kf);
  const std::size_t x = i % w, y = i / w;
  const float s0 = sample_clarity_grid(levels[k][scale], x, y);
  const float s1 = sample_clarity_grid(levels[k + 1][scale], x, y);
  // The fraction between the two levels: for l = lmin + 1, 3 / 0.8 gives k = 3, whose level lies
  // at lmin + 0.4, so f = 0.75.
  const float f = std::clamp((l - ((p.lmin - kOffset) + kStep * kf)) / kStep, 0.0f, 1.0f);
  return s1 * f + (1.0f - f) * s0;
}

std::array<std::vector<float>, 4> clarity_scale_planes(std::span<const float> logs, std::size_t w,
                                                       std::size_t h) {
  std::array<std::vector<float>, 4> planes;
  const std::size_t n = w * h;
  // An empty plane or a size that does not match gives four empty planes, so callers must check
  // before indexing.
  if (n == 0 || logs.size() != n) return planes;
  const ClarityGridParams p = clarity_grid_params(logs, w, h);
  // Sized up front so that each parallel task writes only its own slot.
  std::vector<ClarityLevel> levels(p.level_count);
  (void)base::parallel_for(
      p.level_count, [&](std::size_t a) { levels[a] = build_clarity_level(p, logs, w, h, a); });
  for (std::size_t t = 0; t < 4; ++t) {
    planes[t].resize(n);
    (void)base::parallel_for(base::chunk_count(n, 4096), [&](std::size_t c) {
      // Chunks cover separate ranges of 4096 pixels, the last one cut at n, so tasks do not write
      // to the same element.
      for (std::size_t i = c * 4096; i < std::min(n, (c + 1) * 4096); ++i) {
        planes[t][i] = slice_clarity_levels(p, logs, w, levels, t, i);
      }
    });
  }
  return planes;
}

}  // namespace trevanoke::engine::clarity
