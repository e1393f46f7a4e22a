/*
 * Finds dust on a scanned photo from its infrared plane and paints it over with colours healed
 * from the surroundings. The plane is thresholded into a mask, the mask is split into connected
 * spots, and very large spots are split again into tiles with a margin of their own. Each
 * resulting region is then filled separately, with a shifted patch of the photo as source where a
 * good one is found. The fills share one working copy of the pixels, which they only read. Their
 * results are written into it after the last fill has ended, so no region sees another's repair.
 */
#include "trevanoke/engine/retouch/dust_repair.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/retouch/heal.h"
#include "trevanoke/engine/retouch/retouch_cache.h"
#include "trevanoke/engine/tone/rendered_tone_inverse.h"

namespace trevanoke::engine {
namespace {

constexpr uint64_t kWholeSpotMargin = 4;
// In pixels of window area. It decides both whether a spot stays whole and whether a region is
// filled on the pool.
constexpr uint64_t kParallelWindow = 65536;
constexpr uint64_t kTile = 128;
constexpr uint64_t kMarginStep = 16;
// Has to stay a multiple of kMarginStep, as the margin loop tests for reaching exactly this value.
constexpr uint64_t kMaxMargin = 256;
constexpr std::size_t kSearchPixels = 30;
// The largest share of the interior that the mask may cover before the repair is given up.
constexpr float kGate = 0.02f;

using Rgb3 = std::array<float, 3>;

// Rendered photos are compared and healed in scene tone; fill_dust_region turns its result back
// with unrender_color before returning it.
Rgb3 colour_at(const FillContext& ctx, uint64_t x, uint64_t y) {
  Rgb3 c{ctx.pixels->row(0, y)[x], ctx.pixels->row(1, y)[x], ctx.pixels->row(2, y)[x]};
  return ctx.rendered ? apply_scene_tone_to_color(c) : c;
}

int64_t rounded(float v) {
  const float r = std::round(v);
  // A NaN has no integer value, so it becomes 0 before the saturating conversion.
  if (std::isnan(r)) return 0;
  return saturating_i32(r);
}

// Whether a strip of the mask holds a clean pixel, or is empty.
enum class Strip : uint8_t { kAbsent, kClear, kBlocked };
Strip judge_strip(const std::vector<uint8_t>& mask, uint64_t w, uint64_t cx0, uint64_t cx1,
                  uint64_t cy0, uint64_t cy1) {
  // Happens at the photo's border, where the margin is clamped away; such a strip must not count
  // as blocked.
  if (cx0 >= cx1 || cy0 >= cy1) return Strip::kAbsent;
  for (uint64_t y = cy0; y < cy1; ++y)
    for (uint64_t x = cx0; x < cx1; ++x)
      if (!mask[y * w + x]) return Strip::kClear;
  return Strip::kBlocked;
}

// Clamps the window just as fill_dust_region does, so the area is that of the buffers the fill
// will allocate.
uint64_t window_area(const DustRegion& r, uint64_t w, uint64_t h) {
  const uint64_t x0 = r.min_x > r.margin ? r.min_x - r.margin : 0;
  const uint64_t y0 = r.min_y > r.margin ? r.min_y - r.margin : 0;
  return (std::min(r.end_x + r.margin, w) - x0) * (std::min(r.end_y + r.margin, h) - y0);
}

}  // namespace

// Keeps a pixel only if its four direct neighbours are set too, and clears the photo's outermost
// rows and columns. A 2x2 block vanishes, while a 3x3 block leaves its centre. Each row job writes
// only its own bytes, so the rows need no lock.
std::vector<uint8_t> erode_dust_mask(const std::vector<uint8_t>& mask, std::size_t w,
                                     std::size_t h) {
  std::vector<uint8_t> out(mask.size(), 0);
  (void)base::parallel_for(h, [&](std::size_t y) {
    if (y == 0 || y + 1 >= h) return;
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const std::size_t i = y * w + x;
      out[i] = mask[i] && mask[i - 1] && mask[i + 1] && mask[i - w] && mask[i + w];
    }
  });
  return out;
}

// Grows the mask by one step in the four direct directions. It reads the old mask and writes a new
// one, so a single pass can't spread further. Set pixels come out as exactly 1, which
// fill_dust_region compares against.
std::vector<uint8_t> dilate_dust_mask(const std::vector<uint8_t>& mask, std::size_t w,
                                      std::size_t h) {
  std::vector<uint8_t> out(mask.size(), 0);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      out[i] = (mask[i] || (x > 0 && mask[i - 1]) || (x + 1 < w && mask[i + 1]) ||
                (y > 0 && mask[i - w]) || (y + 1 < h && mask[i + w]))
                   ? 1
                   : 0;
    }
  });
  return out;
}

