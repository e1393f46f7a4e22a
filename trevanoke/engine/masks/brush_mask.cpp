/*
 * Rasterises a stroke list in two passes. The first takes the strokes' joint extent and smallest
 * radius to fix the grid's origin and cell size. The second paints the strokes one after another,
 * each through its own scratch box of squared distances and nearest point indices. Distance
 * becomes a soft-edged weight, auto-mask strokes scale it down by how far the photo's colour at
 * the cell departs from that at the nearest stroke point, and the result is blended into the
 * shared grid. Since each stroke blends over what earlier ones left, stroke order changes the
 * outcome.
 */
#include "trevanoke/engine/masks/brush_mask.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevanoke::engine {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A float grid coordinate as a signed count, NaN as 0 and held well inside 64 bits.
std::int64_t to_count(float v) {
  if (!(v == v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -1e15f, 1e15f));
}

// ⌈v⌉ + 1 as an unsigned side (negative and NaN as 0), capped.
std::uint64_t grid_side(float v) {
  const float c = std::ceil(v);
  const std::uint64_t n = c > 0 ? static_cast<std::uint64_t>(std::min(c, 1e15f)) : 0;
  return std::min<std::uint64_t>(n + 1, kBrushRasterMaxSide);
}

std::int64_t clamp_index(std::int64_t v, std::int64_t hi) {
  return std::clamp<std::int64_t>(v, 0, hi);
}

}  // namespace

Vec3 photo_log_colour(const MaskPhoto& photo, float x, float y, int n) {
  const MaskFrame& f = photo.frame;
  float ox = x, oy = y;
  // Undoes the orientation: the position comes in on the turned frame, while the pixels are stored
  // unturned. With one quarter turn, (0.25, 0.1) reads from (0.1, 0.75).
  switch (f.quarter_turns) {
    case 1:
      ox = y, oy = 1.0f - x;
      break;
    case 2:
      ox = 1.0f - x, oy = 1.0f - y;
      break;
    case 3:
      ox = 1.0f - y, oy = x;
      break;
    default:
      break;
  }
  const auto w = static_cast<std::int64_t>(photo.pixels.width());
  const auto h = static_cast<std::int64_t>(photo.pixels.height());
  // Subtracting 0.5 makes the rounding pick the pixel whose centre is nearest: at width 100 over
  // the full frame, 0.123 gives 12.3 - 0.5 = 11.8, so pixel 12, centred at 12.5.
  const std::int64_t px =
      to_count(std::round(static_cast<float>(w) * (ox * f.width_fraction + f.origin_x) - 0.5f));
  const std::int64_t py =
      to_count(std::round(static_cast<float>(h) * (oy * f.height_fraction + f.origin_y) - 0.5f));
  // The floor of 1 matters: n = 1 would give step 0 and a loop that never ends. n = 1 samples
  // offsets -1, 0, 1; n = 5 steps by 2 and takes six a side.
  const int step = std::max(1, n / 2);
  float sum[3] = {0, 0, 0};
  float count = 0;
  for (int dy = -n; dy <= n; dy += step) {
    // Positions past the border repeat the edge pixel, so the sample count stays the same
    // everywhere. The photo must have pixels, or h - 1 would fall below the clamp's lower bound;
    // rasterize_brush_mask checks this before it calls.
    const auto sy = static_cast<std::size_t>(clamp_index(py + dy, h - 1));
    for (int dx = -n; dx <= n; dx += step) {
      const auto sx = static_cast<std::size_t>(clamp_index(px + dx, w - 1));
      for (int c = 0; c < 3; ++c) sum[c] += photo.pixels.plane(c)(sx, sy);
      count += 1;
    }
  }
  Vec3 out;
  // The added 0.001 keeps black finite, at about -6.9. In logarithms a colour difference is a
  // ratio, so it depends little on how bright both places are.
  for (int c = 0; c < 3; ++c) out[c] = std::log(std::max(sum[c] / count, 0.0f) + 0.001f);
  return out;
}

