/*
 * Rebuilds an RGB image from a mosaic with one sample per pixel, or reduces an image to half size
 * from 2 × 2 blocks. On the Bayer path the whole green plane is made first, since the colour pass
 * reads green at a pixel and at its neighbours to form colour differences; other tables go to
 * demosaic_xtrans. The half-size reducers share one rule for placing blocks and one row mapper,
 * and differ in how they combine a block's samples. Each parallel row writes its own output row
 * alone.
 */
#include "trevanoke/decode/demosaic.h"

#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/xtrans.h"

namespace trevanoke::decode {

namespace {

constexpr float kGradientEpsilon = 0.00001f;  // bits 0x3727c5ac
constexpr uint8_t kRed = 0, kGreen = 1, kBlue = 2;

// Runs body(y) for every row in parallel; rows are independent.
template <class Body>
void for_rows(std::size_t rows, Body&& body) {
  base::PoolOptions<> options;
  options.grain = 4;
  (void)base::parallel_for(
      rows, [&](std::size_t y) { body(y); }, options);
}

// Inverse distance: 1 for a side neighbour, about 0.707 for a diagonal one. Callers skip the
// centre, where the distance would be 0.
float tap_weight(int dx, int dy) {
  return 1.0f / std::sqrt(static_cast<float>(dx * dx + dy * dy));
}

struct NeighbourTap {
  std::ptrdiff_t dx = 0, dy = 0;
  float weight = 0;
};
// The neighbours holding one target colour around a cell; the first `count` taps are valid. A cell
// that has the target colour itself needs none.
struct CellTaps {
  bool needs = false;
  int count = 0;
  std::array<NeighbourTap, 8> taps{};
};
// [row parity][column parity][0 red, 1 blue]
using BayerNeighbours = std::array<std::array<std::array<CellTaps, 2>, 2>, 2>;

// Works out the taps once per parity, which is valid because the table repeats every two rows and
// columns. With rows RG / GB, the red cell at (0, 0) finds blue on its four diagonals, while the
// green cell at (0, 1) finds red left and right and blue above and below.
BayerNeighbours bayer_neighbours(const CfaPattern& pattern) {
  BayerNeighbours table{};
  for (int p = 0; p < 2; ++p) {
    for (int q = 0; q < 2; ++q) {
      for (int t = 0; t < 2; ++t) {
        const uint8_t target = t == 0 ? kRed : kBlue;
        CellTaps& cell = table[p][q][t];
        cell.needs = pattern.at(p, q) != target;
        if (!cell.needs) continue;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            // The + 2 keeps the operand from being negative: -1 % 2 is -1 in C++, not the parity 1
            // wanted here.
            if (pattern.at((p + dy + 2) % 2, (q + dx + 2) % 2) != target) continue;
            cell.taps[cell.count++] = {dx, dy, tap_weight(dx, dy)};
          }
        }
      }
    }
  }
  return table;
}

float green_estimate(float c, float l, float r, float u, float d, float l2, float r2, float u2,
                     float d2) {
  const float hc = 2.0f * c - l2 - r2;
  const float vc = 2.0f * c - u2 - d2;
  const float eh = (l + r) * 0.5f + hc * 0.25f;
  const float ev = (u + d) * 0.5f + vc * 0.25f;
  const float wh = 1.0f / (std::fabs(hc) + std::fabs(l - r) + kGradientEpsilon);
  const float wv = 1.0f / (std::fabs(vc) + std::fabs(u - d) + kGradientEpsilon);
  float e = (eh * wh + ev * wv) / (wh + wv);
  if (std::isnan(e)) return e;
  // The curvature term can overshoot, so the result is held within the four near greens. With c =
  // 1, near greens of 0.2 and far samples of 0, both estimates are 0.7 and the clamp gives 0.2.
  const float lo = std::fmin(std::fmin(l, r), std::fmin(u, d));
  const float hi = std::fmax(std::fmax(l, r), std::fmax(u, d));
  if (e < lo) e = lo;
  if (e > hi) e = hi;
  return e;
}

