/*
 * Renders a measurement copy of the photo into two images, one of scene colour and one of camera
 * colour, and hands both to the dehaze stage, whose result becomes the shared dehaze map. Both
 * renders go through one pixel mapper, so entry y * width + x is the same pixel in either. The
 * scene render uses Exposure 0 and neutral pixel stages; the camera render stops after negative
 * inversion, clipping and white balance. The neutral scene functions reuse the scene render with
 * the recipe reset to the as-shot white.
 */
#include "trevanoke/engine/tone/dehaze_measurement.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/local/dehaze.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/profile_render_setup.h"

namespace trevanoke::engine {
namespace {

// fn(sample) for every pixel of the image, one row a task, results in pixel order.
template <class Fn>
std::vector<Vec3> map_pixels(const TonePhoto& photo, Fn&& fn) {
  const std::size_t w = photo.width(), h = photo.height();
  std::vector<Vec3> out(w * h);
  if (!photo.pixels || out.empty()) return out;
  const base::ImageView3<const float> img = photo.pixels->view();
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Each task writes the slots of its own row, so rows need no lock and their finishing order
      // does not matter.
      out[y * w + x] = fn(Vec3{img.row(0, y)[x], img.row(1, y)[x], img.row(2, y)[x]});
    }
  });
  return out;
}

}  // namespace

model::Recipe dehaze_measurement_recipe(const model::Recipe& recipe) {
  model::Recipe r = recipe;
  r.exposure = 0.0f;
  return r;
}

std::vector<Vec3> scene_rows(const TonePhoto& photo, const model::Recipe& recipe,
                             const PixelStages& stages, const ProfileRenderSetup& setup) {
  const PixelContext ctx{recipe, stages, setup};
  return map_pixels(photo, [&](const Vec3& s) {
    const Vec3 c = scene_color(s, ctx, nullptr);
    Vec3 w = mul(kTo2020, c);
    // The same matrix order as exposed_luminance in the local tone code, so both round alike.
    for (float& v : w) v = v * stages.exposure_gain;
    return mul(kRgbToPro, mul(kFrom2020, w));
  });
}

std::vector<Vec3> camera_rows(const TonePhoto& photo, const model::Recipe& recipe,
                              const ProfileRenderSetup& setup) {
  return map_pixels(photo, [&](const Vec3& s) {
    Vec3 v = s;
    // Mode 2 skips the inversion, mode 1 applies scene tone before it, and other modes invert the
    // sample as it is.
    if (setup.negative_mode != 2) {
      if (setup.negative_mode == 1) v = apply_scene_tone_to_color(v);
      Vec3 d;
      for (int k = 0; k < 3; ++k) {
        // The floor keeps log2 finite: a zero or negative sample counts as 0.000001, about -19.93.
        d[k] = setup.negative_log_base[k] - std::log2(std::max(v[k], 0.000001f));
      }
      if (setup.negative_average != 0) {
        const float mean = (d[0] + d[1] + d[2]) / 3.0f;
        d = {mean, mean, mean};
      }
      v = invert_negative(d, setup);
    }
    Vec3 out;
    // The clip comes before the multiplier: with clip 1, sample 1.5 and multiplier 2 the result is
    // 2, while multiplying first would give 1.
    for (int k = 0; k < 3; ++k) out[k] = recipe.wb[k] * std::min(setup.camera_clip[k], v[k]);
    return out;
  });
}

std::shared_ptr<const DehazeMap> measure_dehaze(const ToneRequest& request,
                                                const model::Recipe& recipe,
                                                const ProfileRenderSetup& setup) {
  const model::Recipe geometry = geometry_recipe(request, recipe);
  const SharedPhoto copy = measurement_copy_for(request, geometry);
  if (!copy) return nullptr;
  const WarpResult warp = warp_measurement_copy(copy, geometry, request.lens_setup);
  const TonePhoto& c = *warp.copy;
  const model::Recipe measurement = dehaze_measurement_recipe(recipe);
  const PixelStages stages = neutral_recipe_stages(measurement);
  const std::vector<Vec3> scene = scene_rows(c, measurement, stages, setup);
  const std::vector<Vec3> camera = camera_rows(c, recipe, setup);
  const bool rendered = c.rendered && !c.hdr_light;
  std::optional<std::span<const std::uint8_t>> inside;
  // The span borrows warp.inside, so `warp` must live until dehaze_stage returns.
  if (!warp.inside.empty()) inside = std::span<const std::uint8_t>(warp.inside);
  return std::make_shared<const DehazeMap>(
      dehaze_stage(camera, scene, c.width(), c.height(), rendered, inside, nullptr));
}

PixelStages neutral_recipe_stages(const model::Recipe& recipe) {
  const auto [calibration, tint] = recipe_calibration(recipe);
  return neutral_pixel_stages(recipe, calibration, tint);
}

NeutralSceneSetup neutral_scene_setup(const TonePhoto& photo, const model::Recipe& recipe) {
  model::Recipe r = dehaze_measurement_recipe(recipe);
  PixelStages stages = neutral_recipe_stages(r);
  if (r.profile) {
    // Without a profile or an as-shot white the recipe keeps its own temperature and tint.
    if (const auto white = as_shot_white(*r.profile, photo)) {
      r.temperature = white->first;
      r.tint = white->second;
    }
  }
  r.incremental_temperature = 0.0f;
  r.incremental_tint = 0.0f;
  r.wb = {1.0f, 1.0f, 1.0f};
  // The setup is derived from `r`, so it must follow the white balance resets and precede the move
  // below.
  ProfileRenderSetup setup = profile_render_setup(photo, r);
  return {std::move(r), setup, std::move(stages)};
}

std::vector<Vec3> neutral_scene_pixels(const TonePhoto& photo, const model::Recipe& recipe) {
  const NeutralSceneSetup n = neutral_scene_setup(photo, recipe);
  return scene_rows(photo, n.recipe, n.stages, n.setup);
}

}  // namespace trevanoke::engine
