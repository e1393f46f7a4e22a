/*
 * Holds a photo's log2 luminance cells with their edge-preserving base, and derives from them what
 * the local tone and Clarity stages read. make_map_grid fills the logs and the base at once; the
 * guided coefficients, Clarity base and rule output are computed on first use and then kept in the
 * grid. The guided coefficients turn the coarse base into a small model per cell, which
 * local_base_at_level evaluates at a pixel's own level and blends between cells, so that edges
 * finer than a cell survive. The remaining functions sample planes, scale and evaluate curves, and
 * pack the grid into one buffer.
 */
#include "trevanoke/engine/local/map_grid.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/image.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/local_tone_filters.h"

namespace trevanoke::engine {
namespace {

// Only a view with a row step of w: the values must outlive it.
base::PlaneView<const float> flat_view(std::span<const float> v, std::size_t w, std::size_t h) {
  return base::PlaneView<const float>(v.data(), w, h, w);
}

// Copies row by row, so the result is contiguous whatever the plane's row step is.
std::vector<float> flatten(const base::PlaneF& p) {
  std::vector<float> out(p.width() * p.height());
  for (std::size_t y = 0; y < p.height(); ++y)
    std::copy_n(p.row(y), p.width(), out.data() + y * p.width());
  return out;
}

// Tries the accelerator first and falls back to the CPU filter when it gives nothing or a plane of
// the wrong length. An error can therefore come only from the CPU path.
base::Result<std::vector<float>> filtered(std::span<const float> values, std::size_t w,
                                          std::size_t h, std::size_t levels, bool sym,
                                          const LocalToneAccelerator* gpu) {
  if (gpu != nullptr) {
    std::optional<std::vector<float>> done =
        gpu->filter(values, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    static_cast<std::uint32_t>(levels), sym);
    if (done.has_value() && done->size() == values.size()) return std::move(*done);
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out,
                             local_tone::laplacian_filter(flat_view(values, w, h), levels, sym));
  return flatten(out);
}

// If the mean cannot be computed, zeros of the same length are returned, so callers can still
// index every cell.
std::vector<float> mean_3x3(std::span<const float> v, std::size_t w, std::size_t h) {
  auto m = local_tone::box_mean_3x3(flat_view(v, w, h));
  return m.has_value() ? flatten(*m) : std::vector<float>(v.size(), 0.0f);
}

// Moves l towards the cell's fitted line a l + b by a Gaussian weight in r, the scaled distance
// from the cell's mean level. At r = 0 the result is the line itself; at r = 2 only 0.135 of the
// move remains, so a level foreign to the cell nearly keeps its own value.
float cell_base(float l, float a, float b, float c, float d) {
  const float r = c * l + d;
  return l + std::exp(-0.5f * r * r) * (a * l + b - l);
}

}  // namespace

// The rectangle is half-open (x1 and y1 excluded) and must lie inside the plane, as nothing is
// checked here.
std::vector<float> cut_cells(std::span<const float> v, std::size_t w, const CellRect& r) {
  std::vector<float> out;
  out.reserve((r.x1 - r.x0) * (r.y1 - r.y0));
  for (std::size_t y = r.y0; y < r.y1; ++y) {
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(y * w + r.x0),
               v.begin() + static_cast<std::ptrdiff_t>(y * w + r.x1));
  }
  return out;
}

float local_level(float luminance) {
  // Tested first, because clamp would let NaN through to the logarithm and from there into every
  // filter.
  if (std::isnan(luminance)) return -14.0f;
  if (luminance == std::numeric_limits<float>::infinity()) return kLocalCeilingLog2;
  // Zero and negative luminance, including minus infinity, end at the floor, so the logarithm is
  // always finite.
  return std::log2(std::clamp(luminance, LOCAL_FLOOR, 1e12f));
}

