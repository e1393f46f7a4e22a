// The tone stage's local tone: the local-tone source of a photo (luminance, log levels and
// their filtered base), its hook-ups to the local-contrast code (base levels, the pair context
// of a slider pair, the black shift of Shadows, the per-Shadows scene tone rows), and the
// Shadows/Highlights calibration against the photo's black and white keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trevanoke/engine/tone/local_tone_records.h"
#include "trevanoke/engine/tone/tone_cache.h"

namespace trevanoke::engine {

// Same-sign power and opposite-sign rate of the pair ramp.
inline constexpr float PAIR_SAME_POWER = 1.7f;
inline constexpr float PAIR_OPPOSITE_RATE = 2.4f;

// The key of a calibration, compared byte for byte (floats by their bits).
struct CalibrationKey {
  std::uint32_t shadows = 0, highlights = 0;
  bool mask_flag = false, shadows_part = false, highlights_part = false, hdr = false;
  bool crop_override = false;
  friend bool operator==(const CalibrationKey&, const CalibrationKey&) = default;
};
struct ShadowsHighlightsCalibration {
  bool mask_levels_valid = false;
  std::array<float, 21> mask_levels{};
  bool highlights_ran = false;
  float brightest = 0.0f;  // log2, after local tone
  float black_shift = 0.0f;
};

// The local-tone source of a photo, shared through the tone cache per Exposure value.
struct LocalToneSource {
  std::vector<float> luminance;
  std::vector<float> levels;  // clamped log2 of the luminance
  std::vector<float> base;    // the filtered levels
  std::uint32_t width = 0, height = 0;
  // Set by the tone stage before it shares the source.
  float exposure = 0.0f;
  std::optional<PixelRect> rect;
  bool rendered_sdr = false;
  // Built on first use.
  mutable decode::SetOnce<std::vector<float>> base_levels;
  mutable decode::SetOnce<void> local_contrast_parts;  // the local-contrast code's grid and rules
  mutable decode::SetOnce<float> black_quantile;
  mutable Memo<CalibrationKey, ShadowsHighlightsCalibration> calibrations;
};

// log2 of a luminance clamped to 2^-14 .. 10^12 (infinity 39.863136; NaN and -inf -14).
float local_tone_log_level(float v);
// The Laplacian filter's depth for a width × height map.
std::uint32_t laplacian_depth(std::uint32_t width, std::uint32_t height);

std::shared_ptr<LocalToneSource> new_local_tone_map(std::vector<float> luminance,
                                                    std::uint32_t width, std::uint32_t height,
                                                    const LocalToneAccelerator* accelerator);
std::span<const float> local_tone_base_levels(const LocalToneSource& map);

// The render's local tone map of a source (developed size 0: the source's own); builds the
// source's map grid, rule curves and pair table on first use. The accelerator filters first
// when given. None for a source whose planes do not match its size.
std::shared_ptr<const LocalToneMap> local_tone_map_for(const LocalToneSource& source,
                                                       std::uint32_t developed_width,
                                                       std::uint32_t developed_height,
                                                       const LocalToneParams& params,
                                                       const LocalToneAccelerator* accelerator);
// The source's rule curves (Shadows +100, Highlights −100, Shadows −100, Highlights +100) and,
// when all four exist, their pair table.
LocalToneRules local_tone_rules(const LocalToneSource& source);
// The local tone map's own Shadows curves for the sign of Shadows.
LocalToneCurveSet map_shadows_curves(const LocalToneMap& map, bool positive);
// The local-tone change (log2) of a pair context at a pixel: the shift plus each curve pair's
// value (blended toward its pair target) times its amount.
float local_tone_bin_value(const LocalTonePairContext& context, std::size_t pixel);

// The pair ramp at a ratio r (held at most 1).
float pair_ramp(float r, bool same_sign);
LocalTonePairContext local_tone_pair_context(const LocalToneSource& map, float shadows,
                                             float highlights);

// The pixels a black level is measured over: a rectangle of the map or a list of indices.
using MeasuredPixels = std::variant<PixelRect, std::vector<std::size_t>>;
std::size_t measured_count(const MeasuredPixels& pixels);

// How far Shadows moves the black level of the photo, against a baseline.
struct BlackLevelSource {
  const LocalToneSource* map = nullptr;
  std::span<const float> levels;
  MeasuredPixels pixels;
  float baseline = 0.0f;
  // `highlights_alone`, when given, holds highlights_reference(highlights): the shifts of many
  // Shadows values at one Highlights value share it.
  float local_tone_black_shift(float shadows, float highlights,
                               const std::vector<float>* highlights_alone = nullptr) const;
  // local_tone_black_shift(s, highlights) for each s of `shadows`, to the last bit: the shifts of
  // a mask's levels, with each curve read once at each pixel of the map for all of them.
  std::vector<float> local_tone_black_shifts(std::span<const float> shadows,
                                             float highlights) const;
  // The bin value of Highlights alone at every pixel of the map, which the shift of any Shadows
  // value takes off; empty when Highlights is not set.
  std::vector<float> highlights_reference(float highlights) const;
};

// 129 values per level, level after level.
std::vector<float> scene_tone_rows(std::span<const float> levels, float key, float blacks,
                                   bool hdr_whites);

// What the local tone steps of the tone stage read.
struct LocalToneInputs {
  const ToneRequest& request;
  const model::Recipe& recipe;
  const model::Recipe& geometry;  // the geometry recipe of the request
  const PixelStages& stages;
  const ProfileRenderSetup& setup;
  bool mask_flag = false;
  const LocalToneAccelerator* accelerator = nullptr;
  ToneStageShared* shared = nullptr;  // the tone cache entry, when there is one
};

// The measurement rectangle of a warped copy: the default crop rounded outward, narrowed to the
// inside box (the box alone when they do not meet); none to measure the whole copy.
std::optional<PixelRect> measurement_rect(const TonePhoto& copy, bool warped,
                                          const PixelRect& inside_box);

// The photo's local-tone source for the recipe's Exposure (from the memo or made).
std::shared_ptr<const LocalToneSource> local_tone_source(const LocalToneInputs& in);
// The calibration, when local tone is on and the shadows or highlights part applies.
std::optional<ShadowsHighlightsCalibration> shadows_highlights_calibration(
    const LocalToneInputs& in, const LocalToneSource& source, const LocalToneMap& map);
// The columns and rows of the highlights grid over a w × h rectangle (at most 128 on the long
// side).
std::pair<std::size_t, std::size_t> highlights_grid_size(std::size_t width, std::size_t height);
// Whether each part applies.
bool shadows_part_applies(const model::Recipe& recipe, const PixelStages& stages, bool mask_flag);
bool highlights_part_applies(const model::Recipe& recipe, const PixelStages& stages);

}  // namespace trevanoke::engine
