/*
 * Gives a healed spot the photo's own fine detail and noise. The search groups patch pixels into
 * cells and pairs painted cells with unpainted ones, and its displacements are cached on the patch
 * under the patch's mutex. The texture fill turns each displacement into a photo pixel and adds
 * that pixel's log difference from its local mean to the result. Grain matching shares no state
 * with the search: it measures noise around the spot and in a preview of the blend, then adds what
 * is lacking. Both edit the same result buffer in place, so whichever runs second works on the
 * other's output.
 */
#include "trevanoke/engine/retouch/spot_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/sdr_coverage.h"

namespace trevanoke::engine {
namespace {

constexpr float kMagnified = 1.25f;
constexpr std::size_t kTextureEntries = 2;
constexpr int kPasses = 6;
constexpr int64_t kBlock = 3;  // the cost's neighbourhood and the candidates' clearance

// The frame's region in buffer pixels along the patch's axes.
Point2 oriented_region(const RetouchFrame& f) {
  // The size follows the buffer's axes, so an odd turn count swaps the sides: 4000 by 3000 with
  // one turn becomes 3000 by 4000.
  const Point2 v{f.scale[0] * static_cast<float>(f.size[0]),
                 f.scale[1] * static_cast<float>(f.size[1])};
  return f.turns % 2 == 1 ? Point2{v[1], v[0]} : v;
}

// Buffer pixel centre to normalised image position (the patch rect's coordinates).
Point2 image_position(const RetouchFrame& f, float x, float y) {
  // The complement to four turns the position the other way: 1 gives 3, and the modulo brings 4
  // back to 0 for an unturned frame.
  return turn_position(unturned_retouch_position(f, x, y), static_cast<uint8_t>((4 - f.turns) % 4));
}

// The aspect is compared by its bits, so a key matches only the exact floats it was stored with,
// and even a NaN would match itself instead of being rebuilt on each call.
bool same_key(const LoadedPatch::TextureEntry& e, const model::RetouchShape& shape, Point2 aspect) {
  return e.shape == shape && std::memcmp(e.aspect.data(), aspect.data(), sizeof(aspect)) == 0;
}

// Cells are numbered row by row, so index % cols and index / cols give back column and row, as the
// search does throughout. The index is not range checked; inside has to be asked first wherever a
// cell may lie off the grid.
struct Grid {
  int64_t cell = 1, cols = 0, rows = 0;
  int64_t index(int64_t col, int64_t row) const { return row * cols + col; }
  bool inside(int64_t col, int64_t row) const {
    return col >= 0 && row >= 0 && col < cols && row < rows;
  }
};

// The match a painted cell holds so far. The cost is stored with it so that a rival source needs
// only its own cost computed.
struct Source {
  int64_t col = 0, row = 0;
  float cost = 0.0f;
};

}  // namespace

// Unsigned arithmetic wraps by definition, so a given state yields the same value on every
// platform. The search and the grain both depend on this to repeat exactly.
uint64_t splitmix64_first(uint64_t state) {
  uint64_t z = state + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Runs a randomised nearest-match search in the manner of PatchMatch: average the patch into
// cells, mark those under the brush, list the clear cells as candidates, then improve a random
// first guess over several passes. Entries without a source mean "leave this place alone".
TextureSourceField build_texture_source_field(const LoadedPatch& patch,
                                              const model::RetouchShape& shape, Point2 aspect) {
  const int64_t pw = patch.width, ph = patch.height;
  Grid g;
  // Keeps the grid near 32768 cells whatever the patch size. A 1024 by 1024 patch gives sqrt(32) =
  // 5.66, so cells of 6 pixels and a grid of 171 by 171.
  g.cell = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(pw * ph) / 32768.0))));
  g.cols = (pw + g.cell - 1) / g.cell;
  g.rows = (ph + g.cell - 1) / g.cell;
  const std::size_t cells = static_cast<std::size_t>(g.cols * g.rows);
  TextureSourceField field;
  // Every entry starts without a source, which makes the early returns below valid answers.
  field.entries.assign(cells, {});
  field.width = static_cast<float>(pw);
  field.height = static_cast<float>(ph);
  field.cell = static_cast<uint64_t>(g.cell);
  field.cols = static_cast<uint64_t>(g.cols);
  field.rows = static_cast<uint64_t>(g.rows);

  // Cell means in the log domain.
  std::vector<std::array<float, 3>> mean(cells);
  for (int64_t row = 0; row < g.rows; ++row) {
    for (int64_t col = 0; col < g.cols; ++col) {
      double sum[3] = {0, 0, 0};
      int64_t count = 0;
      // The last row and column may be cut short by the patch edge, so the mean divides by the
      // pixels really visited rather than by the cell's area.
      for (int64_t y = row * g.cell; y < std::min(ph, (row + 1) * g.cell); ++y) {
        for (int64_t x = col * g.cell; x < std::min(pw, (col + 1) * g.cell); ++x) {
          const float* p = &patch.pixels[static_cast<std::size_t>((y * pw + x) * 3)];
          for (int c = 0; c < 3; ++c) sum[c] += retouch_log(p[c]);
          ++count;
        }
      }
      for (int c = 0; c < 3; ++c)
        mean[static_cast<std::size_t>(g.index(col, row))][c] =
            static_cast<float>(sum[c] / static_cast<double>(std::max<int64_t>(count, 1)));
    }
  }

  // Painted cells: centres within the reach of the shape's segments (in long-edge units).
  const ShapePoints flat = flatten_point_lists(shape);
  std::vector<Point2> points;
  // Scaling by the aspect makes both axes use the same unit, so that a plain Euclidean distance
  // can be compared with the radius.
  for (const MaskPoint& p : flat.points) points.push_back({p[0] * aspect[0], p[1] * aspect[1]});
  const auto& r = patch.rect;
  // The width and height of one cell in those same long-edge units.
  const Point2 e{(r[2] - r[0]) * aspect[0] * static_cast<float>(g.cell) / static_cast<float>(pw),
                 (r[3] - r[1]) * aspect[1] * static_cast<float>(g.cell) / static_cast<float>(ph)};
  const float radius = std::visit([](const auto& s) { return s.radius; }, shape.value);
  // The extra one and a half cells also mark cells the brush only grazes, so that no healed pixel
  // near the rim is taken as clean source material.
  const float reach = radius + 1.5f * std::max(e[0], e[1]);
  std::vector<uint8_t> painted(cells, 0);
  std::size_t painted_count = 0;
  for (const auto& [a, b] : ranges_between_cuts(points, flat.breaks)) {
    // Solves the cell-centre formula (c + 0.5) * extent + start for c and widens the result by a
    // cell or more at each end. The range only limits the work, since the distance test below
    // decides; a segment off the grid gives an empty range.
    const auto cell_range = [&](float lo, float hi, float start, float extent, int64_t count) {
      const int64_t c0 = std::max<int64_t>(
          0, static_cast<int64_t>(std::floor((lo - reach - start) / extent - 0.5f)) - 1);
      const int64_t c1 = std::min<int64_t>(
          count, static_cast<int64_t>(std::ceil((hi + reach - start) / extent - 0.5f)) + 2);
      return std::pair{c0, c1};
    };
    // An empty or inverted rect, a NaN or an endless reach would spoil the divisions in
    // cell_range. None of these values depends on the segment, so stopping at the first one leaves
    // nothing painted.
    if (!(e[0] > 0.0f) || !(e[1] > 0.0f) || !std::isfinite(reach)) break;
    const auto [col0, col1] =
        cell_range(std::min(a[0], b[0]), std::max(a[0], b[0]), r[0] * aspect[0], e[0], g.cols);
    const auto [row0, row1] =
        cell_range(std::min(a[1], b[1]), std::max(a[1], b[1]), r[1] * aspect[1], e[1], g.rows);
    const float ex = b[0] - a[0], ey = b[1] - a[1];
    const float len2 = ex * ex + ey * ey;
    for (int64_t row = row0; row < row1; ++row) {
      for (int64_t col = col0; col < col1; ++col) {
        const float cx = (static_cast<float>(col) + 0.5f) * e[0] + r[0] * aspect[0];
        const float cy = (static_cast<float>(row) + 0.5f) * e[1] + r[1] * aspect[1];
        const float px = cx - a[0], py = cy - a[1];
        // Places the nearest point on the segment, held between its ends. A segment of zero length
        // has no direction, so the distance is taken to its single point.
        const float t = len2 > 0.0f ? std::clamp((px * ex + py * ey) / len2, 0.0f, 1.0f) : 0.0f;
        const float dx = px - t * ex, dy = py - t * ey;
        if (std::sqrt(dx * dx + dy * dy) < reach) {
          uint8_t& slot = painted[static_cast<std::size_t>(g.index(col, row))];
          // Segments overlap at their joints, so a cell is counted only the first time it is
          // marked.
          if (!slot) ++painted_count;
          slot = 1;
        }
      }
    }
  }
  if (painted_count == 0) return field;

  // Candidates: 3 cells from the edge with no painted cell in their 7 × 7 block.
  std::vector<int64_t> sat(static_cast<std::size_t>((g.cols + 1) * (g.rows + 1)), 0);
  const auto at = [&](int64_t col, int64_t row) -> int64_t& {
    return sat[static_cast<std::size_t>(row * (g.cols + 1) + col)];
  };
  for (int64_t row = 0; row < g.rows; ++row)
    for (int64_t col = 0; col < g.cols; ++col)
      at(col + 1, row + 1) = painted[static_cast<std::size_t>(g.index(col, row))] +
                             at(col, row + 1) + at(col + 1, row) - at(col, row);
  std::vector<uint8_t> candidate(cells, 0);
  std::vector<int64_t> candidates;
  // The bounds keep the whole 7 × 7 block on the grid: with 171 columns, 3 to 167 qualify. A grid
  // under 7 cells in either direction has no candidates.
  for (int64_t row = kBlock; row <= g.rows - 1 - kBlock; ++row) {
    for (int64_t col = kBlock; col <= g.cols - 1 - kBlock; ++col) {
      const int64_t sum = at(col + kBlock + 1, row + kBlock + 1) -
                          at(col - kBlock, row + kBlock + 1) - at(col + kBlock + 1, row - kBlock) +
                          at(col - kBlock, row - kBlock);
      if (sum == 0) {
        candidate[static_cast<std::size_t>(g.index(col, row))] = 1;
        candidates.push_back(g.index(col, row));
      }
    }
  }
  if (candidates.empty()) return field;

  // Mean squared log difference between the blocks around source and target. Only the target side
  // is checked against the grid, so the source must be a candidate, whose block is known to fit.
  // The target's own cell always counts, which keeps the divisor above zero.
  const auto cost = [&](int64_t sx, int64_t sy, int64_t tx, int64_t ty) {
    double sum = 0.0;
    int count = 0;
    for (int64_t i = -kBlock; i <= kBlock; ++i) {
      for (int64_t j = -kBlock; j <= kBlock; ++j) {
        if (!g.inside(tx + j, ty + i)) continue;
        const auto& lt = mean[static_cast<std::size_t>(g.index(tx + j, ty + i))];
        const auto& ls = mean[static_cast<std::size_t>(g.index(sx + j, sy + i))];
        float s = 0.0f;
        for (int c = 0; c < 3; ++c) s += (lt[c] - ls[c]) * (lt[c] - ls[c]);
        sum += s;
        ++count;
      }
    }
    return static_cast<float>(sum / count);
  };

  std::vector<int64_t> targets;
  for (std::size_t t = 0; t < cells; ++t)
    if (painted[t]) targets.push_back(static_cast<int64_t>(t));
  std::vector<Source> state(cells);
  for (const int64_t t : targets) {
    // The first guess is seeded by the cell's index alone, so it does not depend on threads or on
    // earlier runs.
    const int64_t c = candidates[splitmix64_first(static_cast<uint64_t>(t)) % candidates.size()];
    Source& s = state[static_cast<std::size_t>(t)];
    s.col = c % g.cols;
    s.row = c / g.cols;
    s.cost = cost(s.col, s.row, t % g.cols, t / g.cols);
  }
  // Each pass reads only the state left by the one before and writes it back after all cells are
  // done. Updating state inside the parallel part would make the result depend on thread timing.
  for (int pass = 0; pass < kPasses; ++pass) {
    auto next = base::parallel_map(targets.size(), [&](std::size_t n) {
      const int64_t t = targets[n];
      const int64_t tx = t % g.cols, ty = t / g.cols;
      Source best = state[static_cast<std::size_t>(t)];
      const auto try_source = [&](int64_t sx, int64_t sy) {
        if (sx == best.col && sy == best.row) return;
        if (!g.inside(sx, sy) || !candidate[static_cast<std::size_t>(g.index(sx, sy))]) return;
        const float c = cost(sx, sy, tx, ty);
        // Strictly less, so on a tie the earlier source stays and a cell's cost never rises from
        // pass to pass.
        if (c < best.cost) best = {sx, sy, c};
      };
      // Tries the neighbour's displacement on this cell, which lets good matches spread. If the
      // left neighbour (9, 5) uses (40, 12), cell (10, 5) tries (41, 12).
      const auto from = [&](int64_t nx, int64_t ny, int64_t ox, int64_t oy) {
        if (!g.inside(nx, ny) || !painted[static_cast<std::size_t>(g.index(nx, ny))]) return;
        const Source& s = state[static_cast<std::size_t>(g.index(nx, ny))];
        try_source(s.col + ox, s.row + oy);
      };
      from(tx - 1, ty, 1, 0);
      from(tx + 1, ty, -1, 0);
      from(tx, ty - 1, 0, 1);
      from(tx, ty + 1, 0, -1);
      // Random tries around the best source so far, in a window that halves each time: 171, 85,
      // 42, 21, 10, 5, 2, 1.
      int64_t span = std::max(g.cols, g.rows);
      for (uint64_t i = 0; span > 0; ++i, span /= 2) {
        const auto m = static_cast<uint64_t>(2 * span + 1);
        // Round, pass and cell occupy separate bit ranges of the seed, so each try draws its own
        // number; the low and high halves of it give the two offsets.
        const uint64_t k = splitmix64_first((i << 52) ^ static_cast<uint64_t>(t) ^
                                            (static_cast<uint64_t>(pass) << 40));
        const auto ox = static_cast<int64_t>(k % m), oy = static_cast<int64_t>((k >> 32) % m);
        if (ox == span && oy == span) continue;
        try_source(best.col + ox - span, best.row + oy - span);
      }
      return best;
    });
    // When the parallel step gives no result, the matches of the last complete pass are still
    // valid and are used.
    if (!next) break;
    for (std::size_t n = 0; n < targets.size(); ++n)
      state[static_cast<std::size_t>(targets[n])] = (*next)[n];
  }
  for (const int64_t t : targets) {
    const Source& s = state[static_cast<std::size_t>(t)];
    // Converts cells to patch pixels: with cells of 6, a target in column 10 and a source in
    // column 40 give dx = 180.
    field.entries[static_cast<std::size_t>(t)] = {
        true, static_cast<float>((s.col - t % g.cols) * g.cell),
        static_cast<float>((s.row - t / g.cols) * g.cell)};
  }
  return field;
}

