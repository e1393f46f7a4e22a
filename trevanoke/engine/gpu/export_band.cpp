/*
 * Sizes, records and reads back the finishing work of one export band. finish_buffers runs once
 * per plan and sizes its buffers for the tallest band, so the bands share them and each overwrites
 * what the last one left there. For a band, encode_band_finish records the passes and the copy to
 * staging, the caller submits, and read_back_export_band then waits for that submission and places
 * the samples in the image. Staging size, copy length and mapped range all come from band_sizes,
 * so a change of sample layout has to start there. rendered_of turns the filled image into the
 * result.
 */
#include "trevanoke/engine/gpu/export_band.h"

#include <algorithm>
#include <cstring>

namespace trevanoke::engine::gpu {
namespace {

// Rounds up, so a partly covered group still runs: 4000 gives 250 groups and 4001 gives 251. 0
// gives 0, which the dispatch helper in encode_band_finish skips.
std::uint32_t groups16(std::uint64_t n) {
  return static_cast<std::uint32_t>((n + 15) / 16);
}

ExportPhotoFailure failure_of(const base::Error& e) {
  return export_failure_of(e);
}

}  // namespace

// Packed samples are rounded up to whole words. For 5 pixels (15 samples), format 1 takes (15 + 3)
// / 4 = 4 words or 16 bytes, and format 2 takes (15 + 1) / 2 = 8 words or 32 bytes. The float
// format needs 60 bytes and leaves packed_words at 0, which also means that no packing dispatch is
// sized.
BandSizes band_sizes(const ExportFinishPlan& plan, std::uint32_t out_rows) {
  BandSizes s;
  s.pixels = std::uint64_t{out_rows} * plan.out_width;
  switch (plan.sample_format) {
    case 1:
      s.packed_words = (3 * s.pixels + 3) / 4;
      s.readback_bytes = 4 * s.packed_words;
      break;
    case 2:
      s.packed_words = (3 * s.pixels + 1) / 2;
      s.readback_bytes = 4 * s.packed_words;
      break;
    default:
      s.readback_bytes = 12 * s.pixels;
      break;
  }
  return s;
}

// The alternative chosen here fixes the sample width that read_back_export_band copies with, so
// these cases must match those of band_sizes.
ExportSamples export_samples_for(const ExportFinishPlan& plan) {
  const std::size_t n = 3 * std::size_t{plan.out_width} * plan.out_height;
  switch (plan.sample_format) {
    case 1:
      return std::vector<std::uint8_t>(n, 0);
    case 2:
      return std::vector<std::uint16_t>(n, 0);
    default:
      return std::vector<float>(n, 0.0f);
  }
}

base::Result<FinishBuffers> finish_buffers(ExportDevice& device, const ExportFinishPlan& plan) {
  // Starting at 1 keeps the row counts used for sizing above zero even when the bands hold no
  // rows.
  std::uint64_t held_max = 1, out_max = 1;
  for (const FinishBand& b : plan.bands) {
    held_max = std::max<std::uint64_t>(held_max, b.held_y1 - b.held_y0);
    out_max = std::max<std::uint64_t>(out_max, b.out_y1 - b.out_y0);
  }
  const std::uint64_t w = plan.width;
  FinishBuffers f;
  TREVANOKE_ASSIGN_OR_RETURN(f.weights,
                             kept_buffer(device, KeptSlot::kFinishWeights, "Export finish weights",
                                         4 * plan.weights.size(), kStorage | kCopyDst));
  TREVANOKE_TRY(device.device.write_values(f.weights, 0, std::span<const float>(plan.weights)));
  // One scratch buffer serves two uses, so it takes the larger size, not the sum: a float per held
  // pixel, or three floats per pixel at source width by output rows for the resize. With w = 1000,
  // 300 held rows and 200 output rows that is max(1,200,000, 2,400,000) bytes.
  TREVANOKE_ASSIGN_OR_RETURN(
      f.scratch,
      kept_buffer(device, KeptSlot::kScratch, "Export band scratch",
                  std::max(4 * held_max * w, plan.resize ? 12 * w * out_max : 0), kStorage));
  // Every pass binds all six buffers, so an unused one still has to exist; 16 bytes stand in when
  // there is no resize, and likewise for the packed output of float plans.
  TREVANOKE_ASSIGN_OR_RETURN(
      f.resized, kept_buffer(device, KeptSlot::kResized, "Export band resized output",
                             plan.resize ? 12 * std::uint64_t{plan.out_width} * out_max : 16,
                             kStorage | kCopySrc));
  const BandSizes largest = band_sizes(plan, static_cast<std::uint32_t>(out_max));
  TREVANOKE_ASSIGN_OR_RETURN(
      f.packed,
      kept_buffer(device, KeptSlot::kPacked, "Export band packed output",
                  plan.sample_format == 0 ? 16 : 4 * largest.packed_words, kStorage | kCopySrc));
  f.staging_bytes = largest.readback_bytes;
  return f;
}

base::Status encode_band_finish(ExportDevice& device, const ExportFinishPlan& plan,
                                const FinishBand& band, const FinishBuffers& buffers,
                                const Buffer& pixels, const Buffer& staging, Commands& commands) {
  const std::uint32_t w = plan.width;
  const std::uint32_t held = band.held_y1 - band.held_y0;
  const std::uint32_t valid = band.valid_y1 - band.valid_y0;
  const std::uint32_t out_rows = band.out_y1 - band.out_y0;
  const BandSizes sizes = band_sizes(plan, out_rows);
  const std::uint32_t group_limit = device.device.limits().max_workgroups_per_dimension;
  // Packing works on a flat run of words, 256 to a group, folded into two dimensions when the
  // count passes the device limit. With a limit of 65,535, 25,600,000 words need 100,000 groups,
  // giving px = 65,535 and py = 2. That dispatches more groups than needed, and px goes into the
  // parameters as the row length of the fold.
  std::uint32_t px = 1, py = 1;
  if (sizes.packed_words > 0) {
    const std::uint64_t g = (sizes.packed_words + 255) / 256;
    px = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(std::min<std::uint64_t>(g, group_limit), 1));
    py = static_cast<std::uint32_t>(std::max<std::uint64_t>((g + px - 1) / px, 1));
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      Buffer params,
      device.device.uniform_buffer("Export finish params", finish_params(plan, band, px)));
  const BufferBinding bindings[] = {{0, pixels},          {1, buffers.scratch},
                                    {2, buffers.resized}, {3, buffers.weights},
                                    {4, params},          {5, buffers.packed}};
  const auto run = [&](FinishEntry e, std::uint32_t gx, std::uint32_t gy) {
    if (gx == 0 || gy == 0) return;
    commands.dispatch(device.finish[static_cast<std::size_t>(e)], bindings, gx, gy);
  };
  // Sharpening covers the held rows, margins included, while the spatial effects cover only as
  // many rows as are valid. Sharpening must be finished before the resize, because both draw on
  // the same scratch space.
  if (!plan.hdr) {
    if (plan.sharpen) {
      run(FinishEntry::kBlurHorizontal, groups16(w), groups16(held));
      run(FinishEntry::kSharpen, groups16(w), groups16(held));
    }
    if (plan.spatial_effects) run(FinishEntry::kSpatialEffects, groups16(w), groups16(valid));
    if (plan.resize) {
      run(FinishEntry::kResizeVertical, groups16(w), groups16(out_rows));
      run(FinishEntry::kResizeHorizontal, groups16(plan.out_width), groups16(out_rows));
    }
    if (plan.sample_format == 1) run(FinishEntry::kPackRgb8, px, py);
    if (plan.sample_format == 2) run(FinishEntry::kPackRgb16, px, py);
  } else {
    // The encode pass runs only when a sharpen or resize follows it, whereas the master pass
    // always runs last and at output size. Nothing is packed on this path, so the copy below takes
    // its samples from the resized or the pixel buffer.
    if (plan.sharpen || plan.resize) run(FinishEntry::kHdrSrgbEncode, groups16(w), groups16(held));
    if (plan.sharpen) {
      run(FinishEntry::kBlurHorizontal, groups16(w), groups16(held));
      run(FinishEntry::kHdrSharpen, groups16(w), groups16(held));
    }
    if (plan.resize) {
      run(FinishEntry::kResizeVertical, groups16(w), groups16(out_rows));
      run(FinishEntry::kHdrResizeHorizontal, groups16(plan.out_width), groups16(out_rows));
    }
    run(FinishEntry::kHdrFinishMaster, groups16(plan.out_width), groups16(out_rows));
  }
  if (sizes.readback_bytes == 0) return {};
  if (plan.sample_format != 0 && !plan.hdr) {
    commands.copy(buffers.packed, 0, staging, 0, sizes.readback_bytes);
  } else if (plan.resize) {
    commands.copy(buffers.resized, 0, staging, 0, sizes.readback_bytes);
  } else {
    // Without a resize the finished samples lie in the band's own pixels, below the margin rows.
    // With w = 1000, held_y0 = 96 and valid_y0 = 100 the copy starts at 12 × 1000 × 4 = 48,000
    // bytes. The length comes from the output size, so output and valid rows must agree here.
    const std::uint64_t offset = 12 * std::uint64_t{w} * (band.valid_y0 - band.held_y0);
    commands.copy(pixels, offset, staging, 0, sizes.readback_bytes);
  }
  return {};
}

