#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/local/noise_lanes.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine {
namespace {

// The floor under the luminance before its square root: noise that far below black still
// has an even scale, and a black pixel a finite one.
constexpr float kLumaFloor = kDenoiseLumaFloor;
// Luminance blocks with a pixel at this share of the lowest clip level or above are left out of
// the noise measurement (clipped light has no noise).
constexpr float kLumaClipShare = kDenoiseLumaClipShare;

float luma_of(float r, float g, float b) {
  return kDenoiseLumaWeights[0] * r + kDenoiseLumaWeights[1] * g + kDenoiseLumaWeights[2] * b;
}

// The weight of level e: 1 up to level 4, fading to nothing at level 5.
float level_weight(float e) {
  return std::min(1.0f, std::max(0.0f, 5.0f - e));
}

// A photo at this level offset and size has no level that either reduction would shrink: its
// pixels are left alone, without the rounding of a split and rejoin.
bool nothing_to_shrink(std::size_t w, std::size_t h, float level_offset) {
  return w < 4 || h < 4 || !(level_weight(level_offset) > 0.0f);
}

// Runs `fn(y)` on every row, then reports "Render superseded" when the flag was set meanwhile.
template <class Fn>
base::Status rows_or_superseded(std::size_t rows, const base::CancelFlag* cancel, Fn&& fn) {
  (void)base::parallel_for(rows, [&](std::size_t y) {
    if (!is_cancelled(cancel)) fn(y);
  });
  return superseded_if(cancel);
}

// The linear luminance of the pixels.
base::Result<base::PlaneF> luminance_plane(base::ImageView3<const float> px,
                                           const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF y, base::PlaneF::create(px.width(), px.height()));
  TREVANOKE_TRY(rows_or_superseded(px.height(), cancel, [&](std::size_t row) {
    float* o = y.row(row);
    const float *r = px.row(0, row), *g = px.row(1, row), *b = px.row(2, row);
    for (std::size_t x = 0; x < px.width(); ++x) o[x] = luma_of(r[x], g[x], b[x]);
  }));
  return y;
}

// One luminance level and, recursively, the coarser ones: `plane` is the level's stabilised
// luminance, `guide` its linear luminance; gives the denoised level.
base::Result<base::PlaneF> luma_level(base::PlaneF plane, base::PlaneF guide, float sigma,
                                      unsigned level, float level_offset, const LumaDenoise& luma,
                                      float limit, const base::CancelFlag* cancel) {
  const std::size_t w = plane.width(), h = plane.height();
  const float e = static_cast<float>(level) + level_offset;
  const float g = level_weight(e);
  if (w < 4 || h < 4 || !(g > 0.0f)) return plane;
  TREVANOKE_TRY(superseded_if(cancel));
  const std::optional<base::CancelFlag> flag = cancel_flag_of(cancel);

  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF reduced,
                             laplacian::laplacian_halve(plane.const_view(), flag));
  TREVANOKE_TRY(color_noise::detail_in_place(plane, reduced.const_view(), flag));
  base::PlaneF& detail = plane;

  const std::vector<float> energies = color_noise::luminance_noise_band_worker(
      guide.const_view(), detail.const_view(), limit, flag);
  TREVANOKE_TRY(superseded_if(cancel));
  std::vector<color_noise::BlockStat> blocks;
  blocks.reserve(energies.size());
  for (const float energy : energies) blocks.push_back({energy, 0.0f});
  const std::optional<float> s = color_noise::estimate_noise_sigma(std::move(blocks));
  float sigma_here;
  if (s.has_value()) {
    sigma_here = (level == 0 || std::isnan(sigma)) ? *s : std::min(*s, sigma);
  } else {
    sigma_here = level == 0 ? 0.0f : sigma * 0.6f;
  }

  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF next_guide,
                             laplacian::laplacian_halve(guide.const_view(), flag));
  guide = base::PlaneF();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF done,
                             luma_level(std::move(reduced), std::move(next_guide), sigma_here,
                                        level + 1, level_offset, luma, limit, cancel));
  TREVANOKE_TRY(superseded_if(cancel));
  const float threshold = sigma_here * luma_threshold_factor(luma, e);
  return color_noise::luminance_noise_level(done.const_view(), detail.const_view(), threshold, g,
                                            flag);
}

