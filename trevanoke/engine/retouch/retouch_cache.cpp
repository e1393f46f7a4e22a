/*
 * Repaints only the parts of a retouched photo that a change of operations can affect. Changed
 * operations mark grid cells as dirty, and the set grows until no step that must be re-run depends
 * on paint left by a later step. Those cells are restored from the un-retouched photo, and the
 * steps that reach them are painted again in order over a copy of the previous result. With
 * another base photo or frame, the same path starts from the photo with every operation counted as
 * changed. The cache is updated last.
 */
#include "trevanoke/engine/retouch/retouch_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/retouch/heal.h"

namespace trevanoke::engine {
namespace {

int32_t floor_i(float v) {
  return saturating_i32(std::floor(v));
}
int32_t ceil_i(float v) {
  return saturating_i32(std::ceil(v));
}
// Adds in 64 bits and clamps, so boxes already saturated at the 32-bit limits cannot wrap round
// when they are grown or shifted.
int32_t add(int32_t a, int64_t b) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
}

RetouchBox grown(const RetouchBox& b, int32_t by) {
  return {add(b[0], -by), add(b[1], -by), add(b[2], by), add(b[3], by)};
}

// Turns inclusive right and bottom edges into exclusive ones: columns 100..120 become 100..121.
RetouchBox exclusive_of(const RetouchBox& plain) {
  return {plain[0], plain[1], add(plain[2], 1), add(plain[3], 1)};
}

// The cell columns (or rows) of a box side, on a grid of `count`; lo > hi when none.
std::pair<int32_t, int32_t> cell_range(int32_t lo, int32_t hi, bool exclusive, int32_t count) {
  int32_t first, last;
  // An exclusive edge at 256 ends in cell 0, because pixel 255 is the last one covered; an
  // inclusive edge at 256 reaches cell 1. Negative edges count as 0, so no cell index is negative.
  if (exclusive) {
    if (hi <= lo) return {1, 0};
    first = std::max(lo, 0) / kRetouchCell;
    last = (std::max(hi, 1) - 1) / kRetouchCell;
  } else {
    first = std::max(lo, 0) / kRetouchCell;
    last = std::max(hi, 0) / kRetouchCell;
  }
  // Only the end is limited to the grid. On a grid of 2, a box starting at 1000 gives first 3 and
  // last 1, which callers read as no cells.
  return {first, std::min(last, count - 1)};
}

// The cell columns and rows of a photo. Boxes are in 32-bit pixel coordinates, so a side must
// fit them, and no plane holds more than kMaxPlaneBytes of samples; a photo without pixels has
// no grid.
using CellGrid = std::array<int32_t, 2>;
base::Result<CellGrid> cell_grid(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to retouch");
  }
  // The room of one cell below INT32_MAX keeps a cell's far edge within 32 bits before it is
  // clipped to the photo.
  constexpr std::size_t kMaxSide = INT32_MAX - kRetouchCell;
  constexpr std::size_t kMaxPixels = base::kMaxPlaneBytes / sizeof(float);
  // Dividing by the height, known here to be non-zero, tests the pixel count without forming a
  // product that could overflow.
  if (width > kMaxSide || height > kMaxSide || width > kMaxPixels / height) {
    return base::fail(
        base::ErrorKind::kTooLarge,
        fmt::format("The photo of {} × {} pixels is too large to retouch", width, height));
  }
  // Rounded up so that a partial last cell counts: 600 pixels give 3 cells, the last one 88 pixels
  // wide.
  return CellGrid{static_cast<int32_t>((width + kRetouchCell - 1) / kRetouchCell),
                  static_cast<int32_t>((height + kRetouchCell - 1) / kRetouchCell)};
}

template <class Fn>
void for_box_cells(const RetouchBox& box, bool exclusive, std::array<int32_t, 2> grid, Fn&& fn) {
  if (exclusive && (box[2] <= box[0] || box[3] <= box[1])) return;
  const auto [cx0, cx1] = cell_range(box[0], box[2], exclusive, grid[0]);
  const auto [cy0, cy1] = cell_range(box[1], box[3], exclusive, grid[1]);
  for (int32_t cx = cx0; cx <= cx1; ++cx)
    for (int32_t cy = cy0; cy <= cy1; ++cy) fn(cx, cy);
}

// Compares the lists position by position, not by identity. Going from A, B, C to A, C reports B
// and C for the second place and C again for the third, so a removal early in a list also marks
// the operations that move up. Both the old and the new box are needed: one place loses paint and
// the other gains it.
template <class Op, class StepOf>
std::vector<RetouchBox> changed_boxes(const std::vector<Op>& before, const std::vector<Op>& after,
                                      StepOf&& step_of) {
  std::vector<RetouchBox> out;
  for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    const bool in_before = i < before.size(), in_after = i < after.size();
    if (in_before && in_after && before[i] == after[i]) continue;
    if (in_before) out.push_back(plain_step_box(RetouchStep(step_of(before[i]))));
    if (in_after) out.push_back(plain_step_box(RetouchStep(step_of(after[i]))));
  }
  return out;
}

}  // namespace

