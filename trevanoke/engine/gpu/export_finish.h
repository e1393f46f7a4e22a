// The finish plan of a GPU export: the weight table the finishing kernels read (the sharpening
// blur's Gaussian taps, then the horizontal and vertical Lanczos3 tables when the export is
// resized), the split of the output into horizontal bands that fit the export device's storage
// and dispatch limits (each band's valid rows widened by the blur radius), and every finishing
// parameter: sharpening, post-crop vignette, film grain, packing, the HDR peak. The plan is made
// from sizes, limits and the recipe alone; it touches no GPU object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trevanoke/engine/gpu/export_photo_failure.h"
#include "trevanoke/engine/gpu/vulkan_device.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine::gpu {

// Output rows [out_y0, out_y1), the developed rows that produce them [valid_y0, valid_y1), and
// the rows held for them [held_y0, held_y1): the valid rows widened by the blur radius.
struct FinishBand {
  std::uint32_t out_y0 = 0, out_y1 = 0;
  std::uint32_t valid_y0 = 0, valid_y1 = 0;
  std::uint32_t held_y0 = 0, held_y1 = 0;
  friend bool operator==(const FinishBand&, const FinishBand&) = default;
};

// The sharpening blur kernel of every GPU sharpening path: the CPU sharpener's, so that a band
// blurs as the CPU does.
using sharpening::gaussian_kernel;
using sharpening::GaussianKernel;

// What a plan is made from. W x H is the developed size, c x d the output size.
struct FinishRequest {
  const model::Recipe* finishing = nullptr;  // sharpening, vignette and grain
  std::uint32_t width = 0, height = 0;
  std::uint32_t out_width = 0, out_height = 0;
  float scale = 1.0f;  // the photo's render scale against its full resolution
  bool hdr = false;
  std::uint8_t output_space = 0;   // 0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB
  std::uint8_t sample_format = 0;  // 0 float, 1 8-bit, 2 16-bit (always float for HDR)
  float hdr_peak = 1.0f;
  std::optional<std::uint32_t> band_rows_hint;
  std::uint64_t storage_limit = 0;
  std::uint32_t group_limit = 0;
  std::uint64_t coverage_bytes = 0;  // the transparency mask's bytes (0 without one)
};

struct ExportFinishPlan {
  std::vector<float> weights;
  std::vector<FinishBand> bands;
  bool hdr = false;
  std::uint8_t output_space = 0;
  std::uint8_t sample_format = 0;
  float hdr_peak = 1.0f;
  std::uint32_t width = 0, height = 0;
  std::uint32_t out_width = 0, out_height = 0;
  float scale = 1.0f;
  // Sharpening: the strength (the recipe's amount times the sharpener's factor), threshold,
  // halo, dark weight and the blur radius.
  float amount = 0.0f;
  float threshold = 0.0f;
  float halo = 1.0f;
  float dark = 0.574f;
  std::uint32_t radius = 0;
  std::uint32_t x_offset = 0, x_stride = 0, y_offset = 0, y_stride = 0;
  std::optional<effects::PostCropVignette> vignette;
  effects::GrainField grain;
  bool resize = false;
  bool sharpen = false;
  bool spatial_effects = false;
};

inline constexpr std::string_view kPhotoExceedsLimits =
    "Photo exceeds GPU storage or dispatch limits";
inline constexpr std::string_view kWeightsExceedLimit =
    "Finish weight table exceeds GPU storage buffer limit";
inline constexpr std::string_view kSingleRowBand =
    "Single-row band exceeds GPU storage or dispatch limits";

// The band rows of the six-million-pixel budget: V = max(6,000,000 / W, 1) developed rows, scaled
// to output rows, at least 64 unless the output is shorter, at most the output height.
std::uint64_t default_band_rows(std::uint32_t width, std::uint32_t height,
                                std::uint32_t out_height);

// The band of output rows [out_y0, out_y1): its valid rows from the vertical Lanczos table when
// there is one (else the same rows), held rows widened by the margin within [0, H).
FinishBand plan_single_band(std::uint32_t out_y0, std::uint32_t out_y1, std::uint32_t height,
                            std::uint32_t margin, std::span<const float> vertical,
                            std::uint32_t stride);

// The plan, or a refusal of kind 2 with reason 3 (the three texts above).
std::variant<ExportFinishPlan, ExportPhotoFailure> plan_export_finish(const FinishRequest& request);

// The 160-byte finishing parameters of one band.
ParamBlock finish_params(const ExportFinishPlan& plan, const FinishBand& band,
                         std::uint32_t pack_groups_x);

}  // namespace trevanoke::engine::gpu
