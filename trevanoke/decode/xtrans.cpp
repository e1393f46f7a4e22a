/*
 * Rebuilds three full colour planes from a one-sample-per-pixel mosaic. demosaic_xtrans cuts the
 * image into bands that run in parallel; make_tile copies a band with a margin, the step tables
 * locate nearby samples in it, and demosaic_band blends four directional estimates into that
 * band's own output rows. Bands share nothing they write except one set of step tables, which is
 * built once and then read. Stripe suppression comes last because it takes the whole image.
 */
#include "trevanoke/decode/xtrans.h"

#include <cmath>
#include <mutex>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/stripes.h"

namespace trevanoke::decode {

namespace {

constexpr uint8_t kGreen = 1;
constexpr float kCorrection = 0.2f;      // bits 0x3e4ccccd
constexpr float kClipFraction = 0.999f;  // bits 0x3f7fbe77
// Added to both smoothness measures so that a perfectly flat area does not divide by zero.
constexpr float kCostEpsilon = 0.001f;   // bits 0x3a83126f
// Paired by index: direction d is the offset (kDx[d], kDy[d]). The step tables and the gradient
// pass both use this order, so the two arrays must change together.
constexpr int kDx[4] = {1, 0, 1, 1};
constexpr int kDy[4] = {0, 1, 1, -1};

// Row-major planes in which image pixel (x, y) of a band sits at row y - start + 12, column x +
// 12.
struct Tile {
  std::size_t rows = 0, stride = 0;
  std::vector<float> samples;
  std::vector<uint8_t> colours;
};

Tile make_tile(const Mosaic& m, std::size_t start, std::size_t band_rows) {
  const std::size_t w = m.samples.width(), h = m.samples.height();
  Tile t;
  t.rows = band_rows + 2 * kXtransMargin;
  t.stride = w + 2 * kXtransMargin;
  t.samples.resize(t.rows * t.stride);
  t.colours.resize(t.rows * t.stride);
  for (std::size_t r = 0; r < t.rows; ++r) {
    // The margin holds the real rows of the neighbouring bands where they exist, so bands meet
    // without a seam; mirroring matters just at the image borders. For start 144, tile row 0 is
    // image row 132. The 12 here and below is kXtransMargin.
    const std::size_t y = mirror_index(static_cast<std::ptrdiff_t>(start + r) - 12, h);
    for (std::size_t c = 0; c < t.stride; ++c) {
      const std::size_t x = mirror_index(static_cast<std::ptrdiff_t>(c) - 12, w);
      t.samples[r * t.stride + c] = m.samples(x, y);
      // The colour comes from the same mirrored position as the sample, so the two agree in the
      // margin as well.
      t.colours[r * t.stride + c] = m.pattern->at(y, x);
    }
  }
  return t;
}

// Sum of the (2a + 1)² window at every interior position (margin 12), 0 elsewhere.
std::vector<float> box_sum_interior(const std::vector<float>& plane, int a, std::size_t stride,
                                    std::size_t rows) {
  std::vector<float> out(plane.size(), 0.0f);
  // Without an interior the sums stay zero. The test also keeps the unsigned subtractions below
  // from wrapping.
  if (rows <= 2 * kXtransMargin || stride <= 2 * kXtransMargin) return out;
  std::vector<float> horizontal(plane.size(), 0.0f);
  // Sums rows first, then columns, which takes 10 additions instead of 25 for a = 2. The rows
  // reach a past the interior because the column pass reads that far.
  for (std::size_t r = kXtransMargin - a; r < rows - kXtransMargin + a; ++r) {
    for (std::size_t c = kXtransMargin; c < stride - kXtransMargin; ++c) {
      float sum = 0;
      for (int dx = -a; dx <= a; ++dx) sum += plane[r * stride + c + dx];
      horizontal[r * stride + c] = sum;
    }
  }
  for (std::size_t r = kXtransMargin; r < rows - kXtransMargin; ++r) {
    for (std::size_t c = kXtransMargin; c < stride - kXtransMargin; ++c) {
      float sum = 0;
      for (int dy = -a; dy <= a; ++dy) sum += horizontal[(r + dy) * stride + c];
      out[r * stride + c] = sum;
    }
  }
  return out;
}

// A step count of 0 means no sample was found, so it must never be used as a distance.
bool usable(uint8_t steps, uint8_t most) {
  return steps >= 1 && steps <= most;
}

// fmin and fmax ignore a single NaN, so with one NaN bound both limits become the other bound. A
// NaN estimate passes through unchanged.
float clamp_skip_nan(float e, float a, float b) {
  if (std::isnan(e)) return e;
  const float lo = std::fmin(a, b), hi = std::fmax(a, b);
  if (e < lo) e = lo;
  if (e > hi) e = hi;
  return e;
}

// The tables must come from a tile with the same stride and colour layout as t. The passes shrink
// inwards and use up the 12-position margin exactly: 4 for the green steps, 5 for the red and blue
// steps, 1 for the cost and gradient neighbours and 2 for the widest box sum. A longer reach in
// one pass needs a wider margin.
void demosaic_band(const Mosaic& m, std::size_t band, const DirectionTables& tables, const Tile& t,
                   base::ImageView3<float> out) {
  const std::size_t w = m.samples.width();
  const std::size_t start = band * kXtransBandRows;
  const std::size_t R = t.rows - 2 * kXtransMargin;
  const std::size_t S = t.stride, n = t.rows * S;
  const auto& smp = t.samples;
  const auto& col = t.colours;

  std::array<std::vector<float>, 4> green;
  std::array<std::array<std::vector<float>, 3>, 4> rgb;
  std::array<std::vector<float>, 4> cost_sum;
  for (int d = 0; d < 4; ++d) {
    const StepTables& fw = tables.forward[d];
    const StepTables& bw = tables.backward[d];
    const std::ptrdiff_t o = fw.offset;
    std::vector<float>& g = green[d];
    g.assign(n, 0.0f);
    // Pass 1: green along the direction.
    for (std::size_t r = 4; r <= R + 19; ++r) {
      for (std::size_t c = 4; c <= w + 19; ++c) {
        const std::size_t p = r * S + c;
        const float own = smp[p];
        if (col[p] == kGreen) {
          g[p] = own;
          continue;
        }
        // The tables go up to 5 steps, but this pass starts 4 positions from the tile edge, so 4
        // is the furthest it may use.
        const uint8_t df = fw.steps[kGreen][p], db = bw.steps[kGreen][p];
        const bool uf = usable(df, 4), ub = usable(db, 4);
        if (!uf && !ub) {
          // With no green near enough on either side, the sample's own value stands in for green.
          g[p] = own;
          continue;
        }
        const float gf = uf ? smp[p + df * o] : 0.0f;
        const float gb = ub ? smp[p - db * o] : 0.0f;
        if (!uf || !ub) {
          g[p] = uf ? gf : gb;
          continue;
        }
        // Each side is weighted by the other side's distance, so the nearer one counts more. With
        // gf = 0.6 at 1 step and gb = 0.3 at 2, e = (0.3 * 1 + 0.6 * 2) / 3 = 0.5.
        float e = (gb * df + gf * db) / static_cast<float>(df + db);
        const uint8_t ef = fw.steps[col[p]][p], eb = bw.steps[col[p]][p];
        if (usable(ef, 4) && usable(eb, 4)) {
          const float sf = smp[p + ef * o], sb = smp[p - eb * o];
          // Adds a fifth of what the sample has over the interpolation of its own colour: 0.5
          // between two samples of 0.4 raises green by 0.02.
          e += kCorrection * (own - (sb * ef + sf * eb) / static_cast<float>(ef + eb));
        }
        // Holds the corrected value between the two greens, so the correction cannot overshoot
        // them.
        g[p] = clamp_skip_nan(e, gf, gb);
      }
    }
    // Pass 2: red and blue along the direction, with a two-dimensional fallback.
    for (auto& plane : rgb[d]) plane.assign(n, 0.0f);
    for (std::size_t r = 9; r <= R + 14; ++r) {
      for (std::size_t c = 9; c <= w + 14; ++c) {
        const std::size_t p = r * S + c;
        const float gp = g[p];
        rgb[d][1][p] = gp;
        for (int t2 = 0; t2 < 2; ++t2) {
          const uint8_t target = t2 == 0 ? 0 : 2;
          float value;
          if (col[p] == target) {
            value = smp[p];
          } else {
            const uint8_t kf = fw.steps[target][p], kb = bw.steps[target][p];
            // All five steps are allowed here: this pass starts at 9, and green is filled from 4
            // on.
            if (kf != 0 && kb != 0) {
              const float sf = smp[p + kf * o], gf = g[p + kf * o];
              const float sb = smp[p - kb * o], gb = g[p - kb * o];
              // Interpolates the difference from green, not the colour itself. With gp = 0.5, a
              // difference of 0.1 at 1 step forward and 0.4 at 2 steps back, the value is 0.5 +
              // (0.4 * 1 + 0.1 * 2) / 3 = 0.7.
              value = gp + ((sb - gb) * kf + (sf - gf) * kb) / static_cast<float>(kf + kb);
              // Cuts off an undershoot only when all the inputs are non-negative; negative inputs
              // may keep a negative result.
              if (sb >= 0 && gp >= 0 && sf >= 0 && gf >= 0 && gb >= 0 && value < 0) value = 0;
            } else {
              float sum = 0, total = 0;
              bool non_negative = gp >= 0;
              auto visit = [&](int dx, int dy) {
                const std::size_t q = (r + dy) * S + (c + dx);
                if (col[q] != target) return;
                const float wgt = 1.0f / std::sqrt(static_cast<float>(dx * dx + dy * dy));
                sum += wgt * (smp[q] - g[q]);
                total += wgt;
                non_negative = non_negative && smp[q] >= 0 && g[q] >= 0;
              };
              for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                  if (dx != 0 || dy != 0) visit(dx, dy);
                }
              }
              // Weights are positive, so a zero total means the eight neighbours held no sample of
              // this colour. Only then is the outer ring of the 5 × 5 window searched.
              if (total == 0) {
                for (int dy = -2; dy <= 2; ++dy) {
                  for (int dx = -2; dx <= 2; ++dx) {
                    if (dy == -2 || dy == 2 || dx == -2 || dx == 2) visit(dx, dy);
                  }
                }
              }
              // If that ring is empty too, the colour takes the green value, a colour difference
              // of zero.
              value = total == 0 ? gp : gp + sum / total;
              if (non_negative && value < 0) value = 0;
            }
          }
          rgb[d][target][p] = value;
        }
      }
    }
    // Pass 3: colour cost.
    std::vector<float> cost(n, 0.0f);
    const auto& pr = rgb[d][0];
    const auto& pg = rgb[d][1];
    const auto& pb = rgb[d][2];
    auto cr = [&](std::size_t q) { return pr[q] - pg[q]; };
    auto cb = [&](std::size_t q) { return pb[q] - pg[q]; };
    for (std::size_t r = 10; r <= R + 13; ++r) {
      for (std::size_t c = 10; c <= w + 13; ++c) {
        const std::size_t p = r * S + c;
        // Measures how fast red minus green and blue minus green change across the pixel.
        // Interpolating across an edge tends to leave false colour, which raises the cost of that
        // direction.
        cost[p] = std::fabs(cr(p - 1) - cr(p + 1)) + std::fabs(cr(p - S) - cr(p + S)) +
                  std::fabs(cb(p - 1) - cb(p + 1)) + std::fabs(cb(p - S) - cb(p + S));
      }
    }
    cost_sum[d] = box_sum_interior(cost, 1, S, t.rows);
  }

