/*
 * Builds the reduced measurement copy of a photo and, for a film negative, overwrites the copy
 * pixels that fall outside the output frame with inside ones. The reduction keeps the photo's
 * facts and crop fields in the copy's record, from which the lens model and frame are later
 * derived. The warp maps each copy pixel forward to an output position to form a mask, then maps
 * clamped positions back to choose replacement pixels. Both directions must use the same geometry
 * and lens model, or the mask and the replacements would disagree.
 */
#include "trevanoke/engine/tone/measurement_warp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"

namespace trevanoke::engine {
namespace {

// Exact float comparisons, so a straighten of 0.001 already counts as geometry. The lens model is
// not covered here; warp_measurement_copy tests it separately.
bool identity_geometry(const model::Recipe& r) {
  return r.crop == std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f} && r.straighten == 0.0f &&
         transform_is_neutral(r.transform) && !stored_upright_correction(r.upright) &&
         r.lens_manual_distortion == 0.0f;
}

// Round half away from zero; a NaN becomes 0; clamped to 0 .. n - 1.
std::size_t round_index(float x, std::uint32_t n) {
  // NaN goes first because converting it to an integer is undefined. With n = 512, -0.3 gives 0
  // and 600.2 gives 511. n must be at least 1, since n - 1 wraps at 0.
  if (std::isnan(x)) return 0;
  const float r = std::round(x);
  if (r <= 0.0f) return 0;
  const float hi = static_cast<float>(n - 1);
  return static_cast<std::size_t>(std::min(r, hi));
}

bool inside_position(const std::array<float, 2>& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && p[0] >= 0.0f && p[0] <= 1.0f &&
         p[1] >= 0.0f && p[1] <= 1.0f;
}

// The sign of 0.5 - u, with 0.5 itself counted as positive.
float toward_centre(float u) {
  return u > 0.5f ? -1.0f : 1.0f;
}

}  // namespace

std::optional<LensModel> copy_lens_model(const TonePhoto& copy, const model::Recipe& recipe,
                                         const LensSetupServices* lens_setup) {
  if (!copy.facts) return std::nullopt;
  LensPhoto lens;
  lens.facts = copy.facts.get();
  // The copy's reduced size, so the model works in copy pixels rather than those of the full
  // photo.
  lens.size = {copy.crop.width, copy.crop.height};
  // lens.facts is a raw pointer; this shared reference keeps its target alive along with the lens
  // description.
  lens.keep_alive = copy.facts;
  return build_lens_model(lens, recipe, lens_setup != nullptr ? *lens_setup : default_lens_setup());
}

SharedPhoto measurement_copy_for(const ToneRequest& request, const model::Recipe& geometry) {
  if (request.measurement_copy) return request.measurement_copy;
  return reduced_measurement_copy(request, 512, true);
}

SharedPhoto reduced_measurement_copy(const ToneRequest& request, std::uint32_t long_edge,
                                     bool repair) {
  const SharedPhoto& from = request.source ? request.source : request.photo;
  if (!from || !from->pixels) return nullptr;
  auto reduced =
      reduce_cropped_for_measurement(from->pixels->view(), from->crop, long_edge, repair);
  if (!reduced) return nullptr;
  const StoredLensCorrection stored{from->lens_correction.get(), from->lens_builtin,
                                    from->lens_vignetting};
  if (!apply_stored_lens_corrections(*reduced, stored, true)) {
    return nullptr;
  }
  // Starting from the whole record keeps the orientation and the crop fields in full-photo units.
  // Only the pixel size and the pixels are replaced, which lets copy_frame relate the reduced copy
  // to the full photo.
  auto copy = std::make_shared<TonePhoto>(*from);
  copy->crop.width = static_cast<std::uint32_t>(reduced->width());
  copy->crop.height = static_cast<std::uint32_t>(reduced->height());
  copy->pixels = std::make_shared<const base::Image3F>(std::move(*reduced));
  return copy;
}

CopyFrame copy_frame(const TonePhoto& c) {
  const DefaultCropFacts& f = c.crop;
  const DefaultCropFrame d =
      default_crop_frame({f.full_width, f.full_height}, {f.crop_width, f.crop_height},
                         {f.crop_x, f.crop_y}, c.orientation, {f.width, f.height});
  return CopyFrame{d.inset[0], d.inset[1], d.inset[2], d.inset[3], d.turns};
}

