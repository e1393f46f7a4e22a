/*
 * Finds what the camera facts say about one file and applies it to the file's levels and geometry.
 * A FactsQuery carries the file's identity and a cursor, and the next_facts functions move that
 * cursor through next_row, so repeated calls on one query walk the matching rows in table order.
 * The level and geometry functions scan the rows themselves and keep no cursor. Functions ending
 * in _in work on the rows they are given, while their counterparts pass the process-wide table.
 * The colour-pattern functions keep the filter layout in step when the visible origin moves.
 */
#include "trevanoke/raw/facts_query.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevanoke::raw {

// Uses the process-wide rows, so the first query made this way may trigger the load of the facts
// document.
FactsQuery::FactsQuery(std::string_view make_, std::string_view model_, uint32_t width_,
                       uint32_t height_, bool dng_, uint32_t bits_)
    : FactsQuery(camera_facts().camera, make_, model_, width_, height_, dng_, bits_) {}

FactsQuery::FactsQuery(std::span<const CameraFacts> rows_, std::string_view make_,
                       std::string_view model_, uint32_t width_, uint32_t height_, bool dng_,
                       uint32_t bits_)
    : rows(rows_),
      make(make_),
      model(model_),
      width(width_),
      height(height_),
      dng(dng_),
      bits(bits_) {}

namespace {

// Exact comparison, with no case folding or trimming: a row applies only if its spelling equals
// the file's.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && a == b;
}

// Make and model must match. The DNG flag and raw size narrow a row only when it gives them, so a
// row without them covers every size and both kinds of file.
bool camera_matches(const CameraFacts& row, std::string_view make, std::string_view model,
                    uint32_t width, uint32_t height, bool dng) {
  if (!same_text(row.make, make) || !same_text(row.model, model)) return false;
  if (row.dng && *row.dng != dng) return false;
  if (row.raw_size && ((*row.raw_size)[0] != width || (*row.raw_size)[1] != height)) return false;
  return true;
}

// Steps 2 and 3 of every query: the next row from the cursor that matches and gives the fact.
template <class Has>
const CameraFacts* next_row(FactsQuery& q, bool test_bits, Has has) {
  while (q.cursor < q.rows.size()) {
    // The cursor moves before the tests, so a row is offered once at most, whether accepted or
    // not. Asking the same query for a different fact continues from here and doesn't start over.
    const CameraFacts& row = q.rows[q.cursor++];
    if (!camera_matches(row, q.make, q.model, q.width, q.height, q.dng)) continue;
    // A row tied to an ISO speed holds only at that speed; facts_level_for_iso_in handles those.
    if (row.iso) continue;
    // A row without a bit depth fits any depth.
    if (test_bits && row.bits && *row.bits != q.bits) continue;
    if (!has(row)) continue;
    return &row;
  }
  return nullptr;
}

}  // namespace

// Respects the row's bit depth, unlike next_facts_white_any. A recorded 0 is returned as a value;
// nullopt means that no row is left.
std::optional<uint32_t> next_facts_white(FactsQuery& q) {
  auto r = next_row(q, true, [](const CameraFacts& c) { return c.white.has_value(); });
  return r ? r->white : std::nullopt;
}

// Returns the row's `black` value, with the bit depth tested.
std::optional<uint32_t> next_facts_level2(FactsQuery& q) {
  auto r = next_row(q, true, [](const CameraFacts& c) { return c.black.has_value(); });
  return r ? r->black : std::nullopt;
}

// Tests the bit depth, which next_facts_wb_scale_source does not.
std::optional<std::array<double, 2>> next_facts_wb_scale(FactsQuery& q) {
  auto r = next_row(q, true, [](const CameraFacts& c) { return c.wb_scale.has_value(); });
  return r ? r->wb_scale : std::nullopt;
}

std::optional<uint32_t> next_facts_white_any(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.white.has_value(); });
  return r ? r->white : std::nullopt;
}

