/*
 * Turns one retouch step into changed pixels. For a spot, its points and radius give a clipped
 * box, the box gives a mask, and target and source colours are copied into planar buffers before
 * anything is written. Unless the mode is clone, the source is then bent towards the target by a
 * correction solved per channel in the log domain, and the result is blended through mask and
 * opacity. The reads must finish before the photo's store is made writable, because that step can
 * replace the store. The multigrid solver calls itself on halved grids and shares one smoother
 * across its levels.
 */
#include "trevanoke/engine/retouch/heal.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/retouch/red_eye.h"
#include "trevanoke/engine/retouch/spot_texture.h"

namespace trevanoke::engine {
namespace {

// Each relaxation step goes 15 % past the local solution, which speeds convergence; successive
// over-relaxation of this kind diverges at factors of 2 or more.
constexpr float kOverRelaxation = 1.15f;
// Recursion ends once both sides are below this, so the largest grid solved directly is 12 by 12.
constexpr std::size_t kCoarsest = 13;
constexpr int kCoarsestSweeps = 60;
constexpr int kLevelSweeps = 3;
constexpr int kCycles = 8;

// The feather profiles at feather 0.25, 0.5, 0.75 and 1, sampled at distances 0, 0.04, …, 1 of
// the radius.
constexpr std::array<float, 4> kFeatherKnots = {0.25f, 0.5f, 0.75f, 1.0f};
constexpr float kFalloff[4][26] = {
    {1, 1, 1, 1, 1, 1, 1,      1,      1,     1,      1,      1,      1,
     1, 1, 1, 1, 1, 1, 0.999f, 0.995f, 0.98f, 0.935f, 0.794f, 0.429f, 0},
    {1,      1,      1,      1,      1,      1,      1,      1,      1,
     1,      1,      1,      0.999f, 0.998f, 0.995f, 0.991f, 0.982f, 0.967f,
     0.939f, 0.893f, 0.818f, 0.706f, 0.551f, 0.347f, 0.127f, 0},
    {1,      1,      1,      1,      1,      0.999f, 0.999f, 0.997f, 0.994f,
     0.99f,  0.982f, 0.972f, 0.956f, 0.932f, 0.902f, 0.861f, 0.811f, 0.748f,
     0.669f, 0.575f, 0.467f, 0.352f, 0.237f, 0.126f, 0.039f, 0},
    {1,      1,      0.998f, 0.995f, 0.989f, 0.978f, 0.964f, 0.946f, 0.921f,
     0.892f, 0.856f, 0.815f, 0.766f, 0.709f, 0.649f, 0.583f, 0.514f, 0.443f,
     0.368f, 0.292f, 0.218f, 0.152f, 0.094f, 0.046f, 0.013f, 0},
};

// Linear interpolation between samples 0.04 apart. At d = 0.5, s is 12.5, so row 3 gives halfway
// between 0.766 and 0.709, about 0.7375. Holding e at 24 lets d = 1 read the last entry with f = 1
// instead of running past the row.
float falloff_row(int row, float d) {
  const float s = d / 0.04f;
  const int e = std::min(static_cast<int>(s), 24);
  const float f = s - static_cast<float>(e);
  return kFalloff[row][e] + (kFalloff[row][e + 1] - kFalloff[row][e]) * f;
}

// Interpolates twice, along the distance within a row and then between the rows of the two nearest
// feather knots. A NaN feather counts as 0, a hard edge.
float tabulated_weight(float delta, float radius, float feather) {
  const float v = std::isnan(feather) ? 0.0f : std::clamp(feather, 0.0f, 1.0f);
  const float d = delta / radius;
  // Must come before the table lookup: pixels that no segment reached arrive with an infinite
  // distance, which could not be converted to an index.
  if (d > 1.0f) return 0.0f;
  // Finds the first knot not below the feather. For 0.6 that is k = 2, so rows 1 and 2 are mixed
  // with weight (0.6 - 0.5) / 0.25 = 0.4 on row 2.
  int k = 0;
  while (k < 3 && kFeatherKnots[k] < v) ++k;
  // Below the first knot the mix starts from a constant 1, so feather 0 gives full weight right up
  // to the radius.
  if (k == 0) return 1.0f + (falloff_row(0, d) - 1.0f) * v / 0.25f;
  const float lo = falloff_row(k - 1, d), hi = falloff_row(k, d);
  return lo + (hi - lo) * (v - kFeatherKnots[k - 1]) / (kFeatherKnots[k] - kFeatherKnots[k - 1]);
}

// Full weight up to the inner radius, then a cubic ease to 0. With radius 10 and feather 0.5 the
// inner radius is 5, and a distance of 7.5 gives t = 0.5 and weight 0.5. At feather 0 the two
// early returns cover each distance, so the zero-width division is not reached.
float smoothstep_weight(float delta, float radius, float feather) {
  const float inner = (1.0f - feather) * radius;
  if (delta <= inner) return 1.0f;
  if (delta >= radius) return 0.0f;
  const float t = (radius - delta) / (radius - inner);
  return (3.0f - 2.0f * t) * t * t;
}

int64_t floor_i(float v) {
  return saturating_i32(std::floor(v));
}
int64_t ceil_i(float v) {
  return saturating_i32(std::ceil(v));
}

// The neighbours of (j, i), mirrored without repeating the edge.
struct Neighbours {
  // n is the row length and m the number of rows. On a side of length 1 a pixel is its own
  // neighbour, which keeps the indices valid.
  std::size_t n, m;
  std::size_t left(std::size_t j) const { return j > 0 ? j - 1 : (n > 1 ? 1 : 0); }
  std::size_t right(std::size_t j) const { return j + 1 < n ? j + 1 : (n > 1 ? n - 2 : 0); }
  std::size_t up(std::size_t i) const { return i > 0 ? i - 1 : (m > 1 ? 1 : 0); }
  std::size_t down(std::size_t i) const { return i + 1 < m ? i + 1 : (m > 1 ? m - 2 : 0); }
  float sum(const std::vector<float>& x, std::size_t j, std::size_t i) const {
    return x[i * n + left(j)] + x[i * n + right(j)] + x[up(i) * n + j] + x[down(i) * n + j];
  }
};

// Updates the pixels with even i + j first, then the odd ones. On sides longer than 1 a pixel's
// neighbours all have the other parity, mirrored ones included, so the in-place update does not
// depend on the visiting order within a pass.
void relax_red_black(std::vector<float>& x, const std::vector<float>& f,
                     const std::vector<uint8_t>& inside, std::size_t n, std::size_t m) {
  const Neighbours nb{n, m};
  for (std::size_t parity = 0; parity < 2; ++parity) {
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = (i + parity) % 2; j < n; j += 2) {
        const std::size_t k = i * n + j;
        if (!inside[k]) continue;
        // The bracket is the distance to the value that solves 4x - sum = f at this pixel. With x
        // = 0, f = 0 and four neighbours of 1, the new value is 1.15.
        x[k] = x[k] + kOverRelaxation * ((nb.sum(x, j, i) + f[k]) / 4.0f - x[k]);
      }
    }
  }
}

