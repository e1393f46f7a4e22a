/*
 * Decides whether a photo and recipe can be rendered in HDR, prepares the light of HDR files, and
 * supplies the curve and roll-off loops the master's finish uses. hdr_master_photo collects source
 * kind and light from a development, and check_hdr_master_request then judges the result. For an
 * HDR file, resolve_profile_and_baseline_gain moves the exposure into a gain, which
 * use_hdr_file_light multiplies into the light before inverting the rendered tone. Pixel images
 * are shared and treated as read-only, so changed photos are built as new objects.
 */
#include "trevanoke/engine/render/hdr_master.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/engine/colour/profile_checks.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/tone/sdr_rendition.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/hdr_support.h"

namespace trevanoke::engine {
namespace {

std::unexpected<base::Error> refuse(std::string_view message) {
  return base::fail(base::ErrorKind::kUnsupported, std::string(message));
}

// max(v, 0) with a NaN giving 0.
float not_below_zero(float v) {
  // A comparison with NaN is false, which selects the 0; std::max(v, 0.0f) would hand the NaN
  // through.
  return v > 0.0f ? v : 0.0f;
}

// A light sample times the gain, with infinities, NaNs and negatives made 0.
float clean_light(float v, float gain) {
  const float s = v * gain;
  // The test is on the product, so a finite sample that overflows through the gain also becomes 0.
  return std::isfinite(s) && s > 0.0f ? s : 0.0f;
}

// Pixels a task of the sRGB-curve and roll-off loops takes at once.
constexpr std::size_t kPixelChunk = 16384;

}  // namespace

const model::PhotoDetails& HdrMasterPhoto::facts() const {
  // Static because a reference is returned, which must outlive the call.
  static const model::PhotoDetails kNoFacts;
  return photo.facts ? *photo.facts : kNoFacts;
}

SharedDevelopedPhoto development_with_pixels(const decode::DevelopedPhoto& photo,
                                             std::shared_ptr<const base::Image3F> pixels,
                                             float scale_factor) {
  auto developed = std::make_shared<decode::DevelopedPhoto>();
  developed->description = decode::photo_description_copy(photo.description);
  developed->image.width = static_cast<std::uint32_t>(pixels->width());
  developed->image.height = static_cast<std::uint32_t>(pixels->height());
  // The size is read above because this move leaves the pointer empty.
  developed->image.pixels = decode::PixelStore(std::move(pixels));
  developed->image.scale_factor = scale_factor;
  return developed;
}

RenderPhoto with_pixels(const RenderPhoto& photo,
                        const std::shared_ptr<const base::Image3F>& pixels, float scale_factor) {
  RenderPhoto out = photo;
  // The tone photo is shared, so a copy is changed and other holders keep the old pixels and crop
  // size. The photo must have a tone photo here, since the pointer is dereferenced untested.
  auto tone = std::make_shared<TonePhoto>(*photo.tone);
  tone->pixels = pixels;
  tone->crop.width = static_cast<std::uint32_t>(pixels->width());
  tone->crop.height = static_cast<std::uint32_t>(pixels->height());
  out.tone = std::move(tone);
  if (photo.developed)
    out.developed = development_with_pixels(*photo.developed, pixels, scale_factor);
  return out;
}

bool HdrMasterPhoto::light_fits() const {
  return light != nullptr && photo.tone != nullptr && light->width() == width() &&
         light->height() == height();
}

HdrMasterPhoto hdr_master_photo(RenderPhoto photo) {
  HdrMasterPhoto out;
  if (photo.developed) {
    out.hdr_source = photo.developed->description.hdr_description;
    if (const std::shared_ptr<const decode::LightImage>& light = photo.developed->image.light) {
      // The aliasing constructor points at the pixels inside the light image while sharing
      // ownership of the whole, so nothing is copied and the light outlives the development if
      // need be.
      out.light = std::shared_ptr<const base::Image3F>(light, &light->pixels);
    }
  }
  // Moved last, because the source and light above are read from its development.
  out.photo = std::move(photo);
  return out;
}

base::Status check_hdr_master_request(const HdrMasterPhoto& photo, const model::Recipe& recipe,
                                      const model::ProfileServices& profiles) {
  if (!recipe.hdr.enabled) return refuse(kHdrOff);
  const model::PhotoDetails& facts = photo.facts();
  TREVANOKE_TRY(model::check_hdr_support(recipe, facts, profiles));
  model::DerivedRecipe render = model::render_recipe(recipe, facts, profiles);
  // The resolve step changes the derived recipe, not the caller's, and its gain is dropped. It
  // runs here so the profile tests below judge the linear-curve profile that the render will use,
  // including an embedded one standing in for a missing profile.
  if (photo.hdr_source) {
    if (!photo.light_fits()) return refuse(kHdrLightMissing);
    (void)resolve_profile_and_baseline_gain(render.mutate(), photo, profiles);
  }
  const model::ProfileHandle& profile = render->profile;
  if (!profile) return refuse(kProfileNotHdr);
  if (profile->dynamic_range != model::ProfileDynamicRange::kHigh &&
      !profiles.fit_hdr_tone_model(profile->tone).has_value()) {
    return refuse(kProfileNotHdr);
  }
  return profiles.check_profile_camera(*profile, facts);
}

bool hdr_master_possible(const model::Recipe& recipe,
                         const std::optional<decode::HdrDescription>& hdr_source, bool rendered,
                         const model::ProfileServices& profiles) {
  if (!recipe.hdr.enabled) return false;
  const model::Effects& fx = recipe.effects;
  // Written as "not equal to zero", so a negative or NaN amount also rules the per-pixel develop
  // out.
  if (!(fx.grain == 0.0f)) return false;
  if (!hdr_source && rendered) return false;
  if (!(fx.vignette == 0.0f) || !(fx.defringe[0] == 0.0f) || !(fx.defringe[1] == 0.0f))
    return false;
  for (const model::MaskGroup& group : recipe.masks) {
    if (is_active_mask(group)) return false;
  }
  if (!recipe.point_colors.empty()) return false;
  if (!model::check_hdr_mask_limits(recipe).has_value()) return false;
  const model::ProfileHandle& profile = recipe.profile;
  if (!profile) return false;
  return profile->dynamic_range == model::ProfileDynamicRange::kHigh ||
         profiles.fit_hdr_tone_model(profile->tone).has_value();
}

bool sdr_develop_possible(const model::Recipe& recipe) {
  return recipe.profile && recipe.profile->dynamic_range != model::ProfileDynamicRange::kHigh &&
         !recipe.hdr.enabled && !sdr_rendition_response(recipe.hdr.sdr).has_value();
}

float resolve_profile_and_baseline_gain(model::Recipe& render_recipe, const HdrMasterPhoto& photo,
                                        const model::ProfileServices& profiles) {
  // The gain replaces the exposure: 1.5 stops give about 2.83, and the recipe is set to 0 so that
  // the later develop does not apply the same stops again.
  const float gain = std::exp2(render_recipe.exposure);
  render_recipe.exposure = 0.0f;
  model::ProfileHandle base = render_recipe.profile;
  if (!base) base = profiles.embedded_profile(photo.facts());
  // With neither a recipe profile nor an embedded one the handle stays empty, which
  // check_hdr_master_request refuses.
  render_recipe.profile = base ? with_linear_tone_curve(*base) : model::ProfileHandle();
  return gain;
}

base::Result<HdrMasterPhoto> use_hdr_file_light(const HdrMasterPhoto& photo, float gain,
                                                const RenderedToneInverse& inverse) {
  if (!photo.light_fits()) return refuse(kHdrLightMissing);
  const base::Image3F& light = *photo.light;
  const std::size_t w = light.width();
  const std::size_t h = light.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F scene, base::Image3F::create(w, h));
  base::ImageView3<float> out = scene.view();
  (void)base::parallel_for(h, [&](std::size_t y) {
    const float* in[3] = {light.row(0, y), light.row(1, y), light.row(2, y)};
    float* o[3] = {out.row(0, y), out.row(1, y), out.row(2, y)};
    for (std::size_t x = 0; x < w; ++x) {
      const float c[3] = {clean_light(in[0][x], gain), clean_light(in[1][x], gain),
                          clean_light(in[2][x], gain)};
      const float lo = std::min({c[0], c[1], c[2]});
      const float hi = std::max({c[0], c[1], c[2]});
      // The inverse is looked up for the two extreme channels alone, and the middle one keeps its
      // relative place between them.
      const float lo_scene = inverse.inverse_log(lo);
      const float hi_scene = inverse.inverse_log(hi);
      const float span = hi - lo;
      for (int k = 0; k < 3; ++k) {
        // With channels 0.2, 0.3 and 0.6 whose extremes invert to 0.1 and 1.3, the middle one lies
        // a quarter of the way up and becomes 0.1 + 1.2 × 0.25 = 0.4. A grey pixel has no span, so
        // it takes the low value and avoids dividing 0 by 0.
        o[k][x] = span > 1e-12f ? lo_scene + (hi_scene - lo_scene) * (c[k] - lo) / span : lo_scene;
      }
    }
  });
  HdrMasterPhoto result;
  result.photo =
      with_pixels(photo.photo, std::make_shared<const base::Image3F>(std::move(scene)), 1.0f);
  // The source kind is kept but the light is left null, so light_fits is false for the result and
  // it cannot go through this step twice.
  result.hdr_source = photo.hdr_source;
  return result;
}

