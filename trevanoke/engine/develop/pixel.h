// The per-pixel develop: `process_pixel` and its stages (scene colour, exposure, profile finish,
// tone curves, colour stage, output encoding), the masks' per-pixel sum and the row worker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// Everything one pixel's develop reads, shared by all pixels of a render.
struct PixelContext {
  const model::Recipe& recipe;
  const PixelStages& stages;
  const ProfileRenderSetup& setup;
  // Per-channel log2 slopes of a mask's Temperature (three) then Tint (three).
  std::array<float, 6> wb_slopes{};
};

// A curve table of n + 1 evenly spaced samples over 0..1, at x (clamped).
float curve_table_value(std::span<const float> table, float x);

// The scanned-negative inversion of three densities.
Vec3 invert_negative(const Vec3& density, const ProfileRenderSetup& setup);
// Camera RGB to scene-referred linear sRGB primaries.
Vec3 scene_color(const Vec3& sample, const PixelContext& ctx, const LocalVector* local);
// The default exposure ramp of the DefaultRender tap on the scene colour (linear ProPhoto).
Vec3 default_exposure_ramp(const Vec3& scene, const PixelContext& ctx);
// Raw Saturation on linear ProPhoto (s == 0 leaves the colour as it is).
Vec3 apply_raw_saturation(const Vec3& pro, float s);
// The SDR profile finish: linear ProPhoto scene colour to linear sRGB.
Vec3 profile_finish(const Vec3& scene, const PixelContext& ctx);
// The smooth, hue-keeping point-curve operator with curve F.
template <class F>
Vec3 smooth_curve(const Vec3& q, F&& curve) {
  const float lo = std::min({q[0], q[1], q[2]});
  const float hi = std::max({q[0], q[1], q[2]});
  const float d = hi - lo;
  if (d <= 1e-8f) {
    const float v = std::clamp(curve(lo), 0.0f, 1.0f);
    return {v, v, v};
  }
  const float mid = std::clamp(q[0] + q[1] + q[2] - lo - hi, lo, hi);
  const float h = (mid - lo) / d;
  const float u = h * (1.0f - h) / 2.0f;
  const float fa = curve(lo + u * (hi - mid));
  const float fb = curve(hi - u * (mid - lo));
  const float g = (fb - fa) / (1.0f - u);
  const float a = std::clamp(fa - (1.0f - h) * u * g, 0.0f, 1.0f);
  const float b = std::clamp(fb + h * u * g, 0.0f, 1.0f);
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = a + (b - a) * (q[k] - lo) / d;
  return out;
}
// Basic Contrast, a mask's Contrast and Levels: linear sRGB to encoded ProPhoto.
Vec3 first_tone_curves(const Vec3& rgb, const PixelContext& ctx, const LocalVector* local);
// A mask's Contrast on encoded ProPhoto after Basic Contrast (the colour as it is when the mask
// sets none).
Vec3 mask_contrast(const Vec3& q, const PixelContext& ctx, const LocalVector& local);
// Parametric, master (with Refine Saturation) and channel curves: encoded ProPhoto to linear sRGB.
Vec3 remaining_tone_curves(const Vec3& q, const PixelContext& ctx);
// The Levels mapping of one encoded value. A zero or negative range and a midtone at or below
// zero are clamped (see the .cpp), never divided by.
float levels_value(float q, float black, float white, float midtone);

// The colour mixer with the Saturation fade; `scene` (the scene-referred colour) selects the
// HDR form of the lookup.
Vec3 mixer_stage(const Vec3& rgb, const PixelContext& ctx, const Vec3* scene = nullptr);

struct PointColorWeight {
  bool valid = false;
  float hue = 0, saturation = 0, value = 0, encoded = 0, distance = 0, weight = 0;
};
PointColorWeight point_color_weight(const Vec3& q, const PointSwatch& swatch);
struct PointColorResult {
  Vec3 colour;
  bool selection = false;
  float selection_weight = 0;
};
PointColorResult point_colors(const Vec3& pro, std::span<const PointSwatch> swatches);

Vec3 toning(const Vec3& rgb, const PixelContext& ctx);
// The Oklab adjustment of the finish (the hue taken round and Defringe); its lightness clamped.
Vec3 oklab_adjust(const Vec3& lab, const PixelContext& ctx);
// Oklab to the output space's encoded RGB in 0..1.
Vec3 encode_output(const Vec3& lab, std::uint8_t space);
// Visualize Range: grays the encoded colour by the selection weight.
Vec3 visualize(const Vec3& encoded, float weight);
// A mask's Hue and Saturation on Oklab (the colour as it is without a mask or when it sets
// neither).
Vec3 mask_hue_saturation(const Vec3& lab, const LocalVector* local);
// The luminance a local tone map's Clarity reads for a masked pixel: that of the scene colour
// without the mask's white balance, or without its exposure and colour, where the mask sets
// them. `colour` is scene_color's result with the mask, `scene` the exposure stage's.
float masked_clarity_luminance(const Vec3& sample, const Vec3& colour, const Vec3& scene,
                               const PixelContext& ctx, const LocalVector& local);

// One sample developed into one pixel at photo position (x, y).
Vec3 process_pixel(const Vec3& sample, const PixelContext& ctx, float x, float y,
                   const LocalVector* local);

// The develop of a list of already sampled pixels: three floats a sample, two a position.
struct RowsEnvironment {
  std::optional<base::CancelFlag> cancel;
  std::span<const float> samples;
  std::span<const float> positions;
  std::optional<masks::MaskWeightsView> masks;
  bool mask_switch = true;
  const PixelContext* context = nullptr;
  // The scene stage's results, three floats a pixel indexed as the samples (see StagedPixels;
  // only where keeps_scene_stage holds): read from `staged_in`, or written to `staged_out`.
  const float* staged_in = nullptr;
  float* staged_out = nullptr;
  // The same for the profile finish's results, without masks only (see StagedPixels): with
  // `profiled_in` neither staged_in nor staged_out is given.
  const float* profiled_in = nullptr;
  float* profiled_out = nullptr;
  // With masks: the finished results of an earlier develop of the same samples (three floats a
  // pixel) whose masks differed at most in the adjustments of the masks flagged in
  // `changed_masks` (one byte a mask). A pixel that no flagged mask reaches takes its earlier
  // result in place of a develop, and with `staged_out` its earlier scene-stage result from
  // `kept_staged` (which must then be given).
  const float* kept_in = nullptr;
  const float* kept_staged = nullptr;
  std::span<const std::uint8_t> changed_masks;
};
// Develops pixels first .. first + out.size() / 3 - 1 into out; outside pixels are white; with
// the cancel flag set the remaining pixels are left as they are.
void process_rows_worker(const RowsEnvironment& env, std::span<float> out, std::size_t first);

// Develops a linear camera image (photo position = pixel centre) into an encoded image of the
// same size on the data-parallel pool, one row a task. Results do not depend on `threads`.
base::Status develop_image(base::ImageView3<const float> camera, const PixelContext& ctx,
                           base::ImageView3<float> out, std::size_t threads = 0);

}  // namespace trevanoke::engine
