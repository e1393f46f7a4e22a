/*
 * Estimates lateral colour error by comparing red and blue with green in small blocks and fitting
 * the displacement as a polynomial in radius. estimate_auto_ca drives it: auto_ca_run sizes the
 * blocks and search range, measure_auto_ca picks contrasty blocks and measures them in parallel,
 * fit_auto_ca_model runs once per channel, and auto_ca_tables samples both fits into radius
 * scales. A stage that cannot give a sound answer returns nothing, which ends the estimate without
 * tables.
 */
#include "trevanoke/engine/geometry/auto_ca.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

constexpr std::uint32_t kMinSide = 64;
constexpr std::size_t kMaxBlocks = 1200;
constexpr float kClipFraction = 0.97f;
constexpr float kInnerRadius = 0.15f;
constexpr double kMaxUnexplained = 0.1000000052154064;
constexpr std::size_t kMinMeasurements = 24;

// A 3 × 3 determinant, row-major.
double det3(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Solves m × x = rhs for `terms` unknowns (1 to 3) by determinants; none when the determinant is
// below 1e-30 in magnitude or not finite.
std::optional<std::array<double, 3>> solve(const std::array<double, 9>& m,
                                           const std::array<double, 3>& rhs, int terms) {
  // Unknowns beyond `terms` stay zero, so callers can evaluate the full three-term polynomial
  // whatever was solved.
  std::array<double, 3> x{0.0, 0.0, 0.0};
  const auto usable = [](double d) { return std::isfinite(d) && std::fabs(d) >= 1e-30; };
  if (terms == 1) {
    if (!usable(m[0])) return std::nullopt;
    x[0] = rhs[0] / m[0];
    return x;
  }
  if (terms == 2) {
    const double d = m[0] * m[4] - m[1] * m[3];
    if (!usable(d)) return std::nullopt;
    x[0] = (rhs[0] * m[4] - m[1] * rhs[1]) / d;
    x[1] = (m[0] * rhs[1] - rhs[0] * m[3]) / d;
    return x;
  }
  const double d = det3(m);
  if (!usable(d)) return std::nullopt;
  for (int k = 0; k < 3; ++k) {
    // Cramer's rule: unknown k is the determinant with column k replaced by the right-hand side,
    // over the plain determinant.
    std::array<double, 9> mk = m;
    for (int r = 0; r < 3; ++r) mk[3 * r + k] = rhs[r];
    x[k] = det3(mk) / d;
  }
  return x;
}

// A candidate square with its top-left pixel, the unit vector (tx, ty) pointing outward from the
// optical centre, the centre distance u in pixels, and the edge contrast used for ranking.
struct Block {
  std::uint32_t x0 = 0, y0 = 0;
  float tx = 0.0f, ty = 0.0f, u = 0.0f;
  float score = 0.0f;
};

// The green plane sampled bilinearly at (x + s·tx, y + s·ty); the margin keeps every pixel read
// inside the image, and the clamps keep a degenerate call there too.
struct GreenSampler {
  base::PlaneView<const float> green;
  std::size_t width = 0, height = 0;

  float at(std::uint32_t x, std::uint32_t y, float s, float tx, float ty) const {
    const float px = std::max(static_cast<float>(x) + s * tx, 0.0f);
    const float py = std::max(static_cast<float>(y) + s * ty, 0.0f);
    // Stopping at width - 2 keeps the right-hand neighbour readable, so the plane must be at least
    // two pixels wide and high.
    const auto xf = std::min(static_cast<std::size_t>(std::floor(px)), width - 2);
    const auto yf = std::min(static_cast<std::size_t>(std::floor(py)), height - 2);
    const float fx = px - static_cast<float>(xf), fy = py - static_cast<float>(yf);
    const float* r0 = green.row(yf);
    const float* r1 = green.row(yf + 1);
    const float top = r0[xf] + (r0[xf + 1] - r0[xf]) * fx;
    const float bottom = r1[xf] + (r1[xf + 1] - r1[xf]) * fx;
    return top + (bottom - top) * fy;
  }
};

// The offset along the outward direction at which green best matches the channel, and the
// confidence the model fit gives it.
struct ChannelShift {
  double shift = 0.0;
  double weight = 0.0;
};

// The sub-pixel shift of one channel against green in a block: the parabola vertex of the cost
// curve refined by three Gauss-Newton steps of J = a0 + a1 K + a2 D.
std::optional<ChannelShift> refine_shift(const std::vector<float>& cost, const Block& b,
                                         base::PlaneView<const float> channel,
                                         const GreenSampler& green, std::uint32_t side,
                                         std::int32_t max_shift) {
  std::size_t i = 0;
  for (std::size_t k = 1; k < cost.size(); ++k) {
    if (cost[k] < cost[i]) i = k;
  }
  // A minimum at either end of the scan may belong to a shift outside it, and the parabola needs a
  // neighbour on both sides.
  if (i == 0 || i + 1 == cost.size()) return std::nullopt;
  const float curvature = cost[i - 1] - 2.0f * cost[i] + cost[i + 1];
  // Written as a negated comparison so that a NaN cost is rejected along with a flat curve.
  if (!(curvature > 0.0f)) return std::nullopt;
  // Vertex offset plus the scanned shift. With max_shift 4, costs 0.30, 0.10, 0.20 around i = 5
  // have curvature 0.30, so h = 0.05 / 0.30 + 1, about 1.17 pixels.
  double h = static_cast<double>((cost[i - 1] - cost[i + 1]) * 0.5f / curvature) +
             static_cast<double>(static_cast<std::int32_t>(i) - max_shift);

  double n = 0, sk = 0, skk = 0, sd = 0, sdd = 0, skd = 0, sj = 0, sjj = 0, skj = 0, sdj = 0;
  std::array<double, 3> a{};
  for (int step = 0; step < 3; ++step) {
    n = sk = skk = sd = sdd = skd = sj = sjj = skj = sdj = 0.0;
    const auto hf = static_cast<float>(h);
    for (std::uint32_t y = b.y0; y < b.y0 + side; ++y) {
      const float* row = channel.row(y);
      for (std::uint32_t x = b.x0; x < b.x0 + side; ++x) {
        const double k = green.at(x, y, hf, b.tx, b.ty);
        // The central difference over one pixel approximates how fast green changes as the shift h
        // grows.
        const double d = static_cast<double>(green.at(x, y, hf + 0.5f, b.tx, b.ty)) -
                         static_cast<double>(green.at(x, y, hf - 0.5f, b.tx, b.ty));
        const double j = row[x];
        n += 1.0;
        sk += k;
        skk += k * k;
        sd += d;
        sdd += d * d;
        skd += k * d;
        sj += j;
        sjj += j * j;
        skj += k * j;
        sdj += d * j;
      }
    }
    // Normal equations of the least-squares fit of the channel on a constant, green and green's
    // radial derivative.
    const std::array<double, 9> m{n, sk, sd, sk, skk, skd, sd, skd, sdd};
    const auto solved = solve(m, {sj, skj, sdj}, 3);
    if (!solved) return std::nullopt;
    a = *solved;
    // The channel must rise where green rises. The squared correlation in measure_block cannot
    // tell an inverted match, so it is dropped here, before a[1] is used as a divisor.
    if (!(a[1] > 1e-6)) return std::nullopt;
    // Moving green by a small step adds a1 × step × D, so the step is a2 / a1: 0.2 / 0.8 moves h
    // by 0.25. The clamp limits each move to half a pixel, which the block margin relies on.
    h += std::clamp(a[2] / a[1], -0.5, 0.5);
  }
  // std::clamp lets a NaN through, and the range test below would not catch it.
  if (std::isnan(h)) return std::nullopt;
  const double variance = sjj - sj * sj / n;
  if (!(variance > 0.0)) return std::nullopt;
  if (std::fabs(h) > static_cast<double>(max_shift)) return std::nullopt;
  // For a least-squares solution the residual sum is the total square minus the coefficients times
  // the right-hand side. Rounding can push it just below zero, hence the floor. The sums date from
  // the last pass, before its final step of h.
  const double ssr = std::max(sjj - (a[0] * sj + a[1] * skj + a[2] * sdj), 0.0);
  if (ssr / variance > kMaxUnexplained) return std::nullopt;
  // The weight is the inverse variance of the shift: strong green gradients and gain raise it,
  // residual noise lowers it. The 1e-12 floor keeps a perfect fit from dividing by zero.
  return ChannelShift{h, sdd * a[1] * a[1] / std::max(ssr / n, 1e-12)};
}

// The measurement of one selected block, or none when either channel gives no shift.
std::optional<CaMeasurement> measure_block(const Block& b, base::ImageView3<const float> pixels,
                                           const CaRun& run) {
  const GreenSampler green{pixels.plane(1), pixels.width(), pixels.height()};
  const std::uint32_t side = run.block;
  const auto n = static_cast<float>(side) * static_cast<float>(side);
  // One cost for each whole-pixel shift from -max_shift to max_shift; a max_shift of 4 gives 9,
  // with index 4 the unshifted one.
  const std::size_t shifts = 2 * static_cast<std::size_t>(run.max_shift) + 1;
  std::vector<float> cost_red(shifts), cost_blue(shifts);
  float sr = 0, srr = 0, sb = 0, sbb = 0;
  for (std::uint32_t y = b.y0; y < b.y0 + side; ++y) {
    const float* r = pixels.row(0, y);
    const float* bl = pixels.row(2, y);
    for (std::uint32_t x = b.x0; x < b.x0 + side; ++x) {
      sr += r[x];
      srr += r[x] * r[x];
      sb += bl[x];
      sbb += bl[x] * bl[x];
    }
  }
  // Sums of squared deviations, not divided by n, since that factor cancels in the cost ratio
  // below.
  const float var_r = srr - sr * sr / n, var_b = sbb - sb * sb / n;
  for (std::size_t i = 0; i < shifts; ++i) {
    const auto s = static_cast<float>(static_cast<std::int32_t>(i) - run.max_shift);
    float sg = 0, sgg = 0, srg = 0, sbg = 0;
    for (std::uint32_t y = b.y0; y < b.y0 + side; ++y) {
      const float* r = pixels.row(0, y);
      const float* bl = pixels.row(2, y);
      for (std::uint32_t x = b.x0; x < b.x0 + side; ++x) {
        const float g = green.at(x, y, s, b.tx, b.ty);
        sg += g;
        sgg += g * g;
        srg += r[x] * g;
        sbg += bl[x] * g;
      }
    }
    const float var_g = sgg - sg * sg / n;
    // Green without variation cannot be matched, so both channels get the worst cost.
    if (!(var_g > 0.0f)) {
      cost_red[i] = cost_blue[i] = 1.0f;
      continue;
    }
    const float cov_r = srg - sr * sg / n, cov_b = sbg - sb * sg / n;
    // One minus the squared correlation: 0 for a perfect linear match, 1 for none. Differences in
    // channel gain and offset therefore do not affect the match.
    cost_red[i] = var_r > 0.0f ? 1.0f - cov_r * cov_r / (var_r * var_g) : 1.0f;
    cost_blue[i] = var_b > 0.0f ? 1.0f - cov_b * cov_b / (var_b * var_g) : 1.0f;
  }
  const auto red = refine_shift(cost_red, b, pixels.plane(0), green, side, run.max_shift);
  if (!red) return std::nullopt;
  const auto blue = refine_shift(cost_blue, b, pixels.plane(2), green, side, run.max_shift);
  if (!blue) return std::nullopt;
  CaMeasurement m;
  // The sign flips because the shift tells where green must be sampled to match. If green 0.4
  // pixels further out matches red here, red's detail sits 0.4 pixels too far in, giving -0.4.
  m.red_shift = static_cast<float>(-red->shift);
  m.blue_shift = static_cast<float>(-blue->shift);
  m.red_weight = static_cast<float>(red->weight);
  m.blue_weight = static_cast<float>(blue->weight);
  m.radius = b.u / run.half_diagonal;
  m.radius_px = b.u;
  return m;
}

// A total order on f32 that places NaNs consistently (as the bit pattern orders them).
bool score_before(float a, float b) {
  const auto key = [](float v) {
    std::int32_t i = 0;
    std::memcpy(&i, &v, sizeof i);
    // Negative floats grow in magnitude as their bits grow, so their lower 31 bits are flipped to
    // make integer order follow numeric order. The comparison puts larger values first; callers
    // swap the arguments for ascending order.
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  return key(a) > key(b);
}

}  // namespace

CaRun auto_ca_run(std::uint32_t width, std::uint32_t height) {
  CaRun run;
  // The sum of squares is formed in 64 bits: two sides of 65536 pixels overflow 32.
  const std::uint64_t squares = std::uint64_t{width} * width + std::uint64_t{height} * height;
  run.half_diagonal = std::sqrt(static_cast<float>(squares)) * 0.5f;
  const std::uint32_t max_side = std::max(width, height);
  run.block = std::clamp<std::uint32_t>(max_side / 90, 24, 64);
  // Rounds max_side / 1000 up. A 6000 × 4000 image gets max_shift 6, margin 9 and blocks of 64, as
  // 6000 / 90 = 66 is clamped.
  run.max_shift = static_cast<std::int32_t>((std::uint64_t{max_side} * 6 + 5999) / 6000);
  // Refinement starts within max_shift - 0.5, may move half a pixel twice before its last pass,
  // and samples half a pixel further for the derivative. That reaches max_shift + 1, plus one
  // pixel for the bilinear neighbour, so 3 extra pixels keep reads inside the image.
  run.margin = static_cast<std::uint32_t>(run.max_shift) + 3;
  return run;
}

// Scores a grid of blocks by radial green contrast, keeps the strongest and measures them, so the
// results follow descending score. The centre is in pixels here, and an empty vector covers every
// failure.
std::vector<CaMeasurement> measure_auto_ca(base::ImageView3<const float> pixels,
                                           std::array<float, 2> centre) {
  const auto width = static_cast<std::uint32_t>(pixels.width());
  const auto height = static_cast<std::uint32_t>(pixels.height());
  if (width < kMinSide || height < kMinSide) return {};
  const CaRun run = auto_ca_run(width, height);

  // Channel maxima, one row per task.
  auto row_max = base::parallel_map(height, [&](std::size_t y) {
    std::array<float, 3> m{0.0f, 0.0f, 0.0f};
    for (std::size_t c = 0; c < 3; ++c) {
      const float* row = pixels.row(c, y);
      for (std::size_t x = 0; x < width; ++x) {
        if (row[x] > m[c]) m[c] = row[x];  // a NaN never compares greater
      }
    }
    return m;
  });
  if (!row_max) return {};
  std::array<float, 3> channel_max{0.0f, 0.0f, 0.0f};
  for (const auto& m : *row_max)
    for (std::size_t c = 0; c < 3; ++c) channel_max[c] = std::max(channel_max[c], m[c]);

  // The sides are unsigned, so an image no larger than two margins must give 0 rather than wrap.
  // Only whole blocks are used, leaving any remainder at the right and bottom unmeasured.
  const std::uint32_t inner_h = height > 2 * run.margin ? height - 2 * run.margin : 0;
  const std::uint32_t inner_w = width > 2 * run.margin ? width - 2 * run.margin : 0;
  const std::uint32_t rows = inner_h / run.block, columns = inner_w / run.block;
  if (rows == 0 || columns == 0) return {};
  const float cx = centre[0], cy = centre[1];

  // Radial edge contrast of every block far enough from the centre and free of clipping.
  auto scored = base::parallel_map(std::size_t{rows} * columns, [&](std::size_t i) {
    std::optional<Block> out;
    Block b;
    b.x0 = run.margin + run.block * static_cast<std::uint32_t>(i % columns);
    b.y0 = run.margin + run.block * static_cast<std::uint32_t>(i / columns);
    const float dx = static_cast<float>(b.x0 + run.block / 2) - cx;
    const float dy = static_cast<float>(b.y0 + run.block / 2) - cy;
    b.u = std::sqrt(dx * dx + dy * dy);
    // Radial shifts are small near the centre and the outward direction is ill-defined at it. The
    // test also drops a NaN distance and keeps the divisions by u away from zero.
    if (!(b.u >= kInnerRadius * run.half_diagonal)) return out;
    b.tx = dx / b.u;
    b.ty = dy / b.u;
    float sum = 0.0f, edges = 0.0f;
    for (std::uint32_t y = b.y0; y < b.y0 + run.block; ++y) {
      const float* r = pixels.row(0, y);
      const float* g = pixels.row(1, y);
      const float* bl = pixels.row(2, y);
      const float* above = pixels.row(1, y - 1);
      const float* below = pixels.row(1, y + 1);
      for (std::uint32_t x = b.x0; x < b.x0 + run.block; ++x) {
        // One near-maximum pixel in any channel drops the whole block, since flattened highlights
        // would distort the match. The limit follows the photo: a channel peaking at 0.8 is cut at
        // 0.776.
        if (r[x] >= kClipFraction * channel_max[0] || g[x] >= kClipFraction * channel_max[1] ||
            bl[x] >= kClipFraction * channel_max[2]) {
          return out;
        }
        sum += g[x];
        // The green gradient projected on the outward direction; edges running along the radius
        // add almost nothing because they reveal no radial shift. The margin guarantees the
        // neighbouring rows and columns exist.
        const float e = b.tx * (g[x + 1] - g[x - 1]) + b.ty * (below[x] - above[x]);
        edges += e * e;
      }
    }
    const float mean = sum / (static_cast<float>(run.block) * static_cast<float>(run.block));
    if (!(mean > 0.001f)) return out;
    // Dividing by the squared mean makes the score independent of brightness, so dark and bright
    // blocks compete equally; the test above keeps near-black blocks from dividing by almost zero.
    b.score = edges / (mean * mean);
    out = b;
    return out;
  });
  if (!scored) return {};
  std::vector<Block> blocks;
  for (auto& b : *scored)
    if (b) blocks.push_back(*b);
  // Stability keeps equal scores in grid order, so the cut to kMaxBlocks is repeatable.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Block& a, const Block& b) { return score_before(a.score, b.score); });
  if (blocks.size() > kMaxBlocks) blocks.resize(kMaxBlocks);

  auto measured = base::parallel_map(
      blocks.size(), [&](std::size_t i) { return measure_block(blocks[i], pixels, run); });
  if (!measured) return {};
  std::vector<CaMeasurement> out;
  for (auto& m : *measured)
    if (m) out.push_back(*m);
  return out;
}

// Iteratively reweighted least squares: each of eight passes solves with the measurement
// confidences times robust weights, then recomputes those weights from the residuals so that
// outlying blocks lose influence.
std::optional<std::array<double, 3>> fit_auto_ca_model(std::span<const CaMeasurement> measured,
                                                       bool red) {
  const std::size_t n = measured.size();
  if (n < kMinMeasurements) return std::nullopt;
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (const auto& m : measured) {
    lo = std::min(lo, m.radius);
    hi = std::max(hi, m.radius);
  }
  const float spread = hi - lo;
  // Higher powers need enough radius range and data to be determined. A spread of 0.6 gives three
  // terms with 150 measurements but two with 100, and a spread of 0.25 gives one.
  const int terms = spread > 0.5f && n > 149 ? 3 : (spread > 0.3f && n > 59 ? 2 : 1);
  std::vector<float> robust(n, 1.0f), residual(n), magnitude(n);
  std::array<double, 3> coef{0.0, 0.0, 0.0};
  for (int iteration = 0; iteration < 8; ++iteration) {
    std::array<double, 9> m{};
    std::array<double, 3> rhs{};
    for (std::size_t i = 0; i < n; ++i) {
      const CaMeasurement& e = measured[i];
      const double w = static_cast<double>(red ? e.red_weight : e.blue_weight) * robust[i];
      const double r2 = static_cast<double>(e.radius) * e.radius;
      const std::array<double, 3> phi{e.radius_px, e.radius_px * r2, e.radius_px * r2 * r2};
      const double y = red ? e.red_shift : e.blue_shift;
      for (int a = 0; a < terms; ++a) {
        rhs[a] += w * phi[a] * y;
        // The stride stays 3 for fewer terms, matching the elements solve reads.
        for (int b = 0; b < terms; ++b) m[3 * a + b] += w * phi[a] * phi[b];
      }
    }
    const auto solved = solve(m, rhs, terms);
    if (!solved) return std::nullopt;
    coef = *solved;
    for (std::size_t i = 0; i < n; ++i) {
      const CaMeasurement& e = measured[i];
      const float r2 = e.radius * e.radius;
      const auto model =
          static_cast<float>(e.radius_px * (coef[0] + coef[1] * r2 + coef[2] * r2 * r2));
      residual[i] = (red ? e.red_shift : e.blue_shift) - model;
      magnitude[i] = std::fabs(residual[i]);
    }
    std::vector<float> sorted = magnitude;
    // nth_element reorders its input, so it works on a copy and leaves the residuals paired with
    // their measurements. Swapped arguments make the order ascending.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 2),
                     sorted.end(), [](float a, float b) { return score_before(b, a); });
    const float median = sorted[n / 2];
    // For normally distributed errors 1.4826 × the median magnitude estimates the standard
    // deviation, and 4.685 is the usual Tukey biweight cutoff. The 0.05 floor keeps the cutoff at
    // 0.234 pixels or more, so a very tight fit does not reject nearly everything.
    const float scale = std::max(1.4826f * median, 0.05f) * 4.685f;
    for (std::size_t i = 0; i < n; ++i) {
      const float q = residual[i] / scale;
      // Tukey's biweight: a residual at half the cutoff keeps 0.75² = 0.5625 of its weight; at or
      // beyond the cutoff, or for NaN, it gets none.
      robust[i] = std::fabs(q) < 1.0f ? (1.0f - q * q) * (1.0f - q * q) : 0.0f;
    }
  }
  if (!std::isfinite(coef[0]) || !std::isfinite(coef[1]) || !std::isfinite(coef[2])) {
    return std::nullopt;
  }
  return coef;
}

