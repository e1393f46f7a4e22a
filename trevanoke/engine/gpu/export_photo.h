// The whole-photo work of a GPU export pass, done once per attempt before the bands: the
// transparency mask on the export device, colour and luminance noise reduction, retouching,
// Texture and the measurement copies the tone stage measures. The device route keeps the photo
// on the export device as "Export photo" (retouching alone runs on the CPU); the CPU route, for
// a photo that does not fit the device, runs the same steps on the CPU. Both give the same
// photo. Also the export device's own read-backs and box reduction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/gpu/device_noise_reduction.h"
#include "trevanoke/engine/gpu/export_photo_failure.h"
#include "trevanoke/engine/gpu/pyramid.h"
#include "trevanoke/engine/local/colour_noise.h"
#include "trevanoke/engine/local/photo_denoise.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine::gpu {

// The export device as the photo preparation uses it: the device, its own pyramid pipelines
// (with their dummy buffer) and the two buffer-cache slots, photo and coverage.
struct ExportPhotoDevice {
  Device device;
  std::shared_ptr<const PyramidPipelines> pipelines;
  Buffer photo_slot;
  Buffer coverage_slot;
};

// The slot's buffer when its usage covers `usage` and its size lies between the need (rounded up
// to a multiple of 4, at least 16 bytes) and max(2 × need, 64 KiB); else a new buffer put into
// the slot.
base::Result<Buffer> reuse_or_create_buffer(Device& device, Buffer& slot, std::string_view label,
                                            std::uint64_t size, std::uint32_t usage);

// The export forms of the read-backs: failures as ExportPhotoFailure (cancellation kind 0,
// read-back faults kind 4 with reason 6).
std::variant<std::vector<float>, ExportPhotoFailure> read_back_export_rgb_f32(
    Device& device, const Buffer& source, std::uint32_t width, std::uint32_t height,
    const base::CancelFlag* cancel);
std::variant<std::vector<float>, ExportPhotoFailure> read_back_export_f32(
    Device& device, Commands commands, const Buffer& source, std::uint64_t count,
    const base::CancelFlag* cancel);

// A crop rectangle in source pixels, end exclusive.
struct CropRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The box reduction of an RGB buffer to out_w × out_h with sources clamped into the crop, each
// source texel clipped at black unless `keep_raw`.
std::variant<std::vector<float>, ExportPhotoFailure> box_reduce_on_export_device(
    const PyramidPipelines& pipelines, Device& device, const Buffer& source, std::uint32_t src_w,
    std::uint32_t src_h, CropRect crop, std::uint32_t out_w, std::uint32_t out_h, bool keep_raw,
    const base::CancelFlag* cancel);

// A new photo with the source's description and image fields and the given pixels (packed RGB).
base::Result<SharedDevelopment> photo_with_pixels(const decode::DevelopedPhoto& source,
                                                  std::uint32_t width, std::uint32_t height,
                                                  std::span<const float> pixels);

// The default-crop facts of a developed photo.
DefaultCropFacts crop_facts_of(const decode::DevelopedPhoto& photo);

// The stored lens corrections applied to a measurement copy (the caller binds the lens flag and
// the photo's lens data); none leaves the copy as it is.
using MeasurementLens = std::function<base::Status(base::Image3F&)>;
// The retouching of the photo (its spot removals and red-eye corrections); none when both lists
// are empty.
using RetouchPhoto =
    std::function<base::Result<SharedDevelopment>(const decode::DevelopedPhoto& photo)>;

// reduce_cropped_for_measurement at a long edge of 512 with clipping at black, then the lens
// corrections.
base::Result<SharedDevelopment> clipped_measurement_copy(const decode::DevelopedPhoto& photo,
                                                         const MeasurementLens& lens);

struct ExportPhotoRequest {
  std::shared_ptr<const decode::DevelopedPhoto> reference_photo;
  std::shared_ptr<const decode::DevelopedPhoto> photo;
  std::optional<color_noise::NoiseReductionPlan> plan;
  // The device route's noise reduction: the whole-photo square-root form, or the clean-up
  // layer's linear form (the one the CPU export runs), whose levels start at the photo's level
  // offset.
  NoiseForm form = NoiseForm::kSquareRoot;
  RetouchPhoto retouch;
  float texture_amount = 0.0f;
  float detail_scale = 1.0f;
  MeasurementLens lens;
  bool keep_photo = false;
  bool on_device = false;
  std::uint64_t storage_limit = 0;
  // The transparency mask's cells (one byte each), when the photo has one.
  std::optional<std::vector<std::uint8_t>> coverage;
};

struct PreparedExportPhoto {
  Buffer coverage_buffer;
  SharedDevelopment measure;
  SharedDevelopment measure_before_retouch;
  // The device route's "Export photo" buffer, or the CPU route's finished photo.
  std::variant<Buffer, SharedDevelopment> source;
  SharedDevelopment raw_measure;  // none for a photo from a raster file
  SharedDevelopment finished_photo;
};

inline constexpr std::string_view kCoverageTooLarge =
    "Coverage mask exceeds GPU storage buffer limit";

// The mask packed four cells to a little-endian word, the last word padded with zeros.
std::vector<std::uint32_t> pack_coverage(std::span<const std::uint8_t> cells);

// The transparency mask's buffer from the coverage slot: "Export transparency mask" holding the
// packed cells, or the 16-byte "Export empty coverage" (nothing written) for a photo without a
// mask; kind 2 (reason 3) when the packed mask exceeds the storage limit.
std::variant<Buffer, ExportPhotoFailure> export_coverage_buffer(
    Device& device, Buffer& slot, const std::optional<std::vector<std::uint8_t>>& cells,
    std::uint64_t storage_limit);

std::variant<PreparedExportPhoto, ExportPhotoFailure> denoise_export_photo_on_gpu(
    ExportPhotoDevice& device, const ExportPhotoRequest& request, const base::CancelFlag* cancel);

}  // namespace trevanoke::engine::gpu
