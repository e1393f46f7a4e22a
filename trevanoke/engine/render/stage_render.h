// The GPU side of a preview's stage render: the renderer's GPU record, the device operations a
// preview asks of the GPU code, the limit test of previews, the stage render of a region sampled
// on the device and the render loop over CPU samples, the SDR present under its error scopes,
// and the failure policy every present step shares. Without a device, or with the device turned
// off, every step answers not handled and the caller renders on the CPU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/gpu/gpu_preview.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/preview_render_loop.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/engine/tone/pixel_params.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {

// Where a presented region lies: its offset inside the developed (expanded) region and its
// size, the expanded region's origin in the output, the output size, the sharpening radius in
// pixels and the pixel scale.
struct InnerRecord {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t x0 = 0, y0 = 0;
  uint32_t out_width = 0, out_height = 0;
  float radius = 0.0f;
  float scale = 1.0f;
};

// What one present step is given; the GPU code reads the parts its step needs.
struct PresentRequest {
  DevelopSource source;
  // The samples of a region sampled on the CPU (a source that is not the resident photo).
  std::shared_ptr<const RegionSamples> samples;
  const PixelParams* params = nullptr;
  const model::Recipe* recipe = nullptr;
  InnerRecord inner;
  const void* display = nullptr;
  std::optional<ClipSide> threshold_side;
  bool judge = true;
  float peak = 1.0f;
  float headroom = 0.0f;
  std::optional<uint8_t> hdr_display_mode;
  const HdrPresentOptions* present_options = nullptr;
};

// The device operations of a preview beyond the develop present (the GPU code implements
// them). Every result that fails is a device failure the present policy records.
class PreviewGpuDevice : public GpuDevice {
 public:
  virtual base::Result<PresentedFrame> present_sdr(const PresentRequest& request,
                                                   const base::CancelFlag& cancel) = 0;
  virtual base::Result<PresentedFrame> present_threshold(const PresentRequest& request,
                                                         const base::CancelFlag& cancel) = 0;
  virtual base::Result<PresentedFrame> present_window(const PresentRequest& request,
                                                      const base::CancelFlag& cancel) = 0;
  virtual base::Result<Histogram> judge(const PresentRequest& request,
                                        const base::CancelFlag& cancel) = 0;
  virtual base::Result<FloatRgbImage> present_master(const PresentRequest& request,
                                                     const base::CancelFlag& cancel) = 0;
  // The photo made resident (kept, swapped back or uploaded) with its transparency mask (none
  // for a photo without one) and the expanded region sampled there through the header (geometry,
  // lens tables); false when it declines. The key names the photo.
  virtual bool sample_resident_region(const StageInput& key, const SharedPhoto& photo,
                                      const std::shared_ptr<const CoverageMask>& coverage,
                                      const std::vector<float>& header,
                                      const base::CancelFlag& cancel) = 0;
  // The resident denoised photo: the identity of the photo it was made from, or none.
  virtual const void* resident_denoised_photo() const = 0;
  virtual void evict_denoised_photo() = 0;
  virtual void release_resident_photo(const void* photo) = 0;
  // Cached photos, buffers and derived lists of dead photos dropped, then unused buffers;
  // true when anything was released (the device is then settled).
  virtual bool drop_dead_entries() = 0;
  // The quality render's packed-RGB finish (sharpening with the blur of `sigma`, then the
  // resize to `long_edge`, 0 for none); none when the device declines; the error of a failure
  // that turned the device off.
  virtual base::Result<std::optional<FloatRgbImage>> finish_preview(
      const FloatRgbImage& pixels, const model::Recipe& recipe, float sigma,
      std::uint32_t long_edge, const base::CancelFlag* cancel) {
    return std::nullopt;
  }
};