// Solves for the log difference between target and source. Outside pixels keep their exact
// difference and act as the fixed boundary; inside ones are found with a zero right-hand side, so
// the difference spreads smoothly inwards.
std::vector<float> solve_heal_channel(const float* t, const float* s,
                                      const std::vector<uint8_t>& inside, std::size_t w,
                                      std::size_t h) {
  const std::size_t n = w * h;
  std::vector<float> x(n);
  // Summed in double so that a large box does not lose precision in the mean.
  double sum = 0.0;
  std::size_t outside = 0;
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = retouch_log(t[k]) - retouch_log(s[k]);
    if (!inside[k]) {
      sum += x[k];
      ++outside;
    }
  }
  // The mean boundary difference is a start close to the solution, leaving less for the cycles to
  // do. With no outside pixel there is nothing to match: the correction starts at 0, stays there,
  // and the source passes through unbent.
  const float g = outside == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(outside));
  for (std::size_t k = 0; k < n; ++k)
    if (inside[k]) x[k] = g;
  const std::vector<float> f(n, 0.0f);
  for (int c = 0; c < kCycles; ++c) multigrid_cycle(x, f, inside, w, h);
  return x;
}

}  // namespace

// The added floor keeps the logarithm finite: zero and negative values both become ln 0.001, about
// -6.9.
float retouch_log(float v) {
  return std::log(std::max(v, 0.0f) + kRetouchLogFloor);
}
// Inverts retouch_log for values from 0 up; a negative value comes back as 0.
float retouch_unlog(float l) {
  return std::max(0.0f, std::exp(l) - kRetouchLogFloor);
}