// Pass 1 for one row of the green plane.
void bayer_green_row(const Mosaic& m, base::PlaneView<float> green, std::size_t y) {
  const auto s = m.samples;
  const std::size_t w = s.width(), h = s.height();
  float* out = green.row(y);
  const float* row = s.row(y);
  const bool inner_row = y >= 2 && y + 3 <= h;
  auto at = [&](std::ptrdiff_t x, std::ptrdiff_t yy) {
    return s(mirror_index(x, w), mirror_index(yy, h));
  };
  auto mirrored = [&](std::size_t x) {
    const std::ptrdiff_t X = static_cast<std::ptrdiff_t>(x), Y = static_cast<std::ptrdiff_t>(y);
    out[x] = green_estimate(row[x], at(X - 1, Y), at(X + 1, Y), at(X, Y - 1), at(X, Y + 1),
                            at(X - 2, Y), at(X + 2, Y), at(X, Y - 2), at(X, Y + 2));
  };
  // Columns [lo, hi) can read two samples to each side directly: 2 and 3 for a width of 6. Outside
  // an inner row lo = hi = w, which sends every non-green pixel through mirrored().
  const std::size_t lo = inner_row ? std::min<std::size_t>(2, w) : w;
  const std::size_t hi = inner_row && w >= 5 ? w - 2 : lo;
  for (std::size_t x = 0; x < w; ++x) {
    if (m.pattern->at(y, x) == kGreen) {
      out[x] = row[x];
    } else if (x < lo || x >= hi) {
      mirrored(x);
    } else {
      const float* up = s.row(y - 1);
      const float* up2 = s.row(y - 2);
      const float* dn = s.row(y + 1);
      const float* dn2 = s.row(y + 2);
      out[x] = green_estimate(row[x], row[x - 1], row[x + 1], up[x], dn[x], row[x - 2], row[x + 2],
                              up2[x], dn2[x]);
    }
  }
}

// Pass 2 for one output row.
void bayer_color_row(const Mosaic& m, base::PlaneView<const float> green,
                     const BayerNeighbours& table, base::ImageView3<float> out, std::size_t y) {
  const auto s = m.samples;
  const std::size_t w = s.width(), h = s.height();
  const float* row = s.row(y);
  const float* grow = green.row(y);
  float* r_out = out.row(0, y);
  float* g_out = out.row(1, y);
  float* b_out = out.row(2, y);
  const bool inner_row = y >= 1 && y + 2 <= h;
  for (std::size_t x = 0; x < w; ++x) {
    const float gc = grow[x];
    g_out[x] = gc;
    const uint8_t own = m.pattern->at(y, x);
    const bool inner = inner_row && x >= 1 && x + 2 <= w;
    for (int t = 0; t < 2; ++t) {
      const uint8_t target = t == 0 ? kRed : kBlue;
      float value;
      if (own == target) {
        value = row[x];
      } else {
        float num = 0, den = 0;
        // Tracks whether every input to this value is non-negative, which decides the clamp below.
        bool non_negative = gc >= 0;
        auto add = [&](float sample, float g, float weight) {
          num += weight * (sample - g);
          den += weight;
          non_negative = non_negative && sample >= 0 && g >= 0;
        };
        if (inner) {
          const CellTaps& cell = table[y % 2][x % 2][t];
          for (int k = 0; k < cell.count; ++k) {
            const NeighbourTap& tap = cell.taps[k];
            // A negative offset turns into a large unsigned value and the sum wraps back to x - 1
            // or y - 1; `inner` guarantees that the position exists.
            const std::size_t xx = x + tap.dx, yy = y + tap.dy;
            add(s(xx, yy), green(xx, yy), tap.weight);
          }
        } else {
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
              if (dx == 0 && dy == 0) continue;
              const std::size_t xx = mirror_index(static_cast<std::ptrdiff_t>(x) + dx, w);
              const std::size_t yy = mirror_index(static_cast<std::ptrdiff_t>(y) + dy, h);
              // Mirroring by one keeps the parity (-1 becomes 1), so the border finds the same
              // colours as the table would. The weight still comes from the offset before
              // mirroring.
              if (m.pattern->at(yy, xx) != target) continue;
              add(s(xx, yy), green(xx, yy), tap_weight(dx, dy));
            }
          }
        }
        // Adds the weighted mean of (sample - green) to this pixel's green: with gc = 0.5, samples
        // 0.4 and 0.6 and greens 0.3 and 0.5, the value is 0.6. With no neighbour of the colour,
        // as in an image one pixel wide, green stands in.
        value = den > 0 ? gc + num / den : gc;
        // Only an undershoot made by the interpolation is cut to 0; a negative that follows from
        // negative input is kept.
        if (non_negative && value < 0) value = 0;
      }
      (t == 0 ? r_out : b_out)[x] = value;
    }
  }
}

