// The cube root and the fixed-exponent powers of the per-pixel develop: evaluated in double
// precision from a table or a bit-level start, so each result is the float nearest the true value
// or a neighbour of it (libm promises the same), for a fraction of libm's cost in the pixel loop.
// tests/pixel_math_test.cpp holds them to one unit in the last place of libm's results over the
// arguments the develop gives them.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace trevanoke::engine {

// The real cube root, keeping the sign; zeros, infinities and NaNs as std::cbrt gives them. The
// exponent and mantissa bits of the double divided by three give a start within 3.3% of the root;
// two Halley steps (a relative error e becomes about e^3 / 3) leave less than 1e-13 before the
// rounding to float.
inline float cube_root(float x) {
  const float a = std::fabs(x);
  if (!(a > 0.0f && a <= 3.4028235e38f)) return std::cbrt(x);
  const double d = static_cast<double>(a);
  double y = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) / 3 + 0x2A9F7893782DA1CEULL);
  for (int i = 0; i < 2; ++i) {
    const double y3 = y * y * y;
    y = y * (y3 + 2.0 * d) / (2.0 * y3 + d);
  }
  const float r = static_cast<float>(y);
  return x < 0.0f ? -r : r;
}

// x^e for one fixed exponent e by table. x = c·(1 + r), with c the centre of one of 32 equal
// segments of x's binade so that |r| <= 1/65; then x^e = c^e·(1 + r)^e with (1 + r)^e by its
// binomial series to r^4, whose truncation stays below |C(e, 5)|·65^-5 (under 3e-11 relative for
// |e| <= 3). Arguments outside the tabled binades [2^lowest, 2^(lowest + binades)), and NaNs,
// infinities, zeros and negatives, go to std::pow.
class FixedPower {
 public:
  FixedPower(float e, int lowest, int binades)
      : e_(e),
        first_(static_cast<std::uint32_t>(lowest + 127) << kSegmentBits),
        count_(static_cast<std::uint32_t>(binades) << kSegmentBits) {
    const double d = e;
    b_ = {d, d * (d - 1.0) / 2.0, d * (d - 1.0) * (d - 2.0) / 6.0,
          d * (d - 1.0) * (d - 2.0) * (d - 3.0) / 24.0};
    table_.resize(2 * std::size_t{count_});
    for (std::uint32_t i = 0; i < count_; ++i) {
      const int binade = lowest + static_cast<int>(i >> kSegmentBits);
      const double segment = static_cast<double>(i & ((1u << kSegmentBits) - 1)) + 0.5;
      const double c = std::ldexp(1.0 + segment / (1u << kSegmentBits), binade);
      table_[2 * i] = 1.0 / c;
      table_[2 * i + 1] = std::pow(c, d);
    }
  }

  float operator()(float x) const {
    // The biased exponent and the top mantissa bits name the segment; a set sign bit or an
    // exponent outside the table falls out of range.
    const std::uint32_t i = (std::bit_cast<std::uint32_t>(x) >> (23 - kSegmentBits)) - first_;
    if (i >= count_) return std::pow(x, e_);
    const double r = static_cast<double>(x) * table_[2 * i] - 1.0;
    const double p = 1.0 + r * (b_[0] + r * (b_[1] + r * (b_[2] + r * b_[3])));
    return static_cast<float>(table_[2 * i + 1] * p);
  }

  // The parts the vector develop evaluates the same way, lane by lane: the exponent, the first
  // tabled segment's index, the segment count, the series coefficients and the table.
  static constexpr int kSegmentBits = 5;
  float exponent() const { return e_; }
  std::uint32_t first_segment() const { return first_; }
  std::uint32_t segment_count() const { return count_; }
  const std::array<double, 4>& coefficients() const { return b_; }
  const double* table() const { return table_.data(); }

 private:
  float e_;
  std::uint32_t first_, count_;
  std::array<double, 4> b_{};
  std::vector<double> table_;  // 1/c and c^e of each segment
};

}  // namespace trevanoke::engine