// A cut is the index where a new run starts. Five points with cuts 2 and 3 give the segments 0-1,
// 2-2 and 3-4.
std::vector<std::pair<Point2, Point2>> ranges_between_cuts(const std::vector<Point2>& points,
                                                           const std::vector<std::size_t>& cuts) {
  std::vector<std::pair<Point2, Point2>> out;
  std::size_t start = 0;
  const auto run = [&](std::size_t end) {
    // Skips repeated, backward and zero cuts, which would make an empty run.
    if (end <= start) return;
    if (end - start == 1) {
      out.emplace_back(points[start], points[start]);
    } else {
      for (std::size_t i = start; i + 1 < end; ++i) out.emplace_back(points[i], points[i + 1]);
    }
    start = end;
  };
  for (const std::size_t cut : cuts) run(std::min(cut, points.size()));
  run(points.size());
  return out;
}

// Keeps the squared distance to the nearest segment and converts it to a weight once at the end,
// so strokes that cross do not add up to a stronger mask.
std::vector<float> rasterize_spot_mask(const std::vector<Point2>& points,
                                       const std::vector<std::size_t>& cuts, float radius,
                                       float feather, bool tabulated, const PixelBox& box) {
  const std::size_t w = static_cast<std::size_t>(std::max<int64_t>(box.width(), 0));
  const std::size_t h = static_cast<std::size_t>(std::max<int64_t>(box.height(), 0));
  std::vector<float> dist(w * h, std::numeric_limits<float>::infinity());
  const float u = radius + 1.0f;
  for (const auto& [a, b] : ranges_between_cuts(points, cuts)) {
    // Only the segment's surroundings are visited, clipped to the box; a segment wholly off the
    // box leaves an empty loop range.
    const int64_t r0 = std::max(box.y0, floor_i(std::min(a[1], b[1]) - u));
    const int64_t r1 = std::min(box.y1, ceil_i(std::max(a[1], b[1]) + u) + 1);
    const int64_t c0 = std::max(box.x0, floor_i(std::min(a[0], b[0]) - u));
    const int64_t c1 = std::min(box.x1, ceil_i(std::max(a[0], b[0]) + u) + 1);
    const float ex = b[0] - a[0], ey = b[1] - a[1];
    const float len2 = ex * ex + ey * ey;
    for (int64_t i = r0; i < r1; ++i) {
      for (int64_t j = c0; j < c1; ++j) {
        const float px = static_cast<float>(j) - a[0], py = static_cast<float>(i) - a[1];
        float d2;
        if (len2 > 0.0f) {
          // Clamping the projection to the segment gives round ends. For a segment from (0, 0) to
          // (10, 0) and a pixel at (13, 4), t drops from 1.3 to 1 and the distance is 5.
          const float t = std::clamp((px * ex + py * ey) / len2, 0.0f, 1.0f);
          const float dx = px - t * ex, dy = py - t * ey;
          d2 = dx * dx + dy * dy;
        } else {
          // A segment of zero length is a single dab; projecting onto it would divide by zero.
          d2 = px * px + py * py;
        }
        float& slot =
            dist[static_cast<std::size_t>(i - box.y0) * w + static_cast<std::size_t>(j - box.x0)];
        slot = std::min(slot, d2);
      }
    }
  }
  std::vector<float> mask(w * h);
  for (std::size_t k = 0; k < mask.size(); ++k) {
    const float delta = std::sqrt(dist[k]);
    mask[k] = tabulated ? tabulated_weight(delta, radius, feather)
                        : smoothstep_weight(delta, radius, feather);
  }
  return mask;
}

