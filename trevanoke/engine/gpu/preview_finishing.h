// The packed-RGB preview finisher: the quality render's sharpening and Lanczos3 resize on the
// device, on buffers of 32-bit float RGB triples (12 bytes a pixel), with the CPU finish as the
// reference and the fallback whenever no GPU result comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// RGB triples of f32 row by row with the width and height.
struct RgbImage {
  std::vector<RgbF> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::string_view kInvalidSharpeningRadius = "Invalid sharpening radius";
inline constexpr std::string_view kInvalidGpuImage = "Invalid GPU image dimensions";
inline constexpr std::string_view kImageExceedsBuffers = "Image exceeds GPU buffer limits";
inline constexpr std::string_view kPreviewExceedsBudget = "Preview exceeds GPU memory budget";
inline constexpr std::string_view kImageExceedsDispatch = "Image exceeds GPU dispatch limits";
inline constexpr std::string_view kReadbackTimedOut = "GPU readback timed out";

// The working buffers of a finish, kept for the next finish of the same sizes.
struct FinisherBuffers {
  gpu::Buffer source;    // "Preview RGB"
  gpu::Buffer scratch;   // "Preview scratch"
  gpu::Buffer resized;   // "Resized preview" (4 bytes when the size stays)
  gpu::Buffer readback;  // "Preview readback"
  std::uint32_t width = 0, height = 0, out_width = 0, out_height = 0;
};

struct PreviewFinishPlan {
  std::uint32_t width = 0, height = 0, out_width = 0, out_height = 0;
  std::uint64_t source_bytes = 0, scratch_bytes = 0, output_bytes = 0;
  bool resizes() const { return out_width != width || out_height != height; }
};

// `create_preview_finisher`: an On context on the device with the finisher's four pipelines;
// "Software GPU adapter" for a CPU adapter (unless the test setting allows it), or the text of
// a device error caught while the pipelines were made.
base::Result<GpuContext> create_preview_finisher(gpu::Device device, bool serialized);

// `plan_preview_finish`: the output size (a long edge below the longer side scales, rounding
// half away from zero; 0 keeps the size) and the buffer, 1 GiB budget and dispatch checks.
base::Result<PreviewFinishPlan> plan_preview_finish(const GpuLimits& limits, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t long_edge);

// `run_preview_finish`: sharpening (when the recipe's amount is not 0) with the blur of
// `sigma` and the resize to the plan's size, on the device; the finished image or the error.
base::Result<RgbImage> run_preview_finish(GpuContext& context, const RgbImage& image,
                                          const model::Recipe& recipe, float sigma,
                                          std::uint32_t long_edge, const base::CancelFlag* cancel);

// `finish_preview_on_gpu`: no GPU result when the context is Off or the plan does not fit (the
// GPU stays on); a failed finish turns the GPU off unless cancelled; a success sets `used_gpu`.
std::optional<RgbImage> finish_preview_on_gpu(GpuContext& context, const RgbImage& image,
                                              const model::Recipe& recipe, float sigma,
                                              std::uint32_t long_edge,
                                              const base::CancelFlag* cancel);

}  // namespace trevanoke::engine
