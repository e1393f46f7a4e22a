// The shared machinery of the Laplacian-pyramid filters on the GPU: the 25 kernels of the
// pyramid shader as compute pipelines, the one-call pass encoder with its 48-byte parameter
// block, the limit test every pyramid user makes before it allocates, and the two read-backs
// that bring pyramid results to the host. Planes are row-major f32 storage buffers without row
// padding: RGB planes three floats a texel, chroma planes two, scalar planes one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine {

// Built once per device and read-only afterwards: the 30 pipelines in table order and the
// 16-byte "Pyramid dummy" buffer bound as the second input of passes that have none.
struct PyramidPipelines {
  std::array<gpu::Pipeline, 30> pipelines;
  gpu::Buffer dummy;
};

}  // namespace trevanoke::engine

namespace trevanoke::engine::gpu {

// The kernels, in pipeline-table order.
enum class PyramidEntry : std::uint8_t {
  kChromaExtract = 0,
  kDownVec2H = 1,
  kDownVec2V = 2,
  kUpVec2H = 3,
  kUpVec2VSub = 4,
  kChromaBlockStatsL0 = 5,
  kChromaBlockStats = 6,
  kMaskDownL0 = 7,
  kMaskDown = 8,
  kUpVec2VReconstructChroma = 9,
  kChromaWriteback = 10,
  kLumaExtract = 11,
  kDownF32H = 12,
  kDownF32V = 13,
  kUpF32H = 14,
  kUpF32VSub = 15,
  kLumaBlockStats = 16,
  kUpF32VReconstructLuma = 17,
  kLumaWriteback = 18,
  kTextureExtract = 19,
  kUpF32VCompressTexture = 20,
  kUpF32VAddInplace = 21,
  kTextureApplyChannel = 22,
  kBoxReduce = 23,
  kHalveRgb = 24,
  // The linear forms of the clean-up layer's noise reduction (the preview's reference).
  kChromaExtractLinear = 25,
  kChromaWritebackLinear = 26,
  kLumaGuideLinear = 27,
  kLumaExtractLinear = 28,
  kLumaWritebackLinear = 29,
};
inline constexpr std::size_t kPyramidEntryCount = 30;

// The entry point's name, which labels its pipeline and its passes.
std::string_view pyramid_entry_name(PyramidEntry entry);

// The parameter block of a pass: twelve four-byte fields in this order (48 bytes). Fields an
// entry does not use stay 0.
struct PyramidParams {
  std::uint32_t src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
  std::uint32_t aux0 = 0, aux1 = 0, aux2 = 0, aux3 = 0;
  float f0 = 0.0f, f1 = 0.0f, f2 = 0.0f, f3 = 0.0f;

  ParamBlock block() const;
};

// The parameters of a pass that reads a source of sw x sh texels and writes dw x dh.
inline PyramidParams pyramid_sizes(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                                   std::uint32_t dh) {
  PyramidParams p;
  p.src_w = sw;
  p.src_h = sh;
  p.dst_w = dw;
  p.dst_h = dh;
  return p;
}

// A side of the next coarser pyramid level (rounded up).
inline std::uint32_t pyramid_half(std::uint32_t n) {
  return n - n / 2;
}

// The threshold of the clip test: a texel is measurable while every channel stays below this
// share of its white-balance multiplier.
inline constexpr float MEASURABLE_PEAK = 0.95f;

using ::trevanoke::engine::PyramidPipelines;

base::Result<std::shared_ptr<const PyramidPipelines>> build_pyramid_pipelines(Device& device);

// Records one pass of `entry` into `commands` (nothing for an empty destination): a new
// "Pyramid uniform" buffer with the block, the three buffers bound whole, ⌈dst_w/16⌉ ×
// ⌈dst_h/16⌉ groups. Nothing is submitted.
base::Status encode_pyramid_pass(const PyramidPipelines& pipelines, Device& device,
                                 Commands& commands, PyramidEntry entry, const Buffer& src_a,
                                 const Buffer& src_b, const Buffer& dst,
                                 const PyramidParams& params);

inline constexpr std::string_view kPyramidLimits =
    "Pyramid working buffer or dispatch exceeds GPU limits";

// `bytes` within the smaller of the buffer and storage-binding sizes, ⌈width/16⌉ and
// ⌈height/16⌉ within the groups per dimension.
bool pyramid_fits(const GpuLimits& limits, std::uint64_t bytes, std::uint64_t width,
                  std::uint64_t height);
// A photo of width × height with pixels: 12 bytes a texel and its dispatch within the limits.
bool photo_fits_pyramid(const GpuLimits& limits, std::uint64_t width, std::uint64_t height);
// The same test as an error: kPyramidLimits.
base::Status check_pyramid_limits(const GpuLimits& limits, std::uint64_t bytes, std::uint64_t width,
                                  std::uint64_t height);

// Texels per chunk of an RGB read-back (12 MiB of staging).
inline constexpr std::uint64_t kReadbackChunk = 1'048'576;

// The first width × height RGB texels of `source`, in chunks of kReadbackChunk texels through one
// "Pyramid readback staging" buffer; empty for an empty image without touching the device.
// Errors: "Render superseded", the wait's own, "Pyramid readback map failed: {}".
base::Result<std::vector<float>> read_back_rgb_f32(Device& device, const Buffer& source,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const base::CancelFlag* cancel, bool serialized);
// Appends a copy of the first `count` floats of `source` to `commands`, submits everything at
// once and returns the floats. A set flag drops the commands unsubmitted.
base::Result<std::vector<float>> read_back_f32(Device& device, Commands commands,
                                               const Buffer& source, std::uint64_t count,
                                               const base::CancelFlag* cancel, bool serialized);

// A level of the preview pyramid on the device: RGB floats of width × height.
struct RgbLevel {
  Buffer buffer;
  std::uint32_t width = 0, height = 0;
};

// The photo buffer (width × height RGB floats) halved `levels` times with halve_rgb in one
// submission, waited for: the last level in a new "Preview pyramid level" buffer (storage, copy
// source); the photo buffer itself for 0 levels. The error scopes are the caller's.
base::Result<RgbLevel> halve_rgb_levels(const PyramidPipelines& pipelines, Device& device,
                                        const Buffer& photo, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t levels,
                                        const base::CancelFlag* cancel, bool serialized);

// A photo's pixel store as packed RGB floats: the image the CPU renders read, which for a
// highlight-recovered photo is its recovered light (the buffer under the developed overrides).
base::Result<std::vector<float>> packed_pixels(const decode::PixelStore& pixels);
// A device buffer of RGB floats holding a photo's pixel store as packed_pixels packs it.
base::Result<Buffer> upload_photo(Device& device, std::string_view label,
                                  const decode::PixelStore& pixels, std::uint32_t usage);
// Packed RGB floats back into a planar image of width × height.
base::Result<base::Image3F> unpack_rgb(std::span<const float> packed, std::size_t width,
                                       std::size_t height);

}  // namespace trevanoke::engine::gpu
