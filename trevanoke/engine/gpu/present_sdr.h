// The SDR preview present on the device: a region developed there (with a ProPhoto copy for
// judging clipping when the histogram or the clipping overlay needs one), sharpened, finished with
// post-crop vignette and grain, drawn into a leased frame with the clipping overlay and the
// monitor profile (or a threshold view in its place), counted into the histogram, reduced and
// read back, all in one submission; and the judged render's histogram alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/present.h"
#include "trevanoke/engine/tone/pixel_params.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// Where a present's frame lies: the crop in the developed region, the developed region's origin
// in the output, the whole output's size, the sharpening blur's sigma at this scale and the
// output pixels per photo pixel.
struct PresentGeometry {
  std::uint32_t crop_x = 0, crop_y = 0, crop_w = 0, crop_h = 0;
  std::uint32_t origin_x = 0, origin_y = 0;
  std::uint32_t full_w = 0, full_h = 0;
  float sigma = 1.0f;
  float scale = 1.0f;
};

// What a present is asked to hand back besides the frame.
struct GpuPresentRequest {
  std::optional<std::uint32_t> navigator;    // long edge of a navigator texture
  std::optional<std::uint32_t> thumbnail;    // long edge of a thumbnail, read back
  std::optional<std::uint32_t> vectorscope;  // long edge of a vectorscope image, read back
  std::shared_ptr<const MonitorLut> monitor_lut;
  bool clip_highlights = false, clip_shadows = false;
  bool loupe = false;        // read back the frame without monitor profile and overlay
  bool frame = false;        // read back the frame as shown
  std::uint8_t variant = 0;  // the frame slot's view variant; non-zero turns counting off
};

enum class ThresholdSide : std::uint8_t { kNone = 0, kHighlights = 1, kShadows = 2 };

// 774 counts in the CPU histogram's layout: 256 Melissa levels of R, G and B, the clipped shadows
// of R, G, B, then the clipped highlights of R, G, B.
using GpuHistogram = std::array<std::uint32_t, kHistogramBins>;

struct SdrPresentation {
  std::optional<RgbReadback> thumbnail, vectorscope, loupe;  // RGB8
  std::optional<RgbReadback> frame_readback;                 // RGBA8
  LeasedSlot frame;
  GpuHistogram histogram{};
  std::optional<LeasedSlot> navigator;
};

// A region developed on the device: three floats a pixel (`planes` of width × height pixels one
// after the other) and the develop stage's positions.
struct DevelopedRegion {
  gpu::Buffer pixels;
  gpu::Buffer positions;
  std::uint32_t width = 0, height = 0;
};

// The finishing values every present derives from the recipe and the geometry: sharpening
// strength, threshold, halo, dark, the blur kernel (radius 0 and [1] when sharpening is off),
// vignette, grain and the effects flag, filled into `inputs`; the weights are returned.
std::vector<float> fill_finishing(PresentInputs& inputs, const model::Recipe& recipe,
                                  const PresentGeometry& geometry);

// Whether the judged render of a w × h frame in `output_space` develops stacked (one develop of
// 24 bytes a pixel): an sRGB frame up to 16,777,216 pixels within the buffer limits.
bool judged_render_stacked(const GpuLimits& limits, std::uint8_t output_space, std::uint32_t w,
                           std::uint32_t h);

// The present of a developed region: everything after the develop, recorded after what
// `commands` already holds, submitted, waited for and read back. `judged` is the ProPhoto copy
// (the second plane of `developed` when `stacked`), or none.
base::Result<SdrPresentation> present_developed_on_gpu(
    GpuContext& context, gpu::Commands commands, const DevelopedRegion& developed,
    const gpu::Buffer* judged, bool stacked, std::uint8_t output_space, const model::Recipe& recipe,
    const PresentGeometry& geometry, const GpuPresentRequest& request, ThresholdSide side,
    bool histogram, const HistogramCodes& codes, const base::CancelFlag* cancel);

// The SDR present of a region sampled on the CPU: the develop pass (twice when the judged
// render is not stacked), then present_developed_on_gpu. The caller has checked the crop and the
// limits and holds the device's error scopes.
base::Result<SdrPresentation> present_sdr_on_gpu(
    GpuContext& context, const CpuRegion& region, const PixelParams& params,
    const model::Recipe& recipe, const PresentGeometry& geometry, const GpuPresentRequest& request,
    ThresholdSide side, bool histogram, const HistogramCodes& codes,
    const base::CancelFlag* cancel);

// The same present of a region sampled on the device from the resident photo.
struct SampledRegion;  // resident_photo.h
base::Result<SdrPresentation> present_sdr_on_gpu(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const PixelParams& params, const model::Recipe& recipe, const PresentGeometry& geometry,
    const GpuPresentRequest& request, ThresholdSide side, bool histogram,
    const HistogramCodes& codes, const base::CancelFlag* cancel);

// The judged histogram of a region without a frame: the region checks ("Render superseded",
// "Empty develop region", "Region exceeds GPU buffer limits or memory budget", "Invalid preview
// crop", "Invalid full preview size", "Preview exceeds GPU compute dispatch limits"), then the
// develop in ProPhoto, sharpening, vignette and grain and the count, under the three error
// scopes (a caught device error clears the GPU caches and is the answer).
base::Result<GpuHistogram> judge_on_gpu(GpuContext& context, const CpuRegion& region,
                                        const PixelParams& params, const model::Recipe& recipe,
                                        const PresentGeometry& geometry,
                                        const HistogramCodes& codes,
                                        const base::CancelFlag* cancel);
// The counting part of judge_on_gpu on a region already developed in ProPhoto.
base::Result<GpuHistogram> judge_developed_on_gpu(GpuContext& context, gpu::Commands commands,
                                                  const DevelopedRegion& developed,
                                                  const model::Recipe& recipe,
                                                  const PresentGeometry& geometry,
                                                  const HistogramCodes& codes,
                                                  const base::CancelFlag* cancel);

// The device histogram (clipped highlights first) in the CPU histogram's layout.
GpuHistogram histogram_from_device(std::span<const std::uint32_t> counts);

}  // namespace trevanoke::engine