// Created once, on first use, and the same object afterwards. No lock is taken here; the caller
// must hold the cache's mutex while using it.
std::shared_ptr<SharedRetouchCache> shared_retouch_cache() {
  static const auto cache = std::make_shared<SharedRetouchCache>();
  return cache;
}

RetouchBox plain_step_box(const RetouchStep& step) {
  if (const auto* eye = std::get_if<RedEyeStep>(&step)) {
    // The same extent as the box in repair_red_eye, where the pupil weight falls to zero, plus one
    // pixel. The two must change together, or the cache would miss pixels the repair writes.
    const float m = 1.42f * eye->pupil_scale;
    const auto [px, py] = eye->center;
    const auto [rx, ry] = eye->radius;
    return {floor_i(px - (m * rx + 1.0f)), floor_i(py - (m * ry + 1.0f)),
            ceil_i(px + m * rx + 1.0f), ceil_i(py + m * ry + 1.0f)};
  }
  const SpotStep& spot = std::get<SpotStep>(step);
  const float w = spot.radius_px + 1.0f;
  if (spot.points.empty()) return {0, 0, 0, 0};
  // Starts inverted so that the first point sets all four sides; the result then encloses a square
  // of the radius plus one pixel around every point of the stroke.
  RetouchBox b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const Point2& p : spot.points) {
    b[0] = std::min(b[0], floor_i(p[0] - w));
    b[1] = std::min(b[1], floor_i(p[1] - w));
    b[2] = std::max(b[2], ceil_i(p[0] + w));
    b[3] = std::max(b[3], ceil_i(p[1] + w));
  }
  return b;
}

// The area a step may touch around its target. A spot covering columns 100..120 gives 98..123, or
// 90..131 for a generated one; a red eye needs no margin beyond its plain box.
RetouchBox target_reach(const RetouchStep& step) {
  const RetouchBox e = exclusive_of(plain_step_box(step));
  if (std::holds_alternative<RedEyeStep>(step)) return e;
  const bool generate = std::get<SpotStep>(step).mode == model::RetouchMode::kGenerate;
  return grown(e, generate ? 10 : 2);
}

// The area a step reads from. A red eye reads only its own pixels, and a generated spot uses its
// patch margin when it has one.
RetouchBox source_reach(const RetouchStep& step) {
  if (std::holds_alternative<RedEyeStep>(step)) return target_reach(step);
  const SpotStep& spot = std::get<SpotStep>(step);
  if (spot.mode == model::RetouchMode::kGenerate) {
    return spot.patch_margin ? *spot.patch_margin : target_reach(step);
  }
  const RetouchBox e = exclusive_of(plain_step_box(step));
  const auto [dx, dy] = spot.source_offset;
  // The low sides round the offset down and the high sides round it up, so a fractional offset
  // stays covered. With an offset of 40.5, columns 100..121 become 137..165.
  return {add(e[0], int64_t{floor_i(dx)} - 3), add(e[1], int64_t{floor_i(dy)} - 3),
          add(e[2], int64_t{ceil_i(dx)} + 3), add(e[3], int64_t{ceil_i(dy)} + 3)};
}

void add_box_cells(const RetouchBox& box, bool exclusive, std::array<int32_t, 2> grid,
                   CellSet& cells) {
  for_box_cells(box, exclusive, grid, [&](int32_t cx, int32_t cy) { cells.emplace(cx, cy); });
}

bool box_touches_cells(const CellSet& cells, const RetouchBox& box) {
  if (box[2] <= box[0] || box[3] <= box[1]) return false;
  // The huge grid count leaves the range unclipped, which is harmless because it is only compared
  // with cells already in the set.
  const auto [cx0, cx1] = cell_range(box[0], box[2], true, INT32_MAX);
  const auto [cy0, cy1] = cell_range(box[1], box[3], true, INT32_MAX);
  return std::any_of(cells.begin(), cells.end(), [&](const auto& c) {
    return c.first >= cx0 && c.first <= cx1 && c.second >= cy0 && c.second <= cy1;
  });
}

std::vector<RetouchBox> changed_red_eye_boxes(const std::vector<model::RedEyeOp>& before,
                                              const std::vector<model::RedEyeOp>& after,
                                              const RetouchFrame& frame) {
  return changed_boxes(before, after,
                       [&](const model::RedEyeOp& op) { return red_eye_step(op, frame); });
}

