// The local tone stage: turns one render's Shadows, Highlights and Clarity into the local tone map
// every pixel reads (scaled and pair-blended rule curves, the HDR Highlights values, the Clarity
// curves and planes), computing the photo's one-time parts in its map grid on first use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/engine/local/local_tone_rule.h"
#include "trevanoke/engine/local/map_grid.h"
#include "trevanoke/engine/pixel/level_curve.h"

namespace trevanoke::engine {

struct LocalToneStageInputs {
  std::shared_ptr<const MapGrid> grid;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  float shadows = 0.0f;
  float highlights = 0.0f;
  float clarity = 0.0f;
  float hdr_level = 0.0f;  // stops, the Exposure included; used only for HDR Highlights
  bool hdr = false;
  bool masks_tone = false;                    // a visible mask changes Shadows or Highlights
  bool masks_clarity = false;                 // a visible mask changes Clarity
  const LocalToneAccelerator* gpu = nullptr;  // for the clarity base's filter
};

struct HdrHighlights {
  float ceiling = 0.0f;
  float knee = 0.0f;
  // The change in stops that an HDR master's positive Highlights s adds to the rule's lift s u
  // at own level o.
  static float change(float ceiling, float knee, float o, float s, float u);
};

// A plane of cells with the guide its samples are upsampled by.
struct GuidedPlanes {
  std::vector<std::vector<float>> planes;
  std::shared_ptr<const std::vector<float>> guide;
};

struct LocalToneMap {
  std::shared_ptr<const MapGrid> grid;
  std::size_t width = 0, height = 0;  // cells
  float sx = 1.0f, sy = 1.0f;         // cells per image pixel
  std::shared_ptr<const GuidedGrid> guided;
  std::shared_ptr<const std::vector<float>> clarity_map;  // the grid's clarity base
  std::shared_ptr<const RuleCurves> rule;                 // unscaled, for masks
  std::optional<LevelCurve> shadows;
  std::optional<LevelCurve> highlights;
  std::optional<LevelCurve> pixel;
  std::optional<local_tone_rule::Pair> pair;
  std::optional<HdrHighlights> hdr_highlights;
  float highlights_value = 0.0f;
  std::optional<ClarityCurves> clarity;          // scaled by min(Clarity, 1)
  std::optional<ClarityCurves> raw_clarity;      // unscaled, for masks
  std::optional<GuidedPlanes> negative_clarity;  // one plane
  std::optional<GuidedPlanes> mask_clarity;      // R(-0.5), R(-1), R(+0.5), R(+1)

  // The edge-following base level at image position (x, y) for linear luminance Y.
  float base(float x, float y, float luminance) const;
  // The same for a level already taken with local_level.
  float base_at_level(float x, float y, float level) const;
};

// The map of one render. An empty grid (no cells) gives a map without curves or planes, which
// changes no pixel.
std::shared_ptr<const LocalToneMap> local_tone_stage(const LocalToneStageInputs& in);

// The eight rule curves of a grid, computed once.
std::shared_ptr<const RuleCurves> rule_curves(const MapGrid& grid);
// The four Clarity response planes of a grid, computed once.
std::shared_ptr<const ClarityResponses> clarity_responses(const MapGrid& grid);
// The Clarity rule's curves of a grid, computed once.
std::shared_ptr<const ClarityCurves> clarity_rule_curves(const MapGrid& grid,
                                                         const LocalToneAccelerator* gpu = nullptr);

// Supporting operations: the k-th smallest (k = trunc(f (n - 1))) of a copy, and the separable
// maximum over 2r + 1 samples along rows (or columns), NaN skipped.
float percentile(std::span<const float> values, float f);
std::vector<float> max_filter(std::span<const float> v, std::size_t width, std::size_t height,
                              std::size_t radius, bool along_columns);

}  // namespace trevanoke::engine
