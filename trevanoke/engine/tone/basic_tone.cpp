/*
 * Finds the contrast pivot of a rendered photo by developing a small copy and measuring the spread
 * of its tones. basic_tone_stage returns the ready pivot for raw photos; for rendered ones it
 * warps the copy, builds the stages from a neutralised recipe and develops the rows in parallel.
 * The encoded result is averaged into a coarse grid, and pivot_from_grid turns the grid's mean and
 * extreme percentiles into one number.
 */
#include "trevanoke/engine/tone/basic_tone.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/scene_tone_record.h"

namespace trevanoke::engine {
namespace {

// Needs a non-empty list in ascending order and interpolates between neighbours: for 5 values and
// q = 0.99, f is 3.96, so the result lies 96 % of the way from v[3] to v[4].
float percentile(const std::vector<float>& v, float q) {
  const float f = q * static_cast<float>(v.size() - 1);
  const std::size_t k = static_cast<std::size_t>(std::floor(f));
  const std::size_t up = std::min(k + 1, v.size() - 1);
  return v[k] + (f - static_cast<float>(k)) * (v[up] - v[k]);
}

}  // namespace

BoxGrid box_average_48_columns(const std::vector<Vec3>& px, std::size_t w, std::size_t h) {
  BoxGrid g;
  if (w == 0 || h == 0) return g;
  // Keeps the cells roughly square: 6000 × 4000 gives 32 rows. A very wide image would round to 0
  // rows, hence the minimum of 1 below.
  const float q = 48.0f * static_cast<float>(h) / static_cast<float>(std::max<std::size_t>(w, 1));
  g.height = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(q)), 1);
  g.width = 48;
  g.cells.reserve(std::size_t{g.height} * g.width);
  for (std::size_t t = 0; t < g.height; ++t) {
    const auto [y0, y1] = grid_band(t, g.height, h);
    for (std::size_t c = 0; c < g.width; ++c) {
      const auto [x0, x1] = grid_band(c, g.width, w);
      Vec3 sum{};
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = x0; x < x1; ++x) {
          for (int k = 0; k < 3; ++k) sum[k] += px[y * w + x][k];
        }
      }
      // Counts the pixels of this cell, so cells of unequal size still get a true mean.
      const float n = static_cast<float>((y1 - y0) * (x1 - x0));
      g.cells.push_back({sum[0] / n, sum[1] / n, sum[2] / n});
    }
  }
  return g;
}

float pivot_from_grid(const std::vector<Vec3>& cells) {
  if (cells.empty()) return 0.535f;
  std::vector<float> v;
  v.reserve(cells.size());
  float sum = 0.0f;
  for (const Vec3& c : cells) {
    const Vec3 lin = {srgb_decode(std::clamp(c[0], 0.0f, 1.0f)),
                      srgb_decode(std::clamp(c[1], 0.0f, 1.0f)),
                      srgb_decode(std::clamp(c[2], 0.0f, 1.0f))};
    // Luminance is taken in linear light and then encoded again, so the mean and percentiles below
    // are on the encoded scale.
    const float e = srgb_encode(std::clamp(rec709_luminance(lin), 0.00001f, 1.0f));
    v.push_back(e);
    sum += e;
  }
  const float m = sum / static_cast<float>(v.size());
  std::sort(v.begin(), v.end());
  const float p1 = percentile(v, 0.01f), p99 = percentile(v, 0.99f);
  // A mean of 0.5 with percentiles 0.1 and 0.9 gives 0.577 + 0.284 − 0.3445 = 0.5165, and a pivot
  // of 0.5515 after the offset.
  const float raw = 0.577f + 0.568f * m - 0.689f * (p1 + p99) / 2.0f;
  // The inner limit applies before the 0.035 is added, so the lowest possible result is 0.335; the
  // outer one holds the top at 0.75.
  return std::clamp(std::clamp(raw, 0.3f, 0.75f) + 0.035f, 0.3f, 0.75f);
}

model::Recipe basic_tone_recipe(const model::Recipe& recipe) {
  model::Recipe r = recipe;
  r.exposure = 0.0f;
  r.whites = 0.0f;
  r.blacks = 0.0f;
  r.saturation = 0.0f;
  r.vibrance = 0.0f;
  r.hdr.enabled = false;
  return r;
}

