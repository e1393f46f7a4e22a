// The sharpening rows on vectors, compiled once for each of Highway's x86 targets and chosen at
// run time. Each vector expression mirrors the scalar one term by term (products and sums kept
// apart, the build has no contraction to fused multiply-adds; std::min, std::max and std::clamp
// written with the comparisons they are defined by, so NaNs go where the scalar code sends
// them); the pixels after the last whole vector take the scalar form.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further target, so the path has to
// follow the file when it moves.
#define HWY_TARGET_INCLUDE "trevanoke/engine/local/sharpening_lanes.cpp"
#ifndef HWY_DISABLED_TARGETS
// A bit mask of targets to leave out of the build. It must be defined before the Highway headers
// are read, and a value set by the build takes precedence.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>

#include "trevanoke/engine/local/sharpening_lanes.h"

// Functions from here to HWY_AFTER_NAMESPACE are compiled with the current target's instruction
// set. HWY_NAMESPACE has a different name for each target, so the repeated definitions do not
// collide.
HWY_BEFORE_NAMESPACE();
namespace trevanoke::engine::sharpening {
namespace HWY_NAMESPACE {

// The scalar forms, one pixel at a time.
inline void LuminanceScalar(const float* r, const float* g, const float* b, float* out,
                            std::size_t first, std::size_t width, const std::array<float, 3>& k) {
  for (std::size_t x = first; x < width; ++x) out[x] = k[0] * r[x] + k[1] * g[x] + k[2] * b[x];
}

// Reads radius samples to both sides without clamping, so the caller must keep first >= radius and
// end + radius within the row.
inline void AcrossScalar(const float* row, float* out, std::size_t first, std::size_t end,
                         const float* weights, int radius) {
  const auto taps = static_cast<std::size_t>(2 * radius + 1);
  const auto r = static_cast<std::size_t>(radius);
  for (std::size_t x = first; x < end; ++x) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < taps; ++j) sum += row[x - r + j] * weights[j];
    out[x] = sum;
  }
}

// The blur comes from row.rows and the detail from row.lum, never from the channels, so writing
// them in place is harmless to later pixels. All three channels get the same change, which keeps
// their differences until a limit cuts in: 0.98 plus 0.05 ends at 1 when bounded and at 1.03 when
// not.
inline void DownScalar(const RowDown& row, const Sharpener& sharpener, std::size_t first) {
  const auto taps = static_cast<std::size_t>(2 * row.radius + 1);
  for (std::size_t x = first; x < row.width; ++x) {
    float blur = 0.0f;
    for (std::size_t j = 0; j < taps; ++j) blur += row.rows[j][x] * row.weights[j];
    const float s = row.strengths != nullptr ? row.strengths[x] : row.strength;
    const float change = sharpener.delta(row.lum[x] - blur, s);
    for (float* v : row.channels) {
      v[x] = row.bounded ? std::clamp(v[x] + change, 0.0f, 1.0f) : std::max(v[x] + change, 0.0f);
    }
  }
}

#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;

// Sharpener::delta on lanes of details d at strengths s.
struct DeltaLanes {
  explicit DeltaLanes(const Sharpener& sh)
      : amount(hn::Set(D(), sh.amount)),
        threshold(hn::Set(D(), sh.threshold)),
        halo(hn::Set(D(), sh.halo)),
        dark(hn::Set(D(), sh.dark)),
        thresholded(sh.threshold != 0.0f) {}

  // Lanes cannot branch one by one, so both the smoothing and the sharpening result are computed
  // and the sign of s picks one at the end.
  V operator()(V d, V s) const {
    const D df;
    const V zero = hn::Zero(df), one = hn::Set(df, 1.0f);
    // s < 0: -std::min(-s, 1) * d.
    const V ns = hn::Neg(s);
    // A strength of -2 is held to 1 here, giving a change of -d, which takes the luminance exactly
    // to the blur and no further.
    const V least = hn::IfThenElse(hn::Lt(one, ns), one, ns);
    const V smoothing = hn::Mul(hn::Neg(least), d);
    V k = hn::Mul(s, amount);
    // Skipped for threshold 0, where a detail of 0 would give 0 / 0. With threshold 0.012, a
    // detail of 0.006 gives q = 0.5 and halves the gain.
    if (thresholded) {
      // std::clamp(|d| / threshold, 0, 1) as std::min(std::max(q, 0), 1).
      const V q = hn::Div(hn::Abs(d), threshold);
      const V low = hn::IfThenElse(hn::Lt(q, zero), zero, q);
      k = hn::Mul(k, hn::IfThenElse(hn::Lt(one, low), one, low));
    }
    const V r = hn::Div(hn::Abs(d), halo);
    // The cube damps strong detail to limit halos: |d| equal to halo is halved, and twice the halo
    // is divided by 9. The products are grouped as in the scalar r * r * r so that rounding
    // agrees.
    const V shaped = hn::Div(d, hn::Add(one, hn::Mul(hn::Mul(r, r), r)));
    const V sharpened =
        hn::IfThenElse(hn::Ge(shaped, zero), hn::Mul(k, shaped), hn::Mul(k, hn::Mul(dark, shaped)));
    // A NaN strength fails the comparison and takes the sharpening side, as in the scalar code.
    return hn::IfThenElse(hn::Lt(s, zero), smoothing, sharpened);
  }

