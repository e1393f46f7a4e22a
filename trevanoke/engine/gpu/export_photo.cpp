/*
 * Prepares a photo for export by one of two routes, with measurement copies taken at fixed points
 * on the way. The device route uploads the pixels once and lets noise reduction, retouching and
 * Texture change that one buffer in turn, so each copy must be taken before the step that would
 * alter it. The CPU route builds a new photo at each step and leaves its input alone. Both take
 * the same order of noise reduction, retouching and Texture, and both stop at the first failure or
 * when the cancel flag is seen.
 */
#include "trevanoke/engine/gpu/export_photo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "trevanoke/engine/gpu/device_noise_reduction.h"
#include "trevanoke/engine/gpu/texture_pyramid.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/tone/measurement_copy.h"

namespace trevanoke::engine::gpu {
namespace {

using Outcome = std::variant<PreparedExportPhoto, ExportPhotoFailure>;
template <class T>
using Or = std::variant<T, ExportPhotoFailure>;

// Rounds up to whole 4-byte words with a floor of 16 bytes: 17 gives 20, and 0 gives 16, so an
// empty photo still gets a buffer.
std::uint64_t rounded(std::uint64_t bytes) {
  return std::max<std::uint64_t>((bytes + 3) / 4 * 4, 16);
}

std::uint32_t width_of(const decode::DevelopedPhoto& p) {
  return static_cast<std::uint32_t>(p.image.pixels.width());
}
std::uint32_t height_of(const decode::DevelopedPhoto& p) {
  return static_cast<std::uint32_t>(p.image.pixels.height());
}

// A measurement copy of packed pixels as a photo, with the lens corrections applied.
base::Result<SharedDevelopment> measured(const decode::DevelopedPhoto& like, std::uint32_t w,
                                         std::uint32_t h, std::span<const float> pixels,
                                         const MeasurementLens& lens) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image, unpack_rgb(pixels, w, h));
  // An empty lens function means no correction. It runs on the reduced copy, not on the full
  // photo.
  if (lens) TREVANOKE_TRY(lens(image));
  return std::make_shared<const decode::DevelopedPhoto>(
      photo_like(like, decode::PixelStore(std::move(image))));
}

// The CPU measurement copy of a photo at a long edge.
base::Result<SharedDevelopment> cpu_measurement(const decode::DevelopedPhoto& photo,
                                                std::uint32_t long_edge, bool clip,
                                                const MeasurementLens& lens) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image,
                             reduce_cropped_for_measurement(photo.image.pixels.base_view(),
                                                            crop_facts_of(photo), long_edge, clip));
  if (lens) TREVANOKE_TRY(lens(image));
  return std::make_shared<const decode::DevelopedPhoto>(
      photo_like(photo, decode::PixelStore(std::move(image))));
}

// Reads the flag at the moment of failure and passes it on with the error, so that a step that
// failed during a cancel can be told from one that failed by itself.
ExportPhotoFailure failed(base::Error error, const base::CancelFlag* cancel) {
  return export_step_failed(std::move(error), is_cancelled(cancel));
}

}  // namespace

// A kept buffer is reused when it has every requested usage bit, is large enough, and is not
// wastefully large. For a need of 100,000 bytes a buffer of 150,000 is kept and one of 250,000 is
// replaced; for small needs anything up to 65,536 bytes will do. A reused buffer can be larger
// than asked and still holds its old contents, so callers must go by their own counts, not by its
// size.
base::Result<Buffer> reuse_or_create_buffer(Device& device, Buffer& slot, std::string_view label,
                                            std::uint64_t size, std::uint32_t usage) {
  const std::uint64_t need = rounded(size);
  if (slot && (slot.usage() & usage) == usage && slot.size() >= need &&
      slot.size() <= std::max<std::uint64_t>(2 * need, 65536)) {
    return slot;
  }
  TREVANOKE_ASSIGN_OR_RETURN(slot, device.create_buffer(label, need, usage));
  return slot;
}