// The renderer's GPU record: the context the stage renders read (device, turned-off state, last
// error text, `gpu_used`) with the preview's device operations, the reason there is no GPU, the
// uncaptured-error text that closes the GPU denoise and pyramid paths, the second marker while
// which the GPU present path is not tried, and the present settings written before each render.
struct PreviewGpu {
  PreviewGpuContext context;
  std::shared_ptr<PreviewGpuDevice> device;
  std::string reason;
  std::optional<std::string> uncaptured_error;
  std::optional<std::string> second_marker;
  // 0 HDR master read back for the CPU view, 1 threshold frame on the GPU, 2 ordinary present.
  uint8_t present_mode = 2;
  std::optional<ClipSide> threshold_side;
  float headroom = 0.0f;
  std::optional<uint8_t> hdr_display_mode;

  // A GPU was created for the renderer (it may have been turned off since).
  bool has_gpu() const { return device != nullptr; }
  bool on() const { return device != nullptr && context.on(); }
};

// A renderer GPU record over a device, or without one (`device` null) with the reason.
PreviewGpu make_preview_gpu(std::shared_ptr<PreviewGpuDevice> device, std::string reason);

// Whether the GPU may render a preview of a w × h developed region presented at W × H: the GPU
// on; 12 bytes a developed pixel within the storage binding and buffer sizes and 44 bytes a
// pixel within 1 GiB; judge-only presents dispatch 64-pixel groups, others need the 2D texture
// size and 16-pixel groups; the develop dispatches 16-pixel groups.
bool preview_fits_gpu_limits(bool gpu_on, const GpuLimits& limits, uint32_t w, uint32_t h,
                             uint32_t W, uint32_t H, bool judge_only);

// Room on the device for a photo of `pixels` pixels (16 bytes each within the storage binding
// and buffer sizes) and its transparency mask of `mask_bytes` bytes within the binding size.
bool photo_fits_device(uint64_t pixels, uint64_t mask_bytes, const GpuLimits& limits);

// The SDR present: the develop region, crop and texture checks, then the present under the
// device's error scopes (see present_in_error_scopes).
base::Result<PresentedFrame> present_preview_on_gpu(PreviewGpuDevice& device,
                                                    const PresentRequest& request,
                                                    const base::CancelFlag& cancel);
// The device's threshold view, HDR window frame and HDR master under the same checks and error
// scopes.
base::Result<PresentedFrame> present_threshold_on_gpu(PreviewGpuDevice& device,
                                                      const PresentRequest& request,
                                                      const base::CancelFlag& cancel);
base::Result<PresentedFrame> present_window_on_gpu(PreviewGpuDevice& device,
                                                   const PresentRequest& request,
                                                   const base::CancelFlag& cancel);
base::Result<FloatRgbImage> present_master_on_gpu(PreviewGpuDevice& device,
                                                  const PresentRequest& request,
                                                  const base::CancelFlag& cancel);

// One present step under the shared failure policy: none without touching the device when the
// GPU is off; `gpu_used` set on success; a failure not caused by the cancel flag keeps its text,
// releases the cached GPU objects and turns the GPU off, and the step gives none.
template <class T, class Step>
std::optional<T> run_present_step(PreviewGpu& gpu, const base::CancelFlag* cancel, Step&& step) {
  if (!gpu.on()) return std::nullopt;
  base::Result<T> result = step();
  if (result) {
    gpu.context.gpu_used = 1;
    return std::move(*result);
  }
  keep_present_failure(gpu.context, result.error(), cancel);
  return std::nullopt;
}

// The view of a render: the whole output at a long edge (0 full size), or a region of the
// output, which wins over the long edge.
struct PreviewView {
  uint32_t long_edge = 0;
  std::optional<RenderRegion> region;
};

// The full-size view of the GPU-denoised photo (the GPU stage state's denoised copy: its host
// pixels for the tone stage, its device copy resident under them, its present resources) through
// the stage render: "Render superseded" when cancelled, "Invalid viewport region" for an empty
// region or one leaving the output; a reduced long-edge view, a GPU that is off, no denoised
// copy or present resources, a retouch layer beyond the noise reduction (spots, red-eye, the
// infrared-dust step: the CPU quality render runs them) or a device that declines is not
// handled.
base::Result<std::optional<RenderOutput>> render_gpu_view(
    const RenderPhoto& photo, const model::Recipe& recipe, const Geometry& geometry,
    const PreviewView& view, const base::CancelFlag* cancel, RenderContext& context,
    const RenderServices& services);

