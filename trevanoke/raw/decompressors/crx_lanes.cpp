// Highway's targets compile this file once each (foreach_target).
#undef HWY_TARGET_INCLUDE
// The string must lead back to this same file, since foreach_target.h includes it again for each
// further target. Moving the file means changing the path here too.
#define HWY_TARGET_INCLUDE "trevanoke/raw/decompressors/crx_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "trevanoke/raw/decompressors/crx_lanes.h"

// Up to HWY_AFTER_NAMESPACE the code is compiled for one target's instruction set, so the helpers
// have to stay inside to share it. The lane count differs between targets, and with it the point
// where a vector loop hands over to its scalar tail. Both must therefore give the same bits for a
// value.
HWY_BEFORE_NAMESPACE();
namespace trevanoke::raw {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Goes through unsigned because signed overflow is undefined, whereas hn::Add wraps. The scalar
// tails thus match the vector lanes even on extreme coefficients.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// A quarter of the sum rounded to the nearest, halves upwards, by an arithmetic shift: 3 and 4
// give 9 >> 2 = 2, and −3 and −4 give −5 >> 2 = −2.
inline int32_t quarter_sum(int32_t a, int32_t b) {
  return wrap_add(wrap_add(a, b), 2) >> 2;
}
// Rounds down, not toward zero: −3 and 0 give −2. A division by 2 would give −1 and no longer
// match OddOf.
inline int32_t half_sum(int32_t a, int32_t b) {
  return wrap_add(a, b) >> 1;
}

// The vector form of wrap_sub(low, quarter_sum(h0, h1)). The two have to change together.
template <class D, class V>
HWY_INLINE V EvenOf(D d, V low, V h0, V h1) {
  return hn::Sub(low, hn::ShiftRight<2>(hn::Add(hn::Add(h0, h1), hn::Set(d, 2))));
}
// The mean of the even samples on both sides plus the high coefficient. It takes finished even
// samples, not low coefficients, so EvenOf comes first.
template <class V>
HWY_INLINE V OddOf(V even, V next, V high) {
  return hn::Add(hn::ShiftRight<1>(hn::Add(even, next)), high);
}

// The vertical step, column by column. The even lines on both sides of an odd line must be done
// before LiftOddLines can use them.
void LiftEvenLines(const int32_t* low, const int32_t* h0, const int32_t* h1, int32_t* out,
                   std::size_t n) {
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t e = 0;
  for (; e + lanes <= n; e += lanes) {
    hn::StoreU(EvenOf(d, hn::LoadU(d, low + e), hn::LoadU(d, h0 + e), hn::LoadU(d, h1 + e)), d,
               out + e);
  }
  for (; e < n; ++e) out[e] = wrap_sub(low[e], quarter_sum(h0[e], h1[e]));
}

void LiftOddLines(const int32_t* even, const int32_t* next, const int32_t* high, int32_t* out,
                  std::size_t n) {
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t e = 0;
  for (; e + lanes <= n; e += lanes) {
    hn::StoreU(OddOf(hn::LoadU(d, even + e), hn::LoadU(d, next + e), hn::LoadU(d, high + e)), d,
               out + e);
  }
  for (; e < n; ++e) out[e] = wrap_add(half_sum(even[e], next[e]), high[e]);
}

// Products beyond the 32-bit range are those of factors beyond INT32_MAX / step or below
// INT32_MIN / step (rounded toward zero); the others are exact in 32 bits.
void ScaleLine(int32_t* values, std::size_t n, int32_t step) {
  // The limits suppose a step of 1 or more: 0 would divide by zero and a negative step would turn
  // them round. With step 3, above is 715827882, whose product 2147483646 still fits, while
  // 715827883 saturates.
  const int32_t above = INT32_MAX / step, below = INT32_MIN / step;
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto s = hn::Set(d, step), hi = hn::Set(d, above), lo = hn::Set(d, below);
  const auto max = hn::Set(d, INT32_MAX), min = hn::Set(d, INT32_MIN);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto v = hn::LoadU(d, values + i);
    // The multiplication wraps in lanes beyond the limits. Those lanes are replaced by the two
    // selections, so the wrapped product is not stored.
    const auto p = hn::IfThenElse(hn::Lt(v, lo), min, hn::Mul(v, s));
    hn::StoreU(hn::IfThenElse(hn::Gt(v, hi), max, p), d, values + i);
  }
  for (; i < n; ++i) {
    const int32_t v = values[i];
    // Compares before multiplying, as an overflowing signed product would be undefined here.
    values[i] = v > above ? INT32_MAX : v < below ? INT32_MIN : v * step;
  }
}