base::Result<std::shared_ptr<MapGrid>> make_map_grid(std::vector<float> luminance,
                                                     std::size_t width, std::size_t height,
                                                     std::optional<CellRect> region, float exposure,
                                                     bool mode, const LocalToneAccelerator* gpu) {
  if (luminance.size() != width * height) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The local tone grid's luminance does not match its size");
  }
  auto grid = std::make_shared<MapGrid>();
  grid->width = width;
  grid->height = height;
  grid->exposure = exposure;
  grid->mode = mode;
  // The region is cut to the grid and stored only if it is a true part of it. One that covers
  // everything or is empty is dropped, and the rules then use all cells.
  if (region.has_value()) {
    CellRect r = *region;
    r.x1 = std::min(r.x1, width);
    r.y1 = std::min(r.y1, height);
    const bool whole = r.x0 == 0 && r.y0 == 0 && r.x1 == width && r.y1 == height;
    if (!whole && r.x0 < r.x1 && r.y0 < r.y1) grid->region = r;
  }
  grid->logs.resize(luminance.size());
  // Must come before the move below, which takes the luminance away.
  for (std::size_t i = 0; i < luminance.size(); ++i) grid->logs[i] = local_level(luminance[i]);
  grid->luminance = std::move(luminance);
  TREVANOKE_ASSIGN_OR_RETURN(
      grid->base,
      filtered(grid->logs, width, height, local_tone::map_base_levels(width, height), false, gpu));
  return grid;
}

// Fits, around each cell, a line from log level to base over 3 × 3 means, and the centre and width
// of the range of levels where that line applies. If sizes disagree the result is empty, which
// local_base_at_level detects by the slope's length.
std::shared_ptr<const GuidedGrid> local_tone_map_grid(const MapGrid& grid) {
  return grid.guided.get_or_compute([&] {
    auto g = std::make_shared<GuidedGrid>();
    const std::size_t w = grid.width, h = grid.height;
    const std::size_t n = std::min(grid.logs.size(), grid.base.size());
    if (w == 0 || h == 0 || n != w * h) return std::shared_ptr<const GuidedGrid>(g);
    std::vector<float> ll(n), lb(n);
    for (std::size_t i = 0; i < n; ++i) {
      ll[i] = grid.logs[i] * grid.logs[i];
      lb[i] = grid.logs[i] * grid.base[i];
    }
    std::array<std::vector<float>, 4> means;
    (void)base::parallel_for(4, [&](std::size_t k) {
      const std::span<const float> src = k == 0   ? std::span<const float>(grid.logs)
                                         : k == 1 ? std::span<const float>(grid.base)
                                         : k == 2 ? std::span<const float>(ll)
                                                  : std::span<const float>(lb);
      means[k] = mean_3x3(src, w, h);
    });
    g->slope.resize(n);
    g->offset.resize(n);
    g->remap_scale.resize(n);
    g->remap_offset.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float ml = means[0][i], mb = means[1][i], mll = means[2][i], mlb = means[3][i];
      // The added 0.05 keeps the divisions below defined and pulls the slope towards 0 in flat
      // areas. A variance of 0.15 gives 0.2, and with a covariance of 0.1 the slope is 0.5.
      const float var = std::max(mll - ml * ml, 0.0f) + 0.05f;
      // Within 0..1 the base neither falls as the level rises nor rises faster than the level.
      const float a = std::clamp((mlb - ml * mb) / var, 0.0f, 1.0f);
      g->slope[i] = a;
      g->offset[i] = mb - a * ml;
      // The more a neighbourhood varies, the wider its accepted range. With var = 0.05 the scale
      // is 1 / sigma; with 0.2 it is a quarter of that, so r reaches 1 four sigmas from the mean.
      g->remap_scale[i] = 0.05f / var / local_tone::LAPLACIAN_SIGMA;
      g->remap_offset[i] = -g->remap_scale[i] * ml;
    }
    return std::shared_ptr<const GuidedGrid>(g);
  });
}

// Evaluates each cell's model at the cell's own level. Every task writes one entry of its own, and
// an empty guided grid gives an empty plane.
std::shared_ptr<const std::vector<float>> grid_base(const MapGrid& grid) {
  return grid.grid_base.get_or_compute([&] {
    const std::shared_ptr<const GuidedGrid> g = local_tone_map_grid(grid);
    auto out = std::make_shared<std::vector<float>>(g->slope.size());
    (void)base::parallel_for(out->size(), [&](std::size_t i) {
      (*out)[i] =
          cell_base(grid.logs[i], g->slope[i], g->offset[i], g->remap_scale[i], g->remap_offset[i]);
    });
    return std::shared_ptr<const std::vector<float>>(out);
  });
}

