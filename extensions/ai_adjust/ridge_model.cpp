/*
 * Fits and evaluates the ridge model of a profile. Fitting standardises the vectors, takes a
 * weighted-median baseline per slider and solves for what remains around it, so every coefficient
 * is in baseline-centred units and prediction has to add the baseline back. Cross-validation over
 * one shared set of folds picks the linear strength first, then decides whether a kernel part
 * joins it and with what share. Each stage leaves a complete model behind, so the early returns
 * hand out a simpler model, not a partial one.
 */
#include "extensions/ai_adjust/ridge_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "extensions/ai_adjust/ridge_solvers.h"

namespace pelquora::ai_adjust {
namespace {

constexpr std::size_t kK = kSliderCount;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr float kLambdas[] = {0.5f, 2.0f, 8.0f, 32.0f, 128.0f};
// Caps that bound the cost of a fit: folds are drawn from at most 2400 samples, the stored kernel
// keeps at most 600 support vectors, and fold fits on larger sets use 300 landmarks.
constexpr std::size_t kValidationSamples = 2400;
constexpr std::size_t kMaxSupportVectors = 600;
constexpr std::size_t kValidationLandmarks = 300;

// The two white balance sliders are learned from raw samples only, so fitting, scoring and
// residuals all branch on this.
bool is_wb(std::size_t k) {
  return k == kTemperatureSlider || k == kTintSlider;
}

// The key under which floats sort in IEEE-754 total order.
uint32_t total_order_key(float v) {
  // Negative values have all bits flipped, which reverses their order and puts them below the
  // positives: -0.0 becomes 0x7FFFFFFF, just under +0.0 at 0x80000000. NaNs get a fixed place too,
  // so sorting by this key stays well defined where a plain float comparison would not.
  const auto bits = std::bit_cast<uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// The validation set and its contiguous folds, with a fit of one fold's training part.
struct Validation {
  std::vector<std::vector<float>> z;
  std::vector<SliderValues> y;
  std::vector<uint8_t> flags;
  std::vector<float> w;
  std::size_t folds = 0;
  bool raw_wb_model = false;

  // Integer division gives contiguous folds: 7 samples in 5 folds map to 0, 0, 1, 2, 2, 3, 4. No
  // fold is empty as long as folds does not exceed the sample count.
  std::size_t fold_of(std::size_t j) const { return folds * j / z.size(); }

  // The training part (every fold but f) and the held-out positions of fold f.
  struct Split {
    std::vector<std::vector<float>> z;
    std::vector<SliderValues> y;
    std::vector<uint8_t> flags;
    std::vector<float> w;
    // Positions in the Validation lists, not in the full training set.
    std::vector<std::size_t> held;
    RidgeSamples samples() const { return {z, y, flags, w}; }
    // A fold may hold most of the raw samples, so its training part needs at least two left before
    // white balance is fitted on it.
    bool fit_wb(bool raw_wb_model) const {
      std::size_t sum = 0;
      for (uint8_t f : flags) sum += f;
      return raw_wb_model && sum >= 2;
    }
  };
  Split split(std::size_t f) const {
    Split s;
    for (std::size_t j = 0; j < z.size(); ++j) {
      if (fold_of(j) == f) {
        s.held.push_back(j);
      } else {
        s.z.push_back(z[j]);
        s.y.push_back(y[j]);
        s.flags.push_back(flags[j]);
        s.w.push_back(w[j]);
      }
    }
    return s;
  }

  // Adds the held-out errors of a prediction to the per-slider sums and counts.
  void score(std::size_t j, const SliderValues& predicted, std::array<double, kK>& sums,
             std::array<std::size_t, kK>& counts) const {
    for (std::size_t k = 0; k < kK; ++k) {
      // White balance errors count only for raw samples of a model that learns it; the other rows
      // hold a placeholder target of 0.
      if (is_wb(k) && !(raw_wb_model && flags[j] == 1)) continue;
      sums[k] += std::fabs(double{predicted[k]} - double{y[j][k]});
      ++counts[k];
    }
  }
};

struct Scored {
  double score = kInfinity;
  SliderValues mae{};
};

// A slider without measurements reports an error of 0, which does not pass for a perfect result
// because validation_score skips it by its count.
Scored finish(const std::array<double, kK>& sums, const std::array<std::size_t, kK>& counts) {
  Scored s;
  for (std::size_t k = 0; k < kK; ++k) {
    s.mae[k] = counts[k] > 0 ? static_cast<float>(sums[k] / static_cast<double>(counts[k])) : 0.0f;
  }
  s.score = validation_score(s.mae, counts);
  return s;
}

// The result stays baseline-centred, as the targets it is scored against are.
SliderValues linear_prediction(const LinearCoefficients& c, std::span<const float> z) {
  SliderValues out{};
  for (std::size_t k = 0; k < kK; ++k) {
    double v = c.bias[k];
    const auto& weights = c.weights[k];
    const std::size_t n = std::min(weights.size(), z.size());
    for (std::size_t j = 0; j < n; ++j) v += double{weights[j]} * double{z[j]};
    out[k] = static_cast<float>(v);
  }
  return out;
}

// Row i of alpha belongs to support[i], so the support must be the very list, in the same order,
// that alpha was fitted with.
SliderValues kernel_prediction(const KernelCoefficients& alpha,
                               std::span<const std::vector<float>> support,
                               std::span<const float> z, double gamma) {
  std::array<double, kK> sums{};
  for (std::size_t i = 0; i < alpha.size() && i < support.size(); ++i) {
    const double k = std::exp(-gamma * squared_distance(z, support[i]));
    for (std::size_t c = 0; c < kK; ++c) sums[c] += double{alpha[i][c]} * k;
  }
  SliderValues out{};
  for (std::size_t c = 0; c < kK; ++c) out[c] = static_cast<float>(sums[c]);
  return out;
}

std::vector<std::vector<float>> pick(std::span<const std::vector<float>> vectors,
                                     std::span<const std::size_t> indices) {
  std::vector<std::vector<float>> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(vectors[i]);
  return out;
}

}  // namespace

std::vector<float> normalize_sample_weights(std::span<const float> weights) {
  std::vector<float> out(weights.begin(), weights.end());
  double sum = 0.0;
  for (float& w : out) {
    // The negated test also catches NaN. For example {2, 0, NaN, 4} becomes {2, 1, 1, 4} with mean
    // 2, and so {1, 0.5, 0.5, 2}.
    if (!(w > 0.0f) || !std::isfinite(w)) w = 1.0f;
    sum += w;
  }
  if (out.empty()) return out;
  const double mean = std::max(sum / static_cast<double>(out.size()), 1e-6);
  for (float& w : out) w = static_cast<float>(double{w} / mean);
  return out;
}

float weighted_median(std::span<const float> values, std::span<const float> weights) {
  const std::size_t m = std::min(values.size(), weights.size());
  if (m == 0) return 0.0f;
  std::vector<std::pair<float, float>> pairs(m);
  for (std::size_t i = 0; i < m; ++i) pairs[i] = {values[i], weights[i]};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
  double total = 0.0;
  for (const auto& p : pairs) total += std::max(double{p.second}, 0.0);
  if (!(total > 1e-12)) return pairs[m / 2].first;
  double running = 0.0;
  for (const auto& p : pairs) {
    running += std::max(double{p.second}, 0.0);
    // Values 1, 2, 3 with weights 1, 1, 3 total 5; the running sum goes 1, 2, 5 and first reaches
    // 2.5 at the value 3.
    if (running >= 0.5 * total) return p.first;
  }
  return pairs.back().first;
}

double validation_score(const SliderValues& mae,
                        const std::array<std::size_t, kSliderCount>& counts) {
  double sum = 0.0;
  std::size_t used = 0;
  for (std::size_t k = 0; k < kK; ++k) {
    if (counts[k] == 0) continue;
    // Errors are divided by the slider's scale so that sliders of different units can be averaged.
    // The sum is later divided by the number of measured sliders, not by the total of their
    // weights.
    sum += double{mae[k]} / double{kSliderTargets[k].score_scale} * kSliderTargets[k].score_weight;
    ++used;
  }
  return used == 0 ? kInfinity : sum / static_cast<double>(used);
}

std::expected<RidgeModel, std::string> fit_ridge_model(const RidgeTrainingSet& set) {
  const std::size_t n = set.features.size();
  // Lists of unequal length get the same message as an empty set; later loops index all four by
  // the same i.
  if (n == 0 || set.targets.size() != n || set.raw_wb.size() != n || set.weights.size() != n) {
    return std::unexpected(std::string("at least one training sample is required"));
  }
  const std::size_t d = set.features.front().size();
  for (const auto& v : set.features) {
    if (d == 0 || v.size() != d) {
      return std::unexpected(
          std::string("all training feature vectors must have the same non-zero length"));
    }
  }
  const std::vector<float> w = normalize_sample_weights(set.weights);
  RidgeModel model;
  model.scaler = fit_feature_scaler(set.features);
  std::vector<std::vector<float>> z(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = standardize_features(model.scaler, set.features[i]);

  std::size_t raw_count = 0;
  for (uint8_t f : set.raw_wb) raw_count += f == 1 ? 1u : 0u;
  // Below three raw samples white balance is not learned: its baselines become neutral constants
  // and its targets 0.
  const bool raw_wb_model = raw_count >= 3;
  model.trained_raw_wb = raw_wb_model;

  for (std::size_t k = 0; k < kK; ++k) {
    std::vector<float> values;
    std::vector<float> value_weights;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_wb(k) && set.raw_wb[i] != 1) continue;
      values.push_back(set.targets[i][k]);
      value_weights.push_back(w[i]);
    }
    if (is_wb(k) && !raw_wb_model) {
      model.baseline[k] = k == kTemperatureSlider ? kNeutralTemperatureMired : 0.0f;
    } else {
      model.baseline[k] = weighted_median(values, value_weights);
    }
  }
  std::vector<SliderValues> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < kK; ++k) {
      const bool counted = !is_wb(k) || (raw_wb_model && set.raw_wb[i] == 1);
      // Subtracted in 64-bit floats and rounded once; prediction reverses this step by adding the
      // baseline.
      y[i][k] = counted ? static_cast<float>(double{set.targets[i][k]} - double{model.baseline[k]})
                        : 0.0f;
    }
  }

  model.linear_weights.assign(kK, std::vector<float>(d, 0.0f));
  // Up to four samples give a baseline-only model with zero weights. Its error is the mean
  // distance of the training targets from the baseline, not a held-out one: targets 1, 2, 4 of
  // equal weight have baseline 2 and error (1 + 0 + 2) / 3 = 1.
  if (n <= 4) {
    model.lambda = 10.0f;
    for (std::size_t k = 0; k < kK; ++k) {
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (is_wb(k) && !(raw_wb_model && set.raw_wb[i] == 1)) continue;
        sum += std::fabs(double{set.targets[i][k]} - double{model.baseline[k]});
        ++count;
      }
      model.val_mae[k] = count > 0 ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
    }
    return model;
  }

  // Validation set and folds, shared by the linear and the kernel choice.
  Validation v;
  const std::vector<std::size_t> validation_indices = evenly_spaced_indices(n, kValidationSamples);
  for (std::size_t i : validation_indices) {
    v.z.push_back(z[i]);
    v.y.push_back(y[i]);
    v.flags.push_back(set.raw_wb[i]);
    v.w.push_back(w[i]);
  }
  v.folds = std::min<std::size_t>(v.z.size(), 5);
  v.raw_wb_model = raw_wb_model;
  std::vector<Validation::Split> splits;
  // Built once and reused for every linear and kernel candidate, so their scores come from the
  // same held-out samples and can be compared directly.
  for (std::size_t f = 0; f < v.folds; ++f) splits.push_back(v.split(f));

  float best_lambda = 8.0f;
  Scored best_linear;
  for (float lambda : kLambdas) {
    std::array<double, kK> sums{};
    std::array<std::size_t, kK> counts{};
    for (const auto& s : splits) {
      if (s.z.empty() || s.held.empty()) continue;
      const LinearCoefficients c = fit_linear_ridge(s.samples(), s.fit_wb(raw_wb_model), lambda);
      for (std::size_t j : s.held) v.score(j, linear_prediction(c, v.z[j]), sums, counts);
    }
    const Scored scored = finish(sums, counts);
    // The strict comparison keeps the smaller lambda on a tie, and a NaN or infinite score never
    // wins; if none wins, the initial 8 stands.
    if (scored.score < best_linear.score) {
      best_linear = scored;
      best_lambda = lambda;
    }
  }
  const RidgeSamples all{z, y, set.raw_wb, w};
  // The folds only choose lambda; the stored coefficients are refitted on all samples, while
  // val_mae keeps the held-out errors of the folds.
  const LinearCoefficients final_linear = fit_linear_ridge(all, raw_wb_model, best_lambda);
  model.linear_weights = final_linear.weights;
  model.linear_bias = final_linear.bias;
  model.lambda = best_lambda;
  model.val_mae = best_linear.mae;
  // From here on the linear model is complete, with kernel_blend still 0, and every later return
  // of it is valid.
  if (n < 24) return model;

  // Squared distances between standardised vectors grow with their length, so gamma shrinks with
  // d: for d = 40, c is 0.025 and the first gamma 0.00875.
  const float c = 1.0f / static_cast<float>(std::max<std::size_t>(d, 1));
  const std::pair<float, float> candidates[] = {
      {0.35f * c, 0.4f}, {0.75f * c, 0.8f}, {1.5f * c, 1.5f}, {0.75f * c, 3.0f}};
  std::vector<std::size_t> support_indices = evenly_spaced_indices(n, n);
  if (n > kMaxSupportVectors) support_indices = farthest_point_subset(z, kMaxSupportVectors);
  std::vector<std::vector<float>> landmarks;
  if (v.z.size() > kMaxSupportVectors) {
    landmarks = pick(v.z, farthest_point_subset(v.z, kValidationLandmarks));
  }
  Scored best_kernel;
  std::pair<float, float> best_candidate{};
  for (const auto& [gamma, kernel_lambda] : candidates) {
    std::array<double, kK> sums{};
    std::array<std::size_t, kK> counts{};
    bool failed = false;
    for (const auto& s : splits) {
      if (s.z.empty() || s.held.empty()) continue;
      const bool fit_wb = s.fit_wb(raw_wb_model);
      const KernelCoefficients alpha =
          landmarks.empty()
              ? fit_exact_kernel_ridge(s.samples(), fit_wb, gamma, kernel_lambda)
              : fit_landmark_kernel_ridge(s.samples(), landmarks, fit_wb, gamma, kernel_lambda);
      // An empty result means the solve failed. One failed fold drops the whole candidate, since a
      // score over fewer folds would not compare with the others.
      if (alpha.empty()) {
        failed = true;
        break;
      }
      const std::span<const std::vector<float>> support =
          landmarks.empty() ? std::span<const std::vector<float>>(s.z) : landmarks;
      for (std::size_t j : s.held) {
        v.score(j, kernel_prediction(alpha, support, v.z[j], gamma), sums, counts);
      }
    }
    if (failed) continue;
    const Scored scored = finish(sums, counts);
    if (scored.score < best_kernel.score) {
      best_kernel = scored;
      best_candidate = {gamma, kernel_lambda};
    }
  }
  // The kernel may score up to 3% worse than the linear fit and still be blended in. With a linear
  // score of 0.200, a kernel at 0.206 or less is kept, and one below 0.194 gets the larger share
  // of 0.75 instead of 0.5.
  if (!(best_kernel.score < kInfinity) || !(best_kernel.score <= 1.03 * best_linear.score)) {
    return model;
  }
  std::vector<std::vector<float>> support = pick(z, support_indices);
  const auto [gamma, kernel_lambda] = best_candidate;
  // The same threshold chose support_indices above. Both must change together, or the rows of
  // alpha no longer match the support vectors and predict_ridge ignores the kernel.
  const KernelCoefficients alpha =
      n > kMaxSupportVectors
          ? fit_landmark_kernel_ridge(all, support, raw_wb_model, gamma, kernel_lambda)
          : fit_exact_kernel_ridge(all, raw_wb_model, gamma, kernel_lambda);
  if (alpha.empty()) return model;
  const float blend = best_kernel.score < 0.97 * best_linear.score ? 0.75f : 0.5f;
  for (std::size_t k = 0; k < kK; ++k) {
    // Mixing the two errors gives an upper bound for the blended held-out error, not a
    // measurement: 0.4 linear and 0.2 kernel at blend 0.75 give 0.1 + 0.15 = 0.25.
    model.val_mae[k] = static_cast<float>((1.0 - double{blend}) * double{best_linear.mae[k]} +
                                          double{blend} * double{best_kernel.mae[k]});
  }
  model.kernel_gamma = gamma;
  model.kernel_blend = blend;
  model.support_vectors = std::move(support);
  model.kernel_alpha = alpha;
  return model;
}

