/*
 * Turns weighted training samples into slider coefficients. Each of the three fits builds a
 * symmetric system in doubles, adds regularisation and hands it to cholesky_solve with one
 * right-hand side per slider. After this joint solve, fit_wb and the flags decide whether the two
 * white-balance sliders keep the joint result, are zeroed or are solved again from the flagged
 * samples. Nothing is kept between calls, and a failed joint solve comes back as zero or empty
 * coefficients instead of an error.
 */
#include "extensions/ai_adjust/ridge_solvers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelquora::ai_adjust {
namespace {

constexpr std::size_t kK = kSliderCount;
constexpr std::size_t kWb[2] = {kTemperatureSlider, kTintSlider};

// λ' = max(λ, 0.0001), NaN included.
double regularisation(float lambda) {
  return lambda > 0.0001f ? double{lambda} : double{0.0001f};
}

float stored(double value) {
  const float f = static_cast<float>(value);
  return std::isfinite(f) ? f : 0.0f;
}

// Kernel-fit weights: below 0.001 (or NaN) count as 0.001.
double kernel_weight(float w) {
  // The exact fit divides by this value, so a weight of 0 must not get through. With a lambda of
  // 0.1 it gives 0.1 / 0.001 = 100 on the diagonal, which all but mutes the sample.
  return w > 0.001f ? double{w} : double{0.001f};
}

bool flag_set(const RidgeSamples& s, std::size_t i) {
  return i < s.flags.size() && s.flags[i] == 1;
}

// Gives 1 for identical vectors, which is why the fits can write the diagonal as a constant, and
// falls towards 0 with distance when gamma is positive.
double kernel(std::span<const float> a, std::span<const float> b, double gamma) {
  return std::exp(-gamma * squared_distance(a, b));
}

double element(std::span<const float> v, std::size_t j) {
  return j < v.size() ? double{v[j]} : 0.0;
}

// The weighted normal equations of a linear ridge with an intercept over the chosen samples
// and sliders, regularised and solved.
std::optional<std::vector<double>> solve_linear(const RidgeSamples& s, std::size_t used,
                                                std::size_t d, std::span<const std::size_t> sliders,
                                                bool only_flagged, double lambda) {
  // The intercept is treated as a further element that is 1 in every sample and takes the last row
  // and column. For d = 2, n is 3 and a[8] collects the plain sum of the weights.
  const std::size_t n = d + 1;
  const std::size_t r = sliders.size();
  std::vector<double> a(n * n, 0.0);
  std::vector<double> b(n * r, 0.0);
  for (std::size_t i = 0; i < used; ++i) {
    if (only_flagged && !flag_set(s, i)) continue;
    const double w = s.w[i];
    const auto& z = s.z[i];
    for (std::size_t p = 0; p < d; ++p) {
      const double zp = element(z, p);
      // Only the upper triangle is summed; the loop after the samples mirrors it, because
      // cholesky_solve reads the lower one.
      for (std::size_t q = p; q < d; ++q) a[p * n + q] += w * zp * element(z, q);
      a[p * n + d] += w * zp;
      for (std::size_t k = 0; k < r; ++k) b[p * r + k] += w * zp * double{s.y[i][sliders[k]]};
    }
    a[d * n + d] += w;
    for (std::size_t k = 0; k < r; ++k) b[d * r + k] += w * double{s.y[i][sliders[k]]};
  }
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < p; ++q) a[p * n + q] = a[q * n + p];
  }
  // The slider weights are shrunk by lambda, the intercept only by a tiny constant, so the bias
  // stays nearly free. Both also keep the pivots positive: without samples the matrix is diagonal
  // and the solve yields zeros.
  for (std::size_t p = 0; p < d; ++p) a[p * n + p] += lambda;
  a[d * n + d] += 0.000001;
  return cholesky_solve(a, n, b, r);
}

std::vector<std::size_t> all_sliders() {
  std::vector<std::size_t> sliders(kK);
  for (std::size_t k = 0; k < kK; ++k) sliders[k] = k;
  return sliders;
}

}  // namespace