float basic_tone_stage(const ToneRequest& request, const model::Recipe& recipe,
                       const ProfileRenderSetup& setup, const ToneKeys& measurement,
                       const std::shared_ptr<const DehazeMap>& dehaze) {
  if (!request.photo || !request.photo->rendered) return measurement.pivot;
  const model::Recipe geometry = geometry_recipe(request, recipe);
  const SharedPhoto copy = measurement_copy_for(request, geometry);
  // Without a copy the pivot is the fixed value for an empty grid.
  if (!copy) return pivot_from_grid({});
  const WarpResult warp = warp_measurement_copy(copy, geometry, request.lens_setup);
  const TonePhoto& c = *warp.copy;
  const model::Recipe r = basic_tone_recipe(recipe);
  // The recipe used here has HDR off, so a setup made for an HDR recipe does not match it and is
  // built again; otherwise the caller's setup is reused.
  const ProfileRenderSetup s = recipe.hdr.enabled ? profile_render_setup(c, r) : setup;
  PixelStages stages = colour_stage_setup(r, c.rendered, false);
  stages.contrast_table = nullptr;
  DehazeHandoff handoff;
  // The two factors convert pixel positions in the copy to map positions: a map 64 wide over a
  // copy 256 wide gives 0.25. The size test avoids a division by zero.
  if (dehaze && c.width() != 0 && c.height() != 0) {
    handoff = {dehaze, static_cast<float>(dehaze->width) / static_cast<float>(c.width()),
               static_cast<float>(dehaze->height) / static_cast<float>(c.height()), dehaze->air};
  }
  SceneToneTables tables = scene_tone_curves_for_recipe(r, measurement, std::move(handoff));
  // Must come before the next line, which moves the tables away.
  stages.scene_render = scene_render_of(tables, tables.from_sliders);
  stages.scene_tables = std::make_shared<const SceneToneTables>(std::move(tables));
  const PixelContext ctx{r, stages, s};
  const std::size_t w = c.width(), h = c.height();
  // Starts as zeros, so a copy without pixels is measured as black.
  std::vector<Vec3> developed(w * h);
  if (c.pixels && !developed.empty()) {
    const base::ImageView3<const float> img = c.pixels->view();
    (void)base::parallel_for(h, [&](std::size_t y) {
      for (std::size_t x = 0; x < w; ++x) {
        const Vec3 sample = {img.row(0, y)[x], img.row(1, y)[x], img.row(2, y)[x]};
        const Vec3 sc = scene_color(sample, ctx, nullptr);
        Vec3 e = mul(kTo2020, sc);
        // The recipe's exposure is 0 here, so this gain carries only the camera exposure.
        for (float& v : e) v = v * stages.exposure_gain;
        const Vec3 pro = mul(kRgbToPro, mul(kFrom2020, e));
        const Vec3 staged = scene_stage(pro, prophoto_luminance(pro), r, stages,
                                        static_cast<float>(x), static_cast<float>(y), nullptr);
        const Vec3 rgb = profile_finish(staged, ctx);
        developed[y * w + x] = {srgb_encode(std::clamp(rgb[0], 0.0f, 1.0f)),
                                srgb_encode(std::clamp(rgb[1], 0.0f, 1.0f)),
                                srgb_encode(std::clamp(rgb[2], 0.0f, 1.0f))};
      }
    });
  }
  if (warp.warped) {
    // right and bottom are exclusive. Only this rectangle of a warped copy is averaged, so pixels
    // outside it cannot shift the pivot.
    const std::size_t bw = warp.right - warp.left, bh = warp.bottom - warp.top;
    std::vector<Vec3> box;
    box.reserve(bw * bh);
    for (std::size_t y = warp.top; y < warp.bottom; ++y) {
      for (std::size_t x = warp.left; x < warp.right; ++x) box.push_back(developed[y * w + x]);
    }
    return pivot_from_grid(box_average_48_columns(box, bw, bh).cells);
  }
  return pivot_from_grid(box_average_48_columns(developed, w, h).cells);
}

}  // namespace trevanoke::engine
