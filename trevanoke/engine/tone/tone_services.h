// The narrow interface through which the tone stage calls the colour and scene-tone code, the
// local-contrast code, the geometry code, the camera-profile code, the render driver's stage
// fingerprint and the tone measurement with its range workers.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/engine/geometry/copy_geometry.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

struct LocalToneSource;
// A 48-bin curve of the local-contrast code, read only through it.
struct LocalToneCurve;

// A base curve (read at a pixel's base level) and a pixel curve (read at its own level).
struct LocalToneCurveSet {
  std::shared_ptr<const LocalToneCurve> base;
  std::shared_ptr<const LocalToneCurve> pixel;
};
// The pair table of a local tone source: per sign case a Shadows and a Highlights fraction and
// a shift, and four target values.
struct LocalTonePairTable {
  std::array<std::array<float, 2>, 4> fractions{};
  std::array<float, 4> targets{};
  std::array<float, 4> shifts{};
};
// The rule curves of a source, in the order Shadows +100, Highlights −100, Shadows −100,
// Highlights +100, and its optional pair table.
struct LocalToneRules {
  std::array<LocalToneCurveSet, 4> sets;
  std::optional<LocalTonePairTable> pair;
};

// The pair context of one slider pair (see local_tone.h); the local-contrast code evaluates it.
struct LocalTonePairContext {
  std::span<const float> base_levels;
  std::span<const float> levels;
  LocalToneCurveSet shadows;
  LocalToneCurveSet highlights;
  float shift = 0.0f;
  float shadows_amount = 0.0f;     // |s|, at most 1
  float highlights_amount = 0.0f;  // |h|, at most 1
  bool pair = false;
  float shadows_fraction = 0.0f, shadows_target = 0.0f;
  float highlights_fraction = 0.0f, highlights_target = 0.0f;
};

// The parameters of the local tone stage.
struct LocalToneParams {
  float shadows = 0.0f, highlights = 0.0f, clarity = 0.0f, white = 0.0f;
  bool mask_clarity = false;
  bool hdr = false;
  bool mask_flag = false;
};

// Runs the local Laplacian filter elsewhere (for example on a GPU); may decline with none.
class LocalToneAccelerator {
 public:
  virtual ~LocalToneAccelerator() = default;
  virtual std::optional<std::vector<float>> filter(std::span<const float> levels,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t depth, bool flag) const = 0;
};

// The local tone map's part of the pixel parameters: the 67 slots from `LOCAL` to
// `HDR_HIGHLIGHTS` (offsets in the combined table space, from `append`), and the map grid that
// the parameters keep with its two flags.
struct LocalToneSlots {
  std::span<float> header;
  std::function<float(std::span<const float>)> append;
  std::shared_ptr<const void> grid;
  bool guided = false;
  bool clarity_map = false;
};

// The post-crop vignette and the grain of an HDR master's effects rows.
struct VignetteParams {
  float amount = 0.0f, highlights = 0.0f, sx = 1.0f, sy = 1.0f, exponent = 2.0f;
  float midpoint_logit = 0.0f, feather = 0.005f;
  std::uint8_t style = 255;  // 255: no vignette
};
struct GrainParams {
  float amount = 0.0f, size = 0.0f, g2 = 0.0f, roughness = 0.0f;
  std::uint32_t seed = 0;
};

class ToneServices {
 public:
  virtual ~ToneServices() = default;
  // The per-pixel develop's own services (scene stage, profile colour and finish).

