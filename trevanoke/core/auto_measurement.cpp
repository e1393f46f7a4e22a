#include "trevanoke/core/auto_measurement.h"

#include <optional>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/engine/render/auto_measure_services.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::core {

namespace {

// The interop interface over the engine's measurements of one photo.
class PhotoAutoMeasure final : public interop::AutoMeasure {
 public:
  PhotoAutoMeasure(engine::RenderPhoto photo, const DecodedPhoto& decoded,
                   std::shared_ptr<const engine::AutoMeasureServices> services)
      : photo_(std::move(photo),
               [&decoded](const model::Recipe& r) { return recipe_for_render(decoded, r); }),
        services_(std::move(services)),
        measure_(photo_, *services_) {}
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
  engine::RenderMeasuredPhoto photo_;
  std::shared_ptr<const engine::AutoMeasureServices> services_;
  engine::AutoMeasure measure_;
};

// The render services of the measurements: the engine's production services with the facade's
// camera profiles and the process's asset store.
class FacadeAutoMeasureServices {
 public:
  FacadeAutoMeasureServices()
      : render_(engine::engine_render_services(facade_profile_services(), model::asset_store())),
        measure_(std::make_shared<const engine::RenderAutoMeasureServices>(render_)) {}
  const std::shared_ptr<const engine::RenderAutoMeasureServices>& measure() const {
    return measure_;
  }

 private:
  engine::RenderServices render_;
  std::shared_ptr<const engine::RenderAutoMeasureServices> measure_;
};

}  // namespace

std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded) {
  if (!photo.context || !photo.context->auto_measure || !decoded.photo) return nullptr;
  auto render_photo = render_photo_of(decoded);
  if (!render_photo) return nullptr;
  return std::make_unique<PhotoAutoMeasure>(std::move(*render_photo), decoded,
                                            photo.context->auto_measure);
}

std::shared_ptr<const engine::AutoMeasureServices> facade_auto_measure_services() {
  // Built once and never destroyed: the bundle borrows the process's services.
  static const FacadeAutoMeasureServices* services = new FacadeAutoMeasureServices();
  return services->measure();
}

}  // namespace trevanoke::core