std::vector<std::size_t> evenly_spaced_indices(std::size_t n, std::size_t m) {
  std::vector<std::size_t> indices;
  if (m < n) {
    indices.reserve(m);
    // m = 1 would divide by zero and gets index 0. Since m < n, the step is above 1 and no index
    // repeats: n = 10 and m = 3 give 0, 9 / 2 = 4 and 18 / 2 = 9.
    for (std::size_t i = 0; i < m; ++i) indices.push_back(m == 1 ? 0 : i * (n - 1) / (m - 1));
  } else {
    indices.resize(n);
    for (std::size_t i = 0; i < n; ++i) indices[i] = i;
  }
  return indices;
}

std::vector<std::size_t> farthest_point_subset(std::span<const std::vector<float>> vectors,
                                               std::size_t m) {
  if (m >= vectors.size()) return evenly_spaced_indices(vectors.size(), vectors.size());
  std::vector<std::size_t> candidates = evenly_spaced_indices(vectors.size(), 4000);
  if (m >= candidates.size()) return candidates;
  std::size_t first = 0;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    double norm = 0.0;
    for (float v : vectors[candidates[c]]) norm += double{v} * double{v};
    if (norm < smallest) {
      smallest = norm;
      first = c;
    }
  }
  // Holds for each candidate the squared distance to its closest pick so far, so a round only
  // compares with the newest pick. Vectors 0, 1, 5, 6 with m = 3 start at 0, take 6 (distance 36),
  // then find 1 and 5 both at distance 1 and take the earlier; the result is indices 0, 1, 3.
  std::vector<double> nearest(candidates.size(), std::numeric_limits<double>::infinity());
  std::vector<bool> chosen(candidates.size(), false);
  std::vector<std::size_t> picked;
  picked.reserve(m);
  std::size_t next = first;
  while (picked.size() < m) {
    chosen[next] = true;
    picked.push_back(candidates[next]);
    if (picked.size() == m) break;
    const auto& newest = vectors[candidates[next]];
    // Below a distance of 0, so duplicates of a pick can still be chosen when nothing farther is
    // left.
    double farthest = -1.0;
    std::size_t best = next;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (chosen[c]) continue;
      const double distance = squared_distance(vectors[candidates[c]], newest);
      if (distance < nearest[c]) nearest[c] = distance;
      if (nearest[c] > farthest) {
        farthest = nearest[c];
        best = c;
      }
    }
    if (best == next) break;  // only unusable distances are left
    next = best;
  }
  std::sort(picked.begin(), picked.end());
  return picked;
}

double squared_distance(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double delta = double{a[j]} - double{b[j]};
    sum += delta * delta;
  }
  return sum;
}

// Factors A into L times its transpose, then solves column by column. Only the lower triangle of A
// is read, and neither input is changed, so a caller can use its matrix again. With A = (4 2; 2
// 5), L is (2 0; 1 2); b = (8, 12) goes forward to (4, 4) and back to x = (1, 2).
std::optional<std::vector<double>> cholesky_solve(std::span<const double> a, std::size_t n,
                                                  std::span<const double> b, std::size_t r) {
  if (a.size() < n * n || b.size() < n * r) return std::nullopt;
  std::vector<double> l(n * n, 0.0);
  for (std::size_t e = 0; e < n; ++e) {
    for (std::size_t i = 0; i <= e; ++i) {
      double f = a[e * n + i];
      for (std::size_t j = 0; j < i; ++j) f -= l[e * n + j] * l[i * n + j];
      if (i == e) {
        // Negated so that a NaN pivot fails as well. A matrix that is not positive definite ends
        // here, before the square root and the divisions by the pivot.
        if (!(f > 1e-12) || !std::isfinite(f)) return std::nullopt;
        l[e * n + e] = std::sqrt(f);
      } else {
        l[e * n + i] = f / l[i * n + i];
      }
    }
  }
  std::vector<double> x(n * r, 0.0);
  std::vector<double> column(n);
  for (std::size_t k = 0; k < r; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      double v = b[i * r + k];
      for (std::size_t j = 0; j < i; ++j) v -= l[i * n + j] * column[j];
      column[i] = v / l[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
      double v = column[i];
      for (std::size_t j = i + 1; j < n; ++j) v -= l[j * n + i] * column[j];
      column[i] = v / l[i * n + i];
    }
    for (std::size_t i = 0; i < n; ++i) x[i * r + k] = column[i];
  }
  return x;
}

