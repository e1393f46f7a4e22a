// The HDR master's present on the device: a region sampled there, developed by the develop
// program's HDR variant, sharpened above white, limited to the edit's HDR limit and delivered as
// the master read back as float RGB, a window frame in extended sRGB held to the display's
// headroom (with the clipping warning and Visualize HDR), or a threshold view of clipped
// highlights or crushed shadows, in one submission.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_preview.h"
#include "trevanoke/engine/gpu/present_sdr.h"
#include "trevanoke/engine/gpu/preview_finishing.h"
#include "trevanoke/engine/gpu/resident_photo.h"

namespace trevanoke::engine {

// The HDR present's pipelines and stand-ins (the present objects' `hdr`, built by the first HDR
// present of a context).
struct HdrPresentPipelines {
  gpu::Pipeline encode, blur_horizontal, sharpen, present;
  gpu::Image half_placeholder;  // "HDR present stand-in", Rgba16Float
  gpu::Image byte_placeholder;  // "HDR present stand-in", Rgba8Unorm
};

// The largest float whose sRGB encoding is at most 0.001: the shadow side of the HDR threshold
// view moved to linear light.
float hdr_crushed_below();

// The HDR present parameter block's 40 fields (160 bytes) for a developed region of width ×
// height, the recipe's sharpening and HDR limit, the crop and the target.
gpu::ParamBlock hdr_present_params(std::uint32_t width, std::uint32_t height,
                                   const PresentInputs& finishing, const model::Recipe& recipe,
                                   const HdrPresentTarget& target);

// A window frame: the leased HdrFrame slot, and its half-float texels read back as RGBA floats
// (rows top to bottom without padding) when the target asks for the frame.
struct HdrWindowFrame {
  LeasedSlot frame;
  std::uint32_t width = 0, height = 0;
  std::vector<float> readback;
};

// A half-float (IEEE binary16) value as a float.
float float_from_half(std::uint16_t half);
using HdrPresentation = std::variant<RgbImage, HdrWindowFrame, SdrPresentation>;

// The present of a region sampled on the device with the HDR parameters; the result's kind is
// the target's (master: crop_w × crop_h limited master pixels, NaN where the photo leaves no
// sample; window frame, its texels read back when asked; threshold view with its frame read back
// when asked and an all-zero histogram). `codes` are the CPU histogram's, for the present objects
// the first present of a context builds. "Render superseded" when cancelled before the submission
// or after the wait.
base::Result<HdrPresentation> present_hdr_on_gpu(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const PixelParams& params, const model::Recipe& recipe, const PresentGeometry& geometry,
    const HdrPresentTarget& target, const HistogramCodes& codes, const base::CancelFlag* cancel);
// The same for a region sampled on the CPU.
base::Result<HdrPresentation> present_hdr_on_gpu(
    GpuContext& context, const CpuRegion& region, const PixelParams& params,
    const model::Recipe& recipe, const PresentGeometry& geometry, const HdrPresentTarget& target,
    const HistogramCodes& codes, const base::CancelFlag* cancel);

}  // namespace trevanoke::engine