// The photo's pixels as one shared planar image (a copy when the store owns them).
base::Result<std::shared_ptr<const base::Image3F>> shared_pixels(const decode::PixelStore& store) {
  if (const auto* shared = store.shared_buffer(); shared != nullptr && *shared) return *shared;
  const base::ImageView3<const float> view = store.base_view();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F copy,
                             base::Image3F::create(view.width(), view.height()));
  for (std::size_t c = 0; c < 3; ++c)
    base::copy_samples<float>(view.plane(c), copy.view().plane(c));
  return std::make_shared<const base::Image3F>(std::move(copy));
}

// The pixels copied into `to`, rows spread over the pool.
void parallel_copy(base::ImageView3<const float> from, base::ImageView3<float> to) {
  if (from.row(0, 0) == to.row(0, 0)) return;
  (void)base::parallel_for(from.height(), [&](std::size_t y) {
    for (std::size_t c = 0; c < 3; ++c) std::copy_n(from.row(c, y), from.width(), to.row(c, y));
  });
}

// A photo that is `photo` in all but its pixels (and an empty highlight-recovery cell, since
// the photo's own belongs to the noisy pixels).
SharedDevelopedPhoto photo_with(const decode::DevelopedPhoto& photo,
                                std::shared_ptr<const base::Image3F> pixels) {
  auto out = std::make_shared<decode::DevelopedPhoto>();
  out->description = decode::photo_description_copy(photo.description);
  out->image.pixels = decode::PixelStore(std::move(pixels));
  out->image.light = photo.image.light;
  out->image.infrared = photo.image.infrared;
  out->image.has_infrared = photo.image.has_infrared;
  out->image.width = photo.image.width;
  out->image.height = photo.image.height;
  out->image.scale_factor = photo.image.scale_factor;
  out->image.scale_clipped = photo.image.scale_clipped;
  out->image.fast = photo.image.fast;
  return out;
}

// The AI Denoise copy blended into the photo by its amount.
base::Result<std::shared_ptr<const base::Image3F>> blended_with_copy(
    const std::shared_ptr<const base::Image3F>& pixels, const decode::DevelopedPhoto& copy,
    float amount) {
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const base::Image3F> copy_pixels,
                             shared_pixels(copy.image.pixels));
  const auto tone_of = [](std::shared_ptr<const base::Image3F> p) {
    auto tone = std::make_shared<TonePhoto>();
    tone->crop.width = static_cast<uint32_t>(p->width());
    tone->crop.height = static_cast<uint32_t>(p->height());
    tone->pixels = std::move(p);
    return SharedPhoto(std::move(tone));
  };
  TREVANOKE_ASSIGN_OR_RETURN(
      const SharedPhoto blended,
      blend_denoised_photo(tone_of(copy_pixels), amount, tone_of(pixels), {1.0f, 1.0f, 1.0f}));
  return blended->pixels;
}

}  // namespace

float denoise_blend_weight(float amount) {
  if (std::isnan(amount)) return 1.0f;
  const float a = std::max(amount, 0.0f);
  if (a <= 0.25f) return a / 0.25f * 0.4375f;
  if (a <= 0.5f) return 0.4375f + (a - 0.25f) / 0.25f * (0.7f - 0.4375f);
  if (a <= 1.0f) return 0.7f + (a - 0.5f) / 0.5f * (1.0f - 0.7f);
  return 1.0f;
}

