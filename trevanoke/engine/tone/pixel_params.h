// The pixel parameters: a render's develop values flattened for the GPU develop shader (a
// 271-float header of named slots, the render's own tables and the shared per-profile tables),
// the process-wide profile-table cache, and the shader's variant flags derived from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/pixel/pixel_param_slots.h"
#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

struct MapGrid;

// A hue/saturation table in the combined table space: offset (-1 when absent), divisions,
// sRGB-encoded flag.
struct TableDescriptor {
  float offset = -1.0f;
  float hue = 0.0f, saturation = 0.0f, value = 0.0f;
  float srgb = 0.0f;
};

// The tables that depend only on a camera profile, shared between renders.
struct ProfileTables {
  std::vector<float> tables;
  TableDescriptor hue_map;
  float hue2_offset = -1.0f;
  TableDescriptor look;
  TableDescriptor enhanced;
  float enhanced_curve_offset = -1.0f;
  float tone_offset = -1.0f;
  float tone_count = 0.0f;
  float local_contrast_offset = -1.0f;
  bool uniform_knots = false;
};

// Builds the profile's tables (no cache).
ProfileTables build_profile_tables(const model::CameraProfile& profile);
// The profile's tables from the process-wide cache of the eight most recently used profiles,
// keyed by the profile object's identity (its owner, never its address alone).
std::shared_ptr<const ProfileTables> profile_tables_for(
    const std::shared_ptr<const model::CameraProfile>& profile);
// The live entries of the cache, most recent first (for tests and diagnostics).
std::size_t profile_table_cache_size();

inline constexpr std::size_t kMaskClarityLen = 10;

struct PixelParams {
  std::vector<float> header = std::vector<float>(slot::kHeaderLen, 0.0f);
  std::vector<float> tables;
  std::optional<model::Recipe> kept_camera_key;
  std::shared_ptr<const std::vector<std::uint32_t>> mask_weights =
      std::make_shared<const std::vector<std::uint32_t>>();
  std::shared_ptr<const ProfileTables> profile_tables;
  std::uint8_t render_space = 0;
  // The local tone map's grid with its flags (guided coefficients, Clarity map present): the
  // key of the device's flattened map (the grid's logs, coefficients and Clarity map).
  std::shared_ptr<const MapGrid> local_grid;
  bool local_guided = false;
  bool local_clarity_map = false;
  // Where masks change Clarity under the local tone map: the recipe's Clarity, the unscaled
  // Clarity curves (pixel, then base: offset, low and high level) and the offsets of the Clarity
  // responses at -0.5 and -1 (-1 where absent), which attach_develop_masks puts behind the mask
  // deltas; empty otherwise.
  std::vector<float> mask_clarity;

  float at(const slot::Range& r, std::size_t i = 0) const { return header[r.first + i]; }
};

// The weight of the profile's second hue map at the recipe temperature.
float hue_map_weight(const model::CameraProfile& profile, float temperature);

struct ToneRequest;
struct LocalToneAccelerator;

// Flattens a render's stages, recipe and profile set-up; none without a camera profile or for
// the negative of a rendered scan (set-up negative mode 1). A local tone map goes into the
// LOCAL to CLARITY_MAP slots: its curves and negative Clarity plane into the render's tables,
// its grid into `local_grid`, flattened on the device; its HDR Highlights lift (ceiling, knee,
// the render's Highlights) into HDR_HIGHLIGHTS, all 0 without one (no ceiling above the knee).
std::optional<PixelParams> assemble_pixel_params(const model::Recipe& recipe,
                                                 const PixelStages& stages,
                                                 const ProfileRenderSetup& setup);

// The pixel parameters of an SDR render: none without a camera profile, for an HDR profile or
// HDR editing, for a Basic-tone response curve, or when the assembly gives none. Runs the
// profile set-up and the tone stage (the request and the accelerator are passed on).
std::optional<PixelParams> build_pixel_params(const ToneRequest& request,
                                              const model::Recipe& recipe,
                                              const LocalToneAccelerator* accelerator);

// The kind of a look curve's extension above white: 1 a lift held above an end point
// (a = end, b = lift), 2 a continuing end slope (a = slope), 0 none or the identity.
struct HdrCurveKind {
  std::uint8_t kind = 0;
  float a = 0.0f;
  float b = 0.0f;
};

// What the HDR master's parameters take beyond the render's stages.
struct HdrParamInputs {
  // The tone stage's HDR Whites gain table (85 log2 gains).
  std::span<const float> whites_gain;
  // The fitted tone of a profile that is not an HDR profile, at a scene value; null for an HDR
  // profile, which brings its own curve.
  const std::function<float(float)>* tone = nullptr;
  // The enhanced look curve's extension above white.
  HdrCurveKind look;
};

// The HDR master's parameters: the common slots, then the HDR slots and tables. None when the
// stages are not those of an HDR render, the Whites gain table is missing, or the common
// assembly gives none.
std::optional<PixelParams> assemble_hdr_pixel_params(const model::Recipe& recipe,
                                                     const PixelStages& stages,
                                                     const ProfileRenderSetup& setup,
                                                     const HdrParamInputs& inputs);

// The HDR master's parameters from an HDR render's stages: the Whites gain table of its scene
// tone, the HDR tone of its camera profile's fitted curve (none for an HDR profile) and the rule
// of the profile's Enhanced curve. None when the stages are not an HDR render's, the profile's
// curve has no HDR fit, or the assembly gives none.
std::optional<PixelParams> hdr_pixel_params(const model::Recipe& recipe, const PixelStages& stages,
                                            const ProfileRenderSetup& setup);

// The pixel parameters of an HDR master: none without a camera profile or with HDR off, for a
// profile tone curve HDR rendering cannot extend, or when the parameters above give none. Runs
// the profile set-up and the tone stage without the mask flag. Whether the per-pixel develop
// alone can give the master at all is the caller's question (the render driver asks it first).
std::optional<PixelParams> build_hdr_pixel_params(const ToneRequest& request,
                                                  const model::Recipe& recipe,
                                                  const LocalToneAccelerator* accelerator);

// The develop shader's specialisation.
struct DevelopVariant {
  bool masks = false, color = false, local = false, dehaze = false, hdr = false;
  bool judged = false, kept_read = false;
  bool look = false, enh = false, enh_curve = false, raw_vibrance = false, rendered_tone = false;
  bool texture_lookups = false;
  bool tone_uniform = false, curves = false, clarity = false;
  std::uint8_t output_space = 0;
};
void develop_variant_flags(DevelopVariant& variant, const PixelParams& params,
                           std::uint8_t output_space);

}  // namespace trevanoke::engine