// The row's coefficients with the clamped indices of its ends.
struct RowLifting {
  // Both nl and nh must be at least 1, or the clamps below would wrap at nl − 1 and nh − 1.
  // LiftRow returns early for either being 0.
  const int32_t* low;
  std::size_t nl;
  const int32_t* high;
  std::size_t nh;
  // n counts the output samples. a is 1 where high starts with one coefficient from the left
  // neighbour, which moves the row's own coefficients up by one.
  std::size_t n, a;
  bool right;
  int32_t l(std::size_t i) const { return low[std::min(i, nl - 1)]; }
  // high[min(max(plus_one − 1, 0), nh − 1)].
  int32_t h(std::size_t plus_one) const {
    // The index is passed one too high so that the position before the first needs no negative
    // number. With a = 0, even(0) asks for h(0) and h(1) and gets high[0] both times.
    return high[std::min(plus_one == 0 ? 0 : plus_one - 1, nh - 1)];
  }
  int32_t even(std::size_t i) const { return wrap_sub(l(i), quarter_sum(h(a + i), h(a + i + 1))); }
  int32_t odd(std::size_t i, int32_t e) const {
    const int32_t hi = h(a + i + 1);
    // Without a following even sample or a right neighbour, the last even sample stands in for the
    // missing one, so the mean is e itself.
    int32_t next = e;
    if (2 * i + 2 < n) {
      next = even(i + 1);
    } else if (right) {
      // The even sample beyond the last output, from the right neighbour's coefficients.
      next = wrap_sub(l(i + 1), quarter_sum(hi, h(a + i + 2)));
    }
    return wrap_add(half_sum(e, next), hi);
  }
  void pair(std::size_t i, int32_t* out) const {
    const int32_t e = even(i);
    out[2 * i] = e;
    // An odd n ends on an even sample, and the last pair then has no second output.
    if (2 * i + 1 < n) out[2 * i + 1] = odd(i, e);
  }
};

void LiftRow(const int32_t* low, std::size_t nl, const int32_t* high, std::size_t nh, int32_t* out,
             std::size_t n, bool left, bool right) {
  if (n == 0 || nl == 0) return;
  // Only out[0] is written here, so this case fits a row of one sample.
  if (nh == 0) {
    out[0] = low[0];
    return;
  }
  const RowLifting row{low, nl, high, nh, n, left ? 1u : 0u, right};
  const std::size_t a = row.a, pairs = (n + 1) / 2;
  // Pairs i whose even samples i and i + 1 and odd sample i take no clamped index: from 1 − a,
  // below nh − 1 − a, nl − 1 and (n − 1) / 2.
  const std::size_t begin = 1 - a;
  // For n = 16, nl = nh = 8 and a = 0, end is 7. With 4 lanes, pair 0 is scalar, pairs 1 to 4 are
  // one vector and pairs 5 to 7 are scalar again.
  std::size_t end = std::min(nl - 1, (n - 1) / 2);
  // The test comes first because nh − 1 − a is unsigned and would wrap. An end of 0 leaves the
  // whole row to pair().
  end = nh >= 1 + a ? std::min(end, nh - 1 - a) : 0;
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  // With a = 0 the vector loop would read high[−1] at i = 0, so that pair is done by clamped
  // indices.
  for (; i < begin && i < pairs; ++i) row.pair(i, out);
  for (; i + lanes <= end; i += lanes) {
    const auto h0 = hn::LoadU(d, high + a + i - 1), h1 = hn::LoadU(d, high + a + i),
               h2 = hn::LoadU(d, high + a + i + 1);
    const auto e0 = EvenOf(d, hn::LoadU(d, low + i), h0, h1);
    // The even samples one further on, which the odd samples need. They are computed afresh from
    // h1 and h2, so no vector depends on the one before it.
    const auto e1 = EvenOf(d, hn::LoadU(d, low + i + 1), h1, h2);
    hn::StoreInterleaved2(e0, OddOf(e0, e1, h1), d, out + 2 * i);
  }
  for (; i < pairs; ++i) row.pair(i, out);
}

void LineAbove(const int32_t* line, std::size_t n, CrxAbove* above) {
  const hn::ScalableTag<int32_t> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const std::size_t lanes = hn::Lanes(d);
  // Relies on CrxAbove being two adjacent 32-bit words, the value first and the difference second.
  auto* out = reinterpret_cast<int32_t*>(above);
  std::size_t j = 0;
  // Strictly less, because the load at j + 1 reaches line[j + lanes], which must still be in the
  // line.
  for (; j + lanes < n; j += lanes) {
    const auto a = hn::LoadU(d, line + j), b = hn::LoadU(d, line + j + 1);
    // |b − a| as an unsigned difference: max − min, wrapping.
    const auto diff = hn::Sub(hn::BitCast(du, hn::Max(a, b)), hn::BitCast(du, hn::Min(a, b)));
    hn::StoreInterleaved2(a, hn::BitCast(d, diff), d, out + 2 * j);
  }
  for (; j + 1 < n; ++j) {
    const int32_t hi = std::max(line[j], line[j + 1]), lo = std::min(line[j], line[j + 1]);
    above[j] = CrxAbove{line[j], static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo)};
  }
  // Needs n of at least 1. The last position has no right neighbour and so no difference.
  above[n - 1] = CrxAbove{line[n - 1], 0};
}