LinearCoefficients fit_linear_ridge(const RidgeSamples& s, bool fit_wb, float lambda_in) {
  const std::size_t d = s.z.empty() ? 0 : s.z.front().size();
  const std::size_t used = std::min({s.z.size(), s.y.size(), s.w.size()});
  const double lambda = regularisation(lambda_in);
  LinearCoefficients out;
  out.weights.assign(kK, std::vector<float>(d, 0.0f));
  const std::vector<std::size_t> sliders = all_sliders();
  const auto joint = solve_linear(s, used, d, sliders, false, lambda);
  if (!joint) return out;
  for (std::size_t k = 0; k < kK; ++k) {
    for (std::size_t p = 0; p < d; ++p) out.weights[k][p] = stored((*joint)[p * kK + k]);
    out.bias[k] = stored((*joint)[d * kK + k]);
  }
  auto clear_wb = [&] {
    for (std::size_t k : kWb) {
      std::fill(out.weights[k].begin(), out.weights[k].end(), 0.0f);
      out.bias[k] = 0.0f;
    }
  };
  if (!fit_wb) {
    clear_wb();
    return out;
  }
  std::size_t flagged = 0;
  for (std::size_t i = 0; i < used; ++i) flagged += flag_set(s, i) ? 1u : 0u;
  // With every used sample flagged, the joint solve has already seen exactly the flagged samples,
  // so a second one would repeat it.
  if (flagged == used) return out;
  if (flagged < 2) {
    clear_wb();
    return out;
  }
  const auto wb = solve_linear(s, used, d, kWb, true, lambda);
  if (!wb) return out;
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t p = 0; p < d; ++p) out.weights[kWb[c]][p] = stored((*wb)[p * 2 + c]);
    out.bias[kWb[c]] = stored((*wb)[d * 2 + c]);
  }
  return out;
}

KernelCoefficients fit_exact_kernel_ridge(const RidgeSamples& s, bool fit_wb, float gamma_in,
                                          float lambda_in) {
  const std::size_t n = std::min({s.z.size(), s.y.size(), s.w.size()});
  const double gamma = gamma_in;
  const double lambda = regularisation(lambda_in);
  std::vector<double> k(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // A vector's kernel with itself is 1. The ridge term is divided by the weight, so heavier
    // samples are fitted more closely: with lambda 0.1 a weight of 2 gives 1.05, a weight of 0.5
    // gives 1.2.
    k[i * n + i] = lambda / kernel_weight(s.w[i]) + 1.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      k[i * n + j] = k[j * n + i] = kernel(s.z[i], s.z[j], gamma);
    }
  }
  std::vector<double> y(n * kK);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < kK; ++c) y[i * kK + c] = s.y[i][c];
  }
  const auto alpha = cholesky_solve(k, n, y, kK);
  if (!alpha || n == 0) return {};
  KernelCoefficients out(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < kK; ++c) out[i][c] = stored((*alpha)[i * kK + c]);
  }
  std::vector<std::size_t> flagged;
  for (std::size_t i = 0; i < n; ++i) {
    if (flag_set(s, i)) flagged.push_back(i);
  }
  if (fit_wb && flagged.size() == n) return out;
  // Cleared before the second solve, so that unflagged samples keep 0 for these sliders and a
  // failed solve leaves zeros too.
  for (auto& row : out) row[kWb[0]] = row[kWb[1]] = 0.0f;
  if (!fit_wb || flagged.size() < 2) return out;
  const std::size_t m = flagged.size();
  std::vector<double> sub(m * m);
  std::vector<double> sub_y(m * 2);
  for (std::size_t p = 0; p < m; ++p) {
    // The sub-matrix is cut from k, diagonal included, so the flagged samples keep their own ridge
    // terms and no kernel is computed again.
    for (std::size_t q = 0; q < m; ++q) sub[p * m + q] = k[flagged[p] * n + flagged[q]];
    for (std::size_t c = 0; c < 2; ++c) sub_y[p * 2 + c] = s.y[flagged[p]][kWb[c]];
  }
  const auto wb = cholesky_solve(sub, m, sub_y, 2);
  if (!wb) return out;
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t c = 0; c < 2; ++c) out[flagged[p]][kWb[c]] = stored((*wb)[p * 2 + c]);
  }
  return out;
}