base::Result<SharedPhoto> blend_denoised_photo(const SharedPhoto& denoised, float amount,
                                               const SharedPhoto& photo,
                                               const std::array<float, 3>& luminance_weights) {
  if (denoised == nullptr || denoised->pixels == nullptr || photo == nullptr ||
      photo->pixels == nullptr) {
    return base::fail(base::ErrorKind::kInvalid, "The AI Denoise copy has no pixels to blend");
  }
  if (amount >= 1.0f) return denoised;
  const float w = denoise_blend_weight(amount);
  const base::Image3F& p = *photo->pixels;
  const base::Image3F& c = *denoised->pixels;
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, p.copy());
  const std::size_t pw = p.width(), cw = c.width();
  const std::size_t count = std::min(pw * p.height(), cw * c.height());
  const auto [wr, wg, wb] = luminance_weights;
  (void)base::parallel_for(p.height(), [&](std::size_t y) {
    for (std::size_t x = 0; x < pw; ++x) {
      const std::size_t i = y * pw + x;
      if (i >= count) return;
      const std::size_t cx = i % cw, cy = i / cw;
      const float r = p.row(0, y)[x], g = p.row(1, y)[x], b = p.row(2, y)[x];
      const float r2 = c.row(0, cy)[cx], g2 = c.row(1, cy)[cx], b2 = c.row(2, cy)[cx];
      const float y2 = (wr * r2 + wg * g2 + wb * b2) / 3.0f;
      if (y2 > 0.0001f) {
        const float y1 = (wr * r + wg * g + wb * b) / 3.0f;
        const float v = std::max((1.0f - w) * y1 + w * y2, 0.0f) / y2;
        out.row(0, y)[x] = r2 * v;
        out.row(1, y)[x] = g2 * v;
        out.row(2, y)[x] = b2 * v;
      } else {
        out.row(0, y)[x] = r + w * (r2 - r);
        out.row(1, y)[x] = g + w * (g2 - g);
        out.row(2, y)[x] = b + w * (b2 - b);
      }
    }
  });
  return photo_with_pixels(*photo, std::move(out));
}

SharedDevelopedPhoto usable_ai_denoise_copy(const decode::DevelopedPhoto& photo,
                                            const SharedDevelopedPhoto& copy) {
  if (copy == nullptr || photo.image.fast) return nullptr;
  const decode::PixelStore& a = photo.image.pixels;
  const decode::PixelStore& b = copy->image.pixels;
  if (a.width() != b.width() || a.height() != b.height()) return nullptr;
  return copy;
}

base::Status color_denoise_pixels(base::ImageView3<float> px, const std::array<float, 5>& strengths,
                                  const std::array<float, 3>& clip, float level_offset,
                                  const base::CancelFlag* cancel) {
  return color_denoise_pixels(px, px, strengths, clip, level_offset, cancel);
}

base::Status color_denoise_pixels(base::ImageView3<const float> px, base::ImageView3<float> to,
                                  const std::array<float, 5>& strengths,
                                  const std::array<float, 3>& clip, float level_offset,
                                  const base::CancelFlag* cancel) {
  const std::size_t w = px.width(), h = px.height();
  TREVANOKE_TRY(superseded_if(cancel));
  if (nothing_to_shrink(w, h, level_offset)) {
    parallel_copy(px, to);
    return {};
  }
  // The chroma and the photo's noise guide, in one pass over the pixels.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF a, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF b, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(color_noise::GuideCells guide,
                             color_noise::unwritten_guide_cells(w, h, true));
  std::array<float, 3> floored;
  for (std::size_t c = 0; c < 3; ++c) floored[c] = std::max(clip[c], 0.001f);
  TREVANOKE_TRY(rows_or_superseded(h, cancel, [&](std::size_t y) {
    color_noise::split_chroma_row(px.row(0, y), px.row(1, y), px.row(2, y), w, floored, a.row(y),
                                  b.row(y), nullptr, guide.unclipped.row(y));
  }));
  // The luminance stays: with Y = wr·R + wg·G + wb·B and the weights adding to 1,
  // G = Y − wr·(R − G) − wb·(B − G). Each row is rebuilt as soon as its chroma is denoised.
  const auto join = [&](std::size_t y, const float* da, const float* db) {
    color_noise::join_chroma_row(px.row(0, y), px.row(1, y), px.row(2, y), da, db, w,
                                 kDenoiseLumaWeights, to.row(0, y), to.row(1, y), to.row(2, y));
  };
  const color_noise::ChromaRowSink rebuild = color_noise::row_sink(join);
  TREVANOKE_TRY(color_noise::color_noise_reduce({std::move(a), std::move(b)}, strengths,
                                                std::move(guide), 0.0f, 0.0f, 0, level_offset,
                                                cancel_flag_of(cancel), &rebuild));
  return superseded_if(cancel);
}

