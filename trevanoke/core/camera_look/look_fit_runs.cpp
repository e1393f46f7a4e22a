/*
 * Builds a fitted camera profile from one developed photo and its preview, or gives the text of a
 * refusal. The pairing step supplies masks over a shared cell grid: the training cells feed the
 * base matrix, the gain correction and each trial, and the held-out cells feed the judging. Photo
 * samples are rendered through the base profile, so a changed base needs new samples before any
 * trial is solved. Trials run in order of preference, and each gets a verdict where an empty
 * optional means accepted. The first accepted mode is solved again on the wider usable mask and
 * returned.
 */
#include "trevanoke/core/camera_look/look_fit_runs.h"

#include <cmath>
#include <limits>

#include "fmt/format.h"
#include "trevanoke/core/camera_look/solve/look_solver.h"
#include "trevanoke/core/camera_look/solve/matrix_fit.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/interop/fitted_profile.h"

namespace trevanoke::core::look {

namespace {

// With 255 judged cells a trial is refused whatever its errors are; 256 is enough.
constexpr std::uint64_t kMinHeldOut = 256;

// The channel spread must stay under 8% of the largest channel: (0.50, 0.52, 0.51) gives 0.02 /
// 0.52 = 0.038 and passes, while (0.50, 0.56, 0.52) gives 0.107 and fails. Demanding a positive
// smallest channel also keeps the division here and the logarithms in neutral_gain_correction
// defined.
bool is_neutral(const Rgb& c) {
  const float lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
  const float mean = (c[0] + c[1] + c[2]) / 3.0f;
  return lo > 0.0f && (hi - lo) / hi < 0.08f && mean >= 0.05f && mean < 0.9f;
}

FitResult<FitMetrics> judge(const FitPhoto& reduced, const PreviewPairs& pairs,
                            const model::CameraProfile* profile, const base::CancelFlag* cancel) {
  // A null profile yields a recipe with an empty profile handle, so a fit without a baseline is
  // compared with a render that has no camera profile.
  const model::Recipe recipe = measurement_recipe(reduced.facts, profile);
  TREVANOKE_ASSIGN_OR_RETURN(
      const Cells cells,
      render_for_comparison(reduced, recipe, pairs.render_width, pairs.render_height, cancel));
  return measure_fit(cells.cells, pairs.preview_srgb, pairs.held_out, pairs.grid_width,
                     pairs.grid_height);
}

}  // namespace

std::vector<Rgb> prophoto_to_xyz(std::span<const Rgb> colours) {
  std::vector<Rgb> out;
  out.reserve(colours.size());
  for (const Rgb& c : colours) {
    // Input must be linear. The rows sum to about 0.9642, 1 and 0.8252, so (1, 1, 1) lands on the
    // D50 white.
    out.push_back({0.7976749f * c[0] + 0.1351917f * c[1] + 0.0313534f * c[2],
                   0.2880402f * c[0] + 0.7118741f * c[1] + 0.0000857f * c[2], 0.82521f * c[2]});
  }
  return out;
}

std::optional<std::array<float, 3>> neutral_gain_correction(std::span<const Rgb> photo,
                                                            std::span<const Rgb> preview) {
  // Pairs match by index, so both spans must come from the same mask in the same order.
  const std::size_t n = std::min(photo.size(), preview.size());
  std::array<double, 3> sum{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb& a = photo[i];
    const Rgb& b = preview[i];
    if (!is_neutral(a) || !is_neutral(b)) continue;
    const double ma = (a[0] + a[1] + a[2]) / 3.0f, mb = (b[0] + b[1] + b[2]) / 3.0f;
    // Each channel is divided by its own pixel's mean first, so brightness cancels: a grey of 0.5
    // against a grey of 0.25 adds zero to all three sums.
    for (std::size_t c = 0; c < 3; ++c) sum[c] += std::log(b[c] / mb) - std::log(a[c] / ma);
    ++count;
  }
  // Fewer than 64 neutral pairs give no correction; this also keeps a zero count out of the
  // division below.
  if (count < 64) return std::nullopt;
  std::array<float, 3> d{};
  for (std::size_t c = 0; c < 3; ++c)
    d[c] = static_cast<float>(sum[c] / static_cast<double>(count));
  // Centring makes the three logs sum to zero, so before clamping the gains multiply to 1 and
  // shift colour rather than overall level.
  const float centre = (d[0] + d[1] + d[2]) / 3.0f;
  bool small = true;
  for (float& v : d) {
    v -= centre;
    if (!(std::fabs(v) < 0.002f)) small = false;
  }
  // A cast under about 0.2% in all channels is left alone, which spares the caller a second stage
  // render.
  if (small) return std::nullopt;
  // Each gain stays within about 0.951 to 1.051.
  return std::array<float, 3>{std::exp(std::clamp(d[0], -0.05f, 0.05f)),
                              std::exp(std::clamp(d[1], -0.05f, 0.05f)),
                              std::exp(std::clamp(d[2], -0.05f, 0.05f))};
}

std::optional<std::string> check_region_errors(const FitMetrics& candidate,
                                               const FitMetrics& baseline) {
  // If no region is present in both measurements this stays at minus infinity, and nothing is
  // refused.
  float worst = -std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < 9; ++r) {
    if (!candidate.regions[r].present || !baseline.regions[r].present) continue;
    worst = std::max(worst, candidate.regions[r].mean_de00 - baseline.regions[r].mean_de00);
  }
  // One bad region outweighs a better total: 5.5 against a baseline of 3.0 is 2.5 worse and
  // refuses, while exactly 2.0 passes.
  if (worst > 2.0f) {
    return fmt::format("A part of the photo is {:.1f} \u0394E00 worse than the baseline", worst);
  }
  return std::nullopt;
}