// Smooths, passes the remaining error to a half-size grid, adds the interpolated correction back
// and smooths again. The smoother removes fine error quickly but broad error slowly, and broad
// error becomes fine on a coarser grid.
void multigrid_cycle(std::vector<float>& x, const std::vector<float>& f,
                     const std::vector<uint8_t>& inside, std::size_t n, std::size_t m) {
  // Both sides must be small, so a long thin grid goes on shrinking: 100 by 5 passes through 50 by
  // 3, 25 by 2 and 13 by 1 before it is solved at 7 by 1.
  if (n < kCoarsest && m < kCoarsest) {
    for (int s = 0; s < kCoarsestSweeps; ++s) relax_red_black(x, f, inside, n, m);
    return;
  }
  for (int s = 0; s < kLevelSweeps; ++s) relax_red_black(x, f, inside, n, m);
  const Neighbours nb{n, m};
  // Rounding up gives an odd last row or column a coarse cell of its own.
  const std::size_t cn = (n + 1) / 2, cm = (m + 1) / 2;
  std::vector<float> cf(cn * cm, 0.0f);
  std::vector<uint8_t> cinside(cn * cm, 1);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      const std::size_t ck = (i / 2) * cn + j / 2;
      if (inside[k]) {
        // Residuals are summed, not averaged: doubling the grid spacing multiplies the right-hand
        // side of this unscaled stencil by four, which is what the sum of four pixels supplies.
        cf[ck] += f[k] - (4.0f * x[k] - nb.sum(x, j, i));
      } else {
        // One fixed pixel fixes the whole coarse cell. Its correction then stays 0, and any
        // residual already gathered there is not read.
        cinside[ck] = 0;
      }
    }
  }
  // The coarse unknown is a correction to x rather than x itself, so it starts at 0.
  std::vector<float> cx(cn * cm, 0.0f);
  multigrid_cycle(cx, cf, cinside, cn, cm);
  for (std::size_t i = 0; i < m; ++i) {
    // Coarse cells are centred between pairs of fine pixels, so rows 1, 2 and 3 read coarse
    // positions 0.25, 0.75 and 1.25; row 0 would read -0.25 and is clamped to 0.
    const float fy =
        std::clamp((static_cast<float>(i) - 0.5f) * 0.5f, 0.0f, static_cast<float>(cm - 1));
    const std::size_t y0 = static_cast<std::size_t>(fy), y1 = std::min(y0 + 1, cm - 1);
    const float wy = fy - static_cast<float>(y0);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = i * n + j;
      if (!inside[k]) continue;
      const float fx =
          std::clamp((static_cast<float>(j) - 0.5f) * 0.5f, 0.0f, static_cast<float>(cn - 1));
      const std::size_t x0 = static_cast<std::size_t>(fx), x1 = std::min(x0 + 1, cn - 1);
      const float wx = fx - static_cast<float>(x0);
      const float top = cx[y0 * cn + x0] + (cx[y0 * cn + x1] - cx[y0 * cn + x0]) * wx;
      const float bottom = cx[y1 * cn + x0] + (cx[y1 * cn + x1] - cx[y1 * cn + x0]) * wx;
      x[k] += top + (bottom - top) * wy;
    }
  }
  // Smooths away the roughness that interpolation leaves behind.
  for (int s = 0; s < kLevelSweeps; ++s) relax_red_black(x, f, inside, n, m);
}

PlanarRgb heal_from_source(const PlanarRgb& target, const PlanarRgb& source,
                           const std::vector<float>& mask, std::size_t width, std::size_t height) {
  const std::size_t n = width * height;
  std::vector<uint8_t> inside(n);
  // Even the faintest feathered weight counts as inside, so the membrane is anchored only on
  // pixels the mask leaves untouched.
  for (std::size_t k = 0; k < n; ++k) inside[k] = mask[k] > 0.0f ? 1 : 0;
  std::array<std::vector<float>, 3> corrections;
  (void)base::parallel_for(3, [&](std::size_t c) {
    corrections[c] =
        solve_heal_channel(target.data() + c * n, source.data() + c * n, inside, width, height);
  });
  PlanarRgb out(3 * n);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t k = 0; k < n; ++k) {
      // Where the correction is the plain log difference, the source cancels out. A source of 0.1
      // beside a target of 0.2 is scaled by 0.201 / 0.101 before the floor is taken off, giving
      // 0.2.
      out[c * n + k] = retouch_unlog(retouch_log(source[c * n + k]) + corrections[c][k]);
    }
  }
  return out;
}

// Keeps a pointer to the store and a view taken from it, so the store must outlive this object and
// must not be replaced while it is in use.
PhotoPixels::PhotoPixels(const decode::PixelStore& store)
    : store_(&store),
      view_(store.base_view()),
      width_(store.width()),
      height_(store.height()),
      overrides_(store.has_override_form()) {}