std::optional<ExportPhotoFailure> read_back_export_band(ExportDevice& device,
                                                        PendingReadback pending,
                                                        std::uint32_t out_width,
                                                        ExportSamples& image,
                                                        const base::CancelFlag* cancel) {
  Buffer& slot = device.slot(KeptSlot::kStaging, pending.parity);
  if (std::optional<ExportPhotoFailure> f =
          wait_export_submission(device, pending.submission, cancel)) {
    // Emptying the slot after a device fault or timeout makes the next band of this parity start
    // from a new staging buffer.
    if (f->kind != ExportPhotoFailure::Kind::kSuperseded) slot = Buffer();
    return f;
  }
  if (cancel != nullptr && cancel->is_cancelled()) return export_superseded();
  if (pending.readback_bytes == 0) return std::nullopt;
  auto bytes = device.device.read_mapped(pending.staging, 0, pending.readback_bytes);
  if (!bytes) {
    slot = Buffer();
    ExportPhotoFailure f = failure_of(bytes.error());
    // Whatever class the error had, a failed mapping is reported as a lost device, so it ends the
    // export as fatal.
    f.kind = ExportPhotoFailure::Kind::kFatal;
    f.reason = kReasonDeviceLost;
    f.text = "GPU mapped range failed: " + bytes.error().message;
    return f;
  }
  // The count comes from the pixels and not from readback_bytes, which may include padding: 5
  // pixels of 8-bit samples copy 15 of the 16 mapped bytes. The band's rows must lie within the
  // image's out_height.
  const std::size_t first = 3 * std::size_t{pending.out_y0} * out_width;
  const std::size_t count = 3 * pending.pixels;
  std::visit(
      [&](auto& samples) {
        using T = typename std::decay_t<decltype(samples)>::value_type;
        std::memcpy(samples.data() + first, bytes->data(), count * sizeof(T));
      },
      image);
  return std::nullopt;
}

