// The measuring side of a camera-look fit: the develop settings every measurement render uses,
// the photo's look-stage colours and a candidate's render brought to the fit's grid of 4 × 4
// cells, the judgement of such a render against the preview (CIEDE2000 per region, squared
// errors, luminance rank correlation) and the refusal text when no candidate passes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/core/camera_look/solve/look_curves.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core::look {

// A message that ends a fit. A transient one (an I/O or memory failure, a render that failed,
// cancellation) says nothing about the file and is never cached as the file's answer.
struct FitRefusal {
  std::string text;
  bool transient = false;
};
template <class T>
using FitResult = std::expected<T, FitRefusal>;

inline std::unexpected<FitRefusal> refuse(std::string text) {
  return std::unexpected(FitRefusal{std::move(text), false});
}
inline std::unexpected<FitRefusal> refuse_transient(std::string text) {
  return std::unexpected(FitRefusal{std::move(text), true});
}

inline constexpr std::string_view kFitCancelled = "Fitting cancelled";

// A developed photo as the fit renders it: the render driver's photo, its facts and services.
struct FitPhoto {
  std::shared_ptr<const decode::DevelopedPhoto> developed;
  std::shared_ptr<const engine::RenderPhoto> render;
  model::PhotoDetails facts;
  std::shared_ptr<const engine::RenderServices> services;
  std::optional<std::string> picture_style;
};

// The same photo with other developed pixels (same description and developed-image fields).
FitResult<FitPhoto> fit_photo_with_pixels(const FitPhoto& photo, decode::PixelStore pixels);
// The photo's developed pixels as one planar image (replaced samples applied).
FitResult<base::Image3F> developed_pixels_of(const FitPhoto& photo);
// The photo reduced to a long edge, for the comparison renders.
FitResult<FitPhoto> reduced_fit_photo(const FitPhoto& photo, std::uint32_t long_edge);

// The cell grid: W × H cells of the means of 4 × 4 pixel blocks.
struct Cells {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgb> cells;
};
// The right-most width mod 4 columns and bottom-most height mod 4 rows are left out.
Cells reduce_by_four(std::span<const Rgb> pixels, std::uint32_t width, std::uint32_t height);

model::Recipe measurement_recipe(const model::PhotoDetails& facts,
                                 const model::CameraProfile* profile);

FitResult<Cells> stage_samples(const FitPhoto& photo, const base::CancelFlag* cancel,
                               std::uint32_t grid_width, std::uint32_t grid_height,
                               const model::CameraProfile& profile);

// The quality render at a long edge of 768, linear, brought to w × h and reduced by four.
FitResult<Cells> render_for_comparison(const FitPhoto& photo, const model::Recipe& settings,
                                       std::uint32_t width, std::uint32_t height,
                                       const base::CancelFlag* cancel);

struct RegionError {
  bool present = false;
  float mean_de00 = 0.0f;
};
struct FitMetrics {
  std::array<RegionError, 9> regions{};
  std::uint64_t count = 0;
  float squared_error = 0.0f;
  float rms = 0.0f;
  float luminance_squared_error = 0.0f;
  float rank_correlation = 0.0f;
  // The mean CIEDE2000 difference over every judged cell (for reports).
  float mean_de00 = 0.0f;
};

FitMetrics measure_fit(std::span<const Rgb> candidate, std::span<const Rgb> preview,
                       std::span<const std::uint8_t> judged, std::uint32_t grid_width,
                       std::uint32_t grid_height);

// Zero-based ranks, ties sharing the mean of their sorted places.
std::vector<double> fractional_ranks(std::span<const float> values);

// "No fitted look beats the baseline: " and the present verdicts joined by "; ".
std::string summarise_failures(std::span<const std::optional<std::string>> verdicts);

// The text of an error chain as a fit message.
std::string error_text(const base::Error& error);

}  // namespace trevanoke::core::look
