/*
 * Finishes the rows of an HDR master on the CPU: it measures how the tone stage maps neutral scene
 * light to output light, then lays the post-crop vignette and grain over the pixels. The pass
 * builds the render setup and tone stage from the tone recipe, samples the response, and gives it
 * with the effects recipe to the row finisher, which copies the interleaved rows into planes and
 * back. Both recipe pointers of the job must be set, as the pass dereferences them before any
 * check.
 */
#include "trevanoke/engine/tone/hdr_master_tone.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/develop/hdr_finish.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace trevanoke::engine {
namespace {

// The record's global scene-tone gain applied to a colour; an empty record (no curve built yet)
// has no scene tone to apply.
Vec3 scene_tone_gain(const SceneToneTables& record, const Vec3& colour, float x, float y,
                     float amount) {
  const std::shared_ptr<const SceneToneRender> render =
      scene_render_of(record, record.from_sliders);
  if (!render) return {colour[0] * amount, colour[1] * amount, colour[2] * amount};
  return scene_tone_pixel_gain(*render, colour, x, y, amount, nullptr);
}

}  // namespace

MasterToneResponse master_tone_response(const PixelStages& st, const model::Recipe& recipe,
                                        const ProfileRenderSetup& setup) {
  MasterToneResponse out{};
  const PixelContext ctx{recipe, st, setup};
  const SceneToneTables empty = new_tone_tables();
  // `tables` may refer to `empty`, so the empty record is a named local that lives through the
  // loop.
  const SceneToneTables& tables = st.scene_tables ? *st.scene_tables : empty;
  float m = -std::numeric_limits<float>::infinity();
  for (int i = 0; i <= 480; ++i) {
    // Steps of 1/16 EV: i = 0 gives 2^-20, i = 320 gives 2^0 = 1 and i = 480 gives 2^10 = 1024.
    const float v = std::exp2(static_cast<float>(i) * 0.0625f - 20.0f);
    const Vec3 grey = scene_tone_gain(tables, {v, v, v}, 0.5f, 0.5f, 1.0f);
    const Vec3 o = st.hdr ? hdr_finish(grey, *st.hdr, ctx, nullptr) : grey;
    // The floor is the smallest normal float, 2^-126, so a black output gives -126 and not minus
    // infinity.
    const float y = std::max(prophoto_luminance(o), 1.1754944e-38f);
    const float l = std::log2(y);
    // The running maximum keeps the table from falling: measured values -3, -4, -2 are stored as
    // -3, -3, -2.
    if (l > m) m = l;  // a NaN leaves m as it is
    out[static_cast<std::size_t>(i)] = m;
  }
  return out;
}

VignetteParams master_vignette_params(const model::Recipe& r, std::uint32_t w, std::uint32_t h) {
  const model::Effects& fx = r.effects;
  VignetteParams p;
  if (fx.vignette == 0.0f) return p;  // style 255
  p.amount = fx.vignette;
  const auto style = static_cast<std::uint8_t>(fx.vignette_style);
  // The highlights value counts for styles 0 and 1 with a negative amount; otherwise it is 0.
  p.highlights = style <= 1 && fx.vignette < 0.0f ? fx.vignette_highlights : 0.0f;
  const float rr = fx.vignette_roundness;
  if (rr >= 0.0f) {
    const float a = std::pow(
        static_cast<float>(w) / static_cast<float>(std::max<std::uint32_t>(h, 1)), 0.92f * rr);
    // The two scales keep sx² + sy² = 2. Roundness 0 gives a = 1 and both scales 1; roundness 1 on
    // a 3:2 output gives a ≈ 1.452, sx ≈ 1.165 and sy ≈ 0.802.
    p.sx = std::sqrt(2.0f * a * a / (a * a + 1.0f));
    p.sy = p.sx / a;
    p.exponent = 2.0f;
  } else {
    p.sx = p.sy = 1.0f;
    // The exponent grows from 2 near roundness 0 to 2 / 0.05 = 40 at -1; the factor 0.95 keeps the
    // divisor above zero there.
    p.exponent = 2.0f / (0.95f * rr + 1.0f);
  }
  // Midpoint 0.5 gives m = 0.5 and a logit of 0. The logit needs m below 1, which holds for
  // midpoints up to about 1.04.
  const float m = 0.5f * std::exp(1.27f * (fx.vignette_midpoint - 0.5f));
  p.midpoint_logit = std::log(m / (1.0f - m));
  p.feather = std::max(fx.vignette_feather, 0.005f);
  p.style = style;
  return p;
}

