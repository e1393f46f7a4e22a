#include "trevanoke/core/upright_resolution.h"

#include "trevanoke/core/render_photo.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/geometry/upright_lines.h"
#include "trevanoke/engine/geometry/upright_solve.h"

namespace trevanoke::core {

bool is_reduced_decode(const DecodedPhoto& decoded) {
  if (!decoded.photo) return false;
  const decode::DevelopedPhoto& p = *decoded.photo;
  const std::size_t w = p.image.pixels.width(), h = p.image.pixels.height();
  if (!p.image.fast || w == 0 || h == 0) return false;
  return w < p.description.image_size.width || h < p.description.image_size.height;
}

std::uint8_t resolve_upright(model::Recipe& recipe, const DecodedPhoto& decoded) {
  if (!decoded.photo) return engine::kUprightNothingToReport;
  const model::PhotoDetails facts = engine::upright_facts_of(*decoded.photo);
  engine::UprightPhoto photo = engine::upright_photo_of(*decoded.photo, facts);
  // The analysis skips what the render shows as outside the photo (a DNG's transparency mask).
  auto render_photo = render_photo_of(decoded);
  if (render_photo) photo.coverage = render_photo->coverage.get();
  // The lines are found in the photo as the renders show it: through its lens correction, with
  // the decoding context's lens set-up.
  photo.lens_setup = decoded.lens_setup ? decoded.lens_setup.get() : &engine::default_lens_setup();
  return engine::resolve_upright(recipe, photo);
}

}  // namespace trevanoke::core