std::shared_ptr<const BrushRaster> rasterize_brush_mask(std::span<const model::BrushStroke> strokes,
                                                        float sx, float sy,
                                                        const MaskPhoto* photo) {
  auto raster = std::make_shared<BrushRaster>();
  if (strokes.empty()) return raster;

  // The bounds start inverted so that the first point sets them. If no stroke has a point, lo_x
  // stays infinite and the check below returns the empty raster.
  float lo_x = kInf, lo_y = kInf, hi_x = -kInf, hi_y = -kInf, rmin = kInf;
  for (const model::BrushStroke& s : strokes) {
    const float r = s.radius;
    rmin = std::fmin(rmin, r);
    for (const model::MaskPoint& p : s.points) {
      const float x = p[0] * sx, y = p[1] * sy;
      lo_x = std::fmin(lo_x, x - r);
      lo_y = std::fmin(lo_y, y - r);
      hi_x = std::fmax(hi_x, x + r);
      hi_y = std::fmax(hi_y, y + r);
    }
  }
  const float e = std::fmax(hi_x - lo_x, hi_y - lo_y);
  const float floor_cell = e / 2048.0f;
  // A quarter of the smallest radius, unless that is too fine for the extent. Radius 0.01 over an
  // extent of 0.5 gives a cell of 0.0025; radius 0.001 over an extent of 1 would give 0.00025, so
  // the floor of 1/2048 wins.
  const float cell = std::isnan(floor_cell) ? 0.25f * rmin : std::fmax(0.25f * rmin, floor_cell);
  // The recipe's checks keep radii positive and points finite; anything else gives no raster
  // rather than a division by zero or an unbounded grid.
  if (!(cell > 0.0f) || !std::isfinite(cell) || !std::isfinite(lo_x) || !std::isfinite(lo_y)) {
    return raster;
  }
  const std::uint64_t width = grid_side((hi_x - lo_x) / cell);
  const std::uint64_t height = grid_side((hi_y - lo_y) / cell);
  raster->values.assign(width * height, 0.0f);
  raster->width = width;
  raster->height = height;
  raster->origin_x = lo_x;
  raster->origin_y = lo_y;
  raster->cell = cell;
  const auto gw = static_cast<std::int64_t>(width), gh = static_cast<std::int64_t>(height);

  std::vector<float> d2;
  std::vector<std::uint32_t> nearest;
  std::vector<std::array<float, 2>> g;
  std::vector<Vec3> refs;
  for (const model::BrushStroke& s : strokes) {
    const std::size_t np = s.points.size();
    if (np == 0) continue;
    g.resize(np);
    for (std::size_t i = 0; i < np; ++i) {
      // Into cell units, shifted so that a whole number k is the centre of column k. The photo
      // lookup further down inverts this mapping, so the two must change together.
      g[i] = {(s.points[i][0] * sx - lo_x) / cell - 0.5f,
              (s.points[i][1] * sy - lo_y) / cell - 0.5f};
    }
    // The radius is already a length in the scaled frame, so unlike the points it takes no sx or
    // sy.
    const float R = s.radius / cell;
    // Full weight holds up to here. With feather 0 it equals R, so no distance reaches the ramp
    // and its division by R - inner never sees zero.
    const float inner = (1.0f - s.feather) * R;
    const float reach = R + 1.0f;
    int n = 1;
    if (photo != nullptr) {
      const float long_side =
          std::max(static_cast<float>(photo->pixels.width()) * photo->frame.width_fraction,
                   static_cast<float>(photo->pixels.height()) * photo->frame.height_fraction);
      // Half-width of the colour window in pixels: a long side of 6000 and radius 0.052 give
      // 24.96, so n = 24. A NaN fails the comparison and falls back to 1, and the cap keeps the
      // cast in range.
      const float window = std::floor(long_side * s.radius * 0.08f);
      n = (window >= 2.0f) ? static_cast<int>(std::min(window, 1e6f)) : 1;
    }
    // A photo without pixels has no colours to compare: its strokes paint plainly.
    const bool auto_mask = photo != nullptr && s.auto_mask && !photo->pixels.empty();
    refs.clear();
    if (auto_mask) {
      // One reference colour per point, in point order, because `nearest` indexes this list.
      for (const model::MaskPoint& p : s.points)
        refs.push_back(photo_log_colour(*photo, p[0], p[1], n));
    }

    // Half-open box of the cells this stroke can touch, clipped to the grid so that the later
    // writes stay inside it.
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
    std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
    for (const auto& q : g) {
      x0 = std::min(x0, to_count(std::floor(q[0] - reach)));
      y0 = std::min(y0, to_count(std::floor(q[1] - reach)));
      x1 = std::max(x1, to_count(std::ceil(q[0] + reach)) + 1);
      y1 = std::max(y1, to_count(std::ceil(q[1] + reach)) + 1);
    }
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    x1 = std::min(x1, gw);
    y1 = std::min(y1, gh);
    if (x1 <= x0 || y1 <= y0) continue;
    const std::int64_t bw = x1 - x0, bh = y1 - y0;
    // Cells that no segment reaches keep an infinite distance and are skipped when painting.
    d2.assign(static_cast<std::size_t>(bw * bh), kInf);
    nearest.assign(static_cast<std::size_t>(bw * bh), 0);

    // A lone point becomes a segment from itself to itself and paints a round dab. Repeated points
    // also have zero length and take the branch without the division.
    const std::size_t segments = np == 1 ? 1 : np - 1;
    for (std::size_t sgi = 0; sgi < segments; ++sgi) {
      const std::size_t a = sgi, b = np == 1 ? 0 : sgi + 1;
      const auto A = g[a], B = g[b];
      const std::int64_t sx0 = std::max(to_count(std::floor(std::fmin(A[0], B[0]) - reach)), x0);
      const std::int64_t sx1 = std::min(to_count(std::ceil(std::fmax(A[0], B[0]) + reach)) + 1, x1);
      const std::int64_t sy0 = std::max(to_count(std::floor(std::fmin(A[1], B[1]) - reach)), y0);
      const std::int64_t sy1 = std::min(to_count(std::ceil(std::fmax(A[1], B[1]) + reach)) + 1, y1);
      const float ex = B[0] - A[0], ey = B[1] - A[1];
      const float len2 = ex * ex + ey * ey;
      for (std::int64_t j = sy0; j < sy1; ++j) {
        for (std::int64_t k = sx0; k < sx1; ++k) {
          const float fk = static_cast<float>(k), fj = static_cast<float>(j);
          float dist2;
          std::uint32_t near;
          if (len2 > 0.0f) {
            // Projects the cell onto the segment; clamping t gives round ends. From (0, 0) to (10,
            // 0), the cell (12, 3) has t = 1.2, clamped to 1, so the squared distance is 4 + 9 =
            // 13 and b is nearest.
            const float t = std::clamp(((fk - A[0]) * ex + (fj - A[1]) * ey) / len2, 0.0f, 1.0f);
            const float qx = fk - A[0] - ex * t, qy = fj - A[1] - ey * t;
            dist2 = qx * qx + qy * qy;
            near = static_cast<std::uint32_t>(t < 0.5f ? a : b);
          } else {
            const float qx = fk - A[0], qy = fj - A[1];
            dist2 = qx * qx + qy * qy;
            near = static_cast<std::uint32_t>(a);
          }
          const std::size_t at = static_cast<std::size_t>((j - y0) * bw + (k - x0));
          // Keeps the minimum rather than a sum, so a stroke that crosses itself does not paint
          // twice there. On a tie the earlier segment stays.
          if (dist2 < d2[at]) {
            d2[at] = dist2;
            nearest[at] = near;
          }
        }
      }
    }

    for (std::int64_t j = y0; j < y1; ++j) {
      for (std::int64_t k = x0; k < x1; ++k) {
        const std::size_t at = static_cast<std::size_t>((j - y0) * bw + (k - x0));
        const float d = std::sqrt(d2[at]);
        float m;
        if (d <= inner) {
          m = 1.0f;
        } else if (d >= R) {
          continue;
        } else {
          // Smooth ramp from 1 at inner to 0 at R: with R = 4 and inner = 2, d = 3 gives 0.5 and d
          // = 3.5 gives 0.156.
          const float t = (R - d) / (R - inner);
          m = (3.0f - 2.0f * t) * t * t;
          if (m <= 0.0f) continue;
        }
        if (!refs.empty()) {
          // The cell centre goes back to a stored position, hence the division by sx and sy, and
          // uses the same n as the references so that equal windows are compared.
          const Vec3 c =
              photo_log_colour(*photo, ((static_cast<float>(k) + 0.5f) * cell + lo_x) / sx,
                               ((static_cast<float>(j) + 0.5f) * cell + lo_y) / sy, n);
          const Vec3& ref = refs[nearest[at]];
          float dist = 0;
          for (int ch = 0; ch < 3; ++ch) dist += (c[ch] - ref[ch]) * (c[ch] - ref[ch]);
          // A difference of 0.1 in each log channel sums to 0.03 and leaves 69% of the weight; a
          // doubling of every channel leaves almost none.
          m = m * std::exp(-dist / 0.08f);
        }
        m = m * s.flow;
        float& v = raster->values[static_cast<std::size_t>(j * gw + k)];
        if (s.erase) {
          // Erasing ignores density: 0.8 under m = 0.5 becomes 0.4.
          v = v * (1.0f - m);
        } else {
          // Fills a share of what is left, so weights approach 1 without passing it: 0.5 with m =
          // 0.5 gives 0.75, which a density of 0.6 cuts to 0.6. The fmax below stops a low density
          // from reducing weight already painted, so 0.9 stays 0.9.
          const float sum = v + (1.0f - v) * m;
          const float capped = std::isnan(s.density) ? sum : std::fmin(sum, s.density);
          const float next = std::fmax(v, capped);
          if (!std::isnan(next)) v = next;
        }
      }
    }
  }
  return raster;
}

}  // namespace trevanoke::engine