std::vector<RetouchBox> changed_spot_boxes(const std::vector<model::RetouchOp>& before,
                                           const std::vector<model::RetouchOp>& after,
                                           const RetouchFrame& frame) {
  return changed_boxes(before, after,
                       [&](const model::RetouchOp& op) { return spot_step(op, frame); });
}

decode::DevelopedPhoto photo_with_store(const decode::DevelopedPhoto& photo,
                                        decode::PixelStore pixels) {
  decode::DevelopedPhoto out = photo_like(photo, std::move(pixels));
  // Gives the new photo its own lazy state, so values derived from its pixels are not shared with
  // the source photo. The light is taken over from the source.
  out.description.lazy_state = std::make_shared<decode::SetOnce<decode::LazyValue>>();
  out.image.light = photo.image.light;
  return out;
}

base::Result<base::Image3F> copy_photo_pixels(const decode::DevelopedPhoto& photo) {
  const decode::PixelStore& store = photo.image.pixels;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out,
                             base::Image3F::create(store.width(), store.height()));
  const PhotoPixels pixels(store);
  const base::ImageView3<const float> view = store.base_view();
  // Without an override form the base rows can be copied whole; otherwise each sample has to go
  // through PhotoPixels to include the overrides. Each task writes its own row, so the rows can
  // run in parallel.
  const bool plain = !store.has_override_form();
  const std::size_t w = store.width();
  (void)base::parallel_for(store.height(), [&](std::size_t y) {
    for (std::size_t c = 0; c < 3; ++c) {
      float* o = out.row(c, y);
      if (plain) {
        std::copy_n(view.row(c, y), w, o);
      } else {
        for (std::size_t x = 0; x < w; ++x) o[x] = pixels.at(c, x, y);
      }
    }
  });
  return out;
}