KernelCoefficients fit_landmark_kernel_ridge(const RidgeSamples& s,
                                             std::span<const std::vector<float>> landmarks,
                                             bool fit_wb, float gamma_in, float lambda_in) {
  const std::size_t used = std::min({s.z.size(), s.y.size(), s.flags.size(), s.w.size()});
  const std::size_t m = landmarks.size();
  if (used == 0 || m == 0) return {};
  const double gamma = gamma_in;
  const double lambda = regularisation(lambda_in);
  bool all_flagged = true;
  for (std::size_t i = 0; i < used; ++i) all_flagged = all_flagged && flag_set(s, i);
  const bool second = fit_wb && !all_flagged;

  struct System {
    std::vector<double> a;
    std::vector<double> b;
    std::size_t r;
    double weight_sum = 0.0;
    std::size_t count = 0;
  };
  System joint{std::vector<double>(m * m, 0.0), std::vector<double>(m * kK, 0.0), kK};
  System wb{second ? std::vector<double>(m * m, 0.0) : std::vector<double>{},
            second ? std::vector<double>(m * 2, 0.0) : std::vector<double>{}, 2};
  std::vector<double> kv(m);
  // Reads the kernel row of the current sample from kv, so kv must be filled first. The row then
  // serves both systems, and the samples are walked once.
  auto accumulate = [&](System& sys, double w, std::span<const double> targets) {
    sys.weight_sum += w;
    ++sys.count;
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t q = p; q < m; ++q) sys.a[p * m + q] += w * kv[p] * kv[q];
      for (std::size_t c = 0; c < sys.r; ++c) sys.b[p * sys.r + c] += w * kv[p] * targets[c];
    }
  };
  for (std::size_t i = 0; i < used; ++i) {
    for (std::size_t p = 0; p < m; ++p) kv[p] = kernel(s.z[i], landmarks[p], gamma);
    const double w = kernel_weight(s.w[i]);
    double targets[kK];
    for (std::size_t c = 0; c < kK; ++c) targets[c] = s.y[i][c];
    accumulate(joint, w, targets);
    if (second && flag_set(s, i)) {
      const double wb_targets[2] = {targets[kWb[0]], targets[kWb[1]]};
      accumulate(wb, w, wb_targets);
    }
  }
  std::vector<double> landmark_kernel(m * m, 0.0);
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t q = p + 1; q < m; ++q) {
      landmark_kernel[p * m + q] = kernel(landmarks[p], landmarks[q], gamma);
    }
  }
  // Adds the regularisation into sys.a itself, so it may run only once per system.
  auto solve = [&](System& sys) {
    // The scale is the weight sum per landmark, but not below 1, so lambda keeps its effect as
    // samples are added. 200 samples of weight 1 on 50 landmarks give d = 4, and with lambda 0.5
    // the diagonal gains 2 + 0.0004.
    const double d = std::max(sys.weight_sum / static_cast<double>(m), 1.0);
    for (std::size_t p = 0; p < m; ++p) {
      sys.a[p * m + p] += d * lambda + d * 0.0001;
      for (std::size_t q = p + 1; q < m; ++q) {
        sys.a[p * m + q] += d * lambda * landmark_kernel[p * m + q];
        sys.a[q * m + p] = sys.a[p * m + q];
      }
    }
    return cholesky_solve(sys.a, m, sys.b, sys.r);
  };
  const auto alpha = solve(joint);
  if (!alpha) return {};
  KernelCoefficients out(m);
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t c = 0; c < kK; ++c) out[p][c] = stored((*alpha)[p * kK + c]);
  }
  if (fit_wb && !second) return out;
  for (auto& row : out) row[kWb[0]] = row[kWb[1]] = 0.0f;
  if (!second || wb.count < 2) return out;
  const auto wb_alpha = solve(wb);
  if (!wb_alpha) return out;
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t c = 0; c < 2; ++c) out[p][kWb[c]] = stored((*wb_alpha)[p * 2 + c]);
  }
  return out;
}

}  // namespace pelquora::ai_adjust
