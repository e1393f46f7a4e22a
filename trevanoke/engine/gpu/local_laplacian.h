// The local tone map's local Laplacian filter on the GPU: all reference levels remapped and
// reduced at once in three-dimensional dispatches, the collapse reading only the two levels
// around each pixel, one submission and one read-back a run. It never fails its caller: a run
// that cannot or does not finish gives nothing and the caller filters on the CPU.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/gpu/pyramid_context.h"
#include "trevanoke/engine/tone/local_tone_records.h"

namespace trevanoke::engine {

struct LocalLaplacianBuffers {
  gpu::Buffer gauss, remapped, scratch, ping, pong, readback, uniforms;
};

// Built on the first run of a context (or after its caches were cleared).
struct LocalLaplacianPipelines {
  gpu::Pipeline remap, down_h, down_v, collapse_level;
  // 64 bytes rounded up to the device's uniform offset alignment.
  std::uint32_t stride = 256;
  std::optional<LocalLaplacianBuffers> buffers;
};

}  // namespace trevanoke::engine

namespace trevanoke::engine::gpu {

// The pass parameter block (64 bytes) in field order.
struct LocalLaplacianParams {
  std::uint32_t src_w = 0, src_h = 0, dst_w = 0, dst_h = 0;
  std::uint32_t src_off = 0, dst_off = 0, src_stride = 0, dst_stride = 0;
  std::uint32_t aux_off = 0, count = 0, sym = 0, pad0 = 0;
  float first = 0.0f, step = 0.5f, inv_step = 2.0f, neg_half_inv_sigma2 = 0.0f;
};

using ::trevanoke::engine::LocalLaplacianBuffers;
using ::trevanoke::engine::LocalLaplacianPipelines;

// Copies `block` into `staging` at index · stride, advances the index and gives the byte offset.
std::uint32_t push_parameter_block(std::vector<std::byte>& staging, std::uint32_t& index,
                                   std::uint32_t stride, const LocalLaplacianParams& block);

// The filtered values, or nothing (the caller runs the CPU filter). Sets `used_gpu` when it
// gives values; a device error other than out of memory turns the context Off.
std::optional<std::vector<float>> local_laplacian_on_gpu(GpuContext& context,
                                                         std::span<const float> values,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t levels, bool sym);

// The hook through which the local tone code runs its Laplacian filters on the device.
class GpuLaplacianHook final : public LocalToneAccelerator {
 public:
  explicit GpuLaplacianHook(GpuContext& context)
      : LocalToneAccelerator{&GpuLaplacianHook::on_device}, context_(&context) {}

 private:
  static std::optional<std::vector<float>> on_device(const LocalToneAccelerator& self,
                                                     std::span<const float> levels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t depth, bool flag) {
    const auto& hook = static_cast<const GpuLaplacianHook&>(self);
    return local_laplacian_on_gpu(*hook.context_, levels, width, height, depth, flag);
  }

  GpuContext* context_;
};

}  // namespace trevanoke::engine::gpu
