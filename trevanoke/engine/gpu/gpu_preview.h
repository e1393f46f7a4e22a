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
struct RgbReadback;  // present.h
// What a presentation hands back; its contents belong to the GPU presentation code, except the
// frame's read-back pixels (tightly packed 8-bit RGBA rows), when the present read it back.
struct PresentedFrame {
  std::shared_ptr<const void> frame;
  std::shared_ptr<const RgbReadback> readback;
};
// The clipping marks of an HDR window frame: the headroom light is judged by, and which marks
// are drawn (clipped highlights, crushed shadows, Visualize HDR's stop colours).
struct HdrClippingMarks {
  float judge_headroom = 1.0f;
  bool highlights = false;
  bool shadows = false;
  bool visualize = false;
};

// What an HDR present delivers: the limited master read back as float RGB; a window frame in
// extended sRGB held to the display headroom (with its clipping marks); or a threshold view
// judging clipped highlights or crushed shadows (its frame read back when asked).
enum class HdrOutput : std::uint8_t { kWindowFrame, kMaster, kThresholdView };
struct HdrPresentTarget {
  HdrOutput output = HdrOutput::kMaster;
  float headroom = 1.0f;  // the display headroom over graphics white (frame and view)
  std::optional<HdrClippingMarks> marks;  // window frame
  bool highlights = true;                 // threshold view: the side judged (false: shadows)
  bool visualize = false;                 // threshold view: Visualize HDR colours
  bool frame = false;                     // threshold view and window frame: read it back
  std::uint8_t variant = 0;               // the present request's variant byte
};
// The HDR presentation's options as the renderers hand them on: its target.
using HdrPresentOptions = HdrPresentTarget;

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

// Whether an HDR present (or an SDR frame) of a developed region of width × height with
// `own_tables` and `profile_tables` floats of parameter tables, shown at crop_width ×
// crop_height, fits the device: the GPU on; 12 bytes a developed pixel within the storage
// binding and buffer sizes and 44 bytes a pixel within 1 GiB; the tables within the storage
// binding; the crop within the largest 2D texture; the crop and the region within the dispatch
// limit at 16 pixels a workgroup. It reports nothing and changes nothing.
bool present_fits_gpu_limits(const GpuDevice* gpu, std::uint32_t width, std::uint32_t height,
                             std::size_t own_tables, std::size_t profile_tables,
                             std::uint32_t crop_width, std::uint32_t crop_height);

// The master of an HDR render for the pixel pipeline's render loop: none (render on the CPU,
// nothing recorded) when the fit check says no, else the present's result. The caller's
// failure policy turns the GPU off after a failure that is not a cancellation.
std::optional<base::Result<PresentedFrame>> present_master_on_gpu_for_preview(
    GpuDevice* gpu, const DevelopSource& source, const PixelParams& params,
    const model::Recipe& display, const PreviewCrop& crop, const base::CancelFlag& cancel);

// A window frame: "Invalid display headroom" for a headroom (or, with marks, a judge headroom)
// that is below 1, infinite or NaN; else the HDR present with the frame as its target.
base::Result<PresentedFrame> present_window_frame_on_gpu(
    GpuDevice* gpu, const DevelopSource& source, const PixelParams& params,
    const model::Recipe& display, const PreviewCrop& crop, float headroom,
    const std::optional<HdrClippingMarks>& marks, std::uint8_t variant,
    const base::CancelFlag& cancel);

// A threshold view of clipped highlights (or crushed shadows): "Invalid display headroom" as
// above; else the HDR present with the view as its target.
base::Result<PresentedFrame> present_threshold_view_on_gpu(
    GpuDevice* gpu, const DevelopSource& source, const PixelParams& params,
    const model::Recipe& display, const PreviewCrop& crop, bool highlights, float headroom,
    bool visualize, bool frame, std::uint8_t variant, const base::CancelFlag& cancel);

// The checks every preview present makes first: the develop region (`own_tables` and
// `profile_tables` floats of parameter tables), the crop ("Invalid preview crop"), the texture
// and dispatch limits ("Preview exceeds GPU texture limits").
base::Status check_present_region(GpuDevice& gpu, const DevelopSource& source,
                                  std::size_t own_tables, std::size_t profile_tables,
                                  const PreviewCrop& crop, const base::CancelFlag& cancel);
// The validation, internal and out-of-memory scopes a present runs under, opened in that order;
// closing them gives the first error caught in pop order (out of memory, then internal, then
// validation) and clears the GPU caches when one was.
void open_present_scopes(GpuDevice& gpu);
std::optional<std::string> close_present_scopes(GpuDevice& gpu);

// The checks and error scopes every preview present shares: check_present_region, then `present`
// (a callable giving a base::Result<PresentedFrame>) under the three scopes; a caught error
// becomes the answer.
template <class Present>
base::Result<PresentedFrame> present_in_error_scopes(
    GpuDevice& gpu, const DevelopSource& source, std::size_t own_tables, std::size_t profile_tables,
    const PreviewCrop& crop, const base::CancelFlag& cancel, Present&& present) {
  TREVANOKE_TRY(check_present_region(gpu, source, own_tables, profile_tables, crop, cancel));
  open_present_scopes(gpu);
  base::Result<PresentedFrame> presented = present();
  if (std::optional<std::string> caught = close_present_scopes(gpu)) {
    return base::fail(base::ErrorKind::kOther, *caught);
  }
  return presented;
}

}  // namespace trevanoke::engine
