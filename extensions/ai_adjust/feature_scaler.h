// Standardisation of feature vectors: a mean and a standard deviation per position, fitted on
// the training vectors and applied to every vector a model reads.
#pragma once

#include <span>
#include <vector>

#include "trevanoke/base/json_fields.h"

namespace pelquora::ai_adjust {

struct FeatureScaler {
  std::vector<float> mean;
  std::vector<float> std;

  static constexpr trevanoke::base::json::RecordShape json_shape{
      "FeatureScaler", trevanoke::base::json::UnknownKeys::kIgnore,
      trevanoke::base::json::Presence::kRequired, false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(trevanoke::base::json::field("mean", self.mean));
    v(trevanoke::base::json::field("std", self.std));
  }
  friend bool operator==(const FeatureScaler&, const FeatureScaler&) = default;
};

// Fitted on n vectors; both lists take the first vector's length d. Each position's mean and
// standard deviation are sums of its finite values divided by n (every vector counts, even one
// without a finite value there), in 64-bit arithmetic; a deviation below 0.0001 becomes 1.
// No vectors give two empty lists.
FeatureScaler fit_feature_scaler(std::span<const std::vector<float>> vectors);

// The vector standardised, of length min(mean, std): positions beyond the vector count as 0,
// unusable positions (a non-finite value, a deviation below 1e-6) give 0, every value is clamped
// to -6..6.
std::vector<float> standardize_features(const FeatureScaler& scaler, std::span<const float> x);

}  // namespace pelquora::ai_adjust
