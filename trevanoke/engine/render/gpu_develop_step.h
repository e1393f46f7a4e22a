// The render driver's GPU develop step over the develop stage of the GPU code: the stages the
// CPU develop would use flattened into pixel parameters (with the masks' packed weights and
// adjustment vectors), the develop program's declines, and the region developed on the device.
#pragma once

#include <memory>

#include "trevanoke/engine/render/render_context.h"

namespace trevanoke::engine {

struct GpuDevelopContext;
namespace gpu {
class Device;
}

// The step over `develop`, reporting into `preview`: a failure that turns the develop context
// off turns the preview's GPU off with its text; a GPU result marks the GPU used. None (the CPU
// develops) whenever the parameters cannot be built, the program declines the stages, or the
// device gives no result.
GpuDevelopStep gpu_develop_step(std::shared_ptr<GpuDevelopContext> develop,
                                PreviewGpuContext& preview);

// A develop context over an open device, for the renderer that owns it.
std::shared_ptr<GpuDevelopContext> make_gpu_develop_context(const gpu::Device& device);

}  // namespace trevanoke::engine