// The result is kept after the first call, so a later call with another gpu gets the same plane. A
// single cell or an empty grid skips the filter and uses the logs.
std::shared_ptr<const std::vector<float>> clarity_base(const MapGrid& grid,
                                                       const LocalToneAccelerator* gpu) {
  return grid.clarity_base.get_or_compute([&] {
    const std::size_t w = grid.width, h = grid.height;
    if (w == 0 || h == 0 || (w == 1 && h == 1)) {
      return std::make_shared<const std::vector<float>>(grid.logs);
    }
    auto done = filtered(grid.logs, w, h, local_tone::full_depth_levels(w, h), true, gpu);
    // Without memory for the filter the base is the plane itself (no Clarity detail).
    return std::make_shared<const std::vector<float>>(done.has_value() ? std::move(*done)
                                                                       : grid.logs);
  });
}

std::shared_ptr<const local_tone_rule::LocalToneRule> rule_output(const MapGrid& grid) {
  return grid.rule.get_or_compute([&] {
    std::unique_ptr<local_tone_rule::LocalToneRule> r;
    // Logs and base are cut by the same rectangle so their cells still correspond. The base was
    // filtered over the whole grid beforehand, so the cut does not alter its values.
    if (grid.region.has_value()) {
      const CellRect& c = *grid.region;
      const std::vector<float> logs = cut_cells(grid.logs, grid.width, c);
      const std::vector<float> base = cut_cells(grid.base, grid.width, c);
      r = local_tone_rule::local_tone_rule(logs, base, c.x1 - c.x0, c.y1 - c.y0, grid.mode,
                                           grid.exposure);
    } else {
      r = local_tone_rule::local_tone_rule(grid.logs, grid.base, grid.width, grid.height, grid.mode,
                                           grid.exposure);
    }
    return std::shared_ptr<const local_tone_rule::LocalToneRule>(std::move(r));
  });
}

// Maps pixel centres to cell centres and returns the two neighbours on each axis with their blend
// shares. With s = 0.25, pixel 9 lands at 9.5 × 0.25 - 0.5 = 1.875, so cells 1 and 2 with share
// 0.875. Width and height must be at least 1, or n - 1 wraps round.
CellPosition cell_position(std::size_t width, std::size_t height, float sx, float sy, float x,
                           float y) {
  const auto axis = [](float p, float s, std::size_t n) {
    float f = (p + 0.5f) * s - 0.5f;
    // Written as a negated test so that NaN also becomes 0; converting NaN to an index would be
    // undefined.
    if (!(f > 0.0f)) f = 0.0f;
    return std::min(f, static_cast<float>(n - 1));
  };
  CellPosition c;
  const float fx = axis(x, sx, width), fy = axis(y, sy, height);
  c.ix = static_cast<std::size_t>(fx);
  c.iy = static_cast<std::size_t>(fy);
  // In the last column both neighbours are the same cell, so no read passes the edge.
  c.jx = std::min(c.ix + 1, width - 1);
  c.jy = std::min(c.iy + 1, height - 1);
  c.tx = fx - static_cast<float>(c.ix);
  c.ty = fy - static_cast<float>(c.iy);
  return c;
}

// Evaluates the four neighbouring models at the same level l and blends their results, not their
// coefficients, because cell_base is not linear in them. Without matching coefficients l comes
// back unchanged.
float local_base_at_level(const MapGrid& grid, const GuidedGrid& g, float sx, float sy, float x,
                          float y, float l) {
  if (grid.width == 0 || grid.height == 0 || g.slope.size() != grid.width * grid.height) return l;
  const CellPosition c = cell_position(grid.width, grid.height, sx, sy, x, y);
  const auto at = [&](std::size_t cx, std::size_t cy) {
    const std::size_t i = cy * grid.width + cx;
    return cell_base(l, g.slope[i], g.offset[i], g.remap_scale[i], g.remap_offset[i]);
  };
  float v = 0.0f;
  v += at(c.ix, c.iy) * (1.0f - c.tx) * (1.0f - c.ty);
  v += at(c.jx, c.iy) * c.tx * (1.0f - c.ty);
  v += at(c.ix, c.jy) * (1.0f - c.tx) * c.ty;
  v += at(c.jx, c.jy) * c.tx * c.ty;
  return v;
}