std::optional<std::string> check_colour_fit(const FitMetrics& c, const FitMetrics& b,
                                            float colour_fraction) {
  if (c.count < kMinHeldOut) return fmt::format("Only {} held-out pairs", c.count);
  if (colour_fraction < 0.01f) {
    return fmt::format("Only {:.1f}% of the pairs are in color", colour_fraction * 100.0f);
  }
  // The errors are sums, comparable because both renders are judged on the same cells. With a
  // baseline of 10, 6.9 passes and 7.1 does not. The negated test also refuses a NaN, and any
  // candidate when the baseline error is zero.
  if (!(c.squared_error < 0.7f * b.squared_error)) {
    return fmt::format("Held-out error {:.3f} is not below 0.7 of the baseline's {:.3f}",
                       c.squared_error, b.squared_error);
  }
  if (c.rms > 0.1f) return fmt::format("Held-out RMS {:.3f} is above 0.1", c.rms);
  return check_region_errors(c, b);
}

std::optional<std::string> check_luminance_fit(const FitMetrics& c, const FitMetrics& b) {
  if (c.count < kMinHeldOut) return fmt::format("Only {} held-out pairs", c.count);
  if (!(c.luminance_squared_error < 0.7f * b.luminance_squared_error)) {
    return fmt::format("Held-out luminance error {:.3f} is not below 0.7 of the baseline's {:.3f}",
                       c.luminance_squared_error, b.luminance_squared_error);
  }
  // measure_fit leaves the correlation at 0 when either side has flat luminance, so such a trial
  // is refused here.
  if (c.rank_correlation < 0.5f) {
    return fmt::format("Luminance rank correlation {:.2f} is below 0.5", c.rank_correlation);
  }
  return check_region_errors(c, b);
}

