// The pyramid kernels, compiled once for each of Highway's x86 targets and chosen at run time.
// Every expression mirrors a scalar tap of laplacian.cpp term by term (the build has no
// contraction to fused multiply-adds).
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target, so it must name this very file and be
// defined before that include.
#define HWY_TARGET_INCLUDE "trevanoke/engine/local/laplacian_lanes.cpp"
#ifndef HWY_DISABLED_TARGETS
// No code is made for these two targets; a processor that would suit one runs a lower compiled
// target. A build that defines the macro itself overrides the choice.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstddef>

#include "trevanoke/engine/local/laplacian_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace trevanoke::engine::laplacian {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;

std::size_t ReduceRowSpan(const float* s, std::size_t n, std::size_t first, float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto c16 = hn::Set(d, 0.0625f), c4 = hn::Set(d, 0.25f), c38 = hn::Set(d, 0.375f);
  std::size_t i = first;
  // The last load starts at 2i + 2 and reads 2 × lanes samples, which gives this bound. With 4
  // lanes and n = 13, i = 1 passes (12) and i = 5 does not (20): outputs 1 to 4 are written, 5 is
  // returned, and the caller makes 5 and 6.
  for (; 2 * i + 2 * lanes + 2 <= n; i += lanes) {
    hn::Vec<D> e0, o0, e1, o1, e2, o2;
    // Each load splits its samples into even and odd places, so lane j of e0, o0, e1, o1 and e2
    // holds the five samples around 2(i + j). This first load starts at 2i - 2, which is why
    // `first` must be at least 1.
    hn::LoadInterleaved2(d, s + 2 * i - 2, e0, o0);
    hn::LoadInterleaved2(d, s + 2 * i, e1, o1);
    hn::LoadInterleaved2(d, s + 2 * i + 2, e2, o2);
    const auto v =
        hn::Add(hn::Add(hn::Add(hn::Add(hn::Mul(c16, e0), hn::Mul(c4, o0)), hn::Mul(c38, e1)),
                        hn::Mul(c4, o1)),
                hn::Mul(c16, e2));
    hn::StoreU(v, d, out + i);
  }
  return i;
}

std::size_t ExpandRowSpan(const float* s, std::size_t n, std::size_t length, std::size_t first,
                          float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto c34 = hn::Set(d, 0.75f), c18 = hn::Set(d, 0.125f), c12 = hn::Set(d, 0.5f);
  std::size_t k = first;
  // Two limits are needed because `length` may be below 2n: the first keeps s[k + lanes] inside
  // the row, the second keeps the pairs inside the output. With 4 lanes, n = 7 and length 13, k =
  // 1 passes, outputs 2 to 9 are written and 5 is returned.
  for (; k + lanes + 1 <= n && 2 * k + 2 * lanes <= length; k += lanes) {
    const auto before = hn::LoadU(d, s + k - 1);
    const auto at = hn::LoadU(d, s + k);
    const auto after = hn::LoadU(d, s + k + 1);
    const auto even = hn::Add(hn::Add(hn::Mul(c34, at), hn::Mul(c18, before)), hn::Mul(c18, after));
    const auto odd = hn::Mul(c12, hn::Add(at, after));
    hn::StoreInterleaved2(even, odd, d, out + 2 * k);
  }
  return k;
}

// Near an edge, reflection makes some of the five row pointers equal, which is allowed since the
// rows are only read.
void ReduceRows(const float* const* r, std::size_t width, float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto c16 = hn::Set(d, 0.0625f), c4 = hn::Set(d, 0.25f), c38 = hn::Set(d, 0.375f);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto v = hn::Add(hn::Add(hn::Add(hn::Add(hn::Mul(c16, hn::LoadU(d, r[0] + x)),
                                                   hn::Mul(c4, hn::LoadU(d, r[1] + x))),
                                           hn::Mul(c38, hn::LoadU(d, r[2] + x))),
                                   hn::Mul(c4, hn::LoadU(d, r[3] + x))),
                           hn::Mul(c16, hn::LoadU(d, r[4] + x)));
    hn::StoreU(v, d, out + x);
  }
  // The samples short of a whole vector, 8 and 9 for a width of 10 on 4 lanes, use the same
  // grouping, so a sample's value does not depend on the vector width.
  for (; x < width; ++x) {
    out[x] = (((0.0625f * r[0][x] + 0.25f * r[1][x]) + 0.375f * r[2][x]) + 0.25f * r[3][x]) +
             0.0625f * r[4][x];
  }
}

void ExpandEvenRows(const float* r0, const float* r1, const float* r2, std::size_t width,
                    float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto c34 = hn::Set(d, 0.75f), c18 = hn::Set(d, 0.125f);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto v =
        hn::Add(hn::Add(hn::Mul(c34, hn::LoadU(d, r0 + x)), hn::Mul(c18, hn::LoadU(d, r1 + x))),
                hn::Mul(c18, hn::LoadU(d, r2 + x)));
    hn::StoreU(v, d, out + x);
  }
  for (; x < width; ++x) out[x] = (0.75f * r0[x] + 0.125f * r1[x]) + 0.125f * r2[x];
}

void ExpandOddRows(const float* r0, const float* r1, std::size_t width, float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto c12 = hn::Set(d, 0.5f);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    hn::StoreU(hn::Mul(c12, hn::Add(hn::LoadU(d, r0 + x), hn::LoadU(d, r1 + x))), d, out + x);
  }
  for (; x < width; ++x) out[x] = 0.5f * (r0[x] + r1[x]);
}

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::engine::laplacian
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::engine::laplacian {

// The tables of per-target functions stand under HWY_ONCE: the file is read once per target and
// would otherwise define them repeatedly.
HWY_EXPORT(ReduceRowSpan);
HWY_EXPORT(ExpandRowSpan);
HWY_EXPORT(ReduceRows);
HWY_EXPORT(ExpandEvenRows);
HWY_EXPORT(ExpandOddRows);

std::size_t reduce_row_span(const float* source, std::size_t n, std::size_t first, float* out) {
  return HWY_DYNAMIC_DISPATCH(ReduceRowSpan)(source, n, first, out);
}

std::size_t expand_row_span(const float* source, std::size_t n, std::size_t length,
                            std::size_t first, float* out) {
  return HWY_DYNAMIC_DISPATCH(ExpandRowSpan)(source, n, length, first, out);
}

void reduce_rows(const float* const* rows, std::size_t width, float* out) {
  HWY_DYNAMIC_DISPATCH(ReduceRows)(rows, width, out);
}

void expand_even_rows(const float* r0, const float* r1, const float* r2, std::size_t width,
                      float* out) {
  HWY_DYNAMIC_DISPATCH(ExpandEvenRows)(r0, r1, r2, width, out);
}

void expand_odd_rows(const float* r0, const float* r1, std::size_t width, float* out) {
  HWY_DYNAMIC_DISPATCH(ExpandOddRows)(r0, r1, width, out);
}

}  // namespace trevanoke::engine::laplacian
#endif