std::optional<CaTables> auto_ca_tables(std::span<const CaMeasurement> measured,
                                       const std::array<double, 3>& red,
                                       const std::array<double, 3>& blue, float half_diagonal) {
  if (measured.empty()) return std::nullopt;
  std::vector<float> radii;
  radii.reserve(measured.size());
  for (const auto& m : measured) radii.push_back(m.radius);
  std::sort(radii.begin(), radii.end(), [](float a, float b) { return score_before(b, a); });
  // About four fifths of the measurements lie at or within this radius, where the tables end; with
  // 101 measurements it is sorted element 80.
  const float r80 = radii[4 * (radii.size() - 1) / 5];
  const auto f = [](const std::array<double, 3>& c, float r) {
    const float r2 = r * r;
    return static_cast<float>(c[0] + c[1] * r2 + c[2] * r2 * r2);
  };
  std::vector<float> at(17);
  float largest = 0.0f;
  for (int k = 0; k <= 16; ++k) {
    at[k] = r80 * static_cast<float>(k) / 16.0f;
    // f is the shift as a fraction of the radius, so multiplying by the radius in pixels gives the
    // larger channel's displacement in pixels.
    const float d =
        std::max(std::fabs(f(red, at[k])), std::fabs(f(blue, at[k]))) * at[k] * half_diagonal;
    if (d > largest) largest = d;  // a NaN never counts
  }
  // The threshold scales with image size: 0.08 pixels at a half-diagonal of 3606, 0.04 at 1803.
  if (!(largest >= half_diagonal * 0.08f / 3606.0f)) return std::nullopt;
  std::vector<float> red_values, blue_values;
  for (const float r : at) {
    // A relative shift becomes a radius scale, so -0.0002 is stored as 0.9998.
    red_values.push_back(1.0f + f(red, r));
    blue_values.push_back(1.0f + f(blue, r));
  }
  // The first table takes a copy of the radii because the second call moves them away; the order
  // matters.
  auto red_table = model::radial_table_new(at, std::move(red_values));
  auto blue_table = model::radial_table_new(std::move(at), std::move(blue_values));
  if (!red_table || !blue_table) return std::nullopt;
  return CaTables{std::move(*red_table), std::move(*blue_table)};
}