// The region of a view, checked against the output: the whole output for a long-edge view.
base::Result<RenderRegion> checked_view_region(const PreviewView& view, uint32_t out_width,
                                               uint32_t out_height);

// The GPU side of the quality render, in its order: the context's preview GPU on, with a
// display or a judge-only render; room for the photo; the preview limits and no second marker;
// a recipe copy without sharpening that validates (its error is the answer); a recipe the
// develop shader can render (for an HDR render, one whose master the per-pixel develop alone
// gives, rendered from the render's own photo rather than a reduced copy) with no mask that
// needs the CPU. Then, on the paths checked against the CPU (no mask, no Texture): the
// measurement copy (its error is the answer), the tone stage and pixel parameters (an HDR
// master's for an HDR render) as the CPU develop builds them, the sampling header (geometry and
// the lens model's tables), the photo made resident with its transparency mask and the expanded
// region sampled there, and the present: for an SDR render a frame (the threshold view of the
// context's side when it has one), or the judged histogram alone for a judge-only render; for
// an HDR render by the GPU record's present mode, the master's pixels (0), the threshold view
// frame (1) or the window frame (2). Anything else, and a present that fails (the GPU is then
// off for later renders), is not handled.
base::Result<std::optional<RenderOutput>> render_stages(RenderContext& context,
                                                        const StageRenderRequest& request,
                                                        const RenderServices& services);

// Steps 1 to 5 of the stage render, shared with the render loop over the measurement copy: the
// recipe with sharpening 0, checked (its error is the answer), or none when the device or the
// recipe rules the GPU out.
base::Result<std::optional<model::ValidRecipe>> stage_render_gate(RenderContext& context,
                                                                  const StageRenderRequest& request,
                                                                  const RenderServices& services);

// The present of a developed region under the present policy: the fit check, then the frame (or
// the judged histogram alone for a judge-only render) of the region sampled on the device last
// (`samples` null) or of samples handed over from the CPU; an HDR render's present of the
// region sampled on the device (see render_stages). None when it does not fit or fails.
base::Result<std::optional<RenderOutput>> present_stage(
    RenderContext& context, const StageRenderRequest& request, const PixelParams& params,
    std::shared_ptr<const RegionSamples> samples);

// The render loop over the measurement copy (preview_render_loop.cpp), the GPU path a render
// tries after the stage render declines: the stage render's gate, then the region sampled on the
// CPU (kept in the workspace's sample cache), its masks and Texture as the CPU render makes
// them, the develop set-up of the CPU develop, and the present of those samples. Local detail
// masks (sharpness, noise) and what the develop program declines go to the CPU (not handled).
base::Result<std::optional<RenderOutput>> render_rows(RenderContext& context,
                                                      const StageRenderRequest& request,
                                                      const MeasurementCopy& copy,
                                                      const RenderServices& services);

// The cancel flag, or a flag never set.
const base::CancelFlag& flag_or_idle(const base::CancelFlag* cancel);

// The quality render's packed-RGB finish on the renderer's GPU (sharpening with the blur of
// `sigma`, then the resize to `long_edge`, 0 for none): none when the GPU is off or declines; a
// failure turns the GPU off under the present policy; a finish marks the GPU used.
std::optional<FloatRgbImage> finish_preview_on_preview_gpu(PreviewGpu& gpu,
                                                           const FloatRgbImage& pixels,
                                                           const model::Recipe& recipe, float sigma,
                                                           uint32_t long_edge);

// Sampling-header slots 9 to 34 from a geometry: crop, oriented size, zoom, sine and cosine of
// the angle, quarter turns, flips, inset, the transform flag and its homography.
std::array<float, 26> geometry_sampling_slots(const Geometry& geometry);

// The key of the resident photo's cached stages: the `photo` fingerprint of the recipe, the
// geometry's output size and crop, the region and the pre-blur sigma.
StageInput stage_input_with(uint64_t kind, std::weak_ptr<const void> photo,
                            const model::Recipe& recipe, const Geometry& geometry,
                            const PreviewRegion& region, float spread);

}  // namespace trevanoke::engine