// The 2 × 2 block of a half-size output pixel: [x0, x1) × [y0, y1).
struct Block {
  std::size_t x0, x1, y0, y1;
};
// The last block of an odd size moves back to stay two wide: a width of 5 gives columns 0-1, 2-3
// and 3-4, so column 3 counts twice. A Bayer block therefore keeps all its colours. Only a
// dimension of 1 gives a narrower block.
Block half_block(std::size_t w, std::size_t h, std::size_t x, std::size_t y) {
  const std::size_t x0 = w < 2 ? 0 : std::min(2 * x, w - 2);
  const std::size_t y0 = h < 2 ? 0 : std::min(2 * y, h - 2);
  return {x0, std::min(x0 + 2, w), y0, std::min(y0 + 2, h)};
}

// Sizes round up, so 5 × 3 becomes 3 × 2. `pixel` is called from several rows at once and must not
// change shared state.
template <class Pixel>
base::Result<base::Image3F> map_half(std::size_t w, std::size_t h, Pixel&& pixel) {
  const std::size_t ow = (w + 1) / 2, oh = (h + 1) / 2;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(ow, oh));
  auto view = out.view();
  for_rows(oh, [&](std::size_t y) {
    for (std::size_t x = 0; x < ow; ++x) {
      const Rgb p = pixel(x, y);
      view.row(0, y)[x] = p[0];
      view.row(1, y)[x] = p[1];
      view.row(2, y)[x] = p[2];
    }
  });
  return out;
}

}  // namespace

// `rows` and `columns` must not be 0, being divisors. The pattern tiles without a seam only when
// both divide 48, as 2 and 6 do.
CfaPattern CfaPattern::repeat(const uint8_t* pattern, std::size_t rows, std::size_t columns) {
  CfaPattern table;
  for (std::size_t r = 0; r < kCfaPeriod; ++r) {
    for (std::size_t c = 0; c < kCfaPeriod; ++c) {
      const uint8_t v = pattern[(r % rows) * columns + (c % columns)];
      table.cells[r * kCfaPeriod + c] = v == 3 ? 1 : v;
    }
  }
  return table;
}

bool is_bayer(const CfaPattern& p) {
  for (std::size_t r = 0; r < kCfaPeriod; ++r) {
    // Compares each cell with the one of its parity in the top-left 2 × 2 block, the period that
    // bayer_neighbours relies on.
    for (std::size_t k = 0; k < kCfaPeriod / 2; ++k) {
      if (p.at(r, 2 * k) != p.at(r % 2, 0) || p.at(r, 2 * k + 1) != p.at(r % 2, 1)) return false;
    }
  }
  const int greens = (p.at(0, 0) == kGreen) + (p.at(0, 1) == kGreen) + (p.at(1, 0) == kGreen) +
                     (p.at(1, 1) == kGreen);
  return greens == 2;
}

base::Result<base::Image3F> demosaic_bayer(const Mosaic& m) {
  const std::size_t w = m.samples.width(), h = m.samples.height();
  // Unfilled: the green pass writes every sample of every row, in parallel.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF green, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(w, h));
  const BayerNeighbours table = bayer_neighbours(*m.pattern);
  auto gview = green.view();
  for_rows(h, [&](std::size_t y) { bayer_green_row(m, gview, y); });
  auto oview = out.view();
  // Needs the finished green plane: row y also reads green rows y - 1 and y + 1.
  for_rows(h, [&](std::size_t y) { bayer_color_row(m, green.const_view(), table, oview, y); });
  return out;
}

base::Result<base::Image3F> demosaic(const Mosaic& m) {
  if (is_bayer(*m.pattern)) return demosaic_bayer(m);
  return demosaic_xtrans(m);
}

