/*
 * Finds fine vertical or horizontal stripes in an image and computes replacement pixels whose
 * colour follows the local colour-to-luma ratio. Work goes by bands: each band compresses luma,
 * measures stripe power against variance on a grid of 4 × 4 pixel cells through stripe_response
 * and box_sum_clamped, and turns the ratio into a strength and a direction per cell. Colour ratios
 * gathered across the stripes are then interpolated back to pixels. Bands only read the shared
 * image and return lists of corrections; these are written once every band has finished, since
 * neighbouring bands read each other's rows.
 */
#include "trevanoke/decode/stripes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "trevanoke/base/pool.h"

namespace trevanoke::decode {

namespace {

// Rows of context read above and below a band. The furthest reach is 12 cells (48 rows) of ratio
// gathering, plus the interpolation, smoothing and analysis windows, about 64 rows in total. It
// must stay a multiple of 4, like the band height, so that cells of different bands lie on the
// same image rows.
constexpr std::size_t kMargin = 84;
// Added to the summed variance: nearly flat areas get a low ratio instead of a division by zero. A
// variance sum of 0.0006 halves the ratio.
constexpr float kRatioEpsilon = 0.0006f;      // bits 0x3a1d4951
// Width of the detection ramp: a ratio of 0.25 gives strength 0, 0.35 gives 0.5, and 0.45 or more
// gives 1.
constexpr float kStrengthSpan = 0.19999999f;  // bits 0x3e4ccccc
constexpr float kLumaOffset = 0.04f;          // bits 0x3d23d70a
constexpr float kMinLuma = 1e-8f;             // bits 0x322bcc77
constexpr int kTaps = 12;

// A windowed cosine and sine pair at one frequency; the sum of their squared responses depends
// little on where the stripe's phase falls.
struct Filter {
  std::array<float, kTaps> cosine{}, sine{};
  float norm = 1;
};
struct Filters {
  std::array<float, kTaps> window{};
  float window_sum = 0;
  Filter f1, f2;
};

// The window v must sum to 6, because the mean correction below divides by that constant.
Filter make_filter(const std::array<float, kTaps>& v, float frequency) {
  const float step = frequency * 6.2831855f;
  Filter f;
  float mc = 0, ms = 0;
  for (int k = 0; k < kTaps; ++k) {
    const float n = static_cast<float>(k - 6);
    mc += v[k] * std::cos(n * step);
    ms += v[k] * std::sin(n * step);
  }
  for (int k = 0; k < kTaps; ++k) {
    const float n = static_cast<float>(k - 6);
    // Subtracting the window scaled by mc / 6 makes the taps sum to zero, so a constant brightness
    // gives no response.
    f.cosine[k] = v[k] * std::cos(n * step) - v[k] * mc / 6.0f;
    f.sine[k] = v[k] * std::sin(n * step) - v[k] * ms / 6.0f;
  }
  float total = 0;
  for (int j = 0; j < 8; ++j) {
    const float phase = static_cast<float>(j) * std::numbers::pi_v<float> / 4.0f;
    float c = 0, s = 0;
    for (int k = 0; k < kTaps; ++k) {
      // A sine of amplitude √2 has variance 1, so the normalised power of a pure stripe at this
      // frequency is close to its variance and their ratio close to 1.
      const float x = 1.4142135f * std::sin(static_cast<float>(k - 6) * step + phase);
      c += f.cosine[k] * x;
      s += f.sine[k] * x;
    }
    total += c * c + s * s;
  }
  // The mean over eight phases, 45 degrees apart, evens out what phase dependence the 12 taps
  // leave.
  f.norm = total / 8.0f;
  return f;
}

const Filters& filters() {
  // Built on first use; the initialisation of a local static is thread-safe, which matters as
  // bands run in parallel.
  static const Filters f = [] {
    Filters out;
    for (int k = 0; k < kTaps; ++k) {
      const float s = std::sin(std::numbers::pi_v<float> * (static_cast<float>(k) + 0.5f) / 12.0f);
      out.window[k] = s * s;
      out.window_sum += out.window[k];
    }
    out.f1 = make_filter(out.window, 0.317f);
    out.f2 = make_filter(out.window, 0.383f);
    return out;
  }();
  return f;
}

float power_of(const Filter& f, const float* x) {
  float c = 0, s = 0;
  for (int k = 0; k < kTaps; ++k) {
    c += f.cosine[k] * x[k];
    s += f.sine[k] * x[k];
  }
  return c * c + s * s;
}

// Power and variance are summed before dividing, so a cell with little variance weighs little in
// the ratio of its neighbourhood.
std::vector<float> ratio_map(const std::vector<float>& power, const std::vector<float>& variance,
                             std::size_t rows, std::size_t columns, int rh, int rv) {
  const auto p = box_sum_clamped(power, rows, columns, rh, rv);
  const auto v = box_sum_clamped(variance, rows, columns, rh, rv);
  std::vector<float> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i] / (v[i] + kRatioEpsilon);
  return out;
}

}  // namespace

