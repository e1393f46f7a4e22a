// The learning core of an editing profile: from one vector per edited photo and the sliders the
// photographer chose, a weighted-median baseline per slider, a linear ridge regression on the
// standardised vectors and, with enough samples, an RBF kernel ridge blended with it. The same
// model serves the photographic features (Stage 1), the vision embedding with the features
// (Stage 2) and the personal residual of a network profile. Everything is deterministic.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "extensions/ai_adjust/feature_scaler.h"
#include "extensions/ai_adjust/slider_targets.h"
#include "trevanoke/base/json_fields.h"

namespace pelquora::ai_adjust {

struct RidgeModel {
  FeatureScaler scaler;
  SliderValues baseline{};
  // One list of d weights per slider, on the standardised vector.
  std::vector<std::vector<float>> linear_weights;
  // In baseline-centred units.
  SliderValues linear_bias{};
  // One row of 13 per support vector; empty without a kernel part.
  std::vector<SliderValues> kernel_alpha;
  std::vector<std::vector<float>> support_vectors;
  float kernel_gamma = 0.0f;
  // 0, 0.5 or 0.75 as fitted.
  float kernel_blend = 0.0f;
  float lambda = 10.0f;
  SliderValues val_mae{};
  bool trained_raw_wb = false;

  static constexpr trevanoke::base::json::RecordShape json_shape{
      "RidgeModel", trevanoke::base::json::UnknownKeys::kIgnore,
      trevanoke::base::json::Presence::kRequired, false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using trevanoke::base::json::field;
    v(field("scaler", self.scaler));
    v(field("baseline", self.baseline));
    v(field("linear_weights", self.linear_weights));
    v(field("linear_bias", self.linear_bias));
    v(field("kernel_alpha", self.kernel_alpha).defaulted().omit_default());
    v(field("support_vectors", self.support_vectors).defaulted().omit_default());
    v(field("kernel_gamma", self.kernel_gamma).absent(0.0f));
    v(field("kernel_blend", self.kernel_blend).absent(0.0f));
    v(field("lambda", self.lambda));
    v(field("val_mae", self.val_mae));
    v(field("trained_raw_wb", self.trained_raw_wb));
  }
  friend bool operator==(const RidgeModel&, const RidgeModel&) = default;
};

// The four lists of one fit, of equal length n and indexed by sample.
struct RidgeTrainingSet {
  std::span<const std::vector<float>> features;
  std::span<const SliderValues> targets;
  std::span<const uint8_t> raw_wb;
  std::span<const float> weights;
};

// The fitted model, or "at least one training sample is required" / "all training feature
// vectors must have the same non-zero length".
std::expected<RidgeModel, std::string> fit_ridge_model(const RidgeTrainingSet& set);

// 13 slider values for a raw (unstandardised) vector, each clamped to its range.
SliderValues predict_ridge(const RidgeModel& model, std::span<const float> features);

// 13 corrections, unclamped and finite: the linear part with its baseline, the white balance
// only when the model learned it.
SliderValues predict_residual(const RidgeModel& model, std::span<const float> features);

// Weights that are not positive and finite become 1; all are then divided by their mean
// (raised to at least 1e-6), so they average 1.
std::vector<float> normalize_sample_weights(std::span<const float> weights);

// The weighted median: values sorted in IEEE total order (stable), the first at which the
// running sum of max(w, 0) reaches half the total; the middle value when the total is 0.
float weighted_median(std::span<const float> values, std::span<const float> weights);

// Mean over the measured sliders of MAE / scale * weight; +infinity when none was measured.
double validation_score(const SliderValues& mae,
                        const std::array<std::size_t, kSliderCount>& counts);

}  // namespace pelquora::ai_adjust
