// A raw file developed (at full size unless asked) as the render driver reads it, for tests and
// benchmarks: the camera pixels with the camera's XYZ matrix taken into linear ProPhoto (rows
// normalised so that white stays white), the whole frame as the default crop, no orientation. A
// file whose as-shot gains are missing develops with unit gains.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/colour/photo_camera_matrix.h"
#include "trevanoke/engine/render/render_context.h"

namespace trevanoke::engine::testing {

// Fails with the decode's message. `full` false develops the quick (half-size) form.
inline std::expected<RenderPhoto, std::string> raw_render_photo(const std::filesystem::path& path,
                                                                bool full = true) {
  auto opened = decode::open_raw_photo(path);
  if (!opened) return std::unexpected(opened.error().message);
  if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
  const decode::PhotoDescription description = opened->description;
  auto developed = decode::develop_raw_photo(std::move(*opened), full, nullptr);
  if (!developed) return std::unexpected(developed.error().message);
  // The development's pixels, shared with it as the application shares them.
  auto kept = std::make_shared<decode::DevelopedPhoto>(std::move(*developed));
  std::shared_ptr<const base::Image3F> pixels;
  if (base::Image3F* dense = kept->image.pixels.dense()) {
    pixels = std::shared_ptr<const base::Image3F>(kept, dense);
  } else {
    const base::ImageView3<const float> camera = kept->image.pixels.base_view();
    auto image = base::Image3F::create(camera.width(), camera.height());
    if (!image) return std::unexpected(image.error().message);
    for (std::size_t c = 0; c < 3; ++c)
      base::copy_samples<float>(camera.plane(c), image->view().plane(c));
    pixels = std::make_shared<const base::Image3F>(std::move(*image));
  }
  const auto w = static_cast<uint32_t>(pixels->width());
  const auto h = static_cast<uint32_t>(pixels->height());

  auto tone = std::make_shared<TonePhoto>();
  tone->pixels = std::move(pixels);
  tone->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  tone->orientation = 1;
  tone->camera = camera_to_prophoto(description.xyz_to_camera);
  RenderPhoto photo;
  photo.tone = tone;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  photo.facts = facts;
  return photo;
}

}  // namespace trevanoke::engine::testing