base::Result<std::vector<RepairedPixel>> fill_dust_region(const FillContext& ctx,
                                                          const DustRegion& region) {
  TREVANOKE_TRY(superseded_if(ctx.cancel));
  const uint64_t W = ctx.width, H = ctx.height, m = region.margin;
  const uint64_t x0 = region.min_x > m ? region.min_x - m : 0;
  const uint64_t y0 = region.min_y > m ? region.min_y - m : 0;
  const uint64_t x1 = std::min(region.end_x + m, W), y1 = std::min(region.end_y + m, H);
  const std::size_t ww = x1 - x0, hh = y1 - y0, n = ww * hh;
  // Holds all dust in the window, including that of neighbouring spots or tiles, so their pixels
  // don't pass for clean surroundings.
  std::vector<uint8_t> wmask(n);
  // Planar: channel ch of local pixel l is at ch * n + l. The source stays zero when no patch is
  // searched for or found.
  PlanarRgb target(3 * n), source(3 * n, 0.0f);
  for (std::size_t l = 0; l < n; ++l) {
    const uint64_t x = x0 + l % ww, y = y0 + l / ww;
    wmask[l] = (*ctx.mask)[y * W + x];
    const Rgb3 c = colour_at(ctx, x, y);
    for (std::size_t ch = 0; ch < 3; ++ch) target[ch * n + l] = c[ch];
  }
  if (region.pixels->size() >= kSearchPixels) {
    const std::vector<uint8_t> d2 = dilate_dust_mask(dilate_dust_mask(wmask, ww, hh), ww, hh);
    // The ring is the clean border up to two steps around the dust, on which candidates are
    // compared; the area is the ring and the dust together.
    std::vector<std::size_t> ring, area;
    for (std::size_t l = 0; l < n; ++l) {
      if (d2[l] != 0 && wmask[l] != 1) ring.push_back(l);
      if (d2[l] == 1) area.push_back(l);
    }
    std::vector<Rgb3> ring_log;
    for (const std::size_t l : ring)
      ring_log.push_back(
          {retouch_log(target[l]), retouch_log(target[n + l]), retouch_log(target[2 * n + l])});
    // Candidates lie on circles scaled by the window's longer side. A 40x20 window gives r0 = 20,
    // so the first circle has radius 30 and its first shift is (30, 0).
    const float r0 = static_cast<float>(std::max(ww, hh)) * 0.5f;
    std::optional<std::pair<int64_t, int64_t>> best;
    float best_cost = 0.0f;
    for (const float f : {1.5f, 2.0f, 2.5f, 3.0f, 4.0f, 5.0f, 6.0f}) {
      // Without clean border pixels each candidate would cost 0 and the choice would mean nothing.
      if (ring.empty()) break;
      const float r = f * r0;
      for (int j = 0; j < 24; ++j) {
        const float theta = (static_cast<float>(j) / 24.0f) * 6.2831855f;
        const int64_t dx = rounded(std::cos(theta) * r), dy = rounded(std::sin(theta) * r);
        // The whole shifted window must lie inside the photo, since all of it is copied as source
        // later.
        if (static_cast<int64_t>(x0) + dx < 0 || static_cast<int64_t>(y0) + dy < 0 ||
            static_cast<int64_t>(x1) + dx > static_cast<int64_t>(W) ||
            static_cast<int64_t>(y1) + dy > static_cast<int64_t>(H)) {
          continue;
        }
        // A negative shift wraps when cast to unsigned, and the sum wraps back to the right index
        // because the bounds were tested first.
        const auto shifted = [&](std::size_t l) {
          return (y0 + l / ww + static_cast<uint64_t>(dy)) * W + x0 + l % ww +
                 static_cast<uint64_t>(dx);
        };
        const bool valid = std::all_of(area.begin(), area.end(), [&](std::size_t l) {
          const uint64_t p = shifted(l);
          // The patch must be free of dust and inside the interior wherever it would cover the
          // ring or the dust.
          return (*ctx.mask)[p] == 0 && (*ctx.interior)[p] != 0;
        });
        if (!valid) continue;
        float cost = 0.0f;
        for (std::size_t i = 0; i < ring.size(); ++i) {
          const uint64_t p = shifted(ring[i]);
          const Rgb3 c = colour_at(ctx, p % W, p / W);
          for (std::size_t ch = 0; ch < 3; ++ch) {
            const float d = retouch_log(c[ch]) - ring_log[i][ch];
            // Every candidate sums the same number of terms, so the costs compare without
            // averaging. On a tie the earlier one, with the smaller or equal radius, stays.
            cost += d * d;
          }
        }
        if (!best || cost < best_cost) {
          best = std::pair{dx, dy};
          best_cost = cost;
        }
      }
    }
    if (best) {
      for (std::size_t l = 0; l < n; ++l) {
        const Rgb3 c = colour_at(ctx, x0 + l % ww + static_cast<uint64_t>(best->first),
                                 y0 + l / ww + static_cast<uint64_t>(best->second));
        for (std::size_t ch = 0; ch < 3; ++ch) source[ch * n + l] = c[ch];
      }
    }
  }
  std::vector<float> weights(n);
  for (std::size_t l = 0; l < n; ++l) weights[l] = wmask[l] ? 1.0f : 0.0f;
  const PlanarRgb healed = heal_from_source(target, source, weights, ww, hh);
  std::vector<RepairedPixel> out;
  out.reserve(region.pixels->size());
  // Only the region's own pixels are returned, though the window may have healed dust of other
  // regions as well.
  for (const uint64_t p : *region.pixels) {
    const std::size_t l = (p % W - x0) + ww * (p / W - y0);
    Rgb3 c{healed[l], healed[n + l], healed[2 * n + l]};
    if (ctx.rendered) c = rendered_tone_inverse().unrender_color(c);
    out.push_back({p, c});
  }
  return out;
}