// In 64 bits the difference of two 32-bit values always fits, so this form has no failure to
// report, unlike LineSlopes32.
void LineSlopes(const int32_t* line, std::size_t n, CrxSlopes* slopes) {
  const hn::ScalableTag<int64_t> d;
  const hn::Rebind<int32_t, decltype(d)> d32;
  const std::size_t lanes = hn::Lanes(d);
  auto* out = reinterpret_cast<int64_t*>(slopes);
  const auto zero = hn::Zero(d);
  slopes[0] = CrxSlopes{0, 0};
  // Starts at 1 so that the load at j − 1 stays inside the line.
  std::size_t j = 1;
  for (; j + lanes <= n; j += lanes) {
    const auto g = hn::Sub(hn::PromoteTo(d, hn::LoadU(d32, line + j)),
                           hn::PromoteTo(d, hn::LoadU(d32, line + j - 1)));
    hn::StoreInterleaved2(hn::Min(g, zero), hn::Max(g, zero), d, out + 2 * j);
  }
  for (; j < n; ++j) {
    const int64_t g = int64_t{line[j]} - int64_t{line[j - 1]};
    slopes[j] = CrxSlopes{std::min<int64_t>(g, 0), std::max<int64_t>(g, 0)};
  }
}

// Returns false if a difference does not fit 32 bits. The slopes written are then unusable, and
// plane_lines_body computes the 64-bit ones instead.
bool LineSlopes32(const int32_t* line, std::size_t n, CrxSlopes32* slopes) {
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  auto* out = reinterpret_cast<int32_t*>(slopes);
  const auto zero = hn::Zero(d);
  // A wrapping difference leaves the range where its sign differs from both operands' disagreeing
  // signs: ((a ^ b) & (a ^ g)) < 0, collected over the line.
  auto wrapped = zero;
  slopes[0] = CrxSlopes32{0, 0};
  std::size_t j = 1;
  for (; j + lanes <= n; j += lanes) {
    const auto a = hn::LoadU(d, line + j), b = hn::LoadU(d, line + j - 1);
    const auto g = hn::Sub(a, b);
    // With a = INT32_MAX and b = −1, g wraps to INT32_MIN: a differs in sign from both b and g, so
    // the sign bit is set. Or-ing keeps it to the end of the line.
    wrapped = hn::Or(wrapped, hn::And(hn::Xor(a, b), hn::Xor(a, g)));
    hn::StoreInterleaved2(hn::Min(g, zero), hn::Max(g, zero), d, out + 2 * j);
  }
  bool fits = hn::AllFalse(d, hn::Lt(wrapped, zero));
  for (; j < n; ++j) {
    const int64_t g = int64_t{line[j]} - int64_t{line[j - 1]};
    fits = fits && g >= INT32_MIN && g <= INT32_MAX;
    slopes[j] = CrxSlopes32{static_cast<int32_t>(std::min<int64_t>(g, 0)),
                            static_cast<int32_t>(std::max<int64_t>(g, 0))};
  }
  return fits;
}

void LineNeighboursOr(const int32_t* line, std::size_t n, CrxSubbandAbove* above) {
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  auto* pairs = reinterpret_cast<int32_t*>(above);
  std::size_t j = 0;
  for (; j + lanes < n; j += lanes) {
    hn::Vec<decltype(d)> any, k;
    // The pair is loaded to keep k, the parameters subband_line has just stored for the next line.
    // Only the other word is replaced.
    hn::LoadInterleaved2(d, pairs + 2 * j, any, k);
    any = hn::Or(hn::LoadU(d, line + j), hn::LoadU(d, line + j + 1));
    hn::StoreInterleaved2(any, k, d, pairs + 2 * j);
  }
  for (; j + 1 < n; ++j) above[j].any = line[j] | line[j + 1];
  // Leaves k_right alone, as the loops above do.
  above[n - 1].any = line[n - 1];
}

// low + centre and high + centre should lie within 0 to 65535: DemoteTo saturates where the scalar
// cast truncates, so the two agree only there. Limits of −8192 and 8191 with centre 8192 give 0 to
// 16383.
void ClampLine(const int32_t* src, std::size_t n, int32_t low, int32_t high, int32_t centre,
               uint16_t* out) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const std::size_t lanes = hn::Lanes(d);
  const auto lo = hn::Set(d, low), hi = hn::Set(d, high), c = hn::Set(d, centre);
  std::size_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    const auto v = hn::Add(hn::Min(hn::Max(hn::LoadU(d, src + j), lo), hi), c);
    hn::StoreU(hn::DemoteTo(d16, v), d16, out + j);
  }
  for (; j < n; ++j) out[j] = static_cast<uint16_t>(std::clamp(src[j], low, high) + centre);
}

