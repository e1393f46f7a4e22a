#include "trevanoke/core/auto_measurement.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/photo_reduction.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::core {

namespace {

using engine::Vec3;

// The decoded photo's developed camera colours as the measurements read them, or a reduced
// copy of them.
class DecodedMeasuredPhoto final : public engine::MeasuredPhoto {
 public:
  DecodedMeasuredPhoto(const OpenedPhoto& opened, const DecodedPhoto& decoded)
      : opened_(opened), decoded_(decoded), view_(decoded.photo->image.pixels.base_view()) {}
  DecodedMeasuredPhoto(const DecodedMeasuredPhoto& full, base::Image3F reduced)
      : opened_(full.opened_),
        decoded_(full.decoded_),
        reduced_(std::make_shared<const base::Image3F>(std::move(reduced))),
        view_(reduced_->view()) {}

  std::uint32_t width() const override { return static_cast<std::uint32_t>(view_.width()); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(view_.height()); }
  bool rendered() const override { return opened_.is_rendered(); }
  bool fixed_balance() const override { return opened_.summary.fixed_white_balance; }
  // A raw photo is developed with its as-shot gains, so a channel clips at its gain.
  Vec3 clip_levels() const override {
    if (rendered()) return {1.0f, 1.0f, 1.0f};
    const auto& g = decoded_.photo->description.gains;
    return {g[0], g[1], g[2]};
  }
  Vec3 camera_pixel(std::size_t index) const override {
    const std::size_t x = index % view_.width(), y = index / view_.width();
    return {view_.row(0, y)[x], view_.row(1, y)[x], view_.row(2, y)[x]};
  }

  const OpenedPhoto& opened() const { return opened_; }
  const DecodedPhoto& decoded() const { return decoded_; }
  const base::ImageView3<const float>& view() const { return view_; }

 private:
  const OpenedPhoto& opened_;
  const DecodedPhoto& decoded_;
  std::shared_ptr<const base::Image3F> reduced_;
  base::ImageView3<const float> view_;
};

// Every photo the services see is one of the measured photos above.
const DecodedMeasuredPhoto& measured(const engine::MeasuredPhoto& photo) {
  return static_cast<const DecodedMeasuredPhoto&>(photo);
}

class FacadeAutoMeasureServices final : public engine::AutoMeasureServices {
 public:
  base::Result<std::unique_ptr<engine::MeasuredPhoto>> reduce(
      const engine::MeasuredPhoto& photo, std::uint32_t long_edge) const override {
    const DecodedMeasuredPhoto& p = measured(photo);
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F small,
                               engine::reduce_camera_image(p.view(), long_edge));
    return std::make_unique<DecodedMeasuredPhoto>(p, std::move(small));
  }

  engine::GridMapping grid_mapping(const engine::MeasuredPhoto& photo, const model::Recipe& recipe,
                                   std::uint32_t long_edge) const override {
    const float w = static_cast<float>(photo.width()), h = static_cast<float>(photo.height());
    const float left = recipe.crop[0] * w, top = recipe.crop[1] * h;
    const float cw = std::max(1.0f, (recipe.crop[2] - recipe.crop[0]) * w);
    const float ch = std::max(1.0f, (recipe.crop[3] - recipe.crop[1]) * h);
    const float k = std::max(cw, ch) / static_cast<float>(std::max<std::uint32_t>(1, long_edge));
    engine::GridMapping g;
    g.width = static_cast<std::uint32_t>(std::max(1L, std::lround(cw / k)));
    g.height = static_cast<std::uint32_t>(std::max(1L, std::lround(ch / k)));
    g.to_photo = [left, top, k](float x, float y) {
      return std::array<float, 2>{left + x * k - 0.5f, top + y * k - 0.5f};
    };
    return g;
  }

  std::optional<engine::NegativeFilm> negative_film(const model::Recipe&,
                                                    const engine::MeasuredPhoto&) const override {
    return std::nullopt;
  }

