/*
 * Turns a photo into its Texture detail, one channel at a time: clip, take log2, split into octave
 * bands, limit and sum the bands, then round to 16-bit steps. The recursion goes down to the
 * coarsest octave first and adds each finer band on the way back up. The first octave must come
 * from the photo's scale, so that a reduced photo uses the same bands as the full-size one.
 */
#include "trevanoke/engine/local/texture_detail.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine::texture {

int first_detail_octave(std::uint32_t long_edge, std::uint32_t full_long_edge, float scale) {
  // The floor keeps the logarithm finite for a scale of 0; it is applied again below because a
  // long edge of 0 would bring the ratio back to 0.
  float x = std::max(scale, 0.001f);
  if (full_long_edge > 0) {
    x = std::min(static_cast<float>(long_edge) / static_cast<float>(full_long_edge), x);
  }
  const float d = std::round(-std::log2(std::max(x, 0.001f)));
  // A photo larger than the full size gives a negative octave and starts at 0.
  return std::max(0, static_cast<int>(d));
}

base::Result<base::PlaneF> texture_detail_level(base::PlaneView<const float> plane, int depth,
                                                const base::CancelFlag* cancel) {
  const std::size_t w = plane.width(), h = plane.height();
  // This ends the recursion and also keeps depth inside the six-entry gain and width tables; depth
  // must not be negative.
  if (depth >= 6 || w <= 3 || h <= 3) {
    TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF zeros, base::PlaneF::create(w, h));
    zeros.view().fill(0.0f);
    return zeros;
  }
  TREVANOKE_TRY(superseded_if(cancel));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF half, laplacian::laplacian_halve(plane));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF coarser,
                             texture_detail_level(half.const_view(), depth + 1, cancel));
  // The expanded sum of the coarser octaves becomes the output buffer, and this octave's band is
  // added into it below.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF detail,
                             laplacian::laplacian_expand(coarser.const_view(), w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF low,
                             laplacian::laplacian_expand(half.const_view(), w, h));
  TREVANOKE_TRY(superseded_if(cancel));
  const auto d = static_cast<std::size_t>(depth);
  const float gain = kDetailGain[d], width = kDetailWidth[d];
  (void)base::parallel_for(h, [&](std::size_t y) {
    const float* p = plane.row(y);
    const float* l = low.row(y);
    float* out = detail.row(y);
    for (std::size_t x = 0; x < w; ++x) {
      const float band = p[x] - l[x];
      const float r = band / width;
      // The soft limit peaks where the band equals the width and falls off beyond it, so strong
      // edges gain little. At octave 0 the peak is 1.402 × 0.506 / 2, about 0.35 stop.
      out[x] += band * gain / (1.0f + r * r);
    }
  });
  return detail;
}

base::Result<TextureDetail> texture_detail_photo(base::ImageView3<const float> photo,
                                                 int first_octave, const base::CancelFlag* cancel) {
  const std::size_t w = photo.width(), h = photo.height();
  TextureDetail out;
  out.width = w;
  out.height = h;
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF logs, base::PlaneF::create(w, h));
  for (std::size_t c = 0; c < 3; ++c) {
    (void)base::parallel_for(h, [&](std::size_t y) {
      float* row = logs.row(y);
      for (std::size_t x = 0; x < w; ++x) {
        // The clip mixes the three channels, so the full pixel is read even though one channel is
        // kept.
        const Vec3 p = clip_at_black({photo.row(0, y)[x], photo.row(1, y)[x], photo.row(2, y)[x]});
        // The floor turns black into about -19.9 instead of minus infinity, which would spoil the
        // bands around it.
        row[x] = std::log2(std::max(p[c], 1e-6f));
      }
    });
    TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF detail,
                               texture_detail_level(logs.const_view(), first_octave, cancel));
    out.planes[c] = quantize_texture_detail(detail.const_view());
  }
  return out;
}

std::vector<std::int16_t> quantize_texture_detail(base::PlaneView<const float> detail) {
  const std::size_t w = detail.width(), h = detail.height();
  std::vector<std::int16_t> steps(w * h);
  (void)base::parallel_for(h, [&](std::size_t y) {
    const float* row = detail.row(y);
    for (std::size_t x = 0; x < w; ++x) {
      const float v = std::round(row[x] * 8192.0f);
      // Half a stop becomes 4096, and the clamp limits the range to just under 4 stops. NaN is
      // caught first because converting it to an integer is undefined.
      steps[y * w + x] =
          std::isnan(v) ? 0 : static_cast<std::int16_t>(std::clamp(v, -32767.0f, 32767.0f));
    }
  });
  return steps;
}

}  // namespace trevanoke::engine::texture