Rgb half_size_bayer_pixel(const Mosaic& m, std::size_t x, std::size_t y) {
  const Block b = half_block(m.samples.width(), m.samples.height(), x, y);
  float sums[3] = {0, 0, 0};
  for (std::size_t yy = b.y0; yy < b.y1; ++yy) {
    for (std::size_t xx = b.x0; xx < b.x1; ++xx) sums[m.pattern->at(yy, xx)] += m.samples(xx, yy);
  }
  // A full Bayer block has two greens and one red and blue, so only green is halved. The clamp
  // comes after the sum, letting a negative green offset the other.
  return {std::max(0.0f, sums[0]), std::max(0.0f, sums[1] * 0.5f), std::max(0.0f, sums[2])};
}

Rgb half_size_rgb_pixel(base::ImageView3<const float> rgb, std::size_t x, std::size_t y) {
  const Block b = half_block(rgb.width(), rgb.height(), x, y);
  float sums[3] = {0, 0, 0};
  for (std::size_t yy = b.y0; yy < b.y1; ++yy) {
    for (std::size_t xx = b.x0; xx < b.x1; ++xx) {
      float p[3] = {rgb.plane(0)(xx, yy), rgb.plane(1)(xx, yy), rgb.plane(2)(xx, yy)};
      const float m = std::fmin(std::fmin(p[0], p[1]), p[2]);
      // A pixel with a negative channel is brought into range before averaging, so that it does
      // not darken its block.
      if (!(m >= 0)) {
        const float luma = (p[0] + 2.0f * p[1] + p[2]) * 0.25f;
        const float plus =
            (std::max(p[0], 0.0f) + 2.0f * std::max(p[1], 0.0f) + std::max(p[2], 0.0f)) * 0.25f;
        if (luma <= 0) {
          p[0] = p[1] = p[2] = plus;
        } else {
          // Pulls the channels towards luma until the lowest reaches 0, then scales to the
          // brightness of the positive parts. For (0.8, 0.4, -0.4), luma is 0.3, plus 0.4 and s
          // about 0.43, giving about (0.686, 0.457, 0), whose luma is 0.4.
          const float s = luma / (luma - m);
          float q[3];
          // A tiny luma can make plus / luma overflow; all three channels then take the plain
          // clamp, so the two methods never mix in one pixel.
          bool finite = true;
          for (int c = 0; c < 3; ++c) {
            q[c] = ((p[c] - luma) * s + luma) * (plus / luma);
            finite = finite && std::isfinite(q[c]);
          }
          for (int c = 0; c < 3; ++c) p[c] = finite ? std::max(q[c], 0.0f) : std::max(p[c], 0.0f);
        }
      }
      for (int c = 0; c < 3; ++c) sums[c] += p[c];
    }
  }
  const float n = static_cast<float>((b.x1 - b.x0) * (b.y1 - b.y0));
  return {sums[0] / n, sums[1] / n, sums[2] / n};
}

Rgb half_size_grey_pixel(base::PlaneView<const float> grey, std::size_t x, std::size_t y) {
  const Block b = half_block(grey.width(), grey.height(), x, y);
  float sum = 0;
  for (std::size_t yy = b.y0; yy < b.y1; ++yy) {
    // Clamps each sample before the mean, unlike the Bayer reducer: -0.2, 0.2, 0.4 and 0.6 give
    // 0.3, not 0.25.
    for (std::size_t xx = b.x0; xx < b.x1; ++xx) sum += std::max(0.0f, grey(xx, yy));
  }
  const float mean = sum / static_cast<float>((b.x1 - b.x0) * (b.y1 - b.y0));
  return {mean, mean, mean};
}

// Reads the samples directly, with no green plane. The table must pass is_bayer and both sides
// must be at least 2, or the fixed divisors of the pixel function do not fit.
base::Result<base::Image3F> half_size_bayer(const Mosaic& m) {
  return map_half(m.samples.width(), m.samples.height(),
                  [&](std::size_t x, std::size_t y) { return half_size_bayer_pixel(m, x, y); });
}

base::Result<base::Image3F> half_size_rgb(base::ImageView3<const float> rgb) {
  return map_half(rgb.width(), rgb.height(),
                  [&](std::size_t x, std::size_t y) { return half_size_rgb_pixel(rgb, x, y); });
}

base::Result<base::Image3F> half_size_grey(base::PlaneView<const float> grey) {
  return map_half(grey.width(), grey.height(),
                  [&](std::size_t x, std::size_t y) { return half_size_grey_pixel(grey, x, y); });
}

}  // namespace trevanoke::decode