std::optional<uint32_t> next_facts_black_any(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.black.has_value(); });
  return r ? r->black : std::nullopt;
}

std::optional<std::array<uint8_t, 4>> next_facts_cfa(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.cfa.has_value(); });
  return r ? r->cfa : std::nullopt;
}

// Returns the whole row for callers that need more than the pattern. The pointer refers into the
// query's rows and is valid only as long as they are.
const CameraFacts* next_facts_row_with_cfa(FactsQuery& q) {
  return next_row(q, false, [](const CameraFacts& c) { return c.cfa.has_value(); });
}

std::optional<std::array<uint32_t, 4>> next_facts_visible(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.visible.has_value(); });
  return r ? r->visible : std::nullopt;
}

std::optional<std::array<uint32_t, 4>> next_facts_frame(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.frame.has_value(); });
  return r ? r->frame : std::nullopt;
}

std::optional<int32_t> next_facts_flip(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.flip.has_value(); });
  return r ? r->flip : std::nullopt;
}

// Three outcomes: true, false as stated by a row, and nullopt when no remaining row says.
std::optional<bool> next_facts_nef_builtin_curve(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.nef_builtin_curve.has_value(); });
  return r ? r->nef_builtin_curve : std::nullopt;
}

std::optional<WbScaleSource> next_facts_wb_scale_source(FactsQuery& q) {
  auto r = next_row(q, false, [](const CameraFacts& c) { return c.wb_scale.has_value(); });
  if (r == nullptr) return std::nullopt;
  // The flag is true only for compat-observed rows. The scale can be dereferenced because next_row
  // accepted the row for having one.
  return WbScaleSource{*r->wb_scale, r->source == FactsSource::kCompatObserved};
}

