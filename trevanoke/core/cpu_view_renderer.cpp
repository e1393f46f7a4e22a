// The CPU renderer of the facade: the photo's developed pixels reduced with a box filter to the
// view (orientation and crop applied); for a raw photo the tone stage runs on a small copy of
// the whole view and every pixel is developed through trevanoke/engine's per-pixel develop with
// the engine's production services (camera matrix, profile, colour, tone, local tone and
// Clarity), then sharpened; a rendered photo takes the default rendering tone it was opened
// through. The render driver, with its stages and caches, takes this place when it is built.
#include <algorithm>
#include <array>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/colour/matrix3.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/engine/effects.h"
#include "trevanoke/engine/engine_services.h"
#include "trevanoke/engine/pixel.h"
#include "trevanoke/engine/pixel_colour.h"
#include "trevanoke/engine/sharpening.h"
#include "trevanoke/engine/texture_detail.h"
#include "trevanoke/engine/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::core {

namespace {

using engine::Matrix3;
using engine::Vec3;

const std::shared_ptr<const model::CameraProfile>& default_tone_profile() {
  static const std::shared_ptr<const model::CameraProfile> profile = [] {
    auto p = std::make_shared<model::CameraProfile>();
    p->tone = model::default_tone_curve();
    return std::shared_ptr<const model::CameraProfile>(std::move(p));
  }();
  return profile;
}

// The EXIF orientation of a raw flip code (0 none, 1 2, 2 4, 3 3, 4 5, 5 8, 6 6, 7 7).
uint32_t exif_of_flip(uint32_t flip) {
  static constexpr std::array<uint32_t, 8> kExif = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip < kExif.size() ? kExif[flip] : 1;
}

// The long edge of the copy the tone stage measures.
constexpr uint32_t kToneEdge = 640;

bool swaps_axes(uint32_t exif) {
  return exif >= 5 && exif <= 8;
}

// A box of displayed coordinates as a box of stored coordinates (sw × sh stored pixels).
struct Box {
  double x0, y0, x1, y1;
};
Box stored_box(const Box& d, uint32_t exif, double sw, double sh) {
  auto map = [&](double u, double v) -> std::pair<double, double> {
    switch (exif) {
      case 2:
        return {sw - u, v};
      case 3:
        return {sw - u, sh - v};
      case 4:
        return {u, sh - v};
      case 5:
        return {v, u};
      case 6:
        return {v, sh - u};
      case 7:
        return {sw - v, sh - u};
      case 8:
        return {sw - v, u};
      default:
        return {u, v};
    }
  };
  const auto a = map(d.x0, d.y0);
  const auto b = map(d.x1, d.y1);
  return {std::min(a.first, b.first), std::min(a.second, b.second), std::max(a.first, b.first),
          std::max(a.second, b.second)};
}

std::array<float, 4> sane_crop(const model::Recipe& r) {
  std::array<float, 4> c = r.crop;
  for (float& v : c) v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
  if (!(c[2] - c[0] >= 0.01f) || !(c[3] - c[1] >= 0.01f)) return {0.0f, 0.0f, 1.0f, 1.0f};
  return c;
}

class CpuViewRenderer final : public ViewRenderer {
 public:
  std::pair<uint32_t, uint32_t> full_output_size(const DecodedPhoto& photo,
                                                 const model::Recipe& recipe) const override {
    const auto [dw, dh] = displayed_size(photo);
    const auto c = sane_crop(recipe);
    auto side = [](uint32_t v, float f) {
      return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * f)));
    };
    return {side(dw, c[2] - c[0]), side(dh, c[3] - c[1])};
  }

  Result<base::Image3F> render(const DecodedPhoto& photo, const model::Recipe& recipe,
                               const RenderRequest& request) const override {
    if (!photo.photo)
      return std::unexpected(
          error_of_kind(ErrorKind::of(ErrorKind::kOther), "The photo has no pixels"));
    const base::ImageView3<const float> source = photo.photo->image.pixels.base_view();
    if (source.empty() || request.width == 0 || request.height == 0 || request.full_width == 0 ||
        request.full_height == 0) {
      return std::unexpected(error_of_kind(ErrorKind::of(ErrorKind::kInvalid),
                                           "Nothing to render: the photo or the view is empty"));
    }
    auto reduced = reduce(photo, recipe, request, source);
    if (!reduced) return std::unexpected(facade_error_from_chain(chain_of(reduced.error())));
    if (request.cancel && request.cancel->is_cancelled()) {
      return std::unexpected(
          facade_error_from_chain({link(LinkType::kCancelled, "Render superseded")}));
    }
    auto out = base::Image3F::create(reduced->width(), reduced->height());
    if (!out) return std::unexpected(facade_error_from_chain(chain_of(out.error())));
    if (photo.photo->description.rendered) {
      develop_rendered(*reduced, std::exp2(recipe.exposure + recipe.camera_exposure), *out);
    } else {
      // The tone stage measures a small copy of the whole view, so a region of the view
      // develops with the same tone as the whole.
      const double f = std::min(
          1.0, static_cast<double>(kToneEdge) / std::max(request.full_width, request.full_height));
      RenderRequest whole;
      whole.full_width = whole.width =
          std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(request.full_width * f)));
      whole.full_height = whole.height =
          std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(request.full_height * f)));
      auto tone_copy = reduce(photo, recipe, whole, source);
      if (!tone_copy) return std::unexpected(facade_error_from_chain(chain_of(tone_copy.error())));
      auto developed = develop_raw(photo, recipe, request, *reduced, std::move(*tone_copy), *out);
      if (!developed) return std::unexpected(facade_error_from_chain(chain_of(developed.error())));
    }
    return std::move(*out);
  }

 private:
  static uint32_t orientation(const DecodedPhoto& photo) {
    // Rendered photos are turned upright when decoded; raw pixels are stored as the sensor
    // reads them.
    return photo.photo->description.rendered ? 1
                                             : exif_of_flip(photo.photo->description.orientation);
  }

  static std::pair<uint32_t, uint32_t> displayed_size(const DecodedPhoto& photo) {
    const auto w = static_cast<uint32_t>(photo.photo->image.pixels.width());
    const auto h = static_cast<uint32_t>(photo.photo->image.pixels.height());
    return swaps_axes(orientation(photo)) ? std::pair{h, w} : std::pair{w, h};
  }

  // Each output pixel is the mean of the stored pixels its box covers.
  base::Result<base::Image3F> reduce(const DecodedPhoto& photo, const model::Recipe& recipe,
                                     const RenderRequest& req,
                                     base::ImageView3<const float> source) const {
    const auto [dw, dh] = displayed_size(photo);
    const auto crop = sane_crop(recipe);
    const double sw = static_cast<double>(source.width()),
                 sh = static_cast<double>(source.height());
    // Displayed pixels per output pixel, and the crop's origin in displayed pixels.
    const double cx = crop[0] * dw, cy = crop[1] * dh;
    const double sx = (crop[2] - crop[0]) * dw / req.full_width;
    const double sy = (crop[3] - crop[1]) * dh / req.full_height;
    const uint32_t exif = orientation(photo);
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(req.width, req.height));
    (void)base::parallel_for(req.height, [&](std::size_t oy) {
      for (std::size_t ox = 0; ox < req.width; ++ox) {
        const Box d{cx + (req.x + ox) * sx, cy + (req.y + oy) * sy, cx + (req.x + ox + 1) * sx,
                    cy + (req.y + oy + 1) * sy};
        const Box s = stored_box(d, exif, sw, sh);
        const auto x0 = static_cast<std::size_t>(std::clamp(std::floor(s.x0), 0.0, sw - 1));
        const auto y0 = static_cast<std::size_t>(std::clamp(std::floor(s.y0), 0.0, sh - 1));
        const auto x1 =
            std::max(x0 + 1, static_cast<std::size_t>(std::clamp(std::ceil(s.x1), 0.0, sw)));
        const auto y1 =
            std::max(y0 + 1, static_cast<std::size_t>(std::clamp(std::ceil(s.y1), 0.0, sh)));
        for (std::size_t c = 0; c < 3; ++c) {
          double sum = 0;
          for (std::size_t y = y0; y < y1; ++y) {
            const float* row = source.row(c, y);
            for (std::size_t x = x0; x < x1; ++x) sum += std::isfinite(row[x]) ? row[x] : 0.0f;
          }
          out.row(c, oy)[ox] = static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
        }
      }
    });
    return out;
  }

  static void develop_rendered(const base::Image3F& in, float gain, base::Image3F& out) {
    (void)base::parallel_for(in.height(), [&](std::size_t y) {
      for (std::size_t x = 0; x < in.width(); ++x) {
        decode::Rgb p{in.row(0, y)[x] * gain, in.row(1, y)[x] * gain, in.row(2, y)[x] * gain};
        p = decode::render_default_tone(p);
        const Vec3 lin = engine::mul(engine::kProToRgb, Vec3{p[0], p[1], p[2]});
        for (std::size_t c = 0; c < 3; ++c)
          out.row(c, y)[x] = engine::srgb_encode(std::clamp(lin[c], 0.0f, 1.0f));
      }
    });
  }

  static base::Status develop_raw(const DecodedPhoto& photo, const model::Recipe& recipe,
                                  const RenderRequest& request, base::Image3F& in,
                                  base::Image3F tone_copy, base::Image3F& out) {
    const decode::PhotoDescription& d = photo.photo->description;
    model::Recipe r = recipe;
    if (!r.profile) r.profile = default_tone_profile();
    // The view is already cropped and turned: the tone stage reads the whole copy.
    r.crop = {0.0f, 0.0f, 1.0f, 1.0f};
    if (photo.neutral_gains_missing) {
      // Grey world on the whole view's copy, under the recipe's own multipliers.
      std::array<double, 3> mean{};
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t y = 0; y < tone_copy.height(); ++y)
          for (std::size_t x = 0; x < tone_copy.width(); ++x) mean[c] += tone_copy.row(c, y)[x];
      if (mean[0] > 0 && mean[1] > 0 && mean[2] > 0) {
        for (std::size_t c = 0; c < 3; ++c) r.wb[c] *= static_cast<float>(mean[1] / mean[c]);
      }
    }
    engine::ProfileRenderSetup setup;
    setup.camera = engine::kRgbToPro;
    bool has_matrix = false;
    for (float v : d.xyz_to_camera) has_matrix = has_matrix || v != 0.0f;
    if (has_matrix) {
      const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                                   0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
      Matrix3 cam_from_srgb = colour::mat3_mul(d.xyz_to_camera, srgb_to_xyz);
      bool usable = true;
      for (int row = 0; row < 3; ++row) {
        const float s =
            cam_from_srgb[3 * row] + cam_from_srgb[3 * row + 1] + cam_from_srgb[3 * row + 2];
        if (!(std::fabs(s) > 1e-6f)) usable = false;
        for (int c = 0; c < 3 && usable; ++c) cam_from_srgb[3 * row + c] /= s;
      }
      if (usable)
        setup.camera = colour::mat3_mul(engine::kRgbToPro, colour::mat3_inverse(cam_from_srgb));
    }

    // The tone stage over the whole view's copy, in the view's full output coordinates.
    const auto tw = static_cast<uint32_t>(tone_copy.width());
    const auto th = static_cast<uint32_t>(tone_copy.height());
    auto tone_photo = std::make_shared<engine::TonePhoto>();
    tone_photo->crop = {tw, th, tw, th, 0, 0, 0, 0};
    tone_photo->developed_width = request.full_width;
    tone_photo->developed_height = request.full_height;
    tone_photo->pixels = std::make_shared<const base::Image3F>(std::move(tone_copy));
    engine::ToneRequest tone_request;
    tone_request.photo = tone_photo;
    const engine::EngineServices& services = engine::engine_services();
    const engine::PixelStages stages =
        engine::tone_stage(tone_request, r, setup, false, nullptr, services.tone());
    if (request.cancel && request.cancel->is_cancelled()) {
      return base::fail(base::ErrorKind::kCancelled, "Render superseded");
    }

    // The view's scale of the photo, for Texture, sharpening and the effects.
    const auto [dw, dh] = displayed_size(photo);
    const float scale =
        static_cast<float>(request.full_width) / static_cast<float>(std::max<uint32_t>(1, dw));
    if (!(r.effects.texture == 0.0f)) {
      // Texture on the view's camera pixels, its pyramid anchored to the full photo's octaves.
      const int octave = engine::texture::first_detail_octave(
          std::max(request.full_width, request.full_height), std::max(dw, dh), scale);
      TREVANOKE_ASSIGN_OR_RETURN(
          engine::texture::TextureDetail detail,
          engine::texture::texture_detail_photo(in.view(), octave, request.cancel));
      const float k = engine::texture::strength(std::clamp(r.effects.texture, -1.0f, 1.0f)) *
                      engine::texture::DETAIL_STEP;
      TREVANOKE_TRY(engine::texture::apply(detail, in.view(), k));
    }

    const engine::PixelContext ctx{r, stages, setup, services.pixel()};
    (void)base::parallel_for(in.height(), [&](std::size_t y) {
      const float py = static_cast<float>(request.y + y);
      for (std::size_t x = 0; x < in.width(); ++x) {
        const Vec3 v = engine::process_pixel({in.row(0, y)[x], in.row(1, y)[x], in.row(2, y)[x]},
                                             ctx, static_cast<float>(request.x + x), py, nullptr);
        for (std::size_t c = 0; c < 3; ++c) out.row(c, y)[x] = v[c];
      }
    });

    // Sharpening at the view's scale of the photo, then the post-crop vignette and grain laid
    // on the whole view.
    const float sigma = engine::sharpening::Sharpener::from_recipe(r).sigma * scale;
    std::optional<base::CancelFlag> cancel;
    if (request.cancel) cancel = *request.cancel;
    TREVANOKE_TRY(engine::quality::sharpen_with_radius(out.view(), r, sigma, nullptr, 0, cancel));
    engine::effects::spatial_finish_scaled(out.view(), r, request.x, request.y, request.full_width,
                                           request.full_height, scale, 0);
    return {};
  }
};

}  // namespace

std::shared_ptr<const ViewRenderer> cpu_view_renderer() {
  static const std::shared_ptr<const ViewRenderer> renderer = std::make_shared<CpuViewRenderer>();
  return renderer;
}

}  // namespace trevanoke::core