std::optional<CaTables> estimate_auto_ca(base::ImageView3<const float> pixels,
                                         std::array<float, 2> centre) {
  // Checked on the original sizes, before they are narrowed to 32 bits.
  if (pixels.width() < kMinSide || pixels.height() < kMinSide) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(pixels.width());
  const auto height = static_cast<std::uint32_t>(pixels.height());
  const CaRun run = auto_ca_run(width, height);
  // The centre arrives as fractions and is scaled to pixels: 0.5 of a 6000-pixel width is 3000. An
  // empty measurement list needs no test here because the fit refuses it by count.
  const std::vector<CaMeasurement> measured = measure_auto_ca(
      pixels, {centre[0] * static_cast<float>(width), centre[1] * static_cast<float>(height)});
  const auto red = fit_auto_ca_model(measured, true);
  if (!red) return std::nullopt;
  const auto blue = fit_auto_ca_model(measured, false);
  if (!blue) return std::nullopt;
  return auto_ca_tables(measured, *red, *blue, run.half_diagonal);
}

std::array<float, 2> stored_correction_centre(const model::PhotoDetails& facts) {
  for (const auto* c : {&facts.builtin_correction, &facts.builtin_profile}) {
    if (c->has_value()) return {(*c)->centre_x, (*c)->centre_y};
  }
  // The fallback is in fractions of the image, the unit estimate_auto_ca expects.
  return {0.5f, 0.5f};
}

}  // namespace trevanoke::engine
