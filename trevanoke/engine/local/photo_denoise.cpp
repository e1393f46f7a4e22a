/*
 * Applies colour noise reduction, luminance noise reduction and texture to a developed photo,
 * working on a private copy of its pixels and leaving the input photo as it was. Both noise
 * reductions work on square roots of the channels clipped at black: one cleans the two root
 * differences and keeps the root luminance, the other cleans the root luminance and adds its
 * change to every channel's root. The luminance path recurses through a pyramid, measuring noise
 * on the way down and rebuilding on the way up. For fast reduced copies, a shift in octaves makes
 * pyramid levels count as they would at full size. The luminance path also checks for cancellation
 * between steps, so a partly processed image is never returned as a result.
 */
#include "trevanoke/engine/local/photo_denoise.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/local/texture_detail.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine {
namespace {

// Write-back and reconstruction work in chunks of this many values, so that a cancellation stops
// the rest early.
constexpr std::size_t kChunk = 1024;

// Negative values give 0, but a NaN passes through, because std::max returns its first argument
// when the comparison fails.
float root(float v) {
  return std::sqrt(std::max(v, 0.0f));
}

Vec3 pixel_of(base::ImageView3<const float> px, std::size_t x, std::size_t y) {
  return {px.row(0, y)[x], px.row(1, y)[x], px.row(2, y)[x]};
}

// The photo's values as an image of its own (overrides written in).
base::Result<base::Image3F> private_pixels(const decode::PixelStore& store) {
  // With overrides present the values are taken from a local store built from them; otherwise the
  // base view is copied row by row.
  if (const decode::OverridePixels* o = store.overrides()) {
    decode::PixelStore copy(*o);
    return take_recovered_values(copy);
  }
  const base::ImageView3<const float> view = store.base_view();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(view.width(), view.height()));
  (void)base::parallel_for(view.height(), [&](std::size_t y) {
    for (std::size_t c = 0; c < 3; ++c) std::copy_n(view.row(c, y), view.width(), out.row(c, y));
  });
  return out;
}

SharedDevelopment new_photo(const decode::DevelopedPhoto& photo, base::Image3F pixels) {
  return std::make_shared<const decode::DevelopedPhoto>(
      photo_like(photo, decode::PixelStore(std::move(pixels))));
}

std::size_t long_edge(const decode::DevelopedPhoto& photo) {
  return std::max(photo.image.pixels.width(), photo.image.pixels.height());
}
std::uint32_t full_long_edge(const decode::DevelopedPhoto& photo) {
  return std::max(photo.description.image_size.width, photo.description.image_size.height);
}

}  // namespace

// Octaves between this copy and the full-size photo: a fast copy 1500 wide of a 6000 photo gives
// 2, so its level 0 is treated as level 2. Photos not marked fast, empty ones and ones at full
// size or above give 0.
float photo_denoise_shift(const decode::DevelopedPhoto& photo) {
  const auto current = static_cast<float>(long_edge(photo));
  const auto full = static_cast<float>(full_long_edge(photo));
  if (!photo.image.fast || !(current > 0.0f) || !(current < full)) return 0.0f;
  return -std::log2(current / full);
}

// Uses the same 1:2:1 weights as sqrt_luma, so the limit lies on the scale of the plane it is
// compared with. Gains of (4, 1, 1) give 0.97 · (2 + 2 + 1) / 4 = 1.2125. The NaN test is explicit
// because std::max would let a NaN through.
float sqrt_luma_white(const decode::Rgb& wb) {
  const auto r = [](float m) { return std::sqrt(std::isnan(m) ? 0.001f : std::max(m, 0.001f)); };
  return 0.97f * ((2.0f * r(wb[1]) + r(wb[0]) + r(wb[2])) * 0.25f);
}

float sqrt_luma(const Vec3& rgb) {
  const Vec3 c = texture::clip_at_black(rgb);
  return (root(c[0]) + 2.0f * root(c[1]) + root(c[2])) * 0.25f;
}

// Level 0 responds to detail alone; contrast gains influence up to f = 1, after which the weights
// stay fixed. With detail 0.5, contrast 0 and amount 1 the result is 3.8 · sigma. At f = 1, full
// contrast cuts that to 0.4 of it.
float luma_level_threshold(const LumaSettings& luma, float f, float sigma) {
  const float o = std::min(f, 1.0f);
  return (1.0f - 0.6f * luma.contrast * o) * std::exp2((1.5f - o) * (0.5f - luma.detail)) * sigma *
         3.8f * std::pow(luma.amount, 1.3f);
}

// Takes the root of the value at the lowest tenth as the noise level: of 200 values the 21st
// smallest, so 0.0004 there gives 0.02. Beyond level 0 the estimate can only stay or fall. Fewer
// than 16 values are too few to rank, so the finer level's sigma is scaled by 0.6 instead.
float next_luma_sigma(std::vector<float> values, unsigned level, float sigma) {
  if (values.size() < 16) return 0.6f * sigma;
  const std::size_t rank = values.size() / 10;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  const float p = std::sqrt(values[rank]);
  // A NaN sigma is replaced here because std::min would return it and carry it to all coarser
  // levels.
  if (level == 0 || std::isnan(sigma)) return p;
  return std::min(sigma, p);
}

