// Small photos, a plain view geometry and mask builders for the mask tests.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/geometry/tests/plain_geometry.h"
#include "trevanoke/engine/masks/mask_weights.h"

namespace trevanoke::engine::testing {

// A W × H photo of one colour, its whole frame the default crop.
struct SmallPhoto {
  base::Image3F pixels;
  MaskPhoto photo;
  // The output is the photo itself (plain_geometry).
  GeometryView geometry;

  SmallPhoto(std::uint32_t w, std::uint32_t h, Vec3 colour = {0.5f, 0.5f, 0.5f})
      : pixels(base::Image3F::create(w, h).value()), geometry(plain_geometry(w, h)) {
    for (int c = 0; c < 3; ++c) pixels.plane(c).fill(colour[c]);
    photo.pixels = pixels.view();
    photo.frame.image_size = {w, h};
  }
  MaskRender render() const {
    return MaskRender{&photo, &geometry, static_cast<std::uint32_t>(pixels.width()),
                      static_cast<std::uint32_t>(pixels.height()), nullptr};
  }
  MaskRegion whole() const {
    return MaskRegion{0, 0, static_cast<std::uint32_t>(pixels.width()),
                      static_cast<std::uint32_t>(pixels.height())};
  }
};

// An asset store without sources: every bitmap raster is missing.
inline model::AssetStore& empty_store() {
  static model::AssetStore store;
  return store;
}

inline model::MaskComponent component(model::MaskShape shape,
                                      model::MaskOp op = model::MaskOp::kAdd) {
  model::MaskComponent c;
  c.shape = std::move(shape);
  c.op = op;
  return c;
}

// An active group (Exposure +1) of the components.
inline model::MaskGroup group_of(std::vector<model::MaskComponent> components) {
  model::MaskGroup g;
  g.components = std::move(components);
  g.adjust.exposure = 1.0f;
  return g;
}

inline model::BrushStroke stroke(std::vector<model::MaskPoint> points, float radius,
                                 float feather = 0.0f, float flow = 1.0f, float density = 1.0f) {
  model::BrushStroke s;
  s.points = model::PointList(std::move(points));
  s.radius = radius;
  s.feather = feather;
  s.flow = flow;
  s.density = density;
  return s;
}

}  // namespace trevanoke::engine::testing
