// Small synthetic photos and copies for the tone measurement tests.
#pragma once

#include <cmath>
#include <memory>

#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/tone/tone_measurement.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine::testing {

// An image of one value everywhere.
inline std::shared_ptr<base::Image3F> uniform_image(std::uint32_t w, std::uint32_t h, float v) {
  auto image = std::make_shared<base::Image3F>(base::Image3F::create(w, h).value());
  for (int c = 0; c < 3; ++c) image->plane(c).fill(v);
  return image;
}

// A copy of the image, its photo's full frame its default crop.
inline ToneCopy copy_of(std::shared_ptr<const base::Image3F> image) {
  ToneCopy copy;
  const auto w = static_cast<std::uint32_t>(image->width());
  const auto h = static_cast<std::uint32_t>(image->height());
  copy.pixels = std::move(image);
  copy.crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  return copy;
}

// A photo of the image whose full frame is its default crop, developed at the image's size.
inline std::shared_ptr<TonePhoto> photo_of(std::shared_ptr<const base::Image3F> image) {
  auto photo = std::make_shared<TonePhoto>();
  const ToneCopy copy = copy_of(image);
  photo->pixels = std::move(image);
  photo->crop = copy.crop;
  photo->developed_width = copy.crop.width;
  photo->developed_height = copy.crop.height;
  return photo;
}

// A request whose photo is also its ready-made 512- and 128-pixel copy.
inline ToneRequest request_of(const SharedPhoto& photo) {
  ToneRequest request;
  request.photo = photo;
  request.measurement_copy = photo;
  request.small_copy = photo;
  return request;
}

}  // namespace trevanoke::engine::testing
