/*
 * Answers what the render steps ask of a photo: its pixel views for sampling and masks, its sizes
 * and its measured lateral colour. Where the photo holds just a window of an image, positions and
 * sizes are given for the whole image, so a region lines up with a full render.
 */
#include "trevanoke/engine/render/render_context.h"

#include <algorithm>

#include "trevanoke/engine/geometry/auto_ca.h"
#include "trevanoke/model/crop_frame.h"

namespace trevanoke::engine {

const std::pair<model::RadialTable, model::RadialTable>* RenderPhoto::lateral_colour(
    const model::Recipe& recipe) const {
  // The recipe is tested first, so a photo whose correction is off never triggers the measurement.
  if (!recipe.lens_ca || !measured_ca || !ca_pixels || !facts) return nullptr;
  return measured_ca->get(ca_pixels->view(), stored_correction_centre(*facts));
}

SamplingPhoto RenderPhoto::sampling() const {
  SamplingPhoto s;
  if (tone && tone->pixels) s.pixels = tone->pixels->view();
  s.xtrans = xtrans;
  // A borrowed pointer, like the pixel view: the result must not outlive this photo's coverage and
  // tone.
  s.coverage = coverage.get();
  if (window) {
    s.origin_x = window->x;
    s.origin_y = window->y;
    s.whole_width = window->whole_width;
    s.whole_height = window->whole_height;
  }
  return s;
}

std::array<uint32_t, 2> RenderPhoto::whole_size() const {
  if (window) return {window->whole_width, window->whole_height};
  if (!tone) return {0, 0};
  return {tone->crop.width, tone->crop.height};
}

MaskPhoto RenderPhoto::mask_photo() const {
  MaskPhoto m;
  if (!tone) return m;
  if (tone->pixels) m.pixels = tone->pixels->view();
  const DefaultCropFacts& c = tone->crop;
  // At least 1, because both sizes are divisors below.
  const uint32_t fw = std::max<uint32_t>(c.full_width, 1);
  const uint32_t fh = std::max<uint32_t>(c.full_height, 1);
  m.frame.image_size = {fw, fh};
  // An empty crop leaves the frame at its defaults. Otherwise the crop becomes fractions of the
  // full size: an x of 100 in a width of 5000 gives 0.02.
  if (c.crop_width > 0 && c.crop_height > 0) {
    m.frame.origin_x = static_cast<float>(c.crop_x) / static_cast<float>(fw);
    m.frame.origin_y = static_cast<float>(c.crop_y) / static_cast<float>(fh);
    m.frame.width_fraction = static_cast<float>(c.crop_width) / static_cast<float>(fw);
    m.frame.height_fraction = static_cast<float>(c.crop_height) / static_cast<float>(fh);
  }
  m.frame.quarter_turns = model::quarter_turns_from_orientation(tone->orientation);
  if (window) {
    m.origin_x = window->x;
    m.origin_y = window->y;
    m.whole_width = window->whole_width;
    m.whole_height = window->whole_height;
  }
  return m;
}

float RenderPhoto::pixel_scale() const {
  if (!tone) return 1.0f;
  const DefaultCropFacts& c = tone->crop;
  const auto [width, height] = whole_size();
  const uint32_t current = std::max(width, height);
  const uint32_t full = std::max(c.full_width, c.full_height);
  // Never above 1, and 1 for an empty size. A long side of 1500 from a full 6000 gives 0.25.
  if (current == 0 || current >= full) return 1.0f;
  return static_cast<float>(current) / static_cast<float>(full);
}

}  // namespace trevanoke::engine