  // --- colour and scene tone
  // The colour-stage set-up: a complete stage record of the render, with the Contrast table at
  // pivot 0.5 when `contrast_table` is set; its scene tables are an empty record.
  virtual PixelStages colour_stage(const model::Recipe& recipe, bool rendered,
                                   bool contrast_table) const = 0;
  // The recipe's calibration matrix and shadow tint.
  virtual std::pair<Matrix3, float> calibration_matrix(const model::Recipe& recipe) const = 0;
  // The scene tone curve of four keys (log2), Whites, Blacks, two further levels and flags.
  virtual SceneToneCurve build_scene_tone_curve(const std::array<float, 4>& keys, float whites,
                                                float blacks, float darkest, float black,
                                                bool default_black, bool measured) const = 0;
  // The scene tone curve of HDR editing, from the slider values.
  virtual SceneToneCurve scene_tone_curve_for_sliders(float whites, float highlight, float blacks,
                                                      float darkest, float black,
                                                      bool default_black) const = 0;
  // The record's global scene-tone gain applied to a colour.
  virtual Vec3 scene_tone_pixel_gain(const ProfileRenderSetup& setup, const SceneToneTables& record,
                                     const Vec3& colour, float x, float y, float amount) const = 0;
  // The negative part of the profile set-up (negative mode 2 without a negative conversion).
  virtual ProfileRenderSetup scene_response_context(const model::Recipe& recipe,
                                                    const TonePhoto& photo) const = 0;

  // --- local contrast and detail
  virtual std::vector<float> laplacian_filter(std::span<const float> levels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t depth,
                                              bool flag) const = 0;
  // The render's local tone map; builds the source's rule curves and pair table on first use.
  virtual std::shared_ptr<const LocalToneMap> local_tone_stage(
      const LocalToneSource& source, std::uint32_t developed_width, std::uint32_t developed_height,
      const LocalToneParams& params, const LocalToneAccelerator* accelerator) const = 0;
  // The base level of every pixel of the source (through its map grid).
  virtual std::vector<float> local_tone_base_levels(const LocalToneSource& source) const = 0;
  // The source's rule curves and pair table (after local_tone_stage built them).
  virtual LocalToneRules local_tone_rules(const LocalToneSource& source) const = 0;
  // The local tone map's own Shadows curves for the sign of Shadows.
  virtual LocalToneCurveSet map_shadows_curves(const LocalToneMap& map, bool positive) const = 0;
  // The local-tone change (log2) of a context at a pixel.
  virtual float local_tone_bin_value(const LocalTonePairContext& context,
                                     std::size_t pixel) const = 0;

  // Flattens the render's local tone map into its pixel-parameter slots (see pixel_params.h).
  virtual void write_local_tone_slots(const LocalToneMap& map, LocalToneSlots& out) const = 0;

  // --- geometry and lens data
  virtual std::optional<LensModel> lens_model(const TonePhoto& copy,
                                              const model::Recipe& recipe) const = 0;
  virtual std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame& frame, std::uint32_t width,
                                                      std::uint32_t height,
                                                      const model::Recipe& recipe,
                                                      const LensModel* lens) const = 0;
  virtual const SamplingServices& sampling() const = 0;
  // True when the file's built-in lens correction applies to the recipe on the photo.
  virtual bool uses_builtin_lens_correction(const model::Recipe& recipe,
                                            const TonePhoto& photo) const = 0;

  // --- camera profiles
  virtual Matrix3 profile_matrix_for_white(const model::CameraProfile& profile, float temperature,
                                           float tint) const = 0;
  // The first byte of the profile's fitted colour data (the open-gamut flag).
  virtual std::uint8_t fitted_open_gamut(const model::CameraProfile& profile) const = 0;

  // --- render driver and tone measurement
  // The whole-image tone measurement, reusing `base` when given.
  virtual ToneMeasurement measure_tone(const ToneRequest& request, const model::Recipe& recipe,
                                       const ProfileRenderSetup& setup,
                                       std::shared_ptr<const ToneBase> base) const = 0;
  // The largest of the k smallest values of value(i) over the given pixels (a rectangle of a
  // width-wide plane, or a list of indices), in IEEE total order; none for no pixels.
  virtual std::optional<float> kth_smallest(const std::function<float(std::size_t)>& value,
                                            std::span<const std::size_t> indices,
                                            std::size_t k) const = 0;
  virtual std::optional<float> kth_smallest_in_rect(const std::function<float(std::size_t)>& value,
                                                    std::size_t width, const PixelRect& rect,
                                                    std::size_t k) const = 0;
};

}  // namespace trevanoke::engine