std::variant<std::vector<float>, ExportPhotoFailure> read_back_export_rgb_f32(
    Device& device, const Buffer& source, std::uint32_t width, std::uint32_t height,
    const base::CancelFlag* cancel) {
  auto out = read_back_rgb_f32(device, source, width, height, cancel, false);
  if (!out.has_value()) return export_failure_of(out.error());
  return std::move(*out);
}

std::variant<std::vector<float>, ExportPhotoFailure> read_back_export_f32(
    Device& device, Commands commands, const Buffer& source, std::uint64_t count,
    const base::CancelFlag* cancel) {
  auto out = read_back_f32(device, std::move(commands), source, count, cancel, false);
  if (!out.has_value()) return export_failure_of(out.error());
  return std::move(*out);
}

// Averages down a crop of the source into out_w x out_h pixels and reads them back as three floats
// each. An empty source or output gives an empty vector, not a failure.
std::variant<std::vector<float>, ExportPhotoFailure> box_reduce_on_export_device(
    const PyramidPipelines& pipelines, Device& device, const Buffer& source, std::uint32_t src_w,
    std::uint32_t src_h, CropRect crop, std::uint32_t out_w, std::uint32_t out_h, bool keep_raw,
    const base::CancelFlag* cancel) {
  if (is_cancelled(cancel)) return export_superseded();
  if (out_w == 0 || out_h == 0 || src_w == 0 || src_h == 0) return std::vector<float>();
  // The clamps always leave at least one source pixel. With a width of 100, a crop of 120 to 130
  // becomes 99 to 100, and an empty crop of 50 to 50 becomes 50 to 51.
  crop.x0 = std::min(crop.x0, src_w - 1);
  crop.x1 = crop.x0 >= crop.x1 ? crop.x0 + 1 : std::min(crop.x1, src_w);
  crop.y0 = std::min(crop.y0, src_h - 1);
  crop.y1 = crop.y0 >= crop.y1 ? crop.y0 + 1 : std::min(crop.y1, src_h);
  const std::uint64_t texels = std::uint64_t{out_w} * out_h;
  // Tested before the buffer is made, so an oversized request fails with the limits text and not
  // as a device error.
  if (!pyramid_fits(device.limits(), 12 * texels, out_w, out_h)) {
    return export_failure_of(base::Error(base::ErrorKind::kTooLarge, std::string(kPyramidLimits)));
  }
  auto copy = device.create_buffer("Box reduced copy", std::max<std::uint64_t>(12 * texels, 16),
                                   kStorage | kCopySrc);
  if (!copy.has_value()) return export_failure_of(copy.error());
  Commands commands("Box reduction");
  PyramidParams p;
  p.src_w = src_w;
  p.src_h = src_h;
  p.dst_w = out_w;
  p.dst_h = out_h;
  // The corners go in as left, top, right, bottom, with right and bottom exclusive.
  p.aux0 = crop.x0;
  p.aux1 = crop.y0;
  p.aux2 = crop.x1;
  p.aux3 = crop.y1;
  p.f0 = keep_raw ? 1.0f : 0.0f;
  base::Status encoded = encode_pyramid_pass(pipelines, device, commands, PyramidEntry::kBoxReduce,
                                             source, pipelines.dummy, *copy, p);
  if (!encoded.has_value()) return export_failure_of(encoded.error());
  return read_back_export_f32(device, std::move(commands), *copy, 3 * texels, cancel);
}

base::Result<SharedDevelopment> photo_with_pixels(const decode::DevelopedPhoto& source,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::span<const float> pixels) {
  // No lens function is passed: these are full photos, and the lens corrections here belong to
  // measurement copies only.
  return measured(source, width, height, pixels, nullptr);
}

DefaultCropFacts crop_facts_of(const decode::DevelopedPhoto& photo) {
  const decode::PhotoDescription& d = photo.description;
  DefaultCropFacts crop;
  crop.width = width_of(photo);
  crop.height = height_of(photo);
  // A recorded image size of 0 means it is not known, and the size of the pixels is used in its
  // place. Width and height fall back separately.
  crop.full_width = d.image_size.width != 0 ? d.image_size.width : crop.width;
  crop.full_height = d.image_size.height != 0 ? d.image_size.height : crop.height;
  crop.crop_width = d.default_crop.width;
  crop.crop_height = d.default_crop.height;
  crop.crop_x = d.default_crop.left;
  crop.crop_y = d.default_crop.top;
  return crop;
}

