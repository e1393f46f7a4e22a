// A photo's local tone map grid: one cell per sample of a reduced copy, with its log2
// luminances and edge-preserving base, the parts computed once on first use (guided
// coefficients, grid base, full-depth clarity base, the rules' outputs and curves, the Clarity
// response planes), and the per-pixel lookups that read them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/local/local_tone_accelerator.h"
#include "trevanoke/engine/local/local_tone_rule.h"
#include "trevanoke/engine/pixel/level_curve.h"

namespace trevanoke::engine {

// The smallest linear luminance the local tone map reads (2^-14) and the log2 of its largest.
inline constexpr float LOCAL_FLOOR = 0.000061035156f;
inline constexpr float kLocalCeilingLog2 = 39.863136f;

// log2 of a luminance clamped to LOCAL_FLOOR .. 10^12; +infinity reads the ceiling, NaN and
// -infinity the floor.
float local_level(float luminance);

// A value computed once and shared: the first value stored is kept, and callers that find it
// empty may compute it meanwhile (their value is dropped).
template <class T>
class OnceCell {
 public:
  template <class Fn>
  std::shared_ptr<const T> get_or_compute(Fn&& compute) const {
    {
      std::lock_guard lock(mutex_);
      if (value_) return value_;
    }
    std::shared_ptr<const T> made = compute();
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(made);
    return value_;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
};

struct CellRect {
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The guided coefficients of every cell: a base estimate a·l + b, trusted with weight
// exp(-0.5 (c·l + d)²).
struct GuidedGrid {
  std::vector<float> slope, offset, remap_scale, remap_offset;
};

// The eight rule curves of a grid: base curves 0..3 then pixel curves 0..3 (Shadows +100,
// Highlights -100, Shadows -100, Highlights +100).
struct RuleCurves {
  std::array<std::optional<LevelCurve>, 4> base;
  std::array<std::optional<LevelCurve>, 4> pixel;
};

// The Clarity rule's two curves.
struct ClarityCurves {
  LevelCurve base_curve;
  LevelCurve pixel_curve;
};

// The Clarity responses of the grid at -0.5, -1, +0.5 and +1, with the guide (a copy of logs).
struct ClarityResponses {
  std::array<std::vector<float>, 4> planes;
  std::shared_ptr<const std::vector<float>> guide;
};

struct MapGrid {
  std::optional<CellRect> region;
  std::vector<float> luminance;
  std::vector<float> logs;
  std::vector<float> base;
  std::size_t width = 0;
  std::size_t height = 0;
  float exposure = 0.0f;
  bool mode = false;

  OnceCell<GuidedGrid> guided;
  OnceCell<std::vector<float>> grid_base;
  OnceCell<std::vector<float>> clarity_base;
  OnceCell<local_tone_rule::LocalToneRule> rule;
  OnceCell<RuleCurves> rule_curves;
  OnceCell<ClarityResponses> clarity_responses;
  OnceCell<ClarityCurves> clarity_rule;
};

// A grid from the reduced copy's linear luminance (width × height cells): its logs and their
// base (the GPU port first when one is offered). A region that covers the whole grid is dropped.
base::Result<std::shared_ptr<MapGrid>> make_map_grid(std::vector<float> luminance,
                                                     std::size_t width, std::size_t height,
                                                     std::optional<CellRect> region, float exposure,
                                                     bool mode,
                                                     const LocalToneAccelerator* gpu = nullptr);

// The cells of a plane (width cells a row) inside the rectangle, row by row.
std::vector<float> cut_cells(std::span<const float> plane, std::size_t width, const CellRect& r);

std::shared_ptr<const GuidedGrid> local_tone_map_grid(const MapGrid& grid);
std::shared_ptr<const std::vector<float>> grid_base(const MapGrid& grid);
std::shared_ptr<const std::vector<float>> clarity_base(const MapGrid& grid,
                                                       const LocalToneAccelerator* gpu = nullptr);
// The local tone rule of the grid's region (or the whole grid).
std::shared_ptr<const local_tone_rule::LocalToneRule> rule_output(const MapGrid& grid);

// Cell coordinates of an image position (x, y) under the scale (sx, sy).
struct CellPosition {
  std::size_t ix = 0, iy = 0, jx = 0, jy = 0;
  float tx = 0.0f, ty = 0.0f;
};
CellPosition cell_position(std::size_t width, std::size_t height, float sx, float sy, float x,
                           float y);

// The edge-following base level (log2) at image position (x, y) for a level taken with
// local_level of the linear luminance.
float local_base_at_level(const MapGrid& grid, const GuidedGrid& guided, float sx, float sy,
                          float x, float y, float level);
// The bilinear value of a cell plane at an image position.
float sample_grid_bilinear(std::span<const float> plane, std::size_t width, std::size_t height,
                           float sx, float sy, float x, float y);

// The curve picked by the slider's sign (positive index for s > 0, else the negative one) scaled
// by |s|; absent for s = 0 or a missing curve.
std::optional<LevelCurve> scaled_rule_curve(const std::array<std::optional<LevelCurve>, 4>& curves,
                                            int positive, int negative, float s);

// The per-cell sum of up to four curve lookups the tone stage fills.
struct BinEvaluator {
  std::span<const float> base_levels;
  std::span<const float> own_levels;
  std::optional<LevelCurve> base1, pixel1, base2, pixel2;
  float c0 = 0.0f, w1 = 0.0f, w2 = 0.0f;
  bool pair = false;
  float fraction1 = 0.0f, target1 = 0.0f, fraction2 = 0.0f, target2 = 0.0f;
};
float local_tone_bin_value(const BinEvaluator& e, std::size_t cell);

// The flat buffer of the GPU grid binding: logs, then optionally the four guided coefficients of
// every cell in turn, then optionally the clarity base.
std::vector<float> map_grid_buffer(const MapGrid& grid, bool with_guided, bool with_clarity_base);

}  // namespace trevanoke::engine