float luma_threshold_factor(const LumaDenoise& luma, float level) {
  return cleanup_luma_threshold_factor({luma.amount, luma.detail, luma.contrast}, level);
}

base::Status luma_denoise_pixels(base::ImageView3<float> px, const LumaDenoise& luma,
                                 const std::array<float, 3>& clip, float level_offset,
                                 const base::CancelFlag* cancel) {
  return luma_denoise_pixels(px, px, luma, clip, level_offset, cancel);
}

base::Status luma_denoise_pixels(base::ImageView3<const float> px, base::ImageView3<float> to,
                                 const LumaDenoise& luma, const std::array<float, 3>& clip,
                                 float level_offset, const base::CancelFlag* cancel) {
  const std::size_t w = px.width(), h = px.height();
  TREVANOKE_TRY(superseded_if(cancel));
  if (nothing_to_shrink(w, h, level_offset)) {
    parallel_copy(px, to);
    return {};
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF guide, luminance_plane(px, cancel));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF even, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF guide_copy, base::PlaneF::create(w, h));
  TREVANOKE_TRY(rows_or_superseded(h, cancel, [&](std::size_t y) {
    float* l = guide.row(y);
    float* o = even.row(y);
    for (std::size_t x = 0; x < w; ++x) {
      if (std::isfinite(l[x])) {
        o[x] = std::sqrt(std::max(l[x], 0.0f) + kLumaFloor);
      } else {
        // A pixel that is not finite counts as black and keeps the blocks about it out of the
        // noise measurement (an infinite guide is past every limit); it is left as it is.
        o[x] = std::sqrt(kLumaFloor);
        l[x] = std::numeric_limits<float>::infinity();
      }
    }
    std::copy_n(l, w, guide_copy.row(y));
  }));
  const float limit = kLumaClipShare * std::min({clip[0], clip[1], clip[2]});
  TREVANOKE_ASSIGN_OR_RETURN(
      base::PlaneF done, luma_level(std::move(even), std::move(guide_copy), 0.0f, 0, level_offset,
                                    luma, limit, cancel));
  // The change of luminance, back on the linear scale, added to every channel.
  return rows_or_superseded(h, cancel, [&](std::size_t y) {
    const float* l = guide.row(y);
    const float* v = done.row(y);
    const float *r = px.row(0, y), *g = px.row(1, y), *b = px.row(2, y);
    float *ro = to.row(0, y), *go = to.row(1, y), *bo = to.row(2, y);
    for (std::size_t x = 0; x < w; ++x) {
      if (!std::isfinite(l[x])) {
        ro[x] = r[x];
        go[x] = g[x];
        bo[x] = b[x];
        continue;
      }
      const float before = std::max(l[x], 0.0f) + kLumaFloor;
      const float delta = v[x] * v[x] - before;
      ro[x] = r[x] + delta;
      go[x] = g[x] + delta;
      bo[x] = b[x] + delta;
    }
  });
}

base::Result<SharedDevelopedPhoto> denoise_photo(const SharedDevelopedPhoto& photo,
                                                 const model::Recipe& recipe,
                                                 const SharedDevelopedPhoto& ai_denoise,
                                                 const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  if (photo == nullptr) return photo;
  const SharedDevelopedPhoto copy = usable_ai_denoise_copy(*photo, ai_denoise);
  const std::optional<color_noise::NoiseReductionPlan> plan =
      color_noise::noise_reduction_plan(recipe, copy);
  if (!plan.has_value()) return photo;
  if (photo->image.pixels.pixel_count() == 0) return photo;

  // The pixels to work on: the photo's own, or the AI Denoise copy blended into them.
  std::shared_ptr<const base::Image3F> blended;
  if (plan->ai_denoise_copy != nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(const std::shared_ptr<const base::Image3F> own,
                               shared_pixels(photo->image.pixels));
    TREVANOKE_ASSIGN_OR_RETURN(
        blended, blended_with_copy(own, *plan->ai_denoise_copy, plan->ai_denoise_amount));
    TREVANOKE_TRY(superseded_if(cancel));
    if (!plan->chroma && !plan->luma) return photo_with(*photo, std::move(blended));
  }
  // The first reduction reads the pixels and writes the new photo's; a second works on those.
  const base::ImageView3<const float> source =
      blended ? blended->view() : photo->image.pixels.base_view();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels,
                             base::Image3F::create(source.width(), source.height()));
  const std::array<float, 3> clip = clip_levels(photo->description.gains);
  const float offset = denoise_level_offset(*photo);
  if (plan->chroma) {
    TREVANOKE_TRY(
        color_denoise_pixels(source, pixels.view(), plan->chroma_strengths, clip, offset, cancel));
  }
  blended.reset();
  if (plan->luma) {
    const LumaDenoise luma{plan->luma_amount, plan->luma_detail, plan->luma_contrast};
    TREVANOKE_TRY(luma_denoise_pixels(plan->chroma ? pixels.view() : source, pixels.view(), luma,
                                      clip, offset, cancel));
  }
  return photo_with(*photo, std::make_shared<const base::Image3F>(std::move(pixels)));
}

