#include "trevanoke/core/auto_measurement.h"

#include <optional>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/render_auto_measure.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::core {

namespace {

// The interop interface over the engine's measurements of one photo.
class PhotoAutoMeasure final : public interop::AutoMeasure {
 public:
  PhotoAutoMeasure(engine::RenderPhoto photo, const DecodedPhoto& decoded)
      : photo_(
            std::move(photo),
            [](const void* d, const model::Recipe& r) {
              return recipe_for_render(*static_cast<const DecodedPhoto*>(d), r);
            },
            &decoded),
        services_(engine::engine_render_services(facade_profile_services(), model::asset_store(),
                                                 decoded.lens_setup.get())),
        measure_(photo_, services_) {}
  base::Result<model::Recipe> auto_tone(const model::Recipe& recipe) override {
    return measure_.auto_tone(recipe);
  }
  base::Result<model::Recipe> auto_white_balance(const model::Recipe& recipe) override {
    return measure_.auto_white_balance(recipe);
  }
  std::array<float, 8> auto_black_white_mix(const model::Recipe& recipe,
                                            const model::PhotoDetails&) override {
    return measure_.auto_black_white_mix(recipe, photo_);
  }

 private:
  engine::MeasuredPhoto photo_;
  engine::RenderServices services_;
  engine::AutoMeasure measure_;
};

}  // namespace

std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded) {
  if (!photo.context || !decoded.photo) return nullptr;
  auto render_photo = render_photo_of(decoded);
  if (!render_photo) return nullptr;
  return std::make_unique<PhotoAutoMeasure>(std::move(*render_photo), decoded);
}

}  // namespace trevanoke::core