// Writes to the result only in the final loop, after both parallel steps have succeeded, so every
// earlier return leaves the healed pixels as they were.
void fill_retouch_texture(const PhotoPixels& photo, const SpotStep& step, const LoadedPatch& patch,
                          const PixelBox& box, const std::vector<float>& mask, PlanarRgb& result) {
  const RetouchFrame& f = step.patch_frame;
  if (f.size[0] == 0 || f.size[1] == 0 || photo.width() == 0 || photo.height() == 0) return;
  const float pw = static_cast<float>(patch.width), ph = static_cast<float>(patch.height);
  const auto& r = patch.rect;
  const Point2 v = oriented_region(f);
  // Buffer pixels per patch pixel, the larger of the two axes. Half of a 4000 pixel region filled
  // by 1024 patch pixels gives 1.95.
  const float s = std::fmax((r[2] - r[0]) * v[0] / pw, (r[3] - r[1]) * v[1] / ph);
  if (std::isnan(s) || s < kMagnified) return;
  const float long_edge = std::max(v[0], v[1]);
  const Point2 aspect{v[0] / long_edge, v[1] / long_edge};

  std::shared_ptr<const TextureSourceField> field;
  {
    // The lock covers only the lookup and later the insertion, not the slow search, so other spots
    // that use this patch need not wait for it.
    std::lock_guard lock(patch.texture_mutex);
    for (const auto& e : patch.texture_sources)
      if (same_key(e, step.shape, aspect)) field = e.field;
  }
  if (field == nullptr) {
    field = std::make_shared<const TextureSourceField>(
        build_texture_source_field(patch, step.shape, aspect));
    std::lock_guard lock(patch.texture_mutex);
    // Another thread may have stored the same key while this one was searching; removing it first
    // keeps keys unique.
    std::erase_if(patch.texture_sources,
                  [&](const auto& e) { return same_key(e, step.shape, aspect); });
    // New entries go to the front, so the resize drops the one stored longest ago. A field dropped
    // here stays alive for any caller still holding its shared pointer.
    patch.texture_sources.insert(patch.texture_sources.begin(),
                                 LoadedPatch::TextureEntry{step.shape, aspect, field});
    if (patch.texture_sources.size() > kTextureEntries)
      patch.texture_sources.resize(kTextureEntries);
  }
  if (std::none_of(field->entries.begin(), field->entries.end(),
                   [](const auto& e) { return e.has_source; })) {
    return;
  }

  const auto w = static_cast<std::size_t>(box.width()), h = static_cast<std::size_t>(box.height());
  const std::size_t n = w * h;
  const std::size_t W = photo.width(), H = photo.height();
  const auto cell = static_cast<float>(field->cell);
  const auto patch_position = [&](float x, float y) {
    const Point2 u = image_position(f, x, y);
    return Point2{(u[0] - r[0]) / (r[2] - r[0]) * pw, (u[1] - r[1]) / (r[3] - r[1]) * ph};
  };
  // One box pixel's copy plan: its index in the box, the linear index of the photo pixel to read,
  // and that photo pixel's position in patch pixels. Unused records are filtered out afterwards.
  struct Record {
    std::size_t index = 0;
    std::size_t source = 0;
    Point2 ps{};
    bool used = false;
  };
  auto records = base::parallel_map(n, [&](std::size_t i) {
    Record rec;
    if (!(mask[i] > 0.0f)) return rec;
    const float x = static_cast<float>(box.x0 + static_cast<int64_t>(i % w));
    const float y = static_cast<float>(box.y0 + static_cast<int64_t>(i / w));
    const Point2 p = patch_position(x, y);
    // Phrased as a negated range test so that a NaN position is rejected too; the casts to
    // unsigned below need a finite, non-negative value.
    if (!(p[0] >= 0.0f && p[0] < pw && p[1] >= 0.0f && p[1] < ph)) return rec;
    const auto col = std::min<uint64_t>(static_cast<uint64_t>(p[0] / cell), field->cols - 1);
    const auto row = std::min<uint64_t>(static_cast<uint64_t>(p[1] / cell), field->rows - 1);
    const auto& e = field->entries[row * field->cols + col];
    if (!e.has_source) return rec;
    const Point2 q0{r[0] + (r[2] - r[0]) * (p[0] + e.dx) / pw,
                    r[1] + (r[3] - r[1]) * (p[1] + e.dy) / ph};
    const auto [bx, by] = map_retouch_point(f, q0);
    // Rounds the move to whole pixels, so photo samples are copied as they are and interpolation
    // cannot soften the texture. From x = 100 with bx = 340.4, column 340 is read.
    const auto sx = static_cast<std::size_t>(
        std::clamp<int64_t>(static_cast<int64_t>(x) + saturating_i32(std::round(bx - x)), 0,
                            static_cast<int64_t>(W) - 1));
    const auto sy = static_cast<std::size_t>(
        std::clamp<int64_t>(static_cast<int64_t>(y) + saturating_i32(std::round(by - y)), 0,
                            static_cast<int64_t>(H) - 1));
    // The patch position is worked out again from the rounded and clamped pixel, so the local mean
    // is taken exactly where the texture is read.
    rec = {i, sy * W + sx, patch_position(static_cast<float>(sx), static_cast<float>(sy)), true};
    return rec;
  });
  if (!records) return;
  std::vector<Record> used;
  for (const Record& rec : *records)
    if (rec.used) used.push_back(rec);
  if (used.empty()) return;

  // The photo's local log mean over the patch pixels the sources reach.
  const int64_t pwi = patch.width, phi = patch.height;
  int64_t gx0 = pwi, gx1 = 0, gy0 = phi, gy1 = 0;
  // Patch pixel centres lie at halves, so the lower of the two samples for blending is floor(v -
  // 0.5): 10.7 uses pixels 10 and 11, 10.3 uses 9 and 10.
  const auto tap = [](float v, int64_t last) {
    return std::clamp<int64_t>(saturating_i32(std::floor(v - 0.5f)), 0, last);
  };
  for (const Record& rec : used) {
    const int64_t tx = tap(rec.ps[0], pwi - 1), ty = tap(rec.ps[1], phi - 1);
    gx0 = std::min(gx0, tx);
    gx1 = std::max(gx1, std::min(tx + 1, pwi - 1));
    gy0 = std::min(gy0, ty);
    gy1 = std::max(gy1, std::min(ty + 1, phi - 1));
  }
  const int64_t rw = gx1 - gx0 + 1, rh = gy1 - gy0 + 1;
  // Samples per side of a patch pixel, enough to meet about every photo pixel under it: an
  // enlargement of 1.95 takes 2 by 2, at 0.25 and 0.75.
  const int k = static_cast<int>(std::clamp(std::ceil(s), 1.0f, 16.0f));
  auto low = base::parallel_map(static_cast<std::size_t>(rw * rh), [&](std::size_t idx) {
    const float gx = static_cast<float>(gx0 + static_cast<int64_t>(idx) % rw);
    const float gy = static_cast<float>(gy0 + static_cast<int64_t>(idx) / rw);
    double sum[3] = {0, 0, 0};
    for (int b = 0; b < k; ++b) {
      for (int a = 0; a < k; ++a) {
        const Point2 pos{((static_cast<float>(a) + 0.5f) / static_cast<float>(k) + gx) / pw,
                         ((static_cast<float>(b) + 0.5f) / static_cast<float>(k) + gy) / ph};
        const auto [px, py] =
            map_retouch_point(f, {r[0] + (r[2] - r[0]) * pos[0], r[1] + (r[3] - r[1]) * pos[1]});
        const std::array<float, 3> c = photo.bilinear(px, py);
        for (int ch = 0; ch < 3; ++ch) sum[ch] += c[ch];
      }
    }
    std::array<float, 3> out{};
    // Averages the samples first and takes the log after, so this is the log of the local mean and
    // not a mean of logs.
    for (int ch = 0; ch < 3; ++ch) out[ch] = retouch_log(static_cast<float>(sum[ch] / (k * k)));
    return out;
  });
  if (!low) return;
  for (const Record& rec : used) {
    const float lx =
        std::clamp(rec.ps[0] - 0.5f, static_cast<float>(gx0), static_cast<float>(gx1)) -
        static_cast<float>(gx0);
    const float ly =
        std::clamp(rec.ps[1] - 0.5f, static_cast<float>(gy0), static_cast<float>(gy1)) -
        static_cast<float>(gy0);
    const auto x0 = static_cast<int64_t>(lx), y0 = static_cast<int64_t>(ly);
    // On the last column or row both samples coincide and the weight is zero, so nothing outside
    // the region is read.
    const int64_t x1 = std::min(x0 + 1, rw - 1), y1 = std::min(y0 + 1, rh - 1);
    const float wx = lx - static_cast<float>(x0), wy = ly - static_cast<float>(y0);
    const auto L = [&](int64_t xx, int64_t yy) {
      return (*low)[static_cast<std::size_t>(yy * rw + xx)];
    };
    const std::size_t sx = rec.source % W, sy = rec.source / W;
    for (std::size_t c = 0; c < 3; ++c) {
      const float top = L(x0, y0)[c] + (L(x1, y0)[c] - L(x0, y0)[c]) * wx;
      const float bottom = L(x0, y1)[c] + (L(x1, y1)[c] - L(x0, y1)[c]) * wx;
      const float lsrc = top + (bottom - top) * wy;
      float& value = result[c * n + rec.index];
      // The texture comes from the photo and never from the result, so the order of the records
      // does not matter.
      value = retouch_unlog(retouch_log(value) + retouch_log(photo.at(c, sx, sy)) - lsrc);
    }
  }
}

