// The render driver's GPU develop step over the develop stage of the GPU code: the stages the
// CPU develop would use flattened into pixel parameters (with the masks' packed weights and
// adjustment vectors), the develop program's declines, and the region developed on the
// workspace's Vulkan GPU context.
#pragma once

#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/render/stage_render.h"

namespace trevanoke::engine {

// The develop program's pixel parameters for stages the CPU develop would use: the parameters
// of the recipe's stages in the space, with the masks' packed weights, adjustment vectors and
// white-balance slopes; none when they cannot be built or the program declines them.
std::optional<PixelParams> gpu_pixel_params(const model::Recipe& recipe, const PixelStages& stages,
                                            const ProfileRenderSetup& setup, OutputSpace space,
                                            const MaskWeights* masks,
                                            const std::array<float, 6>& wb_slopes);

// The step over the renderer's GPU (which must outlive it). None (the CPU develops) when the GPU
// is off or not a Vulkan device, the parameters cannot be built, the program declines the
// stages, or the device gives no result; a failure that turned the device's context off turns
// the preview's GPU off with its text; a GPU result marks the GPU used.
GpuDevelopStep gpu_develop_step(PreviewGpu& gpu);

}  // namespace trevanoke::engine
