#include "trevanoke/core/render_photo.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/engine/colour/photo_camera_matrix.h"
#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::core {

namespace {

// The stored pixels' turn: raws keep the sensor's layout and carry the raw flip code, rendered
// photos are turned upright when decoded.
uint32_t stored_orientation(const decode::PhotoDescription& d) {
  return d.rendered ? 1 : d.orientation;
}

// The full-size grid of the description; a description without a size (or one smaller than
// the pixels) is taken at the pixels' own size.
std::array<uint32_t, 2> full_size_of(const decode::PhotoDescription& d,
                                     std::array<uint32_t, 2> pixels) {
  const uint32_t w = d.image_size.width, h = d.image_size.height;
  if (w == 0 || h == 0 || std::max(w, h) < std::max(pixels[0], pixels[1])) return pixels;
  return {w, h};
}

// The pixel buffer of the decode, shared with it: a dense store is aliased to the decode so
// the pixels live as long as the decode does.
std::shared_ptr<const base::Image3F> shared_pixels(
    const std::shared_ptr<const decode::DevelopedPhoto>& developed) {
  const decode::PixelStore& store = developed->image.pixels;
  if (const auto* shared = store.shared_buffer()) return *shared;
  // dense() only hands out the stored image; nothing is changed through it.
  base::Image3F* dense = const_cast<decode::PixelStore&>(store).dense();
  if (dense == nullptr) return nullptr;
  return std::shared_ptr<const base::Image3F>(developed, dense);
}

std::shared_ptr<const engine::CoverageMask> coverage_of(const decode::PhotoDescription& d) {
  const std::shared_ptr<const decode::Gray8Image>& mask = d.dng_secondary_image;
  if (!mask || mask->width() == 0 || mask->height() == 0) return nullptr;
  auto coverage = std::make_shared<engine::CoverageMask>();
  coverage->width = static_cast<uint32_t>(mask->width());
  coverage->height = static_cast<uint32_t>(mask->height());
  coverage->cells.reserve(mask->width() * mask->height());
  for (std::size_t y = 0; y < mask->height(); ++y) {
    const uint8_t* row = mask->row(y);
    coverage->cells.insert(coverage->cells.end(), row, row + mask->width());
  }
  return coverage;
}

// The profile of a raw rendered without one: the default tone curve alone, so its preview keeps
// the tone a camera look would give it.
const std::shared_ptr<const model::CameraProfile>& default_tone_profile() {
  static const std::shared_ptr<const model::CameraProfile> profile = [] {
    auto p = std::make_shared<model::CameraProfile>();
    p->name = "Default tone curve";
    p->camera = "Any camera";
    p->kelvin1 = 2856.0f;
    p->kelvin2 = 6504.0f;
    p->tone = model::default_tone_curve();
    return std::shared_ptr<const model::CameraProfile>(std::move(p));
  }();
  return profile;
}

// The green-relative means of the photo's finite samples, read on a grid of at most about
// 512 × 512 pixels; none when a channel's mean is not above 0.
std::optional<std::array<float, 3>> grey_world_gains(base::ImageView3<const float> pixels) {
  if (pixels.empty()) return std::nullopt;
  const std::size_t step =
      std::max<std::size_t>(1, std::max(pixels.width(), pixels.height()) / 512);
  std::array<double, 3> sum{};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < pixels.height(); y += step) {
      const float* row = pixels.row(c, y);
      for (std::size_t x = 0; x < pixels.width(); x += step)
        if (std::isfinite(row[x])) sum[c] += row[x];
    }
  if (!(sum[0] > 0.0 && sum[1] > 0.0 && sum[2] > 0.0)) return std::nullopt;
  return std::array<float, 3>{static_cast<float>(sum[1] / sum[0]), 1.0f,
                              static_cast<float>(sum[1] / sum[2])};
}

}  // namespace

model::PhotoDetails render_facts_of(const decode::PhotoDescription& description,
                                    std::array<uint32_t, 2> pixels_size) {
  // The recipe operations' facts, read through an opened photo that holds only the description.
  OpenedPhoto shell;
  shell.info = description;
  shell.summary.rendered = description.rendered;
  shell.summary.fixed_white_balance = !description.rendered && description.monochrome;
  model::PhotoDetails facts = model_facts_of(shell);
  facts.full_size = full_size_of(description, pixels_size);
  facts.image_size = pixels_size;
  facts.crop_size = {description.default_crop.width, description.default_crop.height};
  facts.crop_origin = {description.default_crop.left, description.default_crop.top};
  facts.orientation = stored_orientation(description);
  facts.builtin_correction = description.builtin_lens_correction;
  facts.builtin_profile = description.builtin_lens_profile;
  if (!description.rendered) facts.correction_frame = description.aspect_crop;
  // What the lens-data code matches Lensfun cameras and lens profiles with and interpolates at.
  facts.make_as_written = description.make_as_written;
  facts.model_as_written = description.model_as_written;
  facts.focal_length = description.focal_length;
  facts.focal_length_35mm = description.focal_length_35mm;
  facts.f_number = description.f_number;
  facts.focus_distance = description.focus_distance;
  facts.crop_multiplier = description.crop_multiplier;
  facts.lens_info = description.lens_specification;
  facts.lens_id = description.lens_id;
  return facts;
}

model::PhotoDetails render_facts_of(const decode::DevelopedPhoto& developed) {
  const decode::PixelStore& pixels = developed.image.pixels;
  return render_facts_of(developed.description, {static_cast<uint32_t>(pixels.width()),
                                                 static_cast<uint32_t>(pixels.height())});
}

