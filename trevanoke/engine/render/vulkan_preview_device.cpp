#include "trevanoke/engine/render/vulkan_preview_device.h"

#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/preview_finishing.h"
#include "trevanoke/engine/gpu/resident_photo.h"

namespace trevanoke::engine {
namespace {

base::Error not_on_device() {
  return base::make_error(base::ErrorKind::kUnsupported, "This GPU step is not on the device");
}

}  // namespace

GpuLimits VulkanPreviewDevice::limits() const {
  return context_.on() ? context_.device().limits() : GpuLimits{};
}

base::Status VulkanPreviewDevice::check_develop_region(const DevelopSource& source,
                                                       std::size_t own_tables,
                                                       std::size_t profile_tables,
                                                       const base::CancelFlag& cancel) {
  if (!context_.on()) return std::unexpected(not_on_device());
  return engine::check_develop_region(context_.device().limits(), source.width, source.height,
                                      own_tables, profile_tables, &cancel);
}

void VulkanPreviewDevice::push_error_scope(GpuErrorFilter filter) {
  if (context_.on()) context_.device().push_error_scope(filter);
}

std::optional<std::string> VulkanPreviewDevice::pop_error_scope() {
  if (!context_.on()) return std::nullopt;
  std::optional<base::Error> caught = context_.device().pop_error_scope();
  if (!caught) return std::nullopt;
  return caught->message;
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_hdr(
    const DevelopSource&, const PixelParams&, const model::Recipe&, const HdrPresentOptions*,
    const PreviewCrop&, const base::CancelFlag&) {
  return std::unexpected(not_on_device());
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_sdr(const PresentRequest&,
                                                              const base::CancelFlag&) {
  return std::unexpected(not_on_device());
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_threshold(const PresentRequest&,
                                                                    const base::CancelFlag&) {
  return std::unexpected(not_on_device());
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_window(const PresentRequest&,
                                                                 const base::CancelFlag&) {
  return std::unexpected(not_on_device());
}

base::Result<Histogram> VulkanPreviewDevice::judge(const PresentRequest&, const base::CancelFlag&) {
  return std::unexpected(not_on_device());
}

base::Result<FloatRgbImage> VulkanPreviewDevice::present_master(const PresentRequest&,
                                                                const base::CancelFlag&) {
  return std::unexpected(not_on_device());
}

// The stage render samples through the develop pass's request, which is not on the device
// yet; the resident photo and its sampling stand ready in gpu/resident_photo.h.
bool VulkanPreviewDevice::sample_resident_region(const StageInput&, const std::vector<float>&,
                                                 const base::CancelFlag&) {
  return false;
}

const void* VulkanPreviewDevice::resident_denoised_photo() const {
  if (!context_.denoised) return nullptr;
  return context_.denoised->photo.lock().get();
}

void VulkanPreviewDevice::release_resident_photo(const void* photo) {
  if (!context_.on()) return;
  if (std::optional<gpu::PhotoIdentity> id =
          resident_identity_at(context_, PhotoKind::kPhoto, photo)) {
    engine::release_resident_photo(context_, *id);
  }
}

bool VulkanPreviewDevice::drop_dead_entries() {
  if (!context_.on()) return false;
  return drop_dead_resident_photos(context_);
}

base::Result<std::optional<FloatRgbImage>> VulkanPreviewDevice::finish_preview(
    const FloatRgbImage& pixels, const model::Recipe& recipe, float sigma, std::uint32_t long_edge,
    const base::CancelFlag* cancel) {
  // A resize without sharpening has no blur to size: any valid sigma serves.
  if (recipe.sharpening == 0.0f && !(sigma > 0.0f)) sigma = 1.0f;
  const RgbImage image{pixels.pixels, pixels.width, pixels.height};
  std::optional<RgbImage> finished =
      finish_preview_on_gpu(context_, image, recipe, sigma, long_edge, cancel);
  if (!finished) {
    if (!context_.on() && context_.gpu_error) {
      return base::fail(base::ErrorKind::kOther, *context_.gpu_error);
    }
    return std::optional<FloatRgbImage>();
  }
  return std::optional<FloatRgbImage>(
      FloatRgbImage{std::move(finished->pixels), finished->width, finished->height});
}

base::Result<std::shared_ptr<PreviewGpuDevice>> make_vulkan_preview_device(gpu::Device device) {
  TREVANOKE_ASSIGN_OR_RETURN(GpuContext context, create_preview_finisher(std::move(device), true));
  return std::shared_ptr<PreviewGpuDevice>(
      std::make_shared<VulkanPreviewDevice>(std::move(context)));
}

}  // namespace trevanoke::engine
