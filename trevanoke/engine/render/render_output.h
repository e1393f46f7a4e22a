// The result of every engine render (`RenderOutput`): CPU pixels, a GPU frame, a GPU HDR master,
// the in-memory pixels of an HDR master, or a histogram alone.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "trevanoke/engine/gpu/gpu_preview.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/model/mask.h"

namespace trevanoke::engine {

// A CPU render: float RGB, rows top to bottom.
struct OutputPixels {
  FloatRgbImage image;
};
// A frame presented on the GPU for a display.
struct OutputFrame {
  std::unique_ptr<PresentedFrame> frame;
};
// An HDR master kept on the GPU.
struct OutputHdrMaster {
  std::unique_ptr<PresentedFrame> master;
};
// An HDR master's pixels in memory: linear ProPhoto, 1.0 graphics white, may exceed 1.
struct OutputHdrPixels {
  FloatRgbImage image;
};
struct OutputHistogram {
  std::unique_ptr<Histogram> counts = std::make_unique<Histogram>();
};

// The kinds in code order: 0 Pixels, 1 Frame, 2 HdrMaster, 3 HdrPixels, 4 Histogram.
using RenderOutput =
    std::variant<OutputPixels, OutputFrame, OutputHdrMaster, OutputHdrPixels, OutputHistogram>;

// The renderer's settings a threshold view reads.
struct ThresholdSettings {
  std::optional<ClipSide> side;
  // The HDR display mode, none for an SDR display; bit 0 is Visualize HDR.
  std::optional<uint8_t> hdr_display;
  float headroom = 1.0f;
};

// The render's pixels with the threshold view applied: the HDR view for HDR pixels when a side
// and an HDR display are set, else the SDR view of CPU pixels (unchanged without a side). Any
// other kind fails and is dropped: "An SDR render gave an HDR master", "A render without a
// display gave a frame", "A pixel render gave a histogram". `peak` is 2 to the power of the
// recipe's HDR limit.
base::Result<FloatRgbImage> apply_threshold_view(const ThresholdSettings& settings,
                                                 RenderOutput output, float peak);

// A frame for the display: the GPU frame, or CPU pixels with their clipping judgement.
struct RenderedDisplayFrame {
  std::unique_ptr<PresentedFrame> gpu_frame;
  FloatRgbImage pixels;
  Judged judged;
};

// The renderer's settings a display frame reads.
struct DisplayFrameSettings {
  ThresholdSettings threshold;
  bool skip_judging = false;
  // The recipe's HDR limit in stops: the HDR threshold view's peak is 2 to its power.
  float hdr_limit_stops = 0.0f;
};

// The two halves of render_display_frame: the frame of the shown render (`judge` set when the
// ProPhoto render must be judged next), and the judged render's histogram added to the frame.
base::Result<RenderedDisplayFrame> shown_display_frame(const DisplayFrameSettings& settings,
                                                       RenderOutput shown, bool& judge);
base::Status judge_display_frame(RenderedDisplayFrame& frame, RenderOutput judged);

// A frame for the display with its judged histogram: the shown render, and for an sRGB render a
// second, ProPhoto render that the histogram judges (it must be CPU pixels of the same size:
// "The photo's ProPhoto render has another size"). `render_preview(with_display, judging)` is
// one preview render of the frame's photo, recipe and view giving a base::Result<RenderOutput>:
// with the display, or without it as the ProPhoto render the histogram judges (`judging`).
template <class PreviewRender>
base::Result<RenderedDisplayFrame> render_display_frame(const DisplayFrameSettings& settings,
                                                        PreviewRender&& render_preview) {
  TREVANOKE_ASSIGN_OR_RETURN(RenderOutput shown, render_preview(true, false));
  bool judge = false;
  TREVANOKE_ASSIGN_OR_RETURN(RenderedDisplayFrame frame,
                             shown_display_frame(settings, std::move(shown), judge));
  if (!judge) return frame;
  TREVANOKE_ASSIGN_OR_RETURN(RenderOutput judged, render_preview(false, true));
  TREVANOKE_TRY(judge_display_frame(frame, std::move(judged)));
  return frame;
}

// The pixels of a rectangle of the image: the image itself when the rectangle is the whole
// image, its rows moved up within the image's own buffer when the rectangle holds at least half
// of it, else its rows copied to a buffer of their own. A rectangle reaching past the image is
// cut at its edges.
FloatRgbImage crop_pixels(FloatRgbImage image, const RenderRegion& rect);

// An active mask has a brush stroke with auto-mask set.
bool has_auto_mask_strokes(std::span<const model::MaskGroup> masks);
// An active mask has a colour-range or luminance-range component, or a non-zero local texture,
// clarity, sharpness or noise: the GPU develop does not carry it.
bool masks_need_cpu(std::span<const model::MaskGroup> masks);

// Whether a GPU present of a developed region fits the device: buffers of 12 bytes a developed
// pixel, 44 bytes a pixel within 1 GiB, the parameter tables, and the workgroup counts of the
// present (64-pixel groups for compute-only presents, else 16 and the 2D texture size) and of
// the develop (16-pixel groups).
bool present_fits_device(uint32_t developed_width, uint32_t developed_height,
                         std::size_t table_floats, uint32_t present_width, uint32_t present_height,
                         bool compute_only, const GpuLimits& limits);

}  // namespace trevanoke::engine