// Needs n of at least 1. The window covers a - 6 to a + 5, so its centre lies half a sample before
// a.
StripeResponse stripe_response(const float* signal, std::size_t n, std::ptrdiff_t a) {
  const Filters& f = filters();
  float x[kTaps];
  for (int k = 0; k < kTaps; ++k) {
    const std::ptrdiff_t i =
        std::clamp<std::ptrdiff_t>(a - 6 + k, 0, static_cast<std::ptrdiff_t>(n) - 1);
    x[k] = signal[i];
  }
  const float p1 = power_of(f.f1, x) / f.f1.norm;
  const float p2 = power_of(f.f2, x) / f.f2.norm;
  float mean = 0;
  for (int k = 0; k < kTaps; ++k) mean += f.window[k] * x[k];
  mean /= f.window_sum;
  float var = 0;
  for (int k = 0; k < kTaps; ++k) var += f.window[k] * (x[k] - mean) * (x[k] - mean);
  return {std::max(p2, std::max(p1, 0.0f)), var / f.window_sum};
}

std::vector<float> box_sum_clamped(const std::vector<float>& map, std::size_t rows,
                                   std::size_t columns, int rh, int rv) {
  std::vector<float> horizontal(map.size()), out(map.size());
  const std::ptrdiff_t last_c = static_cast<std::ptrdiff_t>(columns) - 1;
  const std::ptrdiff_t last_r = static_cast<std::ptrdiff_t>(rows) - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0;
      for (int d = -rh; d <= rh; ++d) {
        // For c = 0 and d = -1 the unsigned sum wraps, but converts back to -1 and clamps to 0.
        // Edge cells are thus counted repeatedly, and a window has the same number of terms
        // everywhere, which the division by 9 of the smoothed strength relies on.
        sum += map[r * columns + std::clamp<std::ptrdiff_t>(c + d, 0, last_c)];
      }
      horizontal[r * columns + c] = sum;
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0;
      for (int d = -rv; d <= rv; ++d) {
        sum += horizontal[std::clamp<std::ptrdiff_t>(r + d, 0, last_r) * columns + c];
      }
      out[r * columns + c] = sum;
    }
  }
  return out;
}

