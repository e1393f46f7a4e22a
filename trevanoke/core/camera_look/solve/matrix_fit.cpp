/*
 * Fits a 3 × 3 matrix that turns each camera colour towards the direction of its target, ignoring
 * brightness. Usable pairs are summed into 9 × 9 normal equations, which are bordered with three
 * white constraints and solved by elimination. The solution is returned only if its entries,
 * determinant and conditioning pass the checks; otherwise the caller gets an error text.
 */
#include "trevanoke/core/camera_look/solve/matrix_fit.h"

#include <cmath>

namespace trevanoke::core::look {

namespace {

constexpr std::array<double, 3> kD50White{0.9642, 1.0, 0.8249};
constexpr std::size_t kMinPairs = 64;

using Unit = std::array<double, 3>;

Unit unit_of(const Rgb& c) {
  const double x = c[0], y = c[1], z = c[2];
  const double length = std::sqrt(x * x + y * y + z * z);
  return {x / length, y / length, z / length};
}

double det3(const std::array<double, 9>& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace

std::expected<std::array<float, 9>, std::string> fit_camera_matrix(std::span<const Rgb> camera,
                                                                   std::span<const Rgb> target) {
  const std::size_t n = std::min(camera.size(), target.size());
  std::array<std::array<double, 9>, 9> normal{};
  std::size_t usable = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb& a = camera[i];
    const Rgb& b = target[i];
    // Written as a negated test so that a NaN in a compared channel also drops the pair. The lower
    // bounds keep both lengths in unit_of above zero.
    if (!(a[0] > 1e-4f && a[1] > 1e-4f && a[2] > 1e-4f && b[1] > 1e-3f)) continue;
    ++usable;
    // Unit lengths give each pair the same weight, however bright it is.
    const Unit ah = unit_of(a), bh = unit_of(b);
    // r = b̂ × (M·â): each component's coefficients over the nine entries.
    std::array<std::array<double, 9>, 3> j{};
    for (std::size_t c = 0; c < 3; ++c) {
      j[0][6 + c] = bh[1] * ah[c];
      j[0][3 + c] = -bh[2] * ah[c];
      j[1][0 + c] = bh[2] * ah[c];
      j[1][6 + c] = -bh[0] * ah[c];
      j[2][3 + c] = bh[0] * ah[c];
      j[2][0 + c] = -bh[1] * ah[c];
    }
    for (const auto& row : j)
      for (std::size_t p = 0; p < 9; ++p)
        for (std::size_t q = 0; q < 9; ++q) normal[p][q] += row[p] * row[q];
  }
  if (n == 0 || usable < kMinPairs) return std::unexpected(std::string(kTooFewMatrixColours));

  double trace = 0.0;
  for (std::size_t p = 0; p < 9; ++p) trace += normal[p][p];
  // Each pair adds 2 to the trace, since both vectors have unit length, so 64 pairs give a ridge
  // of 0.0128. It settles the directions the colours leave open.
  const double ridge = 1e-4 * trace;

  std::array<std::array<double, 13>, 12> m{};
  for (std::size_t r = 0; r < 9; ++r) {
    for (std::size_t c = 0; c < 9; ++c) m[r][c] = normal[r][c] + (r == c ? ridge : 0.0);
    // Multiplier columns: entry r belongs to matrix row r / 3, so r = 4 gets its 1 in column 10.
    m[r][9 + r / 3] = 1.0;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    // Each matrix row must sum to its white component, so (1, 1, 1) maps exactly to D50. Without
    // this the zero matrix would fit best.
    for (std::size_t c = 0; c < 3; ++c) m[9 + k][3 * k + c] = 1.0;
    m[9 + k][12] = kD50White[k];
  }
  for (std::size_t c = 0; c < 12; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c; r < 12; ++r)
      if (std::fabs(m[r][c]) >= std::fabs(m[pivot][c])) pivot = r;
    // The negated comparison refuses a NaN pivot as well as a tiny one.
    if (!(std::fabs(m[pivot][c]) >= 1e-14))
      return std::unexpected(std::string(kSingularColourData));
    std::swap(m[c], m[pivot]);
    for (std::size_t r = c + 1; r < 12; ++r) {
      const double f = m[r][c] / m[c][c];
      for (std::size_t k = c; k < 13; ++k) m[r][k] -= f * m[c][k];
    }
  }
  std::array<double, 12> x{};
  for (std::size_t i = 12; i-- > 0;) {
    double sum = m[i][12];
    for (std::size_t j = i + 1; j < 12; ++j) sum -= m[i][j] * x[j];
    x[i] = sum / m[i][i];
  }
  for (double v : x)
    if (!std::isfinite(v)) return std::unexpected(std::string(kSingularColourData));

  std::array<double, 9> e{};
  // Only the first nine unknowns are matrix entries; the last three are the multipliers.
  for (std::size_t i = 0; i < 9; ++i) {
    e[i] = x[i];
    if (!(std::fabs(e[i]) < 8.0)) {
      return std::unexpected(std::string("The fitted matrix has a coefficient beyond 8"));
    }
  }
  const double det = det3(e);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) {
    return std::unexpected(std::string("The fitted matrix is singular"));
  }
  const std::array<double, 9> adj{
      e[4] * e[8] - e[5] * e[7], e[2] * e[7] - e[1] * e[8], e[1] * e[5] - e[2] * e[4],
      e[5] * e[6] - e[3] * e[8], e[0] * e[8] - e[2] * e[6], e[2] * e[3] - e[0] * e[5],
      e[3] * e[7] - e[4] * e[6], e[1] * e[6] - e[0] * e[7], e[0] * e[4] - e[1] * e[3]};
  // Frobenius norms of the matrix and its inverse (adjugate over determinant); their product
  // bounds the condition number from above.
  double norm = 0.0, inverse_norm = 0.0;
  for (std::size_t i = 0; i < 9; ++i) {
    norm += e[i] * e[i];
    inverse_norm += (adj[i] / det) * (adj[i] / det);
  }
  if (!(std::sqrt(norm) * std::sqrt(inverse_norm) < 1e6)) {
    return std::unexpected(std::string("The fitted matrix is badly conditioned"));
  }
  std::array<float, 9> out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = static_cast<float>(e[i]);
  return out;
}

}  // namespace trevanoke::core::look