void encode_srgb_in_place(std::span<RgbF> pixels) {
  (void)base::parallel_chunks(pixels, kPixelChunk, [](std::size_t, std::span<RgbF> chunk) {
    for (RgbF& p : chunk) {
      for (float& v : p) v = srgb_encode(not_below_zero(v));
    }
  });
}

void decode_srgb_in_place(std::span<RgbF> pixels) {
  (void)base::parallel_chunks(pixels, kPixelChunk, [](std::size_t, std::span<RgbF> chunk) {
    for (RgbF& p : chunk) {
      for (float& v : p) v = srgb_decode(not_below_zero(v));
    }
  });
}

std::vector<RgbF> roll_off_to_peak(std::span<const RgbF> pixels, float peak) {
  // For a peak of 4 the knee is 3.88 and the room 0.12. The peak must be above 0, or the room that
  // divides below would be 0.
  const float knee = 0.97f * peak;
  const float room = peak - knee;
  std::vector<RgbF> out(pixels.size());
  (void)base::parallel_for(base::chunk_count(pixels.size(), kPixelChunk), [&](std::size_t k) {
    const std::size_t begin = k * kPixelChunk;
    const std::size_t end = std::min(pixels.size(), begin + kPixelChunk);
    for (std::size_t i = begin; i < end; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float v = pixels[i][c];
        float r = v;
        if (std::isnan(v)) {
          r = 0.0f;
        } else if (v > knee) {
          // At the knee this gives v with a slope of 1, so the curve joins without a step. With a
          // peak of 4, an input of 4 becomes 4 - 0.12 × e^-1, about 3.956, and infinity becomes
          // the peak itself.
          r = peak - room * std::exp(-(v - knee) / room);
        }
        out[i][c] = r;
      }
    }
  });
  return out;
}

}  // namespace trevanoke::engine