FitResult<model::CameraProfile> pair_preview_and_photo(const FitPhoto& photo,
                                                       ReferencePreview preview,
                                                       const model::CameraProfile* baseline,
                                                       const base::CancelFlag* cancel,
                                                       const FitControls* controls) {
  FitReport* report = controls != nullptr ? controls->report : nullptr;
  // Points into the caller's controls rather than at a copy; null when no thresholds were set.
  const AlignmentThresholds* thresholds = controls != nullptr && controls->alignment_thresholds
                                              ? &*controls->alignment_thresholds
                                              : nullptr;
  TREVANOKE_ASSIGN_OR_RETURN(
      const PreviewPairs pairs,
      prepare_preview_pairs(photo, std::move(preview), baseline != nullptr, cancel, thresholds));

  // 1, 2. The base profile.
  model::CameraProfile base;
  if (baseline != nullptr) {
    base = *baseline;
  } else {
    // Camera colours and preview colours are both taken from the training cells, so the matrix
    // never sees the whole usable set.
    const std::vector<Rgb> xyz = prophoto_to_xyz(pairs.train_preview);
    const std::vector<Rgb> camera = select_by_mask(pairs.photo, pairs.train);
    auto matrix = fit_camera_matrix(camera, xyz);
    if (!matrix) return refuse(matrix.error());
    auto built = interop::build_fitted_matrix_profile(photo.facts, *matrix);
    if (!built) return refuse(built.error().message);
    base = std::move(*built);
  }

  // 3, 4. The photo samples through the base, with the neutral cast taken out.
  TREVANOKE_ASSIGN_OR_RETURN(
      Cells samples, stage_samples(photo, cancel, pairs.grid_width, pairs.grid_height, base));
  if (auto gains = neutral_gain_correction(select_by_mask(samples.cells, pairs.train),
                                           pairs.train_preview)) {
    // The gains alter the base, which makes the samples above stale. They are rendered again
    // because the trials are solved on colours as this base delivers them.
    base = interop::fitted_look_colour_helper(base, *gains);
    TREVANOKE_ASSIGN_OR_RETURN(
        samples, stage_samples(photo, cancel, pairs.grid_width, pairs.grid_height, base));
  }

  // 5. Every comparison renders a reduced copy of the photo.
  TREVANOKE_ASSIGN_OR_RETURN(const FitPhoto reduced, reduced_fit_photo(photo, kFitDevelopEdge));

  // 6. The baseline's metrics.
  TREVANOKE_ASSIGN_OR_RETURN(const FitMetrics baseline_metrics,
                             judge(reduced, pairs, baseline, cancel));
  // Stored before any trial runs, so the report holds the baseline figures even when the fit is
  // refused later.
  if (report != nullptr) report->baseline = baseline_metrics;

  // 7. The modes to try.
  TREVANOKE_TRY(check_fit_cancelled(cancel));
  const std::vector<Rgb> train_samples = select_by_mask(samples.cells, pairs.train);
  // Order matters: the loop returns at the first accepted mode, so the curve alone is tried after
  // the full look has failed.
  const std::vector<LookFitMode> modes =
      pairs.monochrome ? std::vector<LookFitMode>{LookFitMode::kLuminanceCurve}
                       : std::vector<LookFitMode>{LookFitMode::kFullLook, LookFitMode::kCurveOnly};

  // 8. The runs.
  std::vector<std::optional<std::string>> verdicts;
  for (const LookFitMode mode : modes) {
    TREVANOKE_TRY(check_fit_cancelled(cancel));
    auto trial = fit_camera_look_candidate(base, photo.picture_style, mode, train_samples,
                                           pairs.train_preview);
    // A solver error ends the whole fit, whereas a failed verdict below just moves on to the next
    // mode.
    if (!trial) return refuse(trial.error());
    TREVANOKE_ASSIGN_OR_RETURN(const FitMetrics metrics, judge(reduced, pairs, &*trial, cancel));
    std::optional<std::string> verdict =
        mode == LookFitMode::kFullLook
            ? check_colour_fit(metrics, baseline_metrics, pairs.colour_fraction)
            : check_luminance_fit(metrics, baseline_metrics);
    if (verdict) {
      verdicts.push_back(std::move(verdict));
      continue;
    }
    // These figures belong to the trial solved on the training cells; the refit below is not
    // judged again.
    if (report != nullptr) report->accepted = metrics;
    TREVANOKE_TRY(check_fit_cancelled(cancel));
    auto refit = fit_camera_look_candidate(base, photo.picture_style, mode,
                                           select_by_mask(samples.cells, pairs.usable),
                                           select_by_mask(pairs.preview, pairs.usable));
    if (!refit) return refuse(refit.error());
    return std::move(*refit);
  }
  // Reached when each mode tried has left a verdict, so the list is not empty.
  return refuse(summarise_failures(verdicts));
}

}  // namespace trevanoke::core::look