namespace {

// The linear part of a prediction, in baseline-centred units, summed in 64-bit floats.
double linear_part(const RidgeModel& model, std::span<const float> z, std::size_t k) {
  double v = model.linear_bias[k];
  if (k < model.linear_weights.size()) {
    const auto& weights = model.linear_weights[k];
    const std::size_t n = std::min(weights.size(), z.size());
    for (std::size_t j = 0; j < n; ++j) v += double{z[j]} * double{weights[j]};
  }
  return v;
}

}  // namespace

SliderValues predict_ridge(const RidgeModel& model, std::span<const float> features) {
  const std::vector<float> z = standardize_features(model.scaler, features);
  // If any kernel piece is missing or the row counts differ, the linear part is used at full
  // weight, not scaled by 1 - blend.
  const bool kernel = model.kernel_blend > 0.0f && !model.kernel_alpha.empty() &&
                      model.kernel_alpha.size() == model.support_vectors.size();
  std::array<double, kK> kernel_sums{};
  if (kernel) {
    const double gamma = model.kernel_gamma;
    for (std::size_t i = 0; i < model.kernel_alpha.size(); ++i) {
      const double k = std::exp(-gamma * squared_distance(z, model.support_vectors[i]));
      const auto& row = model.kernel_alpha[i];
      for (std::size_t c = 0; c < kK; ++c) kernel_sums[c] += double{row[c]} * k;
    }
  }
  const double blend = std::min(double{model.kernel_blend}, 1.0);
  SliderValues out{};
  for (std::size_t k = 0; k < kK; ++k) {
    const double lin = linear_part(model, z, k);
    // Both parts are centred, so the baseline is added once, after blending: kernel 4, linear 2,
    // blend 0.75 and baseline 10 give 3 + 0.5 + 10 = 13.5 before clamping.
    const double value = kernel ? blend * kernel_sums[k] + (1.0 - blend) * lin : lin;
    out[k] = clamp_slider(k, static_cast<float>(value + double{model.baseline[k]}));
  }
  return out;
}

SliderValues predict_residual(const RidgeModel& model, std::span<const float> features) {
  const std::vector<float> z = standardize_features(model.scaler, features);
  SliderValues out{};
  for (std::size_t k = 0; k < kK; ++k) {
    // An untrained temperature baseline is an absolute neutral value, which would be wrong as a
    // correction, so both white balance sliders stay 0. The kernel part, if present, is not used
    // here.
    if (is_wb(k) && !model.trained_raw_wb) continue;
    const float value = static_cast<float>(double{model.baseline[k]} + linear_part(model, z, k));
    out[k] = std::isfinite(value) ? value : 0.0f;
  }
  return out;
}

}  // namespace pelquora::ai_adjust
