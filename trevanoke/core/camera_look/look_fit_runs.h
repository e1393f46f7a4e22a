// One camera-look fit after the pairing: the base profile (the baseline, or a matrix fitted to
// the preview), the neutral-cast correction, the baseline's held-out metrics, and the look runs
// in one or two modes, each judged on the held-out pairs; the first that beats the baseline is
// refitted on every usable pair.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "trevanoke/core/camera_look/look_gate.h"
#include "trevanoke/core/camera_look/preview_pairs.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::core::look {

std::vector<Rgb> prophoto_to_xyz(std::span<const Rgb> colours);

// Three gains that take the photo's neutrals to the preview's, or none.
std::optional<std::array<float, 3>> neutral_gain_correction(std::span<const Rgb> photo,
                                                            std::span<const Rgb> preview);

std::optional<std::string> check_region_errors(const FitMetrics& candidate,
                                               const FitMetrics& baseline);
std::optional<std::string> check_colour_fit(const FitMetrics& candidate, const FitMetrics& baseline,
                                            float colour_fraction);
std::optional<std::string> check_luminance_fit(const FitMetrics& candidate,
                                               const FitMetrics& baseline);

// What a fit measured, for reports and benchmarks: the held-out metrics of the baseline and of
// the accepted trial.
struct FitReport {
  FitMetrics baseline;
  std::optional<FitMetrics> accepted;
};

// The long edge the fit's photo is developed to cover: the largest image any of its stages works
// on (the reduced copy its comparisons render, whose renders and measurements are of 768 pixels).
inline constexpr std::uint32_t kFitDevelopEdge = 1536;
// The long edge the camera's preview is decoded to cover: the same, twice the measurement
// render's, so that each of the grid's cells averages at least 8 × 8 of its pixels.
inline constexpr std::uint32_t kFitPreviewEdge = kFitDevelopEdge;

// A measurement's hold on one fit: where its figures go, the alignment thresholds it sets and the
// long edge the photo is developed to cover (0: the quick development at half size).
struct FitControls {
  FitReport* report = nullptr;
  std::optional<AlignmentThresholds> alignment_thresholds;
  std::uint32_t develop_long_edge = kFitDevelopEdge;
};

FitResult<model::CameraProfile> pair_preview_and_photo(const FitPhoto& photo,
                                                       ReferencePreview preview,
                                                       const model::CameraProfile* baseline,
                                                       const base::CancelFlag* cancel,
                                                       const FitControls* controls = nullptr);

}  // namespace trevanoke::core::look
