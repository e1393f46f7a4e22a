// Texture's per-channel log2 Laplacian pyramid on the GPU, anchored to the octaves of the
// full-size photo: the preview form reads the detail back as 16-bit steps (and always answers,
// on the CPU when the GPU cannot or may not be used), the export form applies it to the export
// photo's buffer on the device without a read-back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/gpu/export_photo_failure.h"
#include "trevanoke/engine/gpu/pyramid_context.h"
#include "trevanoke/engine/local/texture_pass.h"

namespace trevanoke::engine::gpu {

// A level: its size and its octave in the full-size photo (the index into the gain and width
// tables).
struct TextureLevel {
  std::uint32_t width = 0, height = 0;
  std::uint64_t index = 0;
};

// The levels from w × h at start octave s: none when a side is below 4 or s is above 5;
// otherwise level 0 and halvings while the last index is at most 4 and both halves at least 4.
std::vector<TextureLevel> plan_texture_levels(std::uint32_t width, std::uint32_t height,
                                              std::uint64_t start);

// The start octave for a detail scale: the smaller of the scale and the photo's own reduction
// (with a full size known), as round(−log2) with halves away from zero, at least 0.
std::uint64_t texture_start_octave(const decode::DevelopedPhoto& photo, float detail_scale);

// Records the passes that leave in level buffer 0 the Texture detail of `channel` (0 R, 1 G,
// 2 B) of the photo buffer: one more level buffer than levels.
base::Status encode_texture_channel_pyramid(
    const PyramidPipelines& pipelines, Device& device, Commands& commands, const Buffer& photo,
    std::span<const Buffer> level_buffers, const Buffer& scratch, std::uint32_t width,
    std::uint32_t height, std::span<const TextureLevel> levels, std::uint32_t channel);

// The Texture detail of the photo at `detail_scale`: on the GPU when the context is On, the photo
// fits and no pyramid failure is recorded, else (and after a GPU failure, which is recorded) on
// the CPU. Only a cancellation or a failure of the CPU detail reaches the caller. The GPU reads
// the photo resident under `resident` (the photo itself when null) without a copy, and uploads
// it for the call only when it is not on the device.
base::Result<texture::TextureDetail> texture_pyramid_photo(const decode::DevelopedPhoto& photo,
                                                           float detail_scale,
                                                           const base::CancelFlag* cancel,
                                                           GpuContext* context,
                                                           const void* resident = nullptr);

// Texture `amount` applied on the export device to its photo buffer of width × height, from
// `start` octave; nothing when the strength is 0 or there is no pyramid.
std::optional<ExportPhotoFailure> texture_export_photo_on_gpu(
    const PyramidPipelines& pipelines, Device& device, const Buffer& photo, std::uint32_t width,
    std::uint32_t height, std::uint64_t start, float amount, const base::CancelFlag* cancel);

}  // namespace trevanoke::engine::gpu
