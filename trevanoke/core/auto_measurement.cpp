/*
 * Connects the engine's Auto measurements to a decoded photo, in two ways. One wraps the photo in
 * an interop object whose calls forward to the engine with whatever recipe the caller passes. The
 * other runs a single white-balance measurement on a reduced development and writes the result
 * into the opened raw's description. Both measure through a render photo paired with a recipe
 * callback and a pointer to the decoded photo, so that decoded photo has to stay alive while
 * measuring goes on.
 */
#include "trevanoke/core/auto_measurement.h"

#include <cmath>
#include <optional>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/render_auto_measure.h"
#include "trevanoke/model/recipe_assets.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::core {

namespace {

// The recipe a decoded photo's renders develop with.
model::Recipe developed_recipe(const void* d, const model::Recipe& r) {
  // The untyped pointer has to be a DecodedPhoto, since nothing checks the cast; both measured
  // photos built here pass the address of one.
  return recipe_for_render(*static_cast<const DecodedPhoto*>(d), r);
}

// The interop interface over the engine's measurements of one photo.
class PhotoAutoMeasure final : public interop::AutoMeasure {
 public:
  PhotoAutoMeasure(engine::RenderPhoto photo, const DecodedPhoto& decoded)
      : photo_(std::move(photo), developed_recipe, &decoded),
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
  // Members initialise in declaration order, and measure_ is built from the two above it, so it
  // has to stay last.
  engine::MeasuredPhoto photo_;
  engine::RenderServices services_;
  engine::AutoMeasure measure_;
};

}  // namespace

void take_auto_white_balance(decode::OpenedPhoto& raw) {
  // A reference into the caller's photo, so the assignments at the end reach it; the development
  // below is given a copy.
  decode::PhotoDescription& d = raw.description;
  if (d.white_balance_origin != decode::WhiteBalanceOrigin::kDaylight || d.rendered) return;
  // Measured on the reduced development at the size the measurement looks at, never on the
  // whole sensor.
  auto developed = decode::develop_raw_photo_reduced(
      decode::OpenedPhoto(raw),
      std::max<uint32_t>(
          2, decode::reduction_for_long_edge(raw.sensor.file.info, kWhiteBalanceMeasureLongEdge)),
      nullptr);
  // Every early return from here on leaves the description as it was, because gains and origin are
  // written together only after the last check.
  if (!developed) return;
  DecodedPhoto decoded;
  decoded.photo = std::make_shared<const decode::DevelopedPhoto>(std::move(*developed));
  auto render = render_photo_of(decoded);
  if (!render) return;
  const engine::MeasuredPhoto measured(std::move(*render), developed_recipe, &decoded);
  const engine::RenderServices services =
      engine::engine_render_services(facade_profile_services(), model::asset_store());
  const model::Recipe start = model::select_profile_for_recipe(
      render_facts_of(*decoded.photo), {}, model::DefaultProfileKind::kAdobeDefault,
      facade_profile_services());
  auto balanced = engine::auto_white_balance(measured, start, services);
  if (!balanced) return;
  // The measured multipliers act on top of the gains the development applied.
  decode::Rgb gains;
  for (std::size_t c = 0; c < 3; ++c) gains[c] = d.gains[c] * balanced->wb[c];
  // The negated comparison also rejects a NaN green, which a plain "<= 0" test would let through
  // to the division.
  if (!(gains[1] > 0.0f) || !std::isfinite(gains[0]) || !std::isfinite(gains[2])) return;
  for (float& g : gains) g /= gains[1];
  // An infinite green passes the check above but divides red down to zero, which is caught here.
  if (!(gains[0] > 0.0f && gains[2] > 0.0f)) return;
  d.gains = gains;
  d.white_balance_origin = decode::WhiteBalanceOrigin::kAuto;
}

std::unique_ptr<interop::AutoMeasure> photo_auto_measure(const OpenedPhoto& photo,
                                                         const DecodedPhoto& decoded) {
  if (!photo.context || !decoded.photo) return nullptr;
  auto render_photo = render_photo_of(decoded);
  if (!render_photo) return nullptr;
  return std::make_unique<PhotoAutoMeasure>(std::move(*render_photo), decoded);
}

}  // namespace trevanoke::core