namespace {

// The last denoised photo with what it was made from. Two renders at once may both denoise; the
// later result is kept.
struct LastDenoised {
  std::mutex mutex;
  std::weak_ptr<const decode::DevelopedPhoto> source;
  std::optional<color_noise::NoiseReductionPlan> plan;
  SharedDevelopedPhoto result;
};

// One record for the whole process: the facade makes new render services for every render, and a
// preview after a slider change (the decoded photo kept) must not denoise the photo again.
const std::shared_ptr<LastDenoised>& shared_last_denoised() {
  static const auto last = std::make_shared<LastDenoised>();
  return last;
}

// The steps of noise_reduction_step(): one keeps its result for the next call, the other only
// hands out a result kept earlier.
base::Result<SharedDevelopedPhoto> reduce_photo_noise(const SharedDevelopedPhoto& photo,
                                                      const model::Recipe& recipe,
                                                      const SharedDevelopedPhoto& ai_denoise,
                                                      const base::CancelFlag* cancel,
                                                      bool keep_result) {
  const std::shared_ptr<LastDenoised>& last = shared_last_denoised();
  {
    // A result whose photo is gone frees its pixels at the next call, whatever it asks.
    std::lock_guard lock(last->mutex);
    if (last->result != nullptr && last->source.expired()) {
      last->result.reset();
      last->plan.reset();
    }
  }
  TREVANOKE_TRY(superseded_if(cancel));
  if (photo == nullptr) return photo;
  const std::optional<color_noise::NoiseReductionPlan> plan =
      color_noise::noise_reduction_plan(recipe, usable_ai_denoise_copy(*photo, ai_denoise));
  if (!plan.has_value()) return photo;
  {
    std::lock_guard lock(last->mutex);
    if (last->result != nullptr && last->source.lock() == photo &&
        same_noise_reduction_plan(last->plan, plan)) {
      return last->result;
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(SharedDevelopedPhoto out,
                             denoise_photo(photo, recipe, ai_denoise, cancel));
  if (!keep_result) return out;
  std::lock_guard lock(last->mutex);
  last->source = photo;
  last->plan = plan;
  last->result = out;
  return out;
}

base::Result<SharedDevelopedPhoto> reduce_photo_noise_kept(const SharedDevelopedPhoto& photo,
                                                           const model::Recipe& recipe,
                                                           const SharedDevelopedPhoto& ai_denoise,
                                                           const base::CancelFlag* cancel) {
  return reduce_photo_noise(photo, recipe, ai_denoise, cancel, true);
}

base::Result<SharedDevelopedPhoto> reduce_photo_noise_once(const SharedDevelopedPhoto& photo,
                                                           const model::Recipe& recipe,
                                                           const SharedDevelopedPhoto& ai_denoise,
                                                           const base::CancelFlag* cancel) {
  return reduce_photo_noise(photo, recipe, ai_denoise, cancel, false);
}

}  // namespace

NoiseReductionStep noise_reduction_step(bool keep_result) {
  return keep_result ? &reduce_photo_noise_kept : &reduce_photo_noise_once;
}

}  // namespace trevanoke::engine