std::size_t copy_pixel_for_output(const CopyGeometry& geometry, const LensModel* lens,
                                  std::uint32_t width, std::uint32_t height, float u, float v) {
  std::array<float, 2> p = geometry.source(u, v);
  if (lens != nullptr) {
    // Pixel centres lie at whole coordinates here, while the lens centre counts from the image
    // edge, hence the half pixel added now and removed below. With cx = 256, p = 255.5 gives dx =
    // 0 and comes back unchanged.
    const float dx = (p[0] + 0.5f - lens->cx) * lens->fill;
    const float dy = (p[1] + 0.5f - lens->cy) * lens->fill;
    const float r = std::sqrt(dx * dx + dy * dy) / lens->radius_unit;
    const float k = lens->scales(r)[1];
    p = {dx * k + lens->cx - 0.5f, dy * k + lens->cy - 0.5f};
  }
  return round_index(p[0], width) + round_index(p[1], height) * width;
}

WarpResult warp_measurement_copy(const SharedPhoto& copy, const model::Recipe& recipe,
                                 const LensSetupServices* lens_setup) {
  WarpResult out;
  // Each early return below hands back the input copy with warped false and an empty mask.
  out.copy = copy;
  if (!recipe.negative || !copy || copy->width() == 0 || copy->height() == 0) return out;
  const std::optional<LensModel> lens = copy_lens_model(*copy, recipe, lens_setup);
  if (identity_geometry(recipe) && !lens) return out;
  const std::uint32_t w = copy->width(), h = copy->height();
  const LensModel* lm = lens ? &*lens : nullptr;
  const CopyGeometry geometry = copy_geometry_for(copy_frame(*copy), w, h, recipe);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::array<float, 2>> positions(n);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      positions[y * w + x] =
          geometry.output_position(static_cast<float>(x), static_cast<float>(y), lm);
    }
  });
  std::vector<std::uint8_t> inside(n, 0);
  std::size_t count = 0;
  // The box starts inverted so that the first inside pixel sets it. A lone inside pixel at (3, 2)
  // gives left 3, top 2, right 4, bottom 3.
  std::uint64_t left = w, top = h, right = 0, bottom = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!inside_position(positions[i])) continue;
    inside[i] = 1;
    ++count;
    const std::uint64_t x = i % w, y = i / w;
    left = std::min(left, x);
    right = std::max(right, x + 1);
    top = std::min(top, y);
    bottom = std::max(bottom, y + 1);
  }
  // With no inside pixel there is nothing to copy from, and with only inside pixels nothing to
  // replace.
  if (count == 0 || count == n) return out;
  // The last resort is the pixel under the output centre, or the first inside one in row order.
  // The search cannot fail, as count is above 0 here.
  std::size_t fallback = copy_pixel_for_output(geometry, lm, w, h, 0.5f, 0.5f);
  if (inside[fallback] == 0) {
    fallback =
        static_cast<std::size_t>(std::find(inside.begin(), inside.end(), 1) - inside.begin());
  }
  const auto size = geometry.output_size();
  // Half an output pixel, so clamping lands on the centre of an edge pixel. The 0.49 limit keeps
  // the clamp's lower bound below its upper one: a side of 1 gives 0.49 to 0.51.
  const float kx = std::min(0.5f / static_cast<float>(std::max<std::uint32_t>(size[0], 1)), 0.49f);
  const float ky = std::min(0.5f / static_cast<float>(std::max<std::uint32_t>(size[1], 1)), 0.49f);
  auto filled = copy->pixels->copy();
  if (!filled) return out;
  const base::ImageView3<const float> from = copy->pixels->view();
  base::ImageView3<float> to = filled->view();
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (inside[i] != 0) continue;
      float u = positions[i][0], v = positions[i][1];
      u = std::isfinite(u) ? std::clamp(u, kx, 1.0f - kx) : 0.5f;
      v = std::isfinite(v) ? std::clamp(v, ky, 1.0f - ky) : 0.5f;
      std::size_t o = copy_pixel_for_output(geometry, lm, w, h, u, v);
      // Rounding can still land on a pixel the mask calls outside. One more half pixel toward the
      // centre is tried before the fallback, so a replacement always comes from an inside pixel.
      if (inside[o] == 0) {
        const float u2 = std::clamp(u + toward_centre(u) * kx, 0.0f, 1.0f);
        const float v2 = std::clamp(v + toward_centre(v) * ky, 0.0f, 1.0f);
        o = copy_pixel_for_output(geometry, lm, w, h, u2, v2);
        if (inside[o] == 0) o = fallback;
      }
      for (int c = 0; c < 3; ++c) to.row(c, y)[x] = from.row(c, o / w)[o % w];
    }
  });
  auto warped = std::make_shared<TonePhoto>(*copy);
  warped->pixels = std::make_shared<const base::Image3F>(std::move(*filled));
  out.warped = true;
  out.left = left;
  out.top = top;
  out.right = right;
  out.bottom = bottom;
  out.copy = std::move(warped);
  out.inside = std::move(inside);
  return out;
}

}  // namespace trevanoke::engine
