// A rendered file's pixels (a decoded JPEG) as the export renders them, for tests and
// benchmarks: the whole frame as the default crop, no orientation, no retouch input.
#pragma once

#include <memory>
#include <utility>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/render/hdr_master.h"

namespace trevanoke::exports::testing {

inline engine::HdrMasterPhoto rendered_export_photo(std::shared_ptr<const base::Image3F> pixels) {
  const auto w = static_cast<uint32_t>(pixels->width());
  const auto h = static_cast<uint32_t>(pixels->height());
  auto tone = std::make_shared<engine::TonePhoto>();
  tone->pixels = std::move(pixels);
  tone->crop = engine::DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  tone->rendered = true;
  engine::RenderPhoto p;
  p.tone = tone;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  p.facts = facts;
  return engine::hdr_master_photo(std::move(p));
}

}  // namespace trevanoke::exports::testing