// Blends stored values directly, without a guide level. An empty or too short plane samples as 0.
float sample_grid_bilinear(std::span<const float> plane, std::size_t width, std::size_t height,
                           float sx, float sy, float x, float y) {
  if (width == 0 || height == 0 || plane.size() < width * height) return 0.0f;
  const CellPosition c = cell_position(width, height, sx, sy, x, y);
  const auto v = [&](std::size_t cx, std::size_t cy) { return plane[cy * width + cx]; };
  const float bottom = v(c.ix, c.jy) * (1.0f - c.tx) + c.tx * v(c.jx, c.jy);
  const float top = v(c.jx, c.iy) * c.tx + (1.0f - c.tx) * v(c.ix, c.iy);
  return bottom * c.ty + (1.0f - c.ty) * top;
}

// Picks the unit curve by the sign of s and multiplies it by |s| only, since the curve for
// negative amounts already carries its own direction. None stands for no effect.
std::optional<LevelCurve> scaled_rule_curve(const std::array<std::optional<LevelCurve>, 4>& curves,
                                            int positive, int negative, float s) {
  if (s == 0.0f) return std::nullopt;
  const std::optional<LevelCurve>& c =
      curves[static_cast<std::size_t>(s > 0.0f ? positive : negative)];
  if (!c.has_value()) return std::nullopt;
  LevelCurve out = *c;
  const float m = std::fabs(s);
  for (float& v : out.v) v *= m;
  return out;
}

// Adds up to two weighted terms to c0. With a pair, only the base part moves towards its target:
// 0.4 with target 0.8 and fraction 0.25 gives 0.5, and a pixel part of 0.1 at weight 0.5 makes the
// term 0.3. A term without a base curve is dropped together with its pixel curve.
float local_tone_bin_value(const BinEvaluator& e, std::size_t cell) {
  float sum = e.c0;
  const auto term = [&](const std::optional<LevelCurve>& base, const std::optional<LevelCurve>& pix,
                        float fraction, float target, float weight) {
    if (!base.has_value()) return;
    float t = base->at(e.base_levels[cell]);
    if (e.pair) t = t + (target - t) * fraction;
    const float u = pix.has_value() ? pix->at(e.own_levels[cell]) : 0.0f;
    sum += (t + u) * weight;
  };
  term(e.base1, e.pixel1, e.fraction1, e.target1, e.w1);
  term(e.base2, e.pixel2, e.fraction2, e.target2, e.w2);
  return sum;
}

// Layout for n cells: n logs, then four interleaved coefficients per cell, then n Clarity base
// values. With n = 100 the Clarity base starts at 500, or at 100 when the guided block is left
// out.
std::vector<float> map_grid_buffer(const MapGrid& grid, bool with_guided, bool with_clarity_base) {
  const std::size_t n = grid.logs.size();
  std::vector<float> out;
  out.reserve(n * (1 + (with_guided ? 4 : 0) + (with_clarity_base ? 1 : 0)));
  out.insert(out.end(), grid.logs.begin(), grid.logs.end());
  if (with_guided) {
    const std::shared_ptr<const GuidedGrid> g = local_tone_map_grid(grid);
    for (std::size_t i = 0; i < n; ++i) {
      // Absent coefficients are written as zeros rather than skipped, so the block after them
      // keeps its position.
      const bool ok = i < g->slope.size();
      out.push_back(ok ? g->slope[i] : 0.0f);
      out.push_back(ok ? g->offset[i] : 0.0f);
      out.push_back(ok ? g->remap_scale[i] : 0.0f);
      out.push_back(ok ? g->remap_offset[i] : 0.0f);
    }
  }
  if (with_clarity_base) {
    const std::shared_ptr<const std::vector<float>> c = clarity_base(grid);
    out.insert(out.end(), c->begin(), c->end());
  }
  return out;
}

}  // namespace trevanoke::engine