  // The decoded photo rendered under the recipe at the long edge through the context's view
  // renderer: sRGB-encoded colours.
  base::Result<std::vector<Vec3>> measurement_pixels(const engine::MeasuredPhoto& photo,
                                                     const model::Recipe& recipe,
                                                     std::uint32_t long_edge) const override {
    const DecodedMeasuredPhoto& p = measured(photo);
    auto frame =
        render_view(*p.opened().context, p.decoded(), recipe, ViewLongEdge{long_edge}, nullptr);
    if (!frame)
      return std::unexpected(base::make_error(base::ErrorKind::kOther, frame.error().alternate()));
    std::vector<Vec3> out;
    const std::size_t n = std::size_t{frame->width} * frame->height;
    out.reserve(n);
    if (const auto* f = std::get_if<FloatRgbPixels>(&frame->pixels)) {
      for (std::size_t i = 0; i < n && 3 * i + 2 < f->samples.size(); ++i) {
        out.push_back({f->samples[3 * i], f->samples[3 * i + 1], f->samples[3 * i + 2]});
      }
    } else if (const auto* b = std::get_if<Rgba8Pixels>(&frame->pixels)) {
      for (std::size_t i = 0; i < n && 4 * i + 3 < b->bytes.size(); ++i) {
        out.push_back(
            {b->bytes[4 * i] / 255.0f, b->bytes[4 * i + 1] / 255.0f, b->bytes[4 * i + 2] / 255.0f});
      }
    }
    return out;
  }

  void render_white_balance(model::Recipe& recipe,
                            const engine::MeasuredPhoto& photo) const override {
    model::temperature_from_multipliers(recipe, model_facts_of(measured(photo).opened()),
                                        facade_profile_services());
  }
  void resolve_white_balance_multipliers(model::Recipe& recipe,
                                         const engine::MeasuredPhoto& photo) const override {
    model::resolve_white_balance_multipliers(recipe, model_facts_of(measured(photo).opened()),
                                             facade_profile_services());
  }
  std::pair<float, float> as_shot_white_balance(const engine::MeasuredPhoto& photo) const override {
    model::Recipe r = model::default_recipe();
    model::set_as_shot_white_balance(r, model_facts_of(measured(photo).opened()),
                                     facade_profile_services());
    return {r.temperature, r.tint};
  }
  std::pair<float, float> incremental_white_balance(const Vec3&) const override { return {0, 0}; }
  engine::Matrix3 camera_to_working(const engine::MeasuredPhoto&,
                                    const model::Recipe&) const override {
    return colour::kIdentity3;
  }
};

// The interop interface over the engine's measurements of one photo.
class PhotoAutoMeasure final : public interop::AutoMeasure {
 public:
  PhotoAutoMeasure(const OpenedPhoto& opened, const DecodedPhoto& decoded,
                   std::shared_ptr<const engine::AutoMeasureServices> services)
      : photo_(opened, decoded), services_(std::move(services)), measure_(photo_, *services_) {}
  base::Result<model::Recipe> auto_tone(const model::Recipe& recipe) override {
    return measure_.auto_tone(recipe);
  }
  base::Result<model::Recipe> auto_white_balance(const model::Recipe& recipe) override {
    return measure_.auto_white_balance(recipe);
  }
  std::array<float, 8> auto_black_white_mix(const model::Recipe& recipe,
                                            const model::PhotoFacts&) override {
    return measure_.auto_black_white_mix(recipe, photo_);
  }

 private:
  DecodedMeasuredPhoto photo_;
  std::shared_ptr<const engine::AutoMeasureServices> services_;
  engine::AutoMeasure measure_;
};

}  // namespace

std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded) {
  if (!photo.context || !photo.context->auto_measure || !decoded.photo) return nullptr;
  return std::make_unique<PhotoAutoMeasure>(photo, decoded, photo.context->auto_measure);
}

std::shared_ptr<const engine::AutoMeasureServices> facade_auto_measure_services() {
  static const auto services = std::make_shared<const FacadeAutoMeasureServices>();
  return services;
}

}  // namespace trevanoke::core
