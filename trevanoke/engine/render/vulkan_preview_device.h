// The preview's device operations over a Vulkan GPU context: the render workspace's GPU record
// as the preview renderer and the stage renders see it. It holds the workspace's `GpuContext`
// (device, caches, failure texts) and runs the GPU steps built on it: the packed-RGB finish of
// quality renders, the develop region check, the sampling of the resident photo, the SDR
// present, its threshold view and histogram judge, and the HDR master, window frame (its texels
// read back) and threshold view of the region sampled last.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/present_sdr.h"
#include "trevanoke/engine/gpu/resident_photo.h"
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
  void clear_caches() override {
    sampled_.reset();
    context_.release_gpu_caches();
  }

  base::Result<PresentedFrame> present_sdr(const PresentRequest& request,
                                           const base::CancelFlag& cancel) override;
  // The threshold view of the request's side, its frame read back: the SDR view of the present,
  // or with an HDR display mode (bit 0 Visualize HDR) the HDR view at the request's headroom.
  base::Result<PresentedFrame> present_threshold(const PresentRequest& request,
                                                 const base::CancelFlag& cancel) override;
  base::Result<PresentedFrame> present_window(const PresentRequest& request,
                                              const base::CancelFlag& cancel) override;
  base::Result<Histogram> judge(const PresentRequest& request,
                                const base::CancelFlag& cancel) override;
  base::Result<FloatRgbImage> present_master(const PresentRequest& request,
                                             const base::CancelFlag& cancel) override;
  // The photo (the key's photo) made resident, its device copy kept or swapped back when it is
  // there (a pyramid level installed by the device pyramid, the GPU-denoised photo) or its
  // pixels uploaded, then sampled through the header (its size in slots 0 and 1, the lens tables
  // behind it) at the key's region size with the photo's transparency mask; the presents of a
  // resident source develop that region. False (and no region kept) when the key names another
  // photo, the header another size, or the upload or the sampling fails.
  bool sample_resident_region(const StageInput& key, const SharedPhoto& photo,
                              const std::shared_ptr<const CoverageMask>& coverage,
                              const std::vector<float>& header,
                              const base::CancelFlag& cancel) override;
  // The region sampled last, if any.
  const std::shared_ptr<const SampledRegion>& sampled_region() const { return sampled_; }
  const void* resident_denoised_photo() const override;
  void evict_denoised_photo() override { context_.evict_denoised_photo(); }
  void release_resident_photo(const void* photo) override;
  bool drop_dead_entries() override;
  base::Result<std::optional<FloatRgbImage>> finish_preview(
      const FloatRgbImage& pixels, const model::Recipe& recipe, float sigma,
      std::uint32_t long_edge, const base::CancelFlag* cancel) override;

 private:
  // The SDR present of the region sampled last (the frame, sharpening blur and histogram as
  // the request asks), with the CPU histogram's code table.
  base::Result<SdrPresentation> present_sampled(const PresentRequest& request,
                                                const GpuPresentRequest& asked,
                                                const base::CancelFlag& cancel);

  GpuContext context_;
  std::shared_ptr<const SampledRegion> sampled_;
};

// The render workspace's GPU: the finisher's context on the engine context's device (made with
// `serialized` set), or the set-up's error, whose text is the reason the workspace renders on
// the CPU.
base::Result<std::shared_ptr<PreviewGpuDevice>> make_vulkan_preview_device(gpu::Device device);

}  // namespace trevanoke::engine