// Dividing by 0.6745 turns a median of absolute values into a Gaussian's standard deviation. The
// residuals subtract a quarter of each of four neighbours, which raises the variance to 1 + 4/16 =
// 1.25, hence the second divisor. The list is taken by value because nth_element reorders it.
std::optional<float> grain_noise_estimate(std::vector<float> values) {
  if (values.size() < 32) return std::nullopt;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid] / 0.6745f / 1.118034f;
}

// Measures noise per channel as the residual of a pixel's square root against its four neighbours,
// first in the ring and then in the blended spot by tile and opacity level, and adds noise for the
// missing variance.
void match_grain(const PhotoPixels& photo, const SpotStep& step, const LoadedPatch& patch,
                 const PixelBox& box, const std::vector<float>& mask, PlanarRgb& result) {
  const auto W = static_cast<int64_t>(photo.width()), H = static_cast<int64_t>(photo.height());
  const PixelBox ext{std::clamp<int64_t>(box.x0 - 8, 0, W), std::clamp<int64_t>(box.y0 - 8, 0, H),
                     std::clamp<int64_t>(box.x1 + 8, 0, W), std::clamp<int64_t>(box.y1 + 8, 0, H)};
  const std::vector<float> m1 = rasterize_spot_mask(step.points, step.cuts, step.radius_px,
                                                    step.feather, step.tabulated_falloff, ext);
  const std::vector<float> m2 =
      rasterize_spot_mask(step.points, step.cuts, step.radius_px + 8.0f, 0.0f, false, ext);
  const int64_t ew = ext.width(), eh = ext.height();
  // Ring pixels lie outside the spot's own mask but inside one drawn hard-edged and 8 pixels
  // wider, so they show untouched photo.
  const auto ring = [&](int64_t j, int64_t i) {
    const auto k = static_cast<std::size_t>(i * ew + j);
    return m1[k] <= 0.0f && m2[k] > 0.0f;
  };
  // Photon noise grows with the square root of the signal, so after a square root its spread is
  // about equal in dark and bright areas and one figure can serve both.
  const auto root = [](float v) { return std::sqrt(std::max(v, 0.0f)); };
  std::array<std::vector<float>, 3> ring_lists;
  for (int64_t i = 1; i + 1 < eh; ++i) {
    for (int64_t j = 1; j + 1 < ew; ++j) {
      // The four neighbours must be in the ring as well, or the residual would pick up healed
      // pixels.
      if (!ring(j, i) || !ring(j - 1, i) || !ring(j + 1, i) || !ring(j, i - 1) || !ring(j, i + 1))
        continue;
      const auto x = static_cast<std::size_t>(ext.x0 + j), y = static_cast<std::size_t>(ext.y0 + i);
      for (std::size_t c = 0; c < 3; ++c) {
        const float res = root(photo.at(c, x, y)) -
                          0.25f * (root(photo.at(c, x - 1, y)) + root(photo.at(c, x + 1, y)) +
                                   root(photo.at(c, x, y - 1)) + root(photo.at(c, x, y + 1)));
        ring_lists[c].push_back(std::fabs(res));
      }
    }
  }
  std::array<float, 3> sigma_ring{};
  bool any = false;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::optional<float> e = grain_noise_estimate(std::move(ring_lists[c]));
    if (!e) return;
    sigma_ring[c] = *e;
    any = any || *e > 0.0f;
  }
  if (!any) return;

  const auto w = static_cast<std::size_t>(box.width()), h = static_cast<std::size_t>(box.height());
  const std::size_t n = w * h;
  std::vector<float> alpha(n);
  PlanarRgb preview(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    alpha[k] = std::clamp(mask[k] * step.opacity, 0.0f, 1.0f);
    const auto x = static_cast<std::size_t>(box.x0) + k % w,
               y = static_cast<std::size_t>(box.y0) + k / w;
    for (std::size_t c = 0; c < 3; ++c) {
      const float p = photo.at(c, x, y);
      // Noise has to be judged on what the viewer sees, so the result is first blended over the
      // photo at its opacity.
      preview[c * n + k] = p + alpha[k] * (result[c * n + k] - p);
    }
  }
  const std::size_t tcols = (w + 15) / 16, trows = (h + 15) / 16;
  // Needs a value above zero, since zero would wrap below level 0. An alpha of 0.3 gives ceil(2.4)
  // - 1 = 2.
  const auto level_of = [](float a) {
    return static_cast<std::size_t>(std::min(std::ceil(a * 8.0f), 8.0f)) - 1;  // 0..7
  };
  // lists[(tile · 8 + level) · 3 + c]
  std::vector<std::vector<float>> lists(tcols * trows * 8 * 3);
  for (std::size_t i = 1; i + 1 < h; ++i) {
    for (std::size_t j = 1; j + 1 < w; ++j) {
      const std::size_t k = i * w + j;
      if (!(alpha[k] > 0.0f)) continue;
      const std::size_t tile = (i / 16) * tcols + j / 16;
      const std::size_t level = level_of(alpha[k]);
      for (std::size_t c = 0; c < 3; ++c) {
        const float* b = &preview[c * n];
        const float res = root(b[k]) - 0.25f * (root(b[k - 1]) + root(b[k + 1]) + root(b[k - w]) +
                                                root(b[k + w]));
        lists[(tile * 8 + level) * 3 + c].push_back(std::fabs(res));
      }
    }
  }
  // The same estimate over all tiles, for tiles with under 32 residuals at a level.
  std::array<std::optional<float>, 8 * 3> pooled;
  for (std::size_t level = 0; level < 8; ++level) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::vector<float> all;
      for (std::size_t t = 0; t < tcols * trows; ++t) {
        const auto& l = lists[(t * 8 + level) * 3 + c];
        all.insert(all.end(), l.begin(), l.end());
      }
      pooled[level * 3 + c] = grain_noise_estimate(std::move(all));
    }
  }
  std::vector<std::optional<float>> stats(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    stats[i] = grain_noise_estimate(lists[i]);
    // Unpacks the flat index: entry 100 is tile 4, level 1, channel 1. If the pooled list is too
    // short as well, the value stays empty and the pixel loop skips it.
    if (!stats[i]) stats[i] = pooled[((i / 3) % 8) * 3 + i % 3];
  }
  (void)base::parallel_for(h, [&](std::size_t i) {
    for (std::size_t j = 0; j < w; ++j) {
      const std::size_t k = i * w + j;
      const float a = alpha[k];
      if (!(a > 0.0f)) continue;
      const std::size_t entry = ((i / 16) * tcols + j / 16) * 8 + level_of(a);
      // Blending multiplies added noise by alpha, so its variance must be divided by alpha
      // squared. The floor of 0.05 limits that gain to 400.
      const float f = std::max(a, 0.05f) * std::max(a, 0.05f);
      // Seeded by the pixel's place in the whole image, so a window of it draws the same grain.
      const uint64_t x = static_cast<uint64_t>(box.x0) + j +
                         static_cast<uint64_t>(std::lround(step.patch_frame.origin[0]));
      const uint64_t y = static_cast<uint64_t>(box.y0) + i +
                         static_cast<uint64_t>(std::lround(step.patch_frame.origin[1]));
      const uint64_t seed = y + (x << 32);
      for (std::size_t c = 0; c < 3; ++c) {
        const std::optional<float>& local = stats[entry * 3 + c];
        if (!local) continue;
        // Independent noises add by variance. A ring at 0.02 and a spot at 0.012 leave 0.000256,
        // or 0.016 as a deviation; at alpha 0.5 that becomes 0.032.
        const float v = std::max(0.0f, sigma_ring[c] * sigma_ring[c] - *local * *local) / f;
        if (!(v > 0.0f)) continue;
        const uint64_t z1 = splitmix64_first(seed ^ (uint64_t{c} << 62)) ^ patch.id_hash;
        const uint64_t z2 = splitmix64_first(z1);
        // The half step keeps u1 above zero, where the logarithm below would be infinite.
        const float u1 = (static_cast<float>(z2 >> 40) + 0.5f) * 0x1p-24f;
        const float u2 = static_cast<float>(z2 & 0xFFFFFF) * 0x1p-24f;
        // Box–Muller turns the two uniform numbers into a Gaussian one. The factor 2 * root
        // converts a small change of the square root into a change of the linear value.
        const float noise = std::cos(2.0f * std::numbers::pi_v<float> * u2) *
                            std::sqrt(-2.0f * std::log(u1)) * 2.0f * root(preview[c * n + k]) *
                            std::sqrt(v);
        // Limiting the noise to the pixel's own value keeps the outcome between zero and twice the
        // base.
        const float base = std::max(result[c * n + k], 0.0f);
        result[c * n + k] = base + std::clamp(noise, -base, base);
      }
    }
  });
}

}  // namespace trevanoke::engine