  std::vector<float> mean(n);
  for (std::size_t p = 0; p < n; ++p) {
    // One average green for all directions, so the gradients compare directions on the same image.
    mean[p] = (rgb[0][1][p] + rgb[1][1][p] + rgb[2][1][p] + rgb[3][1][p]) / 4.0f;
  }
  std::array<std::vector<float>, 4> gradient_sum;
  for (int d = 0; d < 4; ++d) {
    const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(S) * kDy[d] + kDx[d];
    std::vector<float> grad(n, 0.0f);
    for (std::size_t r = 10; r <= R + 13; ++r) {
      for (std::size_t c = 10; c <= w + 13; ++c) {
        const std::size_t p = r * S + c;
        grad[p] = std::fabs(mean[p + o] - mean[p - o]);
      }
    }
    gradient_sum[d] = box_sum_interior(grad, 2, S, t.rows);
  }
  std::vector<float> clip(n);
  for (std::size_t p = 0; p < n; ++p) {
    // A sample counts as clipped from 0.999 of its colour's gain: with a gain of 2, from 1.998.
    clip[p] = smp[p] >= kClipFraction * m.gains[col[p]] ? 1.0f : 0.0f;
  }
  const std::vector<float> k = box_sum_interior(clip, 2, S, t.rows);

  for (std::size_t r = 12; r <= R + 11; ++r) {
    const std::size_t y = start + (r - 12);
    for (std::size_t c = 12; c <= w + 11; ++c) {
      const std::size_t p = r * S + c;
      float a[4], b[4];
      for (int d = 0; d < 4; ++d) {
        a[d] = cost_sum[d][p] + kCostEpsilon;
        b[d] = gradient_sum[d][p] + kCostEpsilon;
      }
      const float amin = std::fmin(std::fmin(a[0], a[1]), std::fmin(a[2], a[3]));
      const float bmin = std::fmin(std::fmin(b[0], b[1]), std::fmin(b[2], b[3]));
      float wgt[4];
      for (int d = 0; d < 4; ++d) {
        // The ratios are 1 for the best direction and smaller for the others. If k counts a
        // clipped sample in the 5 × 5 window, the gradient is left out and the colour cost decides
        // alone. The fourth power then sharpens the choice: a ratio of 0.5 weighs 0.0625.
        float q = k[p] == 0 ? (amin / a[d]) * (bmin / b[d]) : amin / a[d];
        q = q * q;
        wgt[d] = q * q;
      }
      const float total = wgt[0] + wgt[1] + wgt[2] + wgt[3];
      for (int ch = 0; ch < 3; ++ch) {
        float sum = wgt[0] * rgb[0][ch][p];
        for (int d = 1; d < 4; ++d) sum += wgt[d] * rgb[d][ch][p];
        out.row(ch, y)[c - 12] = sum / total;
      }
    }
  }
}

}  // namespace