// Fills 2n values of out: even {1, 2} and odd {3, 4} become 1, 3, 2, 4.
void InterleaveLines(const uint16_t* even, const uint16_t* odd, std::size_t n, uint16_t* out) {
  const hn::ScalableTag<uint16_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    hn::StoreInterleaved2(hn::LoadU(d, even + j), hn::LoadU(d, odd + j), d, out + 2 * j);
  }
  for (; j < n; ++j) {
    out[2 * j] = even[j];
    out[2 * j + 1] = odd[j];
  }
}

// Replaces every second cell of row and keeps the others. The vector loop writes those others back
// too, so the even and odd samples of one row must not be merged by two threads at once.
void MergeCells(uint16_t* row, const uint16_t* samples, std::size_t n, bool odd) {
  const hn::ScalableTag<uint16_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    hn::Vec<decltype(d)> even_cells, odd_cells;
    hn::LoadInterleaved2(d, row + 2 * j, even_cells, odd_cells);
    const auto mine = hn::LoadU(d, samples + j);
    if (odd) {
      hn::StoreInterleaved2(even_cells, mine, d, row + 2 * j);
    } else {
      hn::StoreInterleaved2(mine, odd_cells, d, row + 2 * j);
    }
  }
  for (; j < n; ++j) row[2 * j + (odd ? 1 : 0)] = samples[j];
}

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::raw
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::raw {

// Each export builds the table of one function's per-target versions, from which
// HWY_DYNAMIC_DISPATCH picks by the running processor. A new line function needs its export here
// and a wrapper below, as other files cannot name the target namespaces.
HWY_EXPORT(LineAbove);
HWY_EXPORT(LineSlopes);
HWY_EXPORT(LineSlopes32);
HWY_EXPORT(LineNeighboursOr);
HWY_EXPORT(ClampLine);
HWY_EXPORT(ScaleLine);
HWY_EXPORT(LiftEvenLines);
HWY_EXPORT(LiftOddLines);
HWY_EXPORT(LiftRow);
HWY_EXPORT(InterleaveLines);
HWY_EXPORT(MergeCells);

void crx_scale_line(int32_t* values, std::size_t n, int32_t step) {
  HWY_DYNAMIC_DISPATCH(ScaleLine)(values, n, step);
}

void crx_lift_even_lines(const int32_t* low, const int32_t* h0, const int32_t* h1, int32_t* out,
                         std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LiftEvenLines)(low, h0, h1, out, n);
}

void crx_lift_odd_lines(const int32_t* even, const int32_t* next, const int32_t* high, int32_t* out,
                        std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LiftOddLines)(even, next, high, out, n);
}

void crx_lift_row(const int32_t* low, std::size_t nl, const int32_t* high, std::size_t nh,
                  int32_t* out, std::size_t n, bool left, bool right) {
  HWY_DYNAMIC_DISPATCH(LiftRow)(low, nl, high, nh, out, n, left, right);
}

void crx_line_slopes(const int32_t* line, std::size_t n, CrxSlopes* slopes) {
  HWY_DYNAMIC_DISPATCH(LineSlopes)(line, n, slopes);
}

// The result has to be checked before the slopes are used.
bool crx_line_slopes32(const int32_t* line, std::size_t n, CrxSlopes32* slopes) {
  return HWY_DYNAMIC_DISPATCH(LineSlopes32)(line, n, slopes);
}

void crx_line_above(const int32_t* line, std::size_t n, CrxAbove* above) {
  HWY_DYNAMIC_DISPATCH(LineAbove)(line, n, above);
}

void crx_line_neighbours_or(const int32_t* line, std::size_t n, CrxSubbandAbove* above) {
  HWY_DYNAMIC_DISPATCH(LineNeighboursOr)(line, n, above);
}

void crx_clamp_line(const int32_t* src, std::size_t n, int32_t low, int32_t high, int32_t centre,
                    uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(ClampLine)(src, n, low, high, centre, out);
}

void crx_interleave_lines(const uint16_t* even, const uint16_t* odd, std::size_t n, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(InterleaveLines)(even, odd, n, out);
}

// row must hold 2n cells even for the even samples, since whole pairs are loaded and stored.
void crx_merge_cells(uint16_t* row, const uint16_t* samples, std::size_t n, bool odd) {
  HWY_DYNAMIC_DISPATCH(MergeCells)(row, samples, n, odd);
}

}  // namespace trevanoke::raw
#endif  // HWY_ONCE