// The same octave count as photo_denoise_shift, but without regard to the fast flag: 1000 of 4000
// gives 2.
float denoise_level_offset(const decode::DevelopedPhoto& photo) {
  const decode::PixelStore& store = photo.image.pixels;
  const auto current = static_cast<float>(std::max(store.width(), store.height()));
  const auto full = static_cast<float>(
      std::max(photo.description.image_size.width, photo.description.image_size.height));
  if (!(current > 0.0f) || !(full > current)) return 0.0f;
  return std::log2(full / current);
}

// Detail governs levels below 2, contrast those from 2 up. With amount 0.25 the base is 1, so
// detail 0.5 gives 1.0 at the fine levels and contrast 0.5 gives 0.7 at the coarse ones.
float cleanup_luma_threshold_factor(const LumaSettings& luma, float level) {
  const auto unit = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
  const float base = 2.0f * std::sqrt(unit(luma.amount));
  if (level < 2.0f) return base * (1.5f - unit(luma.detail));
  return base * (1.0f - 0.6f * unit(luma.contrast));
}

base::Result<SharedDevelopment> color_denoise_photo(const std::array<float, 5>& strengths,
                                                    const decode::DevelopedPhoto& photo,
                                                    const base::CancelFlag* cancel) {
  const float shift = photo_denoise_shift(photo);
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, private_pixels(photo.image.pixels));
  const std::size_t w = pixels.width(), h = pixels.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF luma, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF a, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF b, base::PlaneF::create(w, h));
  const base::ImageView3<const float> source = std::as_const(pixels).view();
  // split_sqrt_chroma
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const Vec3 c = texture::clip_at_black(pixel_of(source, x, y));
      const float r = root(c[0]), g = root(c[1]), bl = root(c[2]);
      luma.row(y)[x] = (2.0f * g + r + bl) * 0.25f;
      a.row(y)[x] = r - g;
      b.row(y)[x] = bl - g;
    }
  });
  // The guide reads `pixels` through `source` during this call, so the merge may overwrite them
  // only afterwards.
  TREVANOKE_ASSIGN_OR_RETURN(
      color_noise::ChromaPlane done,
      color_noise::color_noise_reduce(
          {std::move(a), std::move(b)}, strengths,
          color_noise::PhotoGuide{source, clip_levels(photo.description.gains)}, 0.0f, 0.0f, 0,
          shift, cancel_flag_of(cancel)));
  // merge_sqrt_chroma
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float da = done.a.row(y)[x], db = done.b.row(y)[x];
      // The luma equals g + (a + b) / 4, so this solves for the green root under the new chroma.
      // With luma 0.4, da = 0.1 and db = 0 the roots become 0.475, 0.375 and 0.375, whose weighted
      // mean is again 0.4.
      const float s = luma.row(y)[x] - (da + db) * 0.25f;
      // Roots are clamped before squaring, since a root of -0.1 would otherwise come back as a
      // positive 0.01.
      const float r = std::max(da + s, 0.0f), g = std::max(s, 0.0f), bl = std::max(db + s, 0.0f);
      pixels.row(0, y)[x] = r * r;
      pixels.row(1, y)[x] = g * g;
      pixels.row(2, y)[x] = bl * bl;
    }
  });
  return new_photo(photo, std::move(pixels));
}

base::Result<base::PlaneF> expand_plane_cancellable(base::PlaneView<const float> plane,
                                                    std::size_t width, std::size_t height,
                                                    const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  TREVANOKE_ASSIGN_OR_RETURN(
      base::PlaneF out, laplacian::laplacian_expand(plane, width, height, cancel_flag_of(cancel)));
  TREVANOKE_TRY(superseded_if(cancel));
  return out;
}