// Needs at least one pixel in each direction, as width_ - 1 would wrap at zero. Positions off the
// photo take the nearest edge colour.
std::array<float, 3> PhotoPixels::bilinear(float fx, float fy) const {
  fx = std::clamp(fx, 0.0f, static_cast<float>(width_ - 1));
  fy = std::clamp(fy, 0.0f, static_cast<float>(height_ - 1));
  const std::size_t x0 = static_cast<std::size_t>(fx), y0 = static_cast<std::size_t>(fy);
  const std::size_t x1 = std::min(x0 + 1, width_ - 1), y1 = std::min(y0 + 1, height_ - 1);
  const float wx = fx - static_cast<float>(x0), wy = fy - static_cast<float>(y0);
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float a = at(c, x0, y0), b = at(c, x1, y0), d = at(c, x0, y1), e = at(c, x1, y1);
    const float top = a + (b - a) * wx, bottom = d + (e - d) * wx;
    out[c] = top + (bottom - top) * wy;
  }
  return out;
}

// Can overwrite the photo's store, so views taken from it earlier must not be used after this
// call.
base::Image3F* own_pixels(decode::DevelopedPhoto& photo) {
  decode::PixelStore& store = photo.image.pixels;
  if (base::Image3F* dense = store.dense()) return dense;
  auto values = take_recovered_values(store);
  if (!values) return nullptr;
  store = decode::PixelStore(std::move(*values));
  return store.dense();
}