// Nobody has waited for this submission, so its buffer is dropped rather than kept for reuse.
// Resetting the optional makes a second call do nothing.
void abandon_pending_readback(ExportDevice& device, std::optional<PendingReadback>& pending) {
  if (!pending) return;
  device.slot(KeptSlot::kStaging, pending->parity) = Buffer();
  pending.reset();
}

Rendered rendered_of(ExportSamples samples, const ExportFinishPlan& plan) {
  Rendered r;
  r.width = plan.out_width;
  r.height = plan.out_height;
  r.space = static_cast<OutputSpace>(plan.output_space);
  // Floats are copied because a vector of float cannot be handed over as a vector of RgbF; the
  // copy relies on RgbF being exactly three packed floats. The integer formats keep their flat
  // layout and are moved.
  if (auto* f = std::get_if<std::vector<float>>(&samples)) {
    std::vector<RgbF> pixels(f->size() / 3);
    std::memcpy(pixels.data(), f->data(), pixels.size() * sizeof(RgbF));
    r.samples = std::move(pixels);
  } else if (auto* u8 = std::get_if<std::vector<std::uint8_t>>(&samples)) {
    r.samples = std::move(*u8);
  } else {
    r.samples = std::move(std::get<std::vector<std::uint16_t>>(samples));
  }
  return r;
}

}  // namespace trevanoke::engine::gpu