// Returns a plane of its own with the noise of this level and all coarser ones reduced. `sigma` is
// the estimate of the next finer level; the one measured here serves this level's threshold and is
// handed on to the coarser one.
base::Result<base::PlaneF> luma_denoise_level(const LumaSettings& luma,
                                              base::PlaneView<const float> plane, unsigned level,
                                              float shift, float sigma, float white,
                                              const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  const std::size_t w = plane.width(), h = plane.height();
  const float f = static_cast<float>(level) + shift;
  // Full strength up to f = 4, fading to nothing at 5: f = 4.5 gives 0.5. This also ends the
  // recursion: with a shift of 2, levels 0 to 2 are processed and level 3 is copied.
  const float share = std::clamp(5.0f - f, 0.0f, 1.0f);
  if (w < 4 || h < 4 || !(share > 0.0f)) {
    TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF copy, base::PlaneF::create(w, h));
    base::copy_samples<float>(plane, copy.view());
    return copy;
  }
  const std::optional<base::CancelFlag> flag = cancel_flag_of(cancel);
  TREVANOKE_TRY(superseded_if(cancel));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF half, laplacian::laplacian_halve(plane, flag));
  TREVANOKE_TRY(superseded_if(cancel));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF detail,
                             expand_plane_cancellable(half.const_view(), w, h, cancel));
  // subtract_expanded
  (void)base::parallel_for(h, [&](std::size_t y) {
    const float* p = plane.row(y);
    float* d = detail.row(y);
    // Until now `detail` held the expanded half-size plane; from here it holds what that plane
    // lost.
    for (std::size_t x = 0; x < w; ++x) d[x] = p[x] - d[x];
  });
  std::vector<float> values =
      color_noise::luminance_noise_band_worker(plane, detail.const_view(), white, flag);
  TREVANOKE_TRY(superseded_if(cancel));
  const float next_sigma = next_luma_sigma(std::move(values), level, sigma);
  TREVANOKE_ASSIGN_OR_RETURN(
      base::PlaneF coarser,
      luma_denoise_level(luma, half.const_view(), level + 1, shift, next_sigma, white, cancel));
  // The half-size plane is no longer needed once `coarser` exists, so its memory is released
  // before the next full-size plane is allocated.
  half = base::PlaneF();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out,
                             expand_plane_cancellable(coarser.const_view(), w, h, cancel));
  const float threshold = luma_level_threshold(luma, f, next_sigma);
  // reconstruct_luma_rows
  color_noise::luminance_noise_rows_worker(out.view(), detail.const_view(), threshold, share, flag);
  TREVANOKE_TRY(superseded_if(cancel));
  return out;
}

base::Result<SharedDevelopment> luma_denoise_photo(const LumaSettings& luma,
                                                   const decode::DevelopedPhoto& photo,
                                                   const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, private_pixels(photo.image.pixels));
  const std::size_t w = pixels.width(), h = pixels.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF plane, base::PlaneF::create(w, h));
  // sqrt_luma_plane
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x)
      plane.row(y)[x] = sqrt_luma(pixel_of(std::as_const(pixels).view(), x, y));
  });
  const float white = sqrt_luma_white(photo.description.gains);
  const float shift = photo_denoise_shift(photo);
  // The starting sigma of 0 matters only when level 0 yields fewer than 16 values; the estimate is
  // then 0 as well.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF done, luma_denoise_level(luma, plane.const_view(), 0,
                                                                   shift, 0.0f, white, cancel));
  // apply_luma_delta
  const std::size_t n = w * h;
  (void)base::parallel_for(base::chunk_count(n, kChunk), [&](std::size_t chunk) {
    // A cancelled run leaves some chunks unwritten; the check after the loop keeps that mixture
    // from becoming a photo.
    if (is_cancelled(cancel)) return;
    for (std::size_t i = chunk * kChunk; i < std::min(n, (chunk + 1) * kChunk); ++i) {
      const std::size_t x = i % w, y = i / w;
      const float delta = done.row(y)[x] - plane.row(y)[x];
      // Unchanged pixels keep their stored values exactly, without the clipping at black and the
      // rounding of a root and a square.
      if (delta == 0.0f) continue;
      const Vec3 c = texture::clip_at_black(pixel_of(std::as_const(pixels).view(), x, y));
      for (std::size_t k = 0; k < 3; ++k) {
        // Adding one delta to all three roots moves the root luminance by that delta and keeps the
        // differences between channels, unless the clamp acts. Roots 0.5, 0.4, 0.3 with delta -0.1
        // become 0.4, 0.3, 0.2 and are stored as 0.16, 0.09, 0.04.
        const float v = std::max(root(c[k]) + delta, 0.0f);
        pixels.row(k, y)[x] = v * v;
      }
    }
  });
  TREVANOKE_TRY(superseded_if(cancel));
  return new_photo(photo, std::move(pixels));
}

base::Result<texture::TextureDetail> texture_detail_photo(const decode::DevelopedPhoto& photo,
                                                          float detail_scale,
                                                          const base::CancelFlag* cancel) {
  // The first octave depends on both the copy's long edge and the full one, so the detail is tied
  // to the size of the copy it was taken from.
  const int first = texture::first_detail_octave(static_cast<std::uint32_t>(long_edge(photo)),
                                                 full_long_edge(photo), detail_scale);
  TREVANOKE_ASSIGN_OR_RETURN(const base::Image3F pixels, private_pixels(photo.image.pixels));
  return texture::texture_detail_photo(pixels.view(), first, cancel);
}

base::Result<SharedDevelopment> texture_photo(const texture::TextureDetail& detail,
                                              const decode::DevelopedPhoto& photo, float amount) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, private_pixels(photo.image.pixels));
  const float k = texture::strength(amount) * texture::DETAIL_STEP;
  // The detail is applied in place to the private copy, so one TextureDetail can be reused for
  // several amounts without being extracted again.
  TREVANOKE_TRY(texture::apply(detail, pixels.view(), k));
  return new_photo(photo, std::move(pixels));
}

}  // namespace trevanoke::engine
