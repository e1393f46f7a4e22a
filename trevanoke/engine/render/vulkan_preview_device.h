// The preview's device operations over a Vulkan GPU context: the render workspace's GPU record
// as the preview renderer and the stage renders see it. It holds the workspace's `GpuContext`
// (device, caches, failure texts) and runs the GPU steps built on it: the packed-RGB finish of
// quality renders and the develop region check. The presents and the histogram judge of this
// interface take a region resident on the device, which the stage render does not sample yet:
// their requests fail and callers render on the CPU (the SDR present and the judge of regions
// sampled on the CPU are gpu/present_sdr.h's).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/render/stage_render.h"

namespace trevanoke::engine {

class VulkanPreviewDevice final : public PreviewGpuDevice {
 public:
  explicit VulkanPreviewDevice(GpuContext context) : context_(std::move(context)) {}

  GpuContext& context() { return context_; }

  bool on() const override { return context_.on(); }
  GpuLimits limits() const override;
  base::Status check_develop_region(const DevelopSource& source, std::size_t own_tables,
                                    std::size_t profile_tables,
                                    const base::CancelFlag& cancel) override;
  void push_error_scope(GpuErrorFilter filter) override;
  std::optional<std::string> pop_error_scope() override;
  base::Result<PresentedFrame> present_hdr(const DevelopSource& source, const PixelParams& params,
                                           const model::Recipe& display,
                                           const HdrPresentOptions* options,
                                           const PreviewCrop& crop,
                                           const base::CancelFlag& cancel) override;
  void clear_caches() override { context_.release_gpu_caches(); }

  base::Result<PresentedFrame> present_sdr(const PresentRequest& request,
                                           const base::CancelFlag& cancel) override;
  base::Result<PresentedFrame> present_threshold(const PresentRequest& request,
                                                 const base::CancelFlag& cancel) override;
  base::Result<PresentedFrame> present_window(const PresentRequest& request,
                                              const base::CancelFlag& cancel) override;
  base::Result<Histogram> judge(const PresentRequest& request,
                                const base::CancelFlag& cancel) override;
  base::Result<FloatRgbImage> present_master(const PresentRequest& request,
                                             const base::CancelFlag& cancel) override;
  bool sample_resident_region(const StageInput& key, const std::vector<float>& header,
                              const base::CancelFlag& cancel) override;
  const void* resident_denoised_photo() const override;
  void evict_denoised_photo() override { context_.evict_denoised_photo(); }
  void release_resident_photo(const void* photo) override;
  bool drop_dead_entries() override;
  base::Result<std::optional<FloatRgbImage>> finish_preview(
      const FloatRgbImage& pixels, const model::Recipe& recipe, float sigma,
      std::uint32_t long_edge, const base::CancelFlag* cancel) override;

 private:
  GpuContext context_;
};

// The render workspace's GPU: the finisher's context on the engine context's device (made with
// `serialized` set), or the set-up's error, whose text is the reason the workspace renders on
// the CPU.
base::Result<std::shared_ptr<PreviewGpuDevice>> make_vulkan_preview_device(gpu::Device device);

}  // namespace trevanoke::engine