GrainParams master_grain_params(const model::Recipe& r, std::uint32_t w, std::uint32_t h,
                                float scale) {
  static constexpr std::array<float, 3> kKnots = {0.0f, 0.5f, 1.0f};
  static constexpr std::array<float, 3> kG1 = {1.1487f, 1.0f, 1.4675f};
  static constexpr std::array<float, 3> kG2 = {0.1546f, 0.1132f, 0.2058f};
  static constexpr std::array<float, 3> kG3 = {1.8644f, 1.0f, 1.0f};
  const model::Effects& fx = r.effects;
  const float q = fx.grain_roughness;
  const float g1 = sharpening::sharpening_table_lookup(q, kKnots, kG1);
  const float g2 = sharpening::sharpening_table_lookup(q, kKnots, kG2);
  const float g3 = sharpening::sharpening_table_lookup(q, kKnots, kG3);
  // Dividing by `scale` keeps the size tied to the unscaled output: a long side of 6000 at scale 1
  // and one of 3000 at scale 0.5 give the same s.
  const float s = g1 * (3.627f * fx.grain_size + 0.1555f) *
                  (static_cast<float>(std::max(w, h)) / scale) / 6000.0f;
  GrainParams p;
  p.amount = fx.grain;
  p.size = 2.0f * s;
  p.g2 = g2;
  p.roughness = 0.3538f * g3 * std::exp(s / -0.7055f);
  p.seed = fx.grain_seed;
  return p;
}

void spatial_finish_rows(std::uint32_t x, std::uint32_t y, std::uint32_t row_width,
                         std::span<float> master, std::uint32_t width, std::uint32_t height,
                         std::span<const float> tone_response, const model::Recipe& effects,
                         float scale, const VignetteParams&, const GrainParams&) {
  if (row_width == 0 || master.size() < 3 * static_cast<std::size_t>(row_width)) return;
  // The division drops an incomplete last row: 650 floats at row width 100 are two rows, and the
  // last 50 stay untouched.
  const std::size_t rows = master.size() / (3 * static_cast<std::size_t>(row_width));
  auto image = base::Image3F::create(row_width, rows);
  if (!image) return;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < row_width; ++i) {
      for (std::size_t c = 0; c < 3; ++c) image->row(c, r)[i] = master[(r * row_width + i) * 3 + c];
    }
  }
  // Vignette and grain are built from the full output size, not the region's, so regions of one
  // master share their parameters.
  effects::hdr_master_finish(image->view(), effects, x, y, width, height, scale,
                             effects::PostCropVignette::from_recipe(effects, width, height),
                             effects::GrainField::from_recipe(effects, width, height, scale),
                             tone_response);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < row_width; ++i) {
      for (std::size_t c = 0; c < 3; ++c) master[(r * row_width + i) * 3 + c] = image->row(c, r)[i];
    }
  }
}

base::Status hdr_master_tone_pass(const HdrMasterJob& job, std::span<float> master,
                                  std::uint32_t row_width) {
  const model::Recipe& tone = *job.tone_recipe;
  const model::Recipe& fx = *job.effects_recipe;
  if (!job.request.photo) return base::fail(base::ErrorKind::kInvalid, std::string(kNoHdrMaster));
  const ProfileRenderSetup setup = profile_render_setup(*job.request.photo, tone);
  const PixelStages st = tone_stage(job.request, tone, setup, false, nullptr);
  // The pass fails here, before any pixel is written, when the tone stage has no HDR curve set.
  if (!st.hdr) return base::fail(base::ErrorKind::kInvalid, std::string(kNoHdrMaster));
  const MasterToneResponse response = master_tone_response(st, tone, setup);
  const VignetteParams vignette = master_vignette_params(fx, job.width, job.height);
  const GrainParams grain = master_grain_params(fx, job.width, job.height, job.scale);
  // With neither effect the pass succeeds and leaves the master as it is; it comes after the
  // checks above, so their errors are still reported.
  if (fx.effects.grain == 0.0f && fx.effects.vignette == 0.0f) return {};
  spatial_finish_rows(job.origin_x, job.origin_y, row_width, master, job.width, job.height,
                      response, fx, job.scale, vignette, grain);
  return {};
}

}  // namespace trevanoke::engine
