// The numerical solvers under the editing profiles' ridge models: weighted linear ridge with an
// intercept, weighted RBF kernel ridge (exact, and on fixed landmarks), the Cholesky solve they
// share and the deterministic choice of well-spread vectors. Each fit learns the 13 sliders at
// once; the white-balance sliders (11 and 12) only from samples whose raw-balance flag is 1.
// Sums and solves run in 64-bit floats; results are 32-bit, a non-finite one stored as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "extensions/ai_adjust/slider_targets.h"

namespace pelquora::ai_adjust {

// The training data of one fit, indexed by sample: standardised vectors, centred targets,
// raw-balance flags and weights.
struct RidgeSamples {
  std::span<const std::vector<float>> z;
  std::span<const SliderValues> y;
  std::span<const uint8_t> flags;
  std::span<const float> w;
};

struct LinearCoefficients {
  // One list of d weights per slider.
  std::vector<std::vector<float>> weights;
  SliderValues bias{};
};

// One row per support vector or landmark; empty when the solve failed.
using KernelCoefficients = std::vector<SliderValues>;

// At most m indices spread evenly over 0..n-1: floor(i (n-1) / (m-1)) when m < n, else all.
std::vector<std::size_t> evenly_spaced_indices(std::size_t n, std::size_t m);

// The indices of m well-spread vectors, ascending: greedy farthest-point choice among at most
// 4000 evenly spaced candidates, starting from the one of smallest norm; ties go to the earliest.
std::vector<std::size_t> farthest_point_subset(std::span<const std::vector<float>> vectors,
                                               std::size_t m);

// Squared distance over the elements both vectors have.
double squared_distance(std::span<const float> a, std::span<const float> b);

// The solution X of A X = B (A symmetric n x n, B n x r, both row-major), or none when a pivot
// is not above 1e-12 or not finite.
std::optional<std::vector<double>> cholesky_solve(std::span<const double> a, std::size_t n,
                                                  std::span<const double> b, std::size_t r);

// Never fails: a failed solve gives zero weights and biases.
LinearCoefficients fit_linear_ridge(const RidgeSamples& samples, bool fit_wb, float lambda);

// Every training vector is a support vector.
KernelCoefficients fit_exact_kernel_ridge(const RidgeSamples& samples, bool fit_wb, float gamma,
                                          float lambda);

// Subset of regressors on the given landmarks.
KernelCoefficients fit_landmark_kernel_ridge(const RidgeSamples& samples,
                                             std::span<const std::vector<float>> landmarks,
                                             bool fit_wb, float gamma, float lambda);

}  // namespace pelquora::ai_adjust