base::Result<SharedDevelopedPhoto> retouch_with_cache(
    RetouchCache& cache, const SharedDevelopedPhoto& photo,
    const std::vector<model::RedEyeOp>& red_eye, const std::vector<model::RetouchOp>& retouch,
    const RetouchFrame& frame, const base::CancelFlag* cancel, model::AssetStore* assets) {
  // The base must be the same object, not merely an equal photo. The null check matters because an
  // expired weak pointer also locks to null and would match a null photo.
  const bool same_base = photo != nullptr && cache.base.lock() == photo && cache.frame == frame;
  if (red_eye.empty() && retouch.empty()) {
    cache.last_change.reset();
    // With the same base, the old result and its operations stay, so switching the operations off
    // and on again finds the result without repainting.
    if (!same_base) {
      cache.base.reset();
      cache.result.reset();
      cache.retouch.clear();
      cache.red_eye.clear();
    }
    return photo;
  }
  if (same_base && cache.result != nullptr && cache.retouch == retouch &&
      cache.red_eye == red_eye) {
    return cache.result;
  }
  if (photo == nullptr) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to retouch");
  }
  const decode::PixelStore& store = photo->image.pixels;
  const std::size_t width = store.width(), height = store.height();
  TREVANOKE_ASSIGN_OR_RETURN(const CellGrid grid, cell_grid(width, height));
  static const std::vector<model::RetouchOp> kNoSpots;
  static const std::vector<model::RedEyeOp> kNoEyes;
  // With another base or frame the old lists count as empty, so every current operation is treated
  // as new.
  const std::vector<model::RetouchOp>& old_spots = same_base ? cache.retouch : kNoSpots;
  const std::vector<model::RedEyeOp>& old_eyes = same_base ? cache.red_eye : kNoEyes;
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<RetouchStep> steps,
                             assets != nullptr
                                 ? build_retouch_steps(red_eye, retouch, frame, *assets)
                                 : build_retouch_steps(red_eye, retouch, frame));

  CellSet dirty;
  for (const RetouchBox& b : changed_red_eye_boxes(old_eyes, red_eye, frame))
    add_box_cells(b, true, grid, dirty);
  for (const RetouchBox& b : changed_spot_boxes(old_spots, retouch, frame))
    add_box_cells(b, true, grid, dirty);

  // The last step whose plain box covers each cell.
  const std::vector<RetouchStep> plain = build_plain_retouch_steps(red_eye, retouch, frame);
  // Minus 1 marks a cell that no step covers. The steps are written in ascending order, so where
  // boxes overlap the last one wins.
  std::vector<int64_t> owner(static_cast<std::size_t>(grid[0]) * static_cast<std::size_t>(grid[1]),
                             -1);
  const auto owner_of = [&](int32_t cx, int32_t cy) -> int64_t& {
    return owner[static_cast<std::size_t>(cy) * static_cast<std::size_t>(grid[0]) +
                 static_cast<std::size_t>(cx)];
  };
  for (std::size_t i = 0; i < plain.size(); ++i) {
    for_box_cells(plain_step_box(plain[i]), false, grid,
                  [&](int32_t cx, int32_t cy) { owner_of(cx, cy) = static_cast<int64_t>(i); });
  }
  std::vector<std::array<RetouchBox, 3>> boxes;  // plain, target reach, source reach
  boxes.reserve(plain.size());
  for (const RetouchStep& s : plain)
    boxes.push_back({plain_step_box(s), target_reach(s), source_reach(s)});
  // Reads the dirty set as it stands at the time of the call, both while it grows and later when
  // choosing what to paint. The index is shared with the built steps, so both lists must have the
  // same order and length.
  const auto reaches_dirty = [&](std::size_t i) {
    return box_touches_cells(dirty, boxes[i][1]) || box_touches_cells(dirty, boxes[i][2]);
  };
  // Repeats until a full pass adds nothing, because a cell added for a later step may be one that
  // an earlier step reaches. Cells are only added and the grid is finite, so the loop ends.
  for (std::size_t before = SIZE_MAX; before != dirty.size();) {
    before = dirty.size();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (!reaches_dirty(i)) continue;
      // A re-run step paints its whole area, so all of its cells must be restored first; otherwise
      // it would be applied on top of its own earlier paint.
      add_box_cells(boxes[i][0], false, grid, dirty);
      for (std::size_t b = 1; b < 3; ++b) {
        for_box_cells(boxes[i][b], true, grid, [&](int32_t cx, int32_t cy) {
          // A cell owned by a later step already holds that step's paint, which step i must not
          // see. If step 0 copies from a cell painted by step 1, the cell is restored, step 0
          // runs, and step 1 then paints it again.
          if (owner_of(cx, cy) > static_cast<int64_t>(i)) dirty.emplace(cx, cy);
        });
      }
    }
  }
  std::vector<RetouchBox> rects;
  for (const auto& [cx, cy] : dirty) {
    const int64_t x0 = int64_t{cx} * kRetouchCell, y0 = int64_t{cy} * kRetouchCell;
    // The last column and row are clipped to the photo: at a width of 600, column 2 covers
    // 512..600.
    const int64_t x1 = std::min<int64_t>(x0 + kRetouchCell, static_cast<int64_t>(width));
    const int64_t y1 = std::min<int64_t>(y0 + kRetouchCell, static_cast<int64_t>(height));
    if (x1 <= x0 || y1 <= y0) continue;
    rects.push_back({static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
                     static_cast<int32_t>(y1)});
  }

  // Starting from the previous result keeps the paint outside the dirty cells, including that of
  // steps that are not re-run.
  const decode::DevelopedPhoto& start = same_base && cache.result ? *cache.result : *photo;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, copy_photo_pixels(start));
  // Puts the un-retouched pixels back in the dirty cells. A start from the photo itself already
  // has them.
  if (&start != photo.get()) {
    const PhotoPixels from(store);
    for (const RetouchBox& r : rects) {
      for (int32_t y = r[1]; y < r[3]; ++y) {
        for (std::size_t c = 0; c < 3; ++c) {
          float* o = pixels.row(c, static_cast<std::size_t>(y));
          for (int32_t x = r[0]; x < r[2]; ++x)
            o[x] = from.at(c, static_cast<std::size_t>(x), static_cast<std::size_t>(y));
        }
      }
    }
  }
  decode::DevelopedPhoto working = photo_with_store(*photo, decode::PixelStore(std::move(pixels)));
  std::vector<std::size_t> run;
  // The order matters, since a step may read what earlier ones painted. The cache is not written
  // until the loop is over, so leaving early needs no undoing.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (is_cancelled(cancel)) return std::unexpected(render_superseded());
    if (!reaches_dirty(i)) continue;
    heal_clone_patch(steps[i], working);
    run.push_back(i);
  }
  // Moves the finished pixels into a shared constant image instead of copying them.
  if (base::Image3F* dense = working.image.pixels.dense()) {
    working.image.pixels =
        decode::PixelStore(std::make_shared<const base::Image3F>(std::move(*dense)));
  }
  auto result = std::make_shared<const decode::DevelopedPhoto>(std::move(working));
  if (same_base) {
    // Must come before cache.result is replaced below, as it records the old result that the
    // rectangles are measured against. With a new base there is no comparable result, so no change
    // is reported.
    cache.last_change = RetouchChange{cache.result, std::move(rects)};
  } else {
    cache.last_change.reset();
  }
  cache.base = photo;
  cache.frame = frame;
  cache.retouch = clone_retouch_ops(retouch);
  cache.red_eye = red_eye;
  cache.result = result;
  cache.last_run = std::move(run);
  return SharedDevelopedPhoto(result);
}

}  // namespace trevanoke::engine