engine::DefaultCropFacts crop_facts_of(const model::PhotoDetails& facts,
                                       std::array<uint32_t, 2> size) {
  return engine::DefaultCropFacts{size[0],
                                  size[1],
                                  facts.full_size[0],
                                  facts.full_size[1],
                                  facts.crop_size[0],
                                  facts.crop_size[1],
                                  facts.crop_origin[0],
                                  facts.crop_origin[1]};
}

Result<engine::RenderPhoto> render_photo_of(const DecodedPhoto& photo) {
  const std::shared_ptr<const decode::DevelopedPhoto>& developed = photo.photo;
  std::shared_ptr<const base::Image3F> pixels = developed ? shared_pixels(developed) : nullptr;
  if (!pixels || pixels->width() == 0 || pixels->height() == 0) {
    return std::unexpected(
        error_of_kind(ErrorKind::of(ErrorKind::kOther), std::string(kNoPhotoPixels)));
  }
  const decode::PhotoDescription& d = developed->description;
  const std::array<uint32_t, 2> size{static_cast<uint32_t>(pixels->width()),
                                     static_cast<uint32_t>(pixels->height())};
  auto facts = std::make_shared<model::PhotoDetails>(render_facts_of(d, size));
  facts->hdr_file = d.rendered && developed->image.light != nullptr;
  if (photo.lens_profile_candidates)
    facts->lens_profile_candidates = *photo.lens_profile_candidates;

  auto tone = std::make_shared<engine::TonePhoto>();
  tone->pixels = std::move(pixels);
  tone->crop = crop_facts_of(*facts, size);
  tone->developed_width = size[0];
  tone->developed_height = size[1];
  tone->orientation = facts->orientation;
  tone->rendered = d.rendered;
  tone->hdr_light = facts->hdr_file;
  tone->scan_flag = facts->scan_flag;
  tone->facts = facts;
  tone->camera = d.rendered ? colour::kIdentity3 : engine::camera_to_prophoto(d.xyz_to_camera);

  engine::RenderPhoto out;
  out.ca_pixels = tone->pixels;
  out.measured_ca = photo.measured_ca;
  out.tone = std::move(tone);
  out.facts = std::move(facts);
  out.developed = developed;
  out.coverage = coverage_of(d);
  out.xtrans = d.xtrans;
  if (!photo.whole || !photo.part || !photo.whole->photo) return out;

  // A region developed alone: placed in the whole image at the scale it was developed at, whose
  // facts (its size, default crop, orientation and lens) the render takes, and measured over it.
  TREVANOKE_ASSIGN_OR_RETURN(engine::RenderPhoto whole, render_photo_of(*photo.whole));
  const raw::Rect& part = *photo.part;
  const decode::PhotoDescription& wd = photo.whole->photo->description;
  const uint32_t width = wd.image_size.width, height = wd.image_size.height;
  const std::array<uint32_t, 2> span = photo.part_span;
  if (span[0] == 0 || span[1] == 0 || span[0] < part.width || span[1] < part.height ||
      uint64_t{part.left} + part.width > width || uint64_t{part.top} + part.height > height) {
    return std::unexpected(error_of_kind(ErrorKind::of(ErrorKind::kInvalid),
                                         "A region of a photo does not lie in its whole image"));
  }
  auto whole_facts = std::make_shared<model::PhotoDetails>(render_facts_of(wd, {width, height}));
  if (photo.lens_profile_candidates)
    whole_facts->lens_profile_candidates = *photo.lens_profile_candidates;
  auto placed = std::make_shared<engine::TonePhoto>(*out.tone);
  placed->crop = crop_facts_of(*whole_facts, size);
  placed->orientation = whole_facts->orientation;
  placed->facts = whole_facts;
  out.tone = std::move(placed);
  out.facts = std::move(whole_facts);
  // Current pixels per full-size pixel, across and down.
  const double sx = static_cast<double>(size[0]) / span[0];
  const double sy = static_cast<double>(size[1]) / span[1];
  const auto scaled = [](uint32_t v, double s) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * s)));
  };
  out.window = engine::RenderPhoto::Window{static_cast<float>(part.left * sx),
                                           static_cast<float>(part.top * sy), scaled(width, sx),
                                           scaled(height, sy)};
  out.whole = std::move(whole.tone);
  out.coverage = std::move(whole.coverage);
  // Lateral colour is measured over the whole development; a region has none.
  out.ca_pixels = nullptr;
  out.measured_ca = nullptr;
  return out;
}

}  // namespace trevanoke::core

namespace trevanoke::core {

model::Recipe recipe_for_render(const DecodedPhoto& photo, const model::Recipe& recipe) {
  model::Recipe r = recipe;
  if (!r.profile && photo.photo && photo.photo->description.rendered) {
    r.profile = facade_profile_services().embedded_profile(render_facts_of(*photo.photo));
  }
  // A raw photo without a chosen profile renders through the standard profile of its colour
  // matrix (or of its own DCP's); only a photo with neither keeps the bare default curve.
  if (!r.profile && photo.photo) {
    if (auto standard = model::standard_profile_with_fallback(render_facts_of(*photo.photo))) {
      r.profile = std::make_shared<const model::CameraProfile>(std::move(*standard));
    }
  }
  if (!r.profile && photo.photo) {
    // The bare default curve, named for the photo's camera so that the camera check passes.
    auto bare = std::make_shared<model::CameraProfile>(*default_tone_profile());
    const decode::PhotoDescription& d = photo.photo->description;
    bare->camera = d.make + " " + d.model;
    r.profile = std::move(bare);
  }
  if (!r.profile) r.profile = default_tone_profile();
  if (photo.neutral_gains_missing && photo.photo) {
    if (auto gains = grey_world_gains(photo.photo->image.pixels.base_view())) {
      for (std::size_t c = 0; c < 3; ++c) r.wb[c] *= (*gains)[c];
    }
  }
  return r;
}

}  // namespace trevanoke::core