// Each position extends its neighbour's count, so one sweep finds distances of up to five steps. A
// position's own colour is not counted, which lets a sample find the next one of its own colour.
// Along G R G G B with dx = 1, the blue counts from the left are 4, 3, 2, 1 and 0.
StepTables color_step_table(const std::vector<uint8_t>& colours, std::size_t stride, int dx,
                            int dy) {
  StepTables t;
  t.offset = static_cast<std::ptrdiff_t>(stride) * dy + dx;
  const std::size_t rows = stride == 0 ? 0 : colours.size() / stride;
  for (auto& s : t.steps) s.assign(colours.size(), 0);
  // Visit positions so that the neighbour p + offset is final before p.
  auto visit = [&](std::size_t r, std::size_t c) {
    const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(r) + dy;
    const std::ptrdiff_t nc = static_cast<std::ptrdiff_t>(c) + dx;
    if (nr < 0 || nc < 0 || nr >= static_cast<std::ptrdiff_t>(rows) ||
        nc >= static_cast<std::ptrdiff_t>(stride)) {
      return;
    }
    const std::size_t p = r * stride + c, q = static_cast<std::size_t>(nr) * stride + nc;
    for (uint8_t colour = 0; colour < 3; ++colour) {
      auto& s = t.steps[colour];
      if (colours[q] == colour) {
        s[p] = 1;
      } else if (s[q] >= 1 && s[q] <= 4) {
        // A neighbour at 5 is not extended, so the count stays 0 beyond that reach.
        s[p] = s[q] + 1;
      }
    }
  };
  for (std::size_t i = 0; i < rows; ++i) {
    // For a non-zero dy the row order alone settles the neighbour first; for dy = 0 the column
    // order does.
    const std::size_t r = dy > 0 ? rows - 1 - i : i;
    for (std::size_t j = 0; j < stride; ++j) {
      const std::size_t c = dx > 0 ? stride - 1 - j : j;
      visit(r, c);
    }
  }
  return t;
}