// Reads the band with its margins but emits corrections for the band's own rows only. A band past
// the end of the image gives an empty list.
std::vector<StripeCorrection> suppress_stripe_color_band(base::ImageView3<const float> image,
                                                         std::size_t band) {
  const std::size_t W = image.width(), H = image.height();
  const std::size_t y0 = band * kStripeBandRows;
  if (y0 >= H || W == 0) return {};
  const std::size_t y1 = std::min(y0 + kStripeBandRows, H);
  const std::size_t ya = y0 > kMargin ? y0 - kMargin : 0;
  const std::size_t yb = std::min(y1 + kMargin, H);
  const std::size_t hm = yb - ya;
  const auto R = image.plane(0), G = image.plane(1), B = image.plane(2);

  // 1. Luma.
  std::vector<float> luma(hm * W);
  for (std::size_t y = 0; y < hm; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const float Y = (R(x, ya + y) + 2.0f * G(x, ya + y) + B(x, ya + y)) * 0.25f;
      // Close to a square root for bright values and to 5Y near zero, keeping the sign, so stripes
      // in light and dark areas have more comparable contrast.
      luma[y * W + x] = Y / std::sqrt(std::fabs(Y) + kLumaOffset);
    }
  }
  const std::size_t gw = (W + 3) / 4, gh = (hm + 3) / 4, cells = gw * gh;

  // 2, 3. Analysis along x and along y.
  std::vector<float> pv(cells), vv(cells), ph(cells), vh(cells);
  std::vector<float> signal(std::max(W, hm));
  // Vertical stripes: averaging nine rows fades what varies along y, and the signal left along x
  // is sampled every fourth column.
  for (std::size_t gy = 0; gy < gh; ++gy) {
    for (std::size_t x = 0; x < W; ++x) {
      float sum = 0;
      for (int d = -4; d <= 4; ++d) {
        const std::ptrdiff_t r = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(4 * gy) + d,
                                                            0, static_cast<std::ptrdiff_t>(hm) - 1);
        sum += luma[r * W + x];
      }
      signal[x] = sum / 9.0f;
    }
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const StripeResponse s =
          stripe_response(signal.data(), W, static_cast<std::ptrdiff_t>(4 * gx));
      pv[gy * gw + gx] = s.power;
      vv[gy * gw + gx] = s.variance;
    }
  }
  // The same with the axes exchanged, for horizontal stripes.
  for (std::size_t gx = 0; gx < gw; ++gx) {
    for (std::size_t y = 0; y < hm; ++y) {
      float sum = 0;
      for (int d = -4; d <= 4; ++d) {
        const std::ptrdiff_t c = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(4 * gx) + d,
                                                            0, static_cast<std::ptrdiff_t>(W) - 1);
        sum += luma[y * W + c];
      }
      signal[y] = sum / 9.0f;
    }
    for (std::size_t gy = 0; gy < gh; ++gy) {
      const StripeResponse s =
          stripe_response(signal.data(), hm, static_cast<std::ptrdiff_t>(4 * gy));
      ph[gy * gw + gx] = s.power;
      vh[gy * gw + gx] = s.variance;
    }
  }

  // 4, 5. Ratios and detection.
  const auto rv = ratio_map(pv, vv, gh, gw, 0, 1);
  const auto rh = ratio_map(ph, vh, gh, gw, 1, 0);
  std::vector<float> strength(cells);
  std::vector<uint8_t> vertical(cells);
  bool any = false;
  for (std::size_t i = 0; i < cells; ++i) {
    // Comparisons with NaN are false, so without this test a cell lacking a horizontal ratio would
    // be classed as horizontal. Ties count as vertical.
    const bool h_absent = std::isnan(rh[i]);
    const float best = h_absent ? rv[i] : std::max(rv[i], rh[i]);
    strength[i] = std::clamp((best - 0.25f) / kStrengthSpan, 0.0f, 1.0f);
    vertical[i] = h_absent || rh[i] <= rv[i];
    any = any || strength[i] != 0;
  }
  if (!any) return {};

  // 6, 7. Smoothed strength and masks.
  std::vector<float> M = box_sum_clamped(strength, gh, gw, 1, 1);
  for (float& v : M) v = std::min(v / 9.0f, 1.0f);
  std::vector<float> mask_v(cells, 0.0f), mask_h(cells, 0.0f);
  for (std::size_t gy = 0; gy < gh; ++gy) {
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const std::size_t i = gy * gw + gx;
      // Cells within 16 pixels of the image border get no mask. The row test uses image
      // coordinates, so the edge of a band's margin does not count as a border.
      const bool safe =
          4 * gx >= 16 && 4 * gx + 16 < W && ya + 4 * gy >= 16 && ya + 4 * gy + 16 < H;
      if (!safe) continue;
      (vertical[i] ? mask_v : mask_h)[i] = M[i];
    }
  }

  // 8. Block sums.
  std::vector<float> drg(cells, 0.0f), dbg(cells, 0.0f), dy(cells, 0.0f);
  // Sums rather than means: cells cut short at the right or bottom edge need no special case, as
  // only quotients of these sums are used.
  for (std::size_t y = 0; y < hm; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const float r = R(x, ya + y), g = G(x, ya + y), b = B(x, ya + y);
      const std::size_t i = (y / 4) * gw + x / 4;
      drg[i] += r - g;
      dbg[i] += b - g;
      dy[i] += (r + 2.0f * g + b) * 0.25f;
    }
  }

  // 9. Local colour ratios.
  struct Ratios {
    std::vector<float> kr, kb;
    std::vector<uint8_t> valid;
  };
  // Mask-weighted sums of colour difference over luma. Cells with too little mask or luma stay
  // invalid, which also keeps the division away from zero.
  auto ratios = [&](const std::vector<float>& mask, int rh2, int rv2) {
    std::vector<float> a(cells), b(cells), c(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      a[i] = mask[i] * drg[i];
      b[i] = mask[i] * dbg[i];
      c[i] = mask[i] * dy[i];
    }
    const auto srg = box_sum_clamped(a, gh, gw, rh2, rv2);
    const auto sbg = box_sum_clamped(b, gh, gw, rh2, rv2);
    const auto sy = box_sum_clamped(c, gh, gw, rh2, rv2);
    const auto sk = box_sum_clamped(mask, gh, gw, rh2, rv2);
    Ratios out{std::vector<float>(cells), std::vector<float>(cells), std::vector<uint8_t>(cells)};
    for (std::size_t i = 0; i < cells; ++i) {
      if (sk[i] > 0.25f && sy[i] > kMinLuma) {
        out.valid[i] = 1;
        out.kr[i] = std::clamp(srg[i] / sy[i], -4.0f, 4.0f);
        out.kb[i] = std::clamp(sbg[i] / sy[i], -4.0f, 4.0f);
      }
    }
    return out;
  };
  // The windows run across the stripes, 25 cells or about 100 pixels, so false colour that
  // alternates from stripe to stripe averages out.
  const Ratios across_v = ratios(mask_v, 12, 0);
  const Ratios across_h = ratios(mask_h, 0, 12);

  // 10. Correction strength.
  std::vector<float> T(cells);
  for (std::size_t gy = 0; gy < gh; ++gy) {
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const std::size_t i = gy * gw + gx;
      float u = 0;
      // Looks up to three cells either way along the stripe for the strongest cell of the same
      // direction.
      for (int d = -3; d <= 3; ++d) {
        std::size_t j;
        if (vertical[i]) {
          j = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(gy) + d, 0,
                                         static_cast<std::ptrdiff_t>(gh) - 1) *
                  gw +
              gx;
        } else {
          j = gy * gw + std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(gx) + d, 0,
                                                   static_cast<std::ptrdiff_t>(gw) - 1);
        }
        if (vertical[j] != vertical[i]) continue;
        u = std::fmax(u, std::max(M[j], 0.0f));
      }
      // Weak cells beside a strong one are lifted toward nine times their strength. With M = 0.1,
      // u = 0.75 leaves 0.1, u = 0.875 gives 0.5 and u = 1 gives 0.9.
      T[i] =
          (std::min(9.0f * M[i], 1.0f) - M[i]) * std::clamp((u - 0.75f) * 4.0f, 0.0f, 1.0f) + M[i];
    }
  }

  // 11. Per pixel.
  std::vector<StripeCorrection> out;
  // Cell i is centred on pixel 4i + 1.5: position 7 gives f = 1.375, so cells 1 and 2 with t =
  // 0.375. Positions beyond the outer centres take the end cell, and a single cell gives i0 = i1 =
  // 0.
  auto axis = [](float position, std::size_t count, std::size_t& i0, std::size_t& i1, float& t) {
    const float f = std::clamp((position - 1.5f) * 0.25f, 0.0f, static_cast<float>(count - 1));
    i0 = std::min(static_cast<std::size_t>(std::floor(f)), count >= 2 ? count - 2 : 0);
    t = std::min(f - static_cast<float>(i0), 1.0f);
    i1 = std::min(i0 + 1, count - 1);
  };
  for (std::size_t y = y0; y < y1; ++y) {
    std::size_t iy0, iy1;
    float ty;
    axis(static_cast<float>(y - ya), gh, iy0, iy1, ty);
    for (std::size_t x = 0; x < W; ++x) {
      std::size_t ix0, ix1;
      float tx;
      axis(static_cast<float>(x), gw, ix0, ix1, tx);
      const std::size_t cell[4] = {iy0 * gw + ix0, iy0 * gw + ix1, iy1 * gw + ix0, iy1 * gw + ix1};
      const float weight[4] = {(1 - ty) * (1 - tx), (1 - ty) * tx, ty * (1 - tx), ty * tx};
      float v = 0, kr = 0, kb = 0, t = 0;
      for (int k = 0; k < 4; ++k) {
        // Each corner uses the ratios of its own stripe direction. Invalid corners are left out,
        // and dividing by v below restores the weights of the rest; t keeps all four.
        const Ratios& own = vertical[cell[k]] ? across_v : across_h;
        if (own.valid[cell[k]]) {
          v += weight[k];
          kr += weight[k] * own.kr[cell[k]];
          kb += weight[k] * own.kb[cell[k]];
        }
        t += weight[k] * T[cell[k]];
      }
      if (v <= 0) continue;
      kr /= v;
      kb /= v;
      if (t <= 0) continue;
      const float r = R(x, y), g = G(x, y), b = B(x, y);
      const float Y = (2.0f * g + r + b) * 0.25f;
      float dr = r - g, db = b - g;
      dr = dr + t * (kr * Y - dr);
      db = db + t * (kb * Y - db);
      // Offsets from Y that restore r, g and b from the two differences. Weighted 1, 2, 1 they sum
      // to zero, so Y is kept: Y = 0.5, dr = 0.4, db = 0 gives 0.8, 0.4, 0.4.
      const float e[3] = {(3.0f * dr - db) * 0.25f, (dr + db) * -0.25f, (3.0f * db - dr) * 0.25f};
      StripeCorrection c{static_cast<uint64_t>(y) * W + x, {}};
      // Pixels that already hold a negative channel skip the limiting, so their results may be
      // negative too.
      if (std::fmin(std::fmin(r, g), b) < 0) {
        for (int k = 0; k < 3; ++k) c.rgb[k] = Y + e[k];
      } else {
        const float yp = std::max(Y, 0.0f);
        // One factor shrinks all three offsets until the lowest channel reaches zero, which keeps
        // Y where clipping a single channel would raise it. Y = 0.1 with an offset of -0.2 gives s
        // = 0.5.
        float s = 1;
        for (int k = 0; k < 3; ++k) {
          if (e[k] < 0) s = std::min(yp / -e[k], s);
        }
        for (int k = 0; k < 3; ++k) c.rgb[k] = std::max(yp + s * e[k], 0.0f);
      }
      out.push_back(c);
    }
  }
  return out;
}

base::Status suppress_stripe_color(base::Image3F& image) {
  const std::size_t w = image.width(), h = image.height();
  if (w == 0 || h == 0) return {};
  const std::size_t bands = (h + kStripeBandRows - 1) / kStripeBandRows;
  const auto view = std::as_const(image).view();
  auto lists = base::parallel_map(
      bands, [&](std::size_t band) { return suppress_stripe_color_band(view, band); });
  // Returning before the first write leaves the image unchanged when a band fails.
  if (!lists) return std::unexpected(lists.error());
  for (const auto& list : *lists) {
    for (const StripeCorrection& c : list) {
      for (int k = 0; k < 3; ++k) image.row(k, c.index / w)[c.index % w] = c.rgb[k];
    }
  }
  return {};
}

}  // namespace trevanoke::decode