// Gives an empty optional when the analysis was not accepted, the sizes disagree or the mask
// covers too much. With no dust at all it still returns a new photo, without the infrared plane.
base::Result<std::optional<std::shared_ptr<const decode::DevelopedPhoto>>> repair_infrared_dust(
    const decode::DevelopedPhoto& light, const base::Plane16& page,
    const InfraredAnalysis& analysis, float dust_ratio, const base::CancelFlag* cancel) {
  using Out = std::optional<std::shared_ptr<const decode::DevelopedPhoto>>;
  if (!analysis.accepted) return Out{};
  const std::size_t W = page.width(), H = page.height(), n = W * H;
  if (analysis.interior.size() != n || analysis.background.size() != n ||
      light.image.pixels.width() != W || light.image.pixels.height() != H) {
    return Out{};
  }
  std::vector<uint8_t> seeds(n, 0);
  (void)base::parallel_for(H, [&](std::size_t y) {
    const uint16_t* row = page.row(y);
    for (std::size_t x = 0; x < W; ++x) {
      const std::size_t i = y * W + x;
      // Dust is darker than the background by the ratio: with a background of 40000 and a ratio of
      // 0.8, a value of 31000 is a seed and 33000 is not. The floor of 1 keeps the threshold above
      // zero for a positive ratio.
      const float bg = static_cast<float>(std::max<uint16_t>(analysis.background[i], 1));
      seeds[i] = analysis.interior[i] && bg * dust_ratio > static_cast<float>(row[x]);
    }
  });
  // Erosion drops isolated specks before the growth. A 3x3 seed block shrinks to its centre, then
  // grows to a 25-pixel diamond reaching three pixels each way.
  std::vector<uint8_t> mask = erode_dust_mask(seeds, W, H);
  for (int i = 0; i < 3; ++i) mask = dilate_dust_mask(mask, W, H);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The growth can step outside the interior, so the mask is cut back before it is counted.
    mask[i] = mask[i] && analysis.interior[i];
    count += mask[i];
  }
  TREVANOKE_TRY(superseded_if(cancel));
  // With an interior of 1,000,000 pixels, a mask of 15,000 is repaired and one of 25,000 is not.
  if (static_cast<float>(count) > kGate * static_cast<float>(analysis.interior_count)) return Out{};

  // Spots in discovery order.
  std::vector<DustRegion> regions;
  std::vector<uint8_t> visited(n, 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < n; ++start) {
    if (!mask[start] || visited[start]) continue;
    std::vector<uint64_t> spot;
    uint64_t min_x = W, min_y = H, end_x = 0, end_y = 0;
    visited[start] = 1;
    stack.push_back(start);
    flood_pixels(
        stack, W, H,
        [&](std::size_t q) {
          if (!mask[q] || visited[q]) return false;
          // Marked on acceptance, so a pixel reached from several neighbours joins the spot once.
          visited[q] = 1;
          return true;
        },
        [&](std::size_t p) {
          spot.push_back(p);
          const uint64_t x = p % W, y = p / W;
          min_x = std::min(min_x, x);
          min_y = std::min(min_y, y);
          end_x = std::max(end_x, x + 1);
          end_y = std::max(end_y, y + 1);
        });
    const uint64_t bx0 = min_x > kWholeSpotMargin ? min_x - kWholeSpotMargin : 0;
    const uint64_t by0 = min_y > kWholeSpotMargin ? min_y - kWholeSpotMargin : 0;
    const uint64_t bx1 = std::min<uint64_t>(end_x + kWholeSpotMargin, W);
    const uint64_t by1 = std::min<uint64_t>(end_y + kWholeSpotMargin, H);
    // A 248x248 spot with 4 pixels on each side makes 256x256 = 65536 and just stays whole.
    if ((bx1 - bx0) * (by1 - by0) <= kParallelWindow) {
      regions.push_back({std::make_shared<const std::vector<uint64_t>>(std::move(spot)), min_x,
                         min_y, end_x, end_y, kWholeSpotMargin});
      continue;
    }
    // Tiles are counted from the spot's own corner and sorted by row, then column, which keeps the
    // order of regions repeatable.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<uint64_t>> tiles;
    for (const uint64_t p : spot)
      tiles[{(p / W - min_y) / kTile, (p % W - min_x) / kTile}].push_back(p);
    for (auto& [key, pixels] : tiles) {
      uint64_t x0 = W, y0 = H, x1 = 0, y1 = 0;
      for (const uint64_t p : pixels) {
        x0 = std::min(x0, p % W);
        y0 = std::min(y0, p / W);
        x1 = std::max(x1, p % W + 1);
        y1 = std::max(y1, p / W + 1);
      }
      std::optional<uint64_t> margin;
      bool clear_at_max = false;
      // Widens the margin until no side strip is entirely dust, so that the fill has clean pixels
      // to lean on at each side within the photo.
      for (uint64_t m = kMarginStep; m <= kMaxMargin; m += kMarginStep) {
        const uint64_t sx0 = x0 > m ? x0 - m : 0, sy0 = y0 > m ? y0 - m : 0;
        const uint64_t sx1 = std::min<uint64_t>(x1 + m, W), sy1 = std::min<uint64_t>(y1 + m, H);
        const Strip strips[4] = {
            judge_strip(mask, W, sx0, x0, sy0, sy1), judge_strip(mask, W, x1, sx1, sy0, sy1),
            judge_strip(mask, W, sx0, sx1, sy0, y0), judge_strip(mask, W, sx0, sx1, y1, sy1)};
        const bool blocked = std::any_of(std::begin(strips), std::end(strips),
                                         [](Strip s) { return s == Strip::kBlocked; });
        if (!blocked) {
          margin = m;
          break;
        }
        if (m == kMaxMargin) {
          clear_at_max = std::any_of(std::begin(strips), std::end(strips),
                                     [](Strip s) { return s == Strip::kClear; });
        }
      }
      // At the widest margin one side with a clean pixel is enough; a tile with none gets no
      // region and keeps its colours.
      if (!margin && clear_at_max) margin = kMaxMargin;
      if (!margin) continue;
      regions.push_back({std::make_shared<const std::vector<uint64_t>>(std::move(pixels)), x0, y0,
                         x1, y1, *margin});
    }
  }

  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F working, copy_photo_pixels(light));
  // Holds pointers to the working copy, the mask and the interior, which must stay in place until
  // the last fill is done.
  const FillContext ctx{
      cancel, &working, W, H, &mask, &analysis.interior, light.description.rendered};
  std::vector<std::size_t> small, large;
  for (std::size_t i = 0; i < regions.size(); ++i)
    (window_area(regions[i], W, H) <= kParallelWindow ? small : large).push_back(i);
  std::vector<std::vector<RepairedPixel>> results(regions.size());
  // Each job writes its own slot of the presized results, so the order in which jobs finish
  // doesn't matter.
  TREVANOKE_TRY(base::parallel_for(small.size(), [&](std::size_t k) -> base::Status {
    TREVANOKE_ASSIGN_OR_RETURN(results[small[k]], fill_dust_region(ctx, regions[small[k]]));
    return {};
  }));
  for (const std::size_t i : large) {
    TREVANOKE_ASSIGN_OR_RETURN(results[i], fill_dust_region(ctx, regions[i]));
  }
  // A pixel belongs to at most one region, so the lists can't overwrite one another.
  for (const auto& list : results) {
    for (const RepairedPixel& p : list) {
      for (std::size_t c = 0; c < 3; ++c) working.row(c, p.index / W)[p.index % W] = p.colour[c];
    }
  }
  // The working copy is moved out here, so the fill context must not be used after this.
  decode::DevelopedPhoto out = photo_with_store(
      light, decode::PixelStore(std::make_shared<const base::Image3F>(std::move(working))));
  out.image.infrared.reset();
  out.image.has_infrared = false;
  return Out{std::make_shared<const decode::DevelopedPhoto>(std::move(out))};
}

}  // namespace trevanoke::engine