DirectionTables xtrans_direction_tables(const std::vector<uint8_t>& colours, std::size_t stride) {
  DirectionTables t;
  for (int d = 0; d < 4; ++d) {
    t.forward[d] = color_step_table(colours, stride, kDx[d], kDy[d]);
    // The offset is the exact opposite of the forward one, which is why demosaic_band steps back
    // by subtracting the forward offset.
    t.backward[d] = color_step_table(colours, stride, -kDx[d], -kDy[d]);
  }
  return t;
}

base::Result<base::Image3F> demosaic_xtrans(const Mosaic& m) {
  const std::size_t w = m.samples.width(), h = m.samples.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(w, h));
  if (w == 0 || h == 0) return out;
  // Rounds up: 300 rows give bands of 144, 144 and 12.
  const std::size_t bands = (h + kXtransBandRows - 1) / kXtransBandRows;
  std::once_flag shared_once;
  DirectionTables shared;
  auto view = out.view();
  (void)base::parallel_for(bands, [&](std::size_t band) {
    const std::size_t start = band * kXtransBandRows;
    const std::size_t rows = std::min(kXtransBandRows, h - start);
    const Tile tile = make_tile(m, start, rows);
    // An interior band is full and has 12 real rows on both sides, 144 + 12 = 156 from its start.
    // Such tiles have the same colour layout when the filter's row period divides 144, as the 6
    // rows of X-Trans do, so one set of tables serves them all. Mirrored or short tiles differ and
    // build their own.
    const bool interior = start > 0 && rows == kXtransBandRows && h >= start + 156;
    if (interior) {
      // The first interior band to arrive builds the tables while others wait; after that they are
      // only read. The flag is local to the call because the tables depend on the image width.
      std::call_once(shared_once,
                     [&] { shared = xtrans_direction_tables(tile.colours, tile.stride); });
      demosaic_band(m, band, shared, tile, view);
    } else {
      const DirectionTables own = xtrans_direction_tables(tile.colours, tile.stride);
      demosaic_band(m, band, own, tile, view);
    }
  });
  TREVANOKE_TRY(suppress_stripe_color(out));
  return out;
}

}  // namespace trevanoke::decode
