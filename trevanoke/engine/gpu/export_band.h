// One export band on the export device after its develop: the finishing passes the plan asks
// for (sharpening, vignette and grain, the resize, packing, or the HDR master's forms), the copy
// of the finished samples into the band's staging buffer (two alternate by band parity so the one
// being read is never the one being written), and the band's read-back into the export image.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/engine/gpu/export_device.h"
#include "trevanoke/engine/gpu/export_finish.h"
#include "trevanoke/engine/pixel/rendered.h"

namespace trevanoke::engine::gpu {

// The band's output pixels, packed words and read-back bytes (3, 6 or 12 bytes a pixel, whole
// 32-bit words for packed samples).
struct BandSizes {
  std::uint64_t pixels = 0;
  std::uint64_t packed_words = 0;
  std::uint64_t readback_bytes = 0;
};
BandSizes band_sizes(const ExportFinishPlan& plan, std::uint32_t out_rows);

// The export image the bands are read into: 3 × Wo × Ho samples of the plan's sample format,
// zero to start with.
using ExportSamples =
    std::variant<std::vector<float>, std::vector<std::uint8_t>, std::vector<std::uint16_t>>;
ExportSamples export_samples_for(const ExportFinishPlan& plan);

// The buffers every band of a plan shares, taken from the device's kept slots (sized for the
// plan's largest band) and the weight table written once.
struct FinishBuffers {
  Buffer weights, scratch, resized, packed;
  std::uint64_t staging_bytes = 0;
};
base::Result<FinishBuffers> finish_buffers(ExportDevice& device, const ExportFinishPlan& plan);

// Records the band's finishing passes over `pixels` (the band's held rows, three floats a pixel,
// W a row) and the copy of its finished samples to byte 0 of `staging`.
base::Status encode_band_finish(ExportDevice& device, const ExportFinishPlan& plan,
                                const FinishBand& band, const FinishBuffers& buffers,
                                const Buffer& pixels, const Buffer& staging, Commands& commands);

// The read-back of the band submitted last.
struct PendingReadback {
  Buffer staging;
  unsigned parity = 0;
  std::uint64_t submission = 0;
  std::uint64_t pixels = 0;
  std::uint64_t readback_bytes = 0;
  std::uint32_t out_y0 = 0;
};

// Waits for the band's submission and copies its samples into the image from output row
// `out_y0`. A failed wait or read empties the staging slot of the parity; a cancellation seen
// after the wait leaves it.
std::optional<ExportPhotoFailure> read_back_export_band(ExportDevice& device,
                                                        PendingReadback pending,
                                                        std::uint32_t out_width,
                                                        ExportSamples& image,
                                                        const base::CancelFlag* cancel);
// Drops a pending read-back and empties its staging slot.
void abandon_pending_readback(ExportDevice& device, std::optional<PendingReadback>& pending);

// The image as a Rendered of the plan's output space.
Rendered rendered_of(ExportSamples samples, const ExportFinishPlan& plan);

}  // namespace trevanoke::engine::gpu

namespace trevanoke::engine::gpu {

// The bands of the plan in order, pipelined: band k is developed (`develop_band(band, commands)`
// records its develop into the band's commands and gives the buffer of its held rows, or a
// failure), finished and submitted, and only then is band k - 1 read back. The export image, or
// the first failure (the pending read-back abandoned).
template <class DevelopBand>
std::variant<ExportSamples, ExportPhotoFailure> run_export_bands(ExportDevice& device,
                                                                 const ExportFinishPlan& plan,
                                                                 DevelopBand&& develop_band,
                                                                 const base::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) return export_superseded();
  ExportSamples image = export_samples_for(plan);
  if (plan.bands.empty()) return image;
  base::Result<FinishBuffers> buffers = finish_buffers(device, plan);
  if (!buffers) return export_failure_of(buffers.error());
  std::optional<PendingReadback> pending;
  const auto stop = [&](ExportPhotoFailure f) {
    abandon_pending_readback(device, pending);
    return f;
  };
  for (std::size_t k = 0; k < plan.bands.size(); ++k) {
    const FinishBand& band = plan.bands[k];
    if (cancel != nullptr && cancel->is_cancelled()) return stop(export_superseded());
    Commands commands("Export band");
    std::variant<Buffer, ExportPhotoFailure> pixels = develop_band(band, commands);
    if (auto* f = std::get_if<ExportPhotoFailure>(&pixels)) return stop(std::move(*f));
    const auto parity = static_cast<unsigned>(k % 2);
    base::Result<Buffer> staging = kept_buffer(device, KeptSlot::kStaging, "Export band staging",
                                               buffers->staging_bytes, kMapRead | kCopyDst, parity);
    if (!staging) return stop(export_failure_of(staging.error()));
    if (base::Status s = encode_band_finish(device, plan, band, *buffers, std::get<Buffer>(pixels),
                                            *staging, commands);
        !s) {
      return stop(export_failure_of(s.error()));
    }
    if (cancel != nullptr && cancel->is_cancelled()) return stop(export_superseded());
    base::Result<std::uint64_t> index = device.device.submit(std::move(commands), false);
    if (!index) return stop(export_failure_of(index.error()));
    const BandSizes sizes = band_sizes(plan, band.out_y1 - band.out_y0);
    PendingReadback next{*staging, parity, *index, sizes.pixels, sizes.readback_bytes, band.out_y0};
    if (pending) {
      PendingReadback previous = *pending;
      pending = next;
      if (std::optional<ExportPhotoFailure> f =
              read_back_export_band(device, previous, plan.out_width, image, cancel)) {
        return stop(std::move(*f));
      }
    } else {
      pending = next;
    }
  }
  PendingReadback last = *pending;
  pending.reset();
  if (std::optional<ExportPhotoFailure> f =
          read_back_export_band(device, last, plan.out_width, image, cancel)) {
    return *f;
  }
  return image;
}

}  // namespace trevanoke::engine::gpu