// Makes two passes so that a row for one exact speed beats a range wherever each stands in the
// table. With 100 to 800 listed first and 400 after it, ISO 400 takes the second row's white.
std::optional<uint32_t> facts_level_for_iso_in(std::span<const CameraFacts> rows,
                                               std::string_view make, std::string_view model,
                                               uint32_t width, uint32_t height, float iso) {
  auto eligible = [&](const CameraFacts& row) {
    if (!same_text(row.make, make) || !same_text(row.model, model)) return false;
    // There is no DNG argument here: rows marked for DNG files are left out, and unmarked rows
    // count.
    if (row.dng && *row.dng) return false;
    if (row.raw_size && ((*row.raw_size)[0] != width || (*row.raw_size)[1] != height)) return false;
    return row.iso.has_value() && row.white.has_value();
  };
  for (const CameraFacts& row : rows) {
    if (!eligible(row)) continue;
    // The half-unit tolerance absorbs float rounding and is strict: 400.4 matches 400, 400.5 does
    // not.
    if (const float* v = std::get_if<float>(&*row.iso); v && std::fabs(iso - *v) < 0.5f) {
      return row.white;
    }
  }
  for (const CameraFacts& row : rows) {
    if (!eligible(row)) continue;
    // Both ends are widened by the same half unit, so a range of 100 to 200 accepts 99.6 and
    // 200.4.
    if (const IsoRange* r = std::get_if<IsoRange>(&*row.iso);
        r && r->low - 0.5f < iso && iso < r->high + 0.5f) {
      return row.white;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> facts_level_for_iso(std::string_view make, std::string_view model,
                                            uint32_t width, uint32_t height, float iso) {
  return facts_level_for_iso_in(camera_facts().camera, make, model, width, height, iso);
}

// Chooses the white level in a fixed order: an ISO row, the level recorded in the file, the first
// general row's white, then `ceiling`.
uint32_t camera_facts_levels_in(std::span<const CameraFacts> rows, const RawInfo& info,
                                uint32_t ceiling, uint32_t floor) {
  // An ISO row's value is returned as it stands, without the floor, ceiling or white_max tests
  // below.
  if (auto w = facts_level_for_iso_in(rows, info.make, info.model, info.sensor_width,
                                      info.sensor_height, info.iso)) {
    return *w;
  }
  const CameraFacts* first = nullptr;
  for (const CameraFacts& row : rows) {
    if (!same_text(row.make, info.make) || !same_text(row.model, info.model)) continue;
    if (row.dng && *row.dng) continue;
    if (row.raw_size &&
        ((*row.raw_size)[0] != info.sensor_width || (*row.raw_size)[1] != info.sensor_height)) {
      continue;
    }
    if (row.iso) continue;
    // Only the first general row counts. Its normal_white, white_max and white are used together
    // and not mixed with later rows.
    if (first == nullptr) first = &row;
  }
  const bool normal = first != nullptr && first->normal_white.value_or(false);
  const std::optional<uint32_t> recorded =
      normal ? info.canon_levels.normal_white : info.canon_levels.white;
  // Both bounds are exclusive. With floor 2048 and ceiling 16383, a recorded 15000 is used, and a
  // white_max of 14500 lowers it to 14500; a recorded 16383 falls through to the row's white.
  if (recorded && *recorded > floor && *recorded < ceiling) {
    uint32_t w = *recorded;
    if (first != nullptr && first->white_max) w = std::min(w, *first->white_max);
    return w;
  }
  if (first != nullptr && first->white) return *first->white;
  return ceiling;
}

uint32_t camera_facts_levels(const RawInfo& info, uint32_t ceiling, uint32_t floor) {
  return camera_facts_levels_in(camera_facts().camera, info, ceiling, floor);
}

uint8_t cfa_color_at(const CfaLayout& layout, uint64_t row, uint64_t column) {
  // A layout without rows or columns, or with fewer codes than it names, has no cell to read.
  if (layout.rows == 0 || layout.columns == 0 ||
      layout.pattern.size() / layout.columns < layout.rows) {
    // Code 1 is green; 0 is red, 2 blue and 3 the second green.
    return 1;
  }
  // The pattern repeats in both directions. For a 2x2 layout, row 3 and column 2 read index 1 * 2
  // + 0 = 2.
  return layout.pattern[(row % layout.rows) * layout.columns + column % layout.columns];
}

// Gives the greens on blue rows their own code, so the two greens can be told apart: the 2x2
// pattern 0 1 / 1 2 becomes 0 1 / 3 2.
CfaLayout label_second_green(std::span<const uint8_t> pattern, uint64_t rows, uint64_t columns) {
  CfaLayout out;
  out.pattern.assign(pattern.begin(), pattern.end());
  out.rows = rows;
  out.columns = columns;
  // Too few codes for the stated size: the pattern is returned unchanged. The zero test comes
  // first because of the division.
  if (columns == 0 || out.pattern.size() / columns < rows) return out;
  for (uint64_t r = 0; r < rows; ++r) {
    bool red = false, blue = false;
    for (uint64_t c = 0; c < columns; ++c) {
      red = red || out.pattern[r * columns + c] == 0;
      blue = blue || out.pattern[r * columns + c] == 2;
    }
    // Rows with both red and blue, or with neither, keep code 1 for their greens.
    if (!blue || red) continue;
    for (uint64_t c = 0; c < columns; ++c) {
      if (out.pattern[r * columns + c] == 1) out.pattern[r * columns + c] = 3;
    }
  }
  return out;
}

// Gives the pattern as seen from an origin moved by dy rows and dx columns: 0 1 / 3 2 with dx 1
// becomes 1 0 / 2 3. It reads from `layout` and writes to the copy, as moving cells in place would
// read ones already overwritten.
CfaLayout shift_cfa(const CfaLayout& layout, uint64_t dy, uint64_t dx) {
  CfaLayout out = layout;
  if (layout.rows == 0 || layout.columns == 0) return out;
  for (uint64_t r = 0; r < layout.rows; ++r) {
    for (uint64_t c = 0; c < layout.columns; ++c) {
      out.pattern[r * layout.columns + c] = cfa_color_at(layout, r + dy, c + dx);
    }
  }
  return out;
}

namespace {

// Refuses empty areas. The 64-bit parameters keep left + width from wrapping when 32-bit values
// are passed.
bool area_inside(uint64_t left, uint64_t top, uint64_t width, uint64_t height, uint64_t sw,
                 uint64_t sh) {
  return width != 0 && height != 0 && left + width <= sw && top + height <= sh;
}

// Moves a crop given in sensor coordinates by the change of origin (none stays none).
Rect rebase(Rect crop, int64_t dx, int64_t dy, bool even) {
  if (crop == kNoCrop) return crop;
  auto move = [even](uint32_t v, int64_t d) {
    // Signed 64-bit arithmetic lets a crop that starts before the new origin go negative, to be
    // clamped to 0 below. Its width and height are not changed.
    int64_t n = int64_t{v} - d;
    // Rounds down to an even position: 13 moved by 4 gives 9, then 8.
    if (even) n &= ~int64_t{1};
    return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
  };
  crop.left = move(crop.left, dx);
  crop.top = move(crop.top, dy);
  return crop;
}

}  // namespace

// Applies the matching rows to `info` in table order. The first row with a visible area and the
// first with a frame win, while the aspect-crop switch is honoured on any matching row.
void apply_facts_geometry_in(std::span<const CameraFacts> rows, RawInfo& info) {
  if (info.plan == DecodePlan::kHeaderlessPacked) return;
  bool visible_done = false;
  bool frame_done = false;
  for (const CameraFacts& row : rows) {
    if (!camera_matches(row, info.make, info.model, info.sensor_width, info.sensor_height,
                        info.is_dng) ||
        row.iso) {
      continue;
    }
    // Only an explicit false removes the crop; true and absent leave it alone.
    if (row.aspect_crop && !*row.aspect_crop) info.aspect_crop = kNoCrop;
    if (row.visible && !visible_done) {
      // Set before the bounds test, so the first visible area is the only one considered, even
      // when it doesn't fit the sensor.
      visible_done = true;
      const auto [l, t, w, h] = *row.visible;
      if (area_inside(l, t, w, h, info.sensor_width, info.sensor_height)) {
        // The shift is measured from the old origin, so it must be taken before visible_left and
        // visible_top are overwritten below.
        const int64_t dx = int64_t{l} - info.visible_left;
        const int64_t dy = int64_t{t} - info.visible_top;
        if (info.cfa && info.cfa->rows && info.cfa->columns) {
          // In C++ the remainder of a negative number is negative, so the divisor is added and the
          // remainder taken again. For dy -3 and 2 rows: -1, then 1, then 1.
          const uint64_t sy = static_cast<uint64_t>(
              (dy % int64_t(info.cfa->rows) + int64_t(info.cfa->rows)) % int64_t(info.cfa->rows));
          const uint64_t sx =
              static_cast<uint64_t>((dx % int64_t(info.cfa->columns) + int64_t(info.cfa->columns)) %
                                    int64_t(info.cfa->columns));
          *info.cfa = shift_cfa(*info.cfa, sy, sx);
        }
        // Both crops move with the origin so that they keep covering the same part of the sensor.
        // For DNG files their left and top are also rounded down to even.
        info.default_crop = rebase(info.default_crop, dx, dy, info.is_dng);
        info.aspect_crop = rebase(info.aspect_crop, dx, dy, info.is_dng);
        info.visible_left = l;
        info.visible_top = t;
        info.visible_width = w;
        info.visible_height = h;
      }
    }
    // Within one row this follows the visible step, so the frame replaces the moved crop and isn't
    // shifted itself. A visible area first given by a later row can still shift it.
    if (info.is_dng && !frame_done && row.frame && !(row.dng && !*row.dng)) {
      frame_done = true;
      const auto [l, t, w, h] = *row.frame;
      info.default_crop = Rect{l, t, w, h};
    }
  }
}

void apply_facts_geometry(RawInfo& info) {
  apply_facts_geometry_in(camera_facts().camera, info);
}

}  // namespace trevanoke::raw