base::Result<SharedDevelopment> clipped_measurement_copy(const decode::DevelopedPhoto& photo,
                                                         const MeasurementLens& lens) {
  // The CPU counterpart of the device route's 512 copy; both clip, so measurements from either
  // route are comparable.
  return cpu_measurement(photo, 512, true, lens);
}

// Packs four cells to a word, the first in the lowest byte: cells 1, 2, 3, 4, 5 give 0x04030201
// and 0x00000005. Unused bytes of the last word stay 0.
std::vector<std::uint32_t> pack_coverage(std::span<const std::uint8_t> cells) {
  std::vector<std::uint32_t> words((cells.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    words[i / 4] |= std::uint32_t{cells[i]} << (8 * (i % 4));
  }
  return words;
}

namespace {

// The device route, from the photo upload on (steps D1 to D11).
Outcome device_route(ExportPhotoDevice& ed, const ExportPhotoRequest& r, Buffer coverage,
                     const base::CancelFlag* cancel) {
  Device& device = ed.device;
  const PyramidPipelines& pipelines = *ed.pipelines;
  const decode::DevelopedPhoto& photo = *r.photo;
  const std::uint32_t w = width_of(photo), h = height_of(photo);
  // Widened before multiplying, so that the byte sizes made from it do not wrap at 32 bits.
  const std::uint64_t n = std::uint64_t{w} * h;
  PreparedExportPhoto out;
  out.coverage_buffer = std::move(coverage);

  // The working buffer for the rest of this route. It needs kCopyDst for the upload and the
  // retouched pixels, and kCopySrc for reading results back.
  auto buffer = reuse_or_create_buffer(device, ed.photo_slot, "Export photo", 12 * n,
                                       kStorage | kCopyDst | kCopySrc);
  if (!buffer.has_value()) return export_failure_of(buffer.error());
  if (n > 0) {
    auto pixels = packed_pixels(photo.image.pixels);
    if (!pixels.has_value()) return failed(pixels.error(), cancel);
    base::Status written = device.write_values(*buffer, 0, std::span<const float>(*pixels));
    if (!written.has_value()) return export_failure_of(written.error());
  }
  // The default crop limits what is measured, not what is exported: the steps below still work on
  // all w x h pixels.
  const std::optional<PixelRect> rect = default_crop_pixel_rect(crop_facts_of(photo), true);
  const CropRect crop =
      rect ? CropRect{static_cast<std::uint32_t>(rect->x0), static_cast<std::uint32_t>(rect->y0),
                      static_cast<std::uint32_t>(rect->x1), static_cast<std::uint32_t>(rect->y1)}
           : CropRect{0, 0, w, h};
  // A measurement copy of "Export photo" at a long edge.
  const auto device_copy = [&](std::uint32_t edge, bool raw) -> Or<SharedDevelopment> {
    // The size comes from the whole photo while the pixels come from the crop rectangle. The copy
    // shows the buffer as it is at the time of the call, so moving a call past a step changes what
    // is measured.
    const ReducedSize size = reduced_size(w, h, edge);
    Or<std::vector<float>> texels = box_reduce_on_export_device(
        pipelines, device, *buffer, w, h, crop, size.width, size.height, raw, cancel);
    if (auto* f = std::get_if<ExportPhotoFailure>(&texels)) return *f;
    auto copy = measured(photo, size.width, size.height, std::get<0>(texels), r.lens);
    if (!copy.has_value()) return failed(copy.error(), cancel);
    return *copy;
  };

  // D3: the raw measure of the reference photo.
  if (!r.reference_photo->description.rendered) {
    // The same photo is already in the buffer and still unaltered here, so the device can reduce
    // it. This has to stay ahead of noise reduction, which overwrites those pixels.
    if (r.reference_photo == r.photo) {
      Or<SharedDevelopment> copy = device_copy(128, true);
      if (auto* f = std::get_if<ExportPhotoFailure>(&copy)) return *f;
      out.raw_measure = std::get<0>(copy);
    } else {
      // Another reference photo was never uploaded, so its copy is made on the CPU, with the same
      // edge of 128 and no clipping.
      if (is_cancelled(cancel)) return export_superseded();
      auto copy = cpu_measurement(*r.reference_photo, 128, false, r.lens);
      if (!copy.has_value()) return failed(copy.error(), cancel);
      out.raw_measure = *copy;
    }
  }
  // D4 to D6: noise reduction in place.
  const float scale =
      r.form == NoiseForm::kLinear ? denoise_level_offset(photo) : noise_scale(photo);
  const std::array<float, 3> wb = {photo.description.gains[0], photo.description.gains[1],
                                   photo.description.gains[2]};
  const bool chroma = r.plan && r.plan->chroma;
  const bool luma = r.plan && r.plan->luma;
  // Chroma goes first and luma then works on its result, as on the CPU route.
  if (chroma) {
    base::Status s = denoise_chroma_on_gpu(pipelines, device, false, *buffer, w, h, wb, scale,
                                           r.plan->chroma_strengths, cancel, r.form);
    if (!s.has_value()) return export_failure_of(s.error());
  }
  if (luma) {
    base::Status s = denoise_luma_on_gpu(
        pipelines, device, false, *buffer, w, h, wb, scale,
        {r.plan->luma_amount, r.plan->luma_detail, r.plan->luma_contrast}, cancel, r.form);
    if (!s.has_value()) return export_failure_of(s.error());
  }
  // Tells whether the buffer has moved away from r.photo, and so whether a CPU step has to read it
  // back first.
  const bool denoised = chroma || luma;
  // Brings the buffer's current pixels back as a full-size photo that keeps the source photo's
  // other facts.
  const auto read_photo = [&]() -> Or<SharedDevelopment> {
    Or<std::vector<float>> pixels = read_back_export_rgb_f32(device, *buffer, w, h, cancel);
    if (auto* f = std::get_if<ExportPhotoFailure>(&pixels)) return *f;
    auto p = photo_with_pixels(photo, w, h, std::get<0>(pixels));
    if (!p.has_value()) return failed(p.error(), cancel);
    return *p;
  };
  // D7: the measure before retouching.
  {
    Or<SharedDevelopment> copy = device_copy(512, false);
    if (auto* f = std::get_if<ExportPhotoFailure>(&copy)) return *f;
    out.measure_before_retouch = std::get<0>(copy);
    // Both measures are the same copy until retouching replaces the second, so without retouching
    // they stay equal.
    out.measure = out.measure_before_retouch;
  }
  // D8: retouching on the CPU, its result written back.
  const bool texture = r.texture_amount != 0.0f;  // NaN counts as not 0
  // Set only when the retouched photo is also the final one, which saves reading back pixels the
  // CPU already has.
  SharedDevelopment retouched_finish;
  if (r.retouch) {
    // Without noise reduction the original photo equals the buffer, and the costly read-back is
    // skipped.
    SharedDevelopment base_photo = r.photo;
    if (denoised) {
      Or<SharedDevelopment> back = read_photo();
      if (auto* f = std::get_if<ExportPhotoFailure>(&back)) return *f;
      base_photo = std::get<0>(back);
    }
    // The retouch function is not given the cancel flag, so the flag is tested just before it and
    // again just after.
    if (is_cancelled(cancel)) return export_superseded();
    auto retouched = r.retouch(*base_photo);
    if (!retouched.has_value()) return failed(retouched.error(), cancel);
    if (is_cancelled(cancel)) return export_superseded();
    auto pixels = packed_pixels((*retouched)->image.pixels);
    if (!pixels.has_value()) return failed(pixels.error(), cancel);
    // Later steps read the buffer as w x h, so the retouched photo must keep the size of the one
    // it was made from.
    base::Status written = device.write_values(*buffer, 0, std::span<const float>(*pixels));
    if (!written.has_value()) return export_failure_of(written.error());
    // Taken after the write-back and before Texture, so this measure sees the retouching but not
    // the Texture.
    Or<SharedDevelopment> copy = device_copy(512, false);
    if (auto* f = std::get_if<ExportPhotoFailure>(&copy)) return *f;
    out.measure = std::get<0>(copy);
    if (!texture && r.keep_photo) retouched_finish = *retouched;
  }
  // D9: Texture on the device.
  if (texture) {
    // The starting octave depends on the photo and the request's detail scale, not on anything the
    // earlier steps changed.
    const std::uint64_t start = texture_start_octave(photo, r.detail_scale);
    if (auto f = texture_export_photo_on_gpu(pipelines, device, *buffer, w, h, start,
                                             r.texture_amount, cancel)) {
      return *f;
    }
  }
  // D10: the finished photo on the CPU when the caller needs it and a step changed it.
  if (r.keep_photo) {
    // Three cases: the retouched photo is reused as it is; Texture, or noise reduction without
    // retouching, forces a read-back; and if no step changed the pixels, finished_photo is not set
    // and the caller's own photo still holds.
    if (retouched_finish != nullptr) {
      out.finished_photo = retouched_finish;
    } else if (texture || (!r.retouch && denoised)) {
      Or<SharedDevelopment> back = read_photo();
      if (auto* f = std::get_if<ExportPhotoFailure>(&back)) return *f;
      out.finished_photo = std::get<0>(back);
    }
  }
  // This route hands on a device buffer as the source, where the CPU route hands on a photo.
  out.source = *buffer;
  return out;
}

// The CPU route (steps C1 to C6).
Outcome cpu_route(const ExportPhotoRequest& r, Buffer coverage, const base::CancelFlag* cancel) {
  PreparedExportPhoto out;
  out.coverage_buffer = std::move(coverage);
  // Each step swaps this pointer for a new photo, so r.photo keeps its original pixels and also
  // serves when no noise reduction is planned.
  SharedDevelopment denoised = r.photo;
  if (r.plan && (r.plan->chroma || r.plan->luma)) {
    if (is_cancelled(cancel)) return export_superseded();
    if (r.plan->chroma) {
      auto done = color_denoise_photo(r.plan->chroma_strengths, *denoised, cancel);
      if (!done.has_value()) return failed(done.error(), cancel);
      denoised = *done;
    }
    // Works on the chroma result when there is one, since the pointer above has already moved on.
    if (r.plan->luma) {
      auto done = luma_denoise_photo(
          {r.plan->luma_amount, r.plan->luma_detail, r.plan->luma_contrast}, *denoised, cancel);
      if (!done.has_value()) return failed(done.error(), cancel);
      denoised = *done;
    }
  }
  // The measurement copies take no cancel flag, so it is tested between them; a cancel is noticed
  // at the next step at the latest.
  if (is_cancelled(cancel)) return export_superseded();
  if (!r.reference_photo->description.rendered) {
    // Uses the reference photo itself, never the denoised one, to match the device route's copy
    // taken before noise reduction.
    auto raw = cpu_measurement(*r.reference_photo, 128, false, r.lens);
    if (!raw.has_value()) return failed(raw.error(), cancel);
    out.raw_measure = *raw;
  }
  if (is_cancelled(cancel)) return export_superseded();
  // Measured after noise reduction and before retouching, with edge 512 and clipping, as on the
  // device route.
  auto before = cpu_measurement(*denoised, 512, true, r.lens);
  if (!before.has_value()) return failed(before.error(), cancel);
  out.measure_before_retouch = *before;
  if (is_cancelled(cancel)) return export_superseded();
  SharedDevelopment retouched = denoised;
  // Stands as the final measure unless the retouching below replaces it.
  out.measure = out.measure_before_retouch;
  if (r.retouch) {
    auto done = r.retouch(*denoised);
    if (!done.has_value()) return failed(done.error(), cancel);
    retouched = *done;
    // Measured before Texture is applied, so Texture does not influence the measure.
    auto measure = clipped_measurement_copy(*retouched, r.lens);
    if (!measure.has_value()) return failed(measure.error(), cancel);
    out.measure = *measure;
  }
  if (is_cancelled(cancel)) return export_superseded();
  SharedDevelopment finished = retouched;
  if (r.texture_amount != 0.0f) {
    // Two stages: the detail is first extracted from the retouched photo, then put back into that
    // same photo by the requested amount. Only the first stage can be cancelled part way.
    auto detail = texture_detail_photo(*retouched, r.detail_scale, cancel);
    if (!detail.has_value()) return failed(detail.error(), cancel);
    auto textured = texture_photo(*detail, *retouched, r.texture_amount);
    if (!textured.has_value()) return failed(textured.error(), cancel);
    finished = *textured;
  }
  // Both results are the same photo, and finished_photo is set whatever keep_photo says, since
  // here it costs nothing extra.
  out.source = finished;
  out.finished_photo = finished;
  return out;
}

}  // namespace

// Puts the transparency mask into the coverage slot. No mask at all still yields a buffer of at
// least 16 bytes, so there is something to bind; a mask with zero cells gets the same minimum
// size, and its upload is skipped.
std::variant<Buffer, ExportPhotoFailure> export_coverage_buffer(
    Device& device, Buffer& slot, const std::optional<std::vector<std::uint8_t>>& cells,
    std::uint64_t storage_limit) {
  if (!cells) {
    auto b = reuse_or_create_buffer(device, slot, "Export empty coverage", 16, kStorage | kCopyDst);
    if (!b.has_value()) return export_failure_of(b.error());
    return *b;
  }
  const std::vector<std::uint32_t> words = pack_coverage(*cells);
  // The limit is tested on the packed size: 10 cells make 3 words, or 12 bytes. Going over it is
  // reported as not possible now with the limit reason, before the device is asked for anything.
  if (4 * std::uint64_t{words.size()} > storage_limit) {
    return ExportPhotoFailure{ExportPhotoFailure::Kind::kNotPossibleNow, kReasonLimit,
                              std::string(kCoverageTooLarge), std::nullopt};
  }
  auto b = reuse_or_create_buffer(device, slot, "Export transparency mask", 4 * words.size(),
                                  kStorage | kCopyDst);
  if (!b.has_value()) return export_failure_of(b.error());
  if (!words.empty()) {
    base::Status written = device.write_values(*b, 0, std::span<const std::uint32_t>(words));
    if (!written.has_value()) return export_failure_of(written.error());
  }
  return *b;
}

// The entry to both routes: on_device chooses between them, so despite the name the work may run
// wholly on the CPU. The coverage buffer is made first because either route hands it on, and the
// CPU route therefore needs a working device too.
std::variant<PreparedExportPhoto, ExportPhotoFailure> denoise_export_photo_on_gpu(
    ExportPhotoDevice& ed, const ExportPhotoRequest& r, const base::CancelFlag* cancel) {
  if (is_cancelled(cancel)) return export_superseded();
  // Both pointers are followed without further tests in the two routes, so this check has to come
  // before either is entered.
  if (r.photo == nullptr || r.reference_photo == nullptr) {
    return failed(base::Error(base::ErrorKind::kInvalid, "The export has no photo"), cancel);
  }
  Or<Buffer> made =
      export_coverage_buffer(ed.device, ed.coverage_slot, r.coverage, r.storage_limit);
  if (auto* f = std::get_if<ExportPhotoFailure>(&made)) return *f;
  Buffer coverage = std::get<Buffer>(made);
  if (!r.on_device) return cpu_route(r, std::move(coverage), cancel);
  // Built at the first photo that takes the device route and kept in ed, so later photos using the
  // same ed skip this. The CPU route never needs them.
  if (ed.pipelines == nullptr) {
    auto built = build_pyramid_pipelines(ed.device);
    if (!built.has_value()) return export_failure_of(built.error());
    ed.pipelines = *built;
  }
  return device_route(ed, r, std::move(coverage), cancel);
}

}  // namespace trevanoke::engine::gpu
