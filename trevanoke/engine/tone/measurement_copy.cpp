/*
 * Builds a reduced copy of a photo for measuring and multiplies stored lens corrections into such
 * a copy in place. The reduction pulls its pixels through a callback, so crop clamping and repair
 * act on source pixels and the photo is not written. The corrections work from positions relative
 * to the copy's size, so they need no knowledge of the original size.
 */
#include "trevanoke/engine/tone/measurement_copy.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/geometry/sampler_setup.h"

namespace trevanoke::engine {
namespace {

base::PoolOptions<base::Error> pool_options(std::size_t threads) {
  base::PoolOptions<base::Error> o;
  o.threads = threads;
  return o;
}

}  // namespace

// Coordinates outside the crop read the nearest pixel inside it: with x0 = 10 and x1 = 90, x = 3
// reads 10 and x = 95 reads 89. The crop must hold at least one pixel, since the clamp needs
// ordered bounds.
Vec3 measurement_pixel(base::ImageView3<const float> photo, const std::optional<PixelRect>& crop,
                       bool repair, std::size_t x, std::size_t y) {
  if (crop) {
    x = std::clamp<std::size_t>(x, crop->x0, crop->x1 - 1);
    y = std::clamp<std::size_t>(y, crop->y0, crop->y1 - 1);
  }
  const Vec3 c = {photo.row(0, y)[x], photo.row(1, y)[x], photo.row(2, y)[x]};
  if (!repair) return c;
  // min(r, g, b) below 0 or not a number: the same pull toward the luma as the previews'
  // cleaning, with a NaN channel taken as the clipped triple's 0.
  const bool nan = std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2]);
  if (nan) {
    // The comparison is false for NaN, so NaN and negatives both become 0: (NaN, -0.2, 0.5) gives
    // (0, 0, 0.5).
    const auto clip = [](float v) { return v > 0.0f ? v : 0.0f; };
    return {clip(c[0]), clip(c[1]), clip(c[2])};
  }
  return clean_camera_sample(c);
}

base::Result<base::Image3F> reduce_cropped_for_measurement(base::ImageView3<const float> photo,
                                                           const DefaultCropFacts& facts,
                                                           std::uint32_t long_edge, bool repair,
                                                           std::size_t threads) {
  const std::optional<PixelRect> crop = default_crop_pixel_rect(facts, true);
  const auto w = static_cast<std::uint32_t>(photo.width());
  const auto h = static_cast<std::uint32_t>(photo.height());
  // Sized from the whole photo, not the crop, so the copy keeps the full frame's layout.
  const ReducedSize size = reduced_size(w, h, long_edge);
  return box_reduce_pixels(
      w, h, size,
      [&](std::size_t x, std::size_t y) { return measurement_pixel(photo, crop, repair, x, y); },
      threads);
}

base::Status apply_stored_lens_corrections(base::Image3F& copy, const StoredLensCorrection& stored,
                                           bool include_builtin, std::size_t threads) {
  // Nothing to apply counts as success and leaves the copy untouched.
  if (stored.correction == nullptr || (stored.builtin && !include_builtin)) return {};
  const model::LensCorrection& lc = *stored.correction;
  const model::GainMapGrid* map = lc.gain_map ? &*lc.gain_map : nullptr;
  // The flag gates the radial table only; a gain map applies regardless.
  const model::RadialTable* radial =
      lc.vignetting && stored.vignetting_applies ? &*lc.vignetting : nullptr;
  if (map == nullptr && radial == nullptr) return {};
  const float w = static_cast<float>(copy.width()), h = static_cast<float>(copy.height());
  // Scales the radius to about 1 at the corners for a centred lens: a 400 × 300 copy has 250 here,
  // and its first pixel lies at 249.3 / 250 = 0.997.
  const float half_diagonal = std::hypot(w, h) * 0.5f;
  base::ImageView3<float> v = copy.view();
  // Each task writes only its own row, so rows need no locking.
  return base::parallel_for(
      copy.height(),
      [&](std::size_t y) {
        for (std::size_t x = 0; x < copy.width(); ++x) {
          const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
          Vec3 g = map ? gain_map_value(*map, fy / h, fx / w) : Vec3{1, 1, 1};
          if (radial != nullptr) {
            const float r = std::hypot(fx - lc.centre_x * w, fy - lc.centre_y * h) / half_diagonal;
            const float k = model::radial_table_value(*radial, r);
            for (float& c : g) c *= k;
          }
          for (int c = 0; c < 3; ++c) v.row(c, y)[x] *= g[c];
        }
      },
      pool_options(threads));
}

}  // namespace trevanoke::engine