PixelBox spot_box(const SpotStep& step, std::size_t width, std::size_t height) {
  const float r = step.radius_px;
  // Starts inverted, so the first point sets all four sides.
  PixelBox b{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
             std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
  if (step.points.empty() || !step.skipped.empty()) return PixelBox{};
  for (const Point2& p : step.points) {
    b.x0 = std::min(b.x0, floor_i(p[0] - (r + 1.0f)));
    b.y0 = std::min(b.y0, floor_i(p[1] - (r + 1.0f)));
    b.x1 = std::max(b.x1, ceil_i(p[0] + r + 1.0f) + 1);
    b.y1 = std::max(b.y1, ceil_i(p[1] + r + 1.0f) + 1);
  }
  const auto w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
  b.x0 = std::clamp<int64_t>(b.x0, 0, w);
  b.y0 = std::clamp<int64_t>(b.y0, 0, h);
  b.x1 = std::clamp<int64_t>(b.x1, 0, w);
  b.y1 = std::clamp<int64_t>(b.y1, 0, h);
  if (b.empty()) return PixelBox{};
  // Adds one more pixel of surroundings, which the heal needs as fixed boundary, where the photo
  // has room for it. A single point at (50, 50) with radius 10 spans 39 to 62 and is widened to 38
  // to 63.
  return PixelBox{std::max<int64_t>(b.x0 - 1, 0), std::max<int64_t>(b.y0 - 1, 0),
                  std::min(b.x1 + 1, w), std::min(b.y1 + 1, h)};
}

namespace {

// The patch's colour seen at buffer pixel (x, y) through the patch's frame.
std::array<float, 3> patch_sample(const LoadedPatch& patch, const RetouchFrame& frame, int64_t x,
                                  int64_t y) {
  const Point2 u0 = unturned_retouch_position(frame, static_cast<float>(x), static_cast<float>(y));
  const Point2 u = turn_position(u0, static_cast<uint8_t>((4 - frame.turns) % 4));
  const auto& r = patch.rect;
  const float pw = static_cast<float>(patch.width), ph = static_cast<float>(patch.height);
  // Patch samples sit at pixel centres, hence the half-pixel shift: halfway across a 100-pixel
  // patch is position 49.5, an equal mix of columns 49 and 50.
  float tx = (u[0] - r[0]) / (r[2] - r[0]) * pw - 0.5f;
  float ty = (u[1] - r[1]) / (r[3] - r[1]) * ph - 0.5f;
  // A rectangle of zero width can give 0 / 0, and clamp lets NaN through, so it is replaced before
  // the conversion to an index.
  tx = std::isnan(tx) ? 0.0f : std::clamp(tx, 0.0f, pw - 1.0f);
  ty = std::isnan(ty) ? 0.0f : std::clamp(ty, 0.0f, ph - 1.0f);
  const std::size_t x0 = static_cast<std::size_t>(tx), y0 = static_cast<std::size_t>(ty);
  const std::size_t x1 = std::min<std::size_t>(x0 + 1, patch.width - 1);
  const std::size_t y1 = std::min<std::size_t>(y0 + 1, patch.height - 1);
  const float wx = tx - static_cast<float>(x0), wy = ty - static_cast<float>(y0);
  const auto px = [&](std::size_t xx, std::size_t yy, std::size_t c) {
    // Patch pixels are interleaved by channel, unlike the planar buffers filled from them.
    return patch.pixels[(yy * patch.width + xx) * 3 + c];
  };
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float top = px(x0, y0, c) + (px(x1, y0, c) - px(x0, y0, c)) * wx;
    const float bottom = px(x0, y1, c) + (px(x1, y1, c) - px(x0, y1, c)) * wx;
    out[c] = top + (bottom - top) * wy;
  }
  return out;
}

void paint_spot(const SpotStep& step, decode::DevelopedPhoto& photo) {
  const decode::PixelStore& store = photo.image.pixels;
  const std::size_t W = store.width(), H = store.height();
  if (W == 0 || H == 0) return;
  const PixelBox box = spot_box(step, W, H);
  if (box.empty()) return;
  const auto w = static_cast<std::size_t>(box.width()), h = static_cast<std::size_t>(box.height());
  const std::size_t n = w * h;
  const std::vector<float> mask = rasterize_spot_mask(step.points, step.cuts, step.radius_px,
                                                      step.feather, step.tabulated_falloff, box);
  // Leaves before own_pixels, so a spot without effect does not force the photo into dense form.
  if (std::none_of(mask.begin(), mask.end(), [&](float m) { return m * step.opacity > 0.0f; })) {
    return;
  }
  PlanarRgb target(3 * n), source(3 * n);
  {
    // The reader lives only in this block, because own_pixels below may replace the store it
    // views.
    const PhotoPixels pixels(store);
    // A patch whose size and data disagree is not read; the photo at the step's offset becomes the
    // source, for the generate mode too.
    const bool from_patch =
        step.patch != nullptr && step.patch->width > 0 && step.patch->height > 0 &&
        step.patch->pixels.size() == std::size_t{step.patch->width} * step.patch->height * 3;
    for (std::size_t i = 0; i < h; ++i) {
      for (std::size_t j = 0; j < w; ++j) {
        const std::size_t k = i * w + j;
        const auto x = static_cast<std::size_t>(box.x0) + j,
                   y = static_cast<std::size_t>(box.y0) + i;
        // This copy serves both as the heal's boundary and as the base of the final blend, so
        // overlapping source and target areas still read unpainted pixels.
        for (std::size_t c = 0; c < 3; ++c) target[c * n + k] = pixels.at(c, x, y);
        const std::array<float, 3> s =
            from_patch
                ? patch_sample(*step.patch, step.patch_frame, box.x0 + static_cast<int64_t>(j),
                               box.y0 + static_cast<int64_t>(i))
                : pixels.bilinear(static_cast<float>(x) + step.source_offset[0],
                                  static_cast<float>(y) + step.source_offset[1]);
        for (std::size_t c = 0; c < 3; ++c) source[c * n + k] = s[c];
      }
    }
    if (step.mode != model::RetouchMode::kClone) {
      PlanarRgb healed = heal_from_source(target, source, mask, w, h);
      if (step.mode == model::RetouchMode::kGenerate && from_patch) {
        fill_retouch_texture(pixels, step, *step.patch, box, mask, healed);
        match_grain(pixels, step, *step.patch, box, mask, healed);
      }
      source = std::move(healed);
    }
  }
  base::Image3F* out = own_pixels(photo);
  if (out == nullptr) return;
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = 0; j < w; ++j) {
      const std::size_t k = i * w + j;
      const float a = mask[k] * step.opacity;
      // Written as a negation so that a NaN weight is skipped as well.
      if (!(a > 0.0f)) continue;
      const auto x = static_cast<std::size_t>(box.x0) + j, y = static_cast<std::size_t>(box.y0) + i;
      for (std::size_t c = 0; c < 3; ++c) {
        const float t = target[c * n + k];
        // With a = 0.25, a target of 0.2 and a source of 0.6 blend to 0.3.
        out->row(c, y)[x] = t + a * (source[c * n + k] - t);
      }
    }
  }
}

}  // namespace

void heal_clone_patch(const RetouchStep& step, decode::DevelopedPhoto& photo) {
  if (const auto* eye = std::get_if<RedEyeStep>(&step)) {
    if (eye->skipped.empty()) repair_red_eye(*eye, photo);
    return;
  }
  // std::get throws for any other alternative, so a new kind of step needs its own branch before
  // this line.
  const SpotStep& spot = std::get<SpotStep>(step);
  if (!spot.skipped.empty()) return;
  paint_spot(spot, photo);
}

}  // namespace trevanoke::engine