  V amount, threshold, halo, dark;
  bool thresholded;
};

void LuminanceRowLanes(const float* r, const float* g, const float* b, float* out,
                       std::size_t width, const std::array<float, 3>& k) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  const V k0 = hn::Set(d, k[0]), k1 = hn::Set(d, k[1]), k2 = hn::Set(d, k[2]);
  std::size_t x = 0;
  // Only whole vectors are handled here: with 8 lanes and width 10, pixels 0..7 are done at once
  // and the scalar form finishes 8 and 9.
  for (; x + n <= width; x += n) {
    const V sum =
        hn::Add(hn::Add(hn::Mul(k0, hn::LoadU(d, r + x)), hn::Mul(k1, hn::LoadU(d, g + x))),
                hn::Mul(k2, hn::LoadU(d, b + x)));
    hn::StoreU(sum, d, out + x);
  }
  LuminanceScalar(r, g, b, out, x, width, k);
}

void BlurAcrossLanes(const float* row, float* out, std::size_t first, std::size_t end,
                     const float* weights, int radius) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  const auto taps = static_cast<std::size_t>(2 * radius + 1);
  const auto rr = static_cast<std::size_t>(radius);
  std::size_t x = first;
  // The start is the kernel radius and not a multiple of the lane count, hence the unaligned loads
  // and stores. The last load ends at x + n - 1 + radius, which stays below end + radius.
  for (; x + n <= end; x += n) {
    V sum = hn::Zero(d);
    const float* src = row + x - rr;
    // Starts from zero and adds tap 0 first, like the scalar loop; another order would round
    // differently and could show a seam at the tail.
    for (std::size_t j = 0; j < taps; ++j) {
      sum = hn::Add(sum, hn::Mul(hn::LoadU(d, src + j), hn::Set(d, weights[j])));
    }
    hn::StoreU(sum, d, out + x);
  }
  AcrossScalar(row, out, x, end, weights, radius);
}

void SharpenRowDownLanes(const RowDown& row, const Sharpener& sharpener) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  const auto taps = static_cast<std::size_t>(2 * row.radius + 1);
  const DeltaLanes delta(sharpener);
  const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
  const V strength = hn::Set(d, row.strength);
  std::size_t x = 0;
  for (; x + n <= row.width; x += n) {
    V blur = hn::Zero(d);
    for (std::size_t j = 0; j < taps; ++j) {
      blur = hn::Add(blur, hn::Mul(hn::LoadU(d, row.rows[j] + x), hn::Set(d, row.weights[j])));
    }
    // A null strengths pointer means one strength for the whole row.
    const V s = row.strengths != nullptr ? hn::LoadU(d, row.strengths + x) : strength;
    const V change = delta(hn::Sub(hn::LoadU(d, row.lum + x), blur), s);
    for (float* v : row.channels) {
      const V sum = hn::Add(hn::LoadU(d, v + x), change);
      // std::clamp(sum, 0, 1), or std::max(sum, 0).
      const V low = hn::IfThenElse(hn::Lt(sum, zero), zero, sum);
      hn::StoreU(row.bounded ? hn::IfThenElse(hn::Lt(one, low), one, low) : low, d, v + x);
    }
  }
  DownScalar(row, sharpener, x);
}

std::size_t LaneCount() {
  return hn::Lanes(D());
}

#else

// Targets without real vectors run the scalar forms over the whole range. Each function needs a
// definition in both branches, because the exports below refer to it for every compiled target.
void LuminanceRowLanes(const float* r, const float* g, const float* b, float* out,
                       std::size_t width, const std::array<float, 3>& k) {
  LuminanceScalar(r, g, b, out, 0, width, k);
}

void BlurAcrossLanes(const float* row, float* out, std::size_t first, std::size_t end,
                     const float* weights, int radius) {
  AcrossScalar(row, out, first, end, weights, radius);
}

void SharpenRowDownLanes(const RowDown& row, const Sharpener& sharpener) {
  DownScalar(row, sharpener, 0);
}

std::size_t LaneCount() {
  return 1;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::engine::sharpening
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::engine::sharpening {

// Each export builds a table with one function pointer per compiled target, so this part is
// compiled once, after all target passes.
HWY_EXPORT(LuminanceRowLanes);
HWY_EXPORT(BlurAcrossLanes);
HWY_EXPORT(SharpenRowDownLanes);
HWY_EXPORT(LaneCount);

void luminance_row(const float* r, const float* g, const float* b, float* out, std::size_t width,
                   const std::array<float, 3>& k) {
  // Calls the version for the best compiled target that the running CPU supports.
  HWY_DYNAMIC_DISPATCH(LuminanceRowLanes)(r, g, b, out, width, k);
}

void blur_across_row(const float* row, float* out, std::size_t first, std::size_t end,
                     const float* weights, int radius) {
  HWY_DYNAMIC_DISPATCH(BlurAcrossLanes)(row, out, first, end, weights, radius);
}

void sharpen_row_down(const RowDown& row, const Sharpener& sharpener) {
  HWY_DYNAMIC_DISPATCH(SharpenRowDownLanes)(row, sharpener);
}

// The lane count of the chosen target, 1 where the scalar forms run.
std::size_t sharpening_lanes() {
  return HWY_DYNAMIC_DISPATCH(LaneCount)();
}

}  // namespace trevanoke::engine::sharpening
#endif
