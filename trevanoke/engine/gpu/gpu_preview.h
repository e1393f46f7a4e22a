// The GPU side of the pipeline as the CPU code sees it: the device interface whose absence
// sends every caller down the CPU path, and the guarded entry of an HDR master preview.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_limits.h"
#include "trevanoke/engine/tone/pixel_params.h"

namespace trevanoke::engine {

enum class GpuErrorFilter : std::uint8_t { kValidation, kInternal, kOutOfMemory };

// The develop input: a developed region of its own size, or the photo resident on the device.
struct DevelopSource {
  std::uint32_t width = 0, height = 0;
  bool resident_photo = false;
};
struct PreviewCrop {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
// What a presentation hands back; its contents belong to the GPU presentation code.
struct PresentedFrame {
  std::shared_ptr<const void> frame;
};
// Present options of the HDR master presentation (GPU presentation code).
struct HdrPresentOptions;

// A GPU device with its presentation. The GPU code implements it; without one every caller
// renders on the CPU.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  // False once the device has been turned off after a failure.
  virtual bool on() const = 0;
  virtual GpuLimits limits() const = 0;
  virtual base::Status check_develop_region(const DevelopSource& source, std::size_t own_tables,
                                            std::size_t profile_tables,
                                            const base::CancelFlag& cancel) = 0;
  virtual void push_error_scope(GpuErrorFilter filter) = 0;
  // The error the innermost scope caught, or nothing.
  virtual std::optional<std::string> pop_error_scope() = 0;
  virtual base::Result<PresentedFrame> present_hdr(const DevelopSource& source,
                                                   const PixelParams& params,
                                                   const model::Recipe& display,
                                                   const HdrPresentOptions* options,
                                                   const PreviewCrop& crop,
                                                   const base::CancelFlag& cancel) = 0;
  virtual void clear_caches() = 0;
};

// Checks the parameters, the develop region, the crop and the device limits, then presents the
// HDR master under validation, internal and out-of-memory error scopes. Without a device, or
// with the device off, it declines ("The GPU is not available") and the caller renders on the
// CPU; a caught device error clears the GPU caches and becomes the error's text.
base::Result<PresentedFrame> present_hdr_preview_on_gpu(GpuDevice* gpu, const DevelopSource& source,
                                                        const PixelParams& params,
                                                        const model::Recipe& display,
                                                        const HdrPresentOptions* options,
                                                        const PreviewCrop& crop,
                                                        const base::CancelFlag& cancel);

// The checks and error scopes every preview present shares: the develop region (`own_tables`
// and `profile_tables` floats of parameter tables), the crop ("Invalid preview crop"), the
// texture and dispatch limits ("Preview exceeds GPU texture limits"), then `present` under
// validation, internal and out-of-memory scopes; a caught error (out of memory first, then
// internal, then validation) clears the GPU caches and becomes the answer.
base::Result<PresentedFrame> present_in_error_scopes(
    GpuDevice& gpu, const DevelopSource& source, std::size_t own_tables, std::size_t profile_tables,
    const PreviewCrop& crop, const base::CancelFlag& cancel,
    const std::function<base::Result<PresentedFrame>()>& present);

}  // namespace trevanoke::engine
