// The noise reduction's per-pixel steps, compiled once for each of Highway's x86 targets and
// chosen at run time. Every expression mirrors the scalar rule of noise_lanes.h term by term
// (the build has no contraction to fused multiply-adds); comparisons are written so that NaNs go
// where the scalar code sends them. The scalar tails use the very same expressions.
#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each target it compiles, so the string
// must name this very file; moving the file means changing it here too.
#define HWY_TARGET_INCLUDE "trevanoke/engine/local/noise_lanes.cpp"
#ifndef HWY_DISABLED_TARGETS
// These two targets are left out of the build. The define has to come before the first Highway
// header, and a build that already sets the macro keeps its own choice.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "trevanoke/engine/local/noise_lanes.h"
#include "trevanoke/engine/local/texture_pass.h"

// The scalar rules, once for all targets (this file is read once per target).
#ifndef TREVANOKE_NOISE_LANES_SCALAR
#define TREVANOKE_NOISE_LANES_SCALAR
namespace trevanoke::engine::color_noise::scalar {

inline void split_pixel(float r, float g, float b, const std::array<float, 3>& clip, float& a_out,
                        float& b_out, float* value, std::uint8_t& unclipped) {
  // A pixel that is not finite would spread through the pyramid: it counts as grey.
  const bool finite = std::isfinite(r) && std::isfinite(g) && std::isfinite(b);
  a_out = finite ? r - g : 0.0f;
  b_out = finite ? b - g : 0.0f;
  // The test reads the raw channels, not the repaired ones. A NaN fails the comparison and so
  // clears the flag, as does a channel of 0.96 over a clip level of 1.
  unclipped = r / clip[0] < 0.95f && g / clip[1] < 0.95f && b / clip[2] < 0.95f;
  const Vec3 repaired = texture::clip_at_black({r, g, b});
  const bool dark = repaired[0] <= 0.0f || repaired[1] <= 0.0f || repaired[2] <= 0.0f;
  if (value != nullptr) {
    *value = dark ? 1.0f : 0.0f;
  } else {
    unclipped = static_cast<std::uint8_t>(unclipped | (dark ? 2 : 0));
  }
}

// Weak chroma is pulled towards pa and pb, strong chroma is nearly kept. With threshold 1 and g =
// 1, a = 1 and b = 0 give v = 1 and a factor of 0.5, while a = 2 gives v = 0.25 and a factor of
// about 0.985. With g = 0.5 the first case loses only half as much, for a factor of 0.75.
inline void shrink_chroma(float& a, float& b, float pa, float pb, float threshold, float g) {
  float factor = 1.0f;
  if (threshold > 0.0f) {
    // Zero chroma divides a positive t² by 0 and gives infinity, which makes wt 0, so the pixel
    // simply becomes pa and pb.
    const float v = threshold * threshold / (a * a + b * b);
    const float wt = 1.0f / (v * v * v + 1.0f);
    // The g >= 1 case returns wt itself, because 1 - (1 - wt) can round differently. The vector
    // loop makes the same choice.
    factor = g >= 1.0f ? wt : 1.0f - (1.0f - wt) * g;
  }
  a = factor * a + pa;
  b = factor * b + pb;
}

// Luminance is kept only when the weights sum to 1, since wr·(a + G) + wg·G + wb·(b + G) is then
// wr·a + wb·b + G. With weights 0.25, 0.5, 0.25 the pixel (0.8, 0.4, 0.4) has luminance 0.5; a new
// chroma of 0.2 and 0 gives (0.65, 0.45, 0.45), again 0.5.
inline void join_chroma(float r, float g, float b, float da, float db,
                        const std::array<float, 3>& w, float& r_out, float& g_out, float& b_out) {
  if (!std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) {
    r_out = r;
    g_out = g;
    b_out = b;
    return;
  }
  const float lum = w[0] * r + w[1] * g + w[2] * b;
  const float green = lum - w[0] * da - w[2] * db;
  r_out = da + green;
  g_out = green;
  b_out = db + green;
}

// Mirrors an index about the end samples without repeating them: for n = 5, -1 becomes 1 and 5
// becomes 3. The clamp serves rows too short to mirror in: for n = 1, both -1 and 1 end at 0. n
// must be at least 1.
inline std::size_t reflect(std::ptrdiff_t k, std::size_t n) {
  const auto sn = static_cast<std::ptrdiff_t>(n);
  std::ptrdiff_t j = k < 0 ? -k : k;
  if (j >= sn) j = 2 * sn - 2 - j;
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, sn - 1));
}

// The mean square of the 3 × 3 neighbourhood decides how much of the centre is added to out. With
// a mean square of 0.01, a threshold of 0.1 gives q = 1 and keeps half; a threshold of 0.2 gives q
// = 4 and keeps 1/17. out must not overlap the three rows, because the next column still reads
// this one's input.
inline void shrink_luma(const float* up, const float* mid, const float* down, std::size_t width,
                        std::size_t x, float threshold, float level_weight, float* out) {
  const float* rows[3] = {up, mid, down};
  float s = 0.0f;
  for (const float* row : rows) {
    for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
      const float d = row[reflect(static_cast<std::ptrdiff_t>(x) + dx, width)];
      // Each square is divided by 9 before it is added, as in the vector loop; one division after
      // the sum would round differently.
      s += d * d / 9.0f;
    }
  }
  // Nine zero neighbours would otherwise divide by 0. With the floor and a threshold of 1, q is
  // 1e20, its square overflows to infinity and r becomes 0.
  s = std::max(s, 1e-20f);
  float r = 1.0f;
  if (threshold > 0.0f) {
    const float q = threshold * threshold / s;
    r = 1.0f / (q * q + 1.0f);
  }
  const float factor = level_weight >= 1.0f ? r : 1.0f - (1.0f - r) * level_weight;
  out[x] = mid[x] * factor + out[x];
}

}  // namespace trevanoke::engine::color_noise::scalar
#endif

// Code from here to HWY_AFTER_NAMESPACE is compiled for the current target's instructions, once
// per target. HWY_NAMESPACE has a different name in each pass, which keeps the copies from
// clashing.
HWY_BEFORE_NAMESPACE();
namespace trevanoke::engine::color_noise {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

inline M all_finite(V r, V g, V b) {
  return hn::And(hn::And(hn::IsFinite(r), hn::IsFinite(g)), hn::IsFinite(b));
}

void SplitChromaRow(const float* r, const float* g, const float* b, std::size_t width,
                    const std::array<float, 3>& clip, float* a_out, float* b_out, float* value,
                    std::uint8_t* unclipped) {
  const D d;
  const hn::RebindToSigned<D> di;
  // This tag has as many byte lanes as D has float lanes, so one vector of pixels yields exactly
  // one vector's worth of flag bytes.
  const hn::Rebind<std::uint8_t, D> d8;
  const std::size_t lanes = hn::Lanes(d);
  const V zero = hn::Zero(d), one = hn::Set(d, 1.0f), limit = hn::Set(d, 0.95f);
  const V c0 = hn::Set(d, clip[0]), c1 = hn::Set(d, clip[1]), c2 = hn::Set(d, clip[2]);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const V vr = hn::LoadU(d, r + x), vg = hn::LoadU(d, g + x), vb = hn::LoadU(d, b + x);
    // clip_at_black leaves a pixel with no channel below 0 as it is; others take the scalar rule.
    const M below = hn::Or(hn::Or(hn::Lt(vr, zero), hn::Lt(vg, zero)), hn::Lt(vb, zero));
    // One negative channel sends the whole vector through the scalar rule. Lt is false for a NaN,
    // so NaN pixels without a negative channel stay in the vector code and are handled by the
    // masks below.
    if (!hn::AllFalse(d, below)) {
      for (std::size_t i = x; i < x + lanes; ++i) {
        scalar::split_pixel(r[i], g[i], b[i], clip, a_out[i], b_out[i],
                            value != nullptr ? value + i : nullptr, unclipped[i]);
      }
      continue;
    }
    const M finite = all_finite(vr, vg, vb);
    hn::StoreU(hn::IfThenElseZero(finite, hn::Sub(vr, vg)), d, a_out + x);
    hn::StoreU(hn::IfThenElseZero(finite, hn::Sub(vb, vg)), d, b_out + x);
    const M open = hn::And(hn::And(hn::Lt(hn::Div(vr, c0), limit), hn::Lt(hn::Div(vg, c1), limit)),
                           hn::Lt(hn::Div(vb, c2), limit));
    // No channel is below 0 here, so the raw values stand in for the repaired ones and the test
    // finds channels equal to 0.
    const M dark = hn::Or(hn::Or(hn::Le(vr, zero), hn::Le(vg, zero)), hn::Le(vb, zero));
    auto flags = hn::IfThenElseZero(hn::RebindMask(di, open), hn::Set(di, 1));
    if (value != nullptr) {
      hn::StoreU(hn::IfThenElseZero(dark, one), d, value + x);
    } else {
      flags = hn::Or(flags, hn::IfThenElseZero(hn::RebindMask(di, dark), hn::Set(di, 2)));
    }
    // The flags are 0 to 3 at this point, so narrowing from 32 to 8 bits changes no value.
    hn::StoreU(hn::DemoteTo(d8, flags), d8, unclipped + x);
  }
  for (; x < width; ++x) {
    scalar::split_pixel(r[x], g[x], b[x], clip, a_out[x], b_out[x],
                        value != nullptr ? value + x : nullptr, unclipped[x]);
  }
}

// Works in place on a and b. The threshold and g hold for the whole row, so both branches are
// decided once per vector rather than per lane.
void ShrinkChromaRow(float* a, float* b, const float* pa, const float* pb, std::size_t width,
                     float threshold, float g) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const bool shrinks = threshold > 0.0f;
  const V t2 = hn::Set(d, threshold * threshold), one = hn::Set(d, 1.0f), vg = hn::Set(d, g);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const V va = hn::LoadU(d, a + x), vb = hn::LoadU(d, b + x);
    V factor = one;
    if (shrinks) {
      const V v = hn::Div(t2, hn::Add(hn::Mul(va, va), hn::Mul(vb, vb)));
      // The cube is grouped as (v·v)·v, the order in which C++ evaluates the scalar expression;
      // other groupings can round differently.
      const V wt = hn::Div(one, hn::Add(hn::Mul(hn::Mul(v, v), v), one));
      factor = g >= 1.0f ? wt : hn::Sub(one, hn::Mul(hn::Sub(one, wt), vg));
    }
    hn::StoreU(hn::Add(hn::Mul(factor, va), hn::LoadU(d, pa + x)), d, a + x);
    hn::StoreU(hn::Add(hn::Mul(factor, vb), hn::LoadU(d, pb + x)), d, b + x);
  }
  for (; x < width; ++x) scalar::shrink_chroma(a[x], b[x], pa[x], pb[x], threshold, g);
}

void JoinChromaRow(const float* r, const float* g, const float* b, const float* da, const float* db,
                   std::size_t width, const std::array<float, 3>& w, float* r_out, float* g_out,
                   float* b_out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const V w0 = hn::Set(d, w[0]), w1 = hn::Set(d, w[1]), w2 = hn::Set(d, w[2]);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const V vr = hn::LoadU(d, r + x), vg = hn::LoadU(d, g + x), vb = hn::LoadU(d, b + x);
    // All five inputs are loaded before the first store, which is what lets an output row be the
    // same as its source row.
    const V va = hn::LoadU(d, da + x), vdb = hn::LoadU(d, db + x);
    const M finite = all_finite(vr, vg, vb);
    const V lum = hn::Add(hn::Add(hn::Mul(w0, vr), hn::Mul(w1, vg)), hn::Mul(w2, vb));
    const V green = hn::Sub(hn::Sub(lum, hn::Mul(w0, va)), hn::Mul(w2, vdb));
    hn::StoreU(hn::IfThenElse(finite, hn::Add(va, green), vr), d, r_out + x);
    hn::StoreU(hn::IfThenElse(finite, green, vg), d, g_out + x);
    hn::StoreU(hn::IfThenElse(finite, hn::Add(vdb, green), vb), d, b_out + x);
  }
  for (; x < width; ++x) {
    scalar::join_chroma(r[x], g[x], b[x], da[x], db[x], w, r_out[x], g_out[x], b_out[x]);
  }
}

// Covers only the outputs whose full vector fits; the caller has to finish from the returned x,
// which depends on the lane count of the chosen target.
std::size_t GuideSumSpan(const float* const* q, std::size_t width, std::size_t first,
                         std::size_t end, float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t x = first;
  // The last load reads up to index 2·(x + lanes) + 1, which must lie inside the row. With 4 lanes
  // and x = 1 that is index 11, so the row needs at least 12 samples. The first load starts at 2x
  // - 2, hence first of at least 1.
  for (; x + lanes <= end && 2 * (x + lanes) + 1 < width; x += lanes) {
    V sum = hn::Zero(d);
    for (std::size_t dy = 0; dy < 5; ++dy) {
      V e0, o0, e1, o1, e2, o2;
      // Splitting pairs into even and odd samples gives the five columns for all lanes: e0 and o0
      // are 2x - 2 and 2x - 1, e1 and o1 are 2x and 2x + 1, e2 is 2x + 2. o2 would be a sixth
      // column and is left out of the sum.
      hn::LoadInterleaved2(d, q[dy] + 2 * x - 2, e0, o0);
      hn::LoadInterleaved2(d, q[dy] + 2 * x, e1, o1);
      hn::LoadInterleaved2(d, q[dy] + 2 * x + 2, e2, o2);
      sum = hn::Add(hn::Add(hn::Add(hn::Add(hn::Add(sum, e0), o0), e1), o1), e2);
    }
    hn::StoreU(sum, d, out + x);
  }
  return x;
}

void SubtractRow(float* a, const float* e, std::size_t width) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    hn::StoreU(hn::Sub(hn::LoadU(d, a + x), hn::LoadU(d, e + x)), d, a + x);
  }
  for (; x < width; ++x) a[x] -= e[x];
}

void AndFlagsRow(std::uint8_t* joint, const std::uint8_t* flags, std::size_t width) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t lanes = hn::Lanes(d8);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    hn::StoreU(hn::And(hn::LoadU(d8, joint + x), hn::LoadU(d8, flags + x)), d8, joint + x);
  }
  for (; x < width; ++x) joint[x] &= flags[x];
}

void PackedSharesRow(const std::uint8_t* flags, std::size_t width, float* share,
                     std::uint8_t* joint) {
  const D d;
  const hn::RebindToSigned<D> di;
  const hn::Rebind<std::uint8_t, D> d8;
  const std::size_t lanes = hn::Lanes(d);
  const V one = hn::Set(d, 1.0f), k = hn::Set(d, 25.0f);
  const auto bit = hn::Set(di, 2);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto f = hn::PromoteTo(di, hn::LoadU(d8, flags + x));
    const M set = hn::RebindMask(d, hn::Ne(hn::And(f, bit), hn::Zero(di)));
    hn::StoreU(hn::Div(hn::IfThenElseZero(set, one), k), d, share + x);
  }
  for (; x < width; ++x) share[x] = ((flags[x] & 2) != 0 ? 1.0f : 0.0f) / 25.0f;
  // The flags are combined in a second pass because byte vectors hold four times as many lanes as
  // float vectors. The AND covers both bits, so a bit survives in joint only if every row combined
  // so far had it.
  AndFlagsRow(joint, flags, width);
}

// Divides rather than multiplying by 0.04, which has no exact float and would give other last
// bits.
void DivideBy25(const float* in, std::size_t width, float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const V k = hn::Set(d, 25.0f);
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) hn::StoreU(hn::Div(hn::LoadU(d, in + x), k), d, out + x);
  for (; x < width; ++x) out[x] = in[x] / 25.0f;
}

void ShrinkLumaRow(const float* up, const float* mid, const float* down, std::size_t width,
                   float threshold, float level_weight, float* out) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const bool shrinks = threshold > 0.0f;
  const V nine = hn::Set(d, 9.0f), floor = hn::Set(d, 1e-20f), one = hn::Set(d, 1.0f);
  const V t2 = hn::Set(d, threshold * threshold), lw = hn::Set(d, level_weight);
  if (width == 0) return;
  // Column 0 needs the reflected neighbour, and a vector load at x - 1 would start before the row.
  scalar::shrink_luma(up, mid, down, width, 0, threshold, level_weight, out);
  std::size_t x = 1;
  const float* rows[3] = {up, mid, down};
  // The right-hand neighbours reach index x + lanes, so one sample must remain after the vector.
  // With width 10 and 4 lanes, the vectors start at 1 and 5 and read up to index 9; column 9 is
  // left to the scalar rule, which reflects.
  for (; x + lanes + 1 <= width; x += lanes) {
    V s = hn::Zero(d);
    for (const float* row : rows) {
      for (std::size_t k = 0; k < 3; ++k) {
        const V v = hn::LoadU(d, row + x - 1 + k);
        s = hn::Add(s, hn::Div(hn::Mul(v, v), nine));
      }
    }
    // std::max(s, 1e-20f): s unless s < 1e-20 (a NaN stays).
    s = hn::IfThenElse(hn::Lt(s, floor), floor, s);
    V r = one;
    if (shrinks) {
      const V q = hn::Div(t2, s);
      r = hn::Div(one, hn::Add(hn::Mul(q, q), one));
    }
    const V factor = level_weight >= 1.0f ? r : hn::Sub(one, hn::Mul(hn::Sub(one, r), lw));
    hn::StoreU(hn::Add(hn::Mul(hn::LoadU(d, mid + x), factor), hn::LoadU(d, out + x)), d, out + x);
  }
  for (; x < width; ++x) scalar::shrink_luma(up, mid, down, width, x, threshold, level_weight, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::engine::color_noise
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::engine::color_noise {

// Each export builds a table with one entry per compiled target, which HWY_DYNAMIC_DISPATCH
// indexes by the processor's abilities. The tables belong in the HWY_ONCE part, as they may be
// defined only once, after all targets are compiled.
HWY_EXPORT(SplitChromaRow);
HWY_EXPORT(ShrinkChromaRow);
HWY_EXPORT(JoinChromaRow);
HWY_EXPORT(GuideSumSpan);
HWY_EXPORT(SubtractRow);
HWY_EXPORT(DivideBy25);
HWY_EXPORT(PackedSharesRow);
HWY_EXPORT(AndFlagsRow);
HWY_EXPORT(ShrinkLumaRow);

void split_chroma_row(const float* r, const float* g, const float* b, std::size_t width,
                      const std::array<float, 3>& clip, float* a_out, float* b_out, float* value,
                      std::uint8_t* unclipped) {
  HWY_DYNAMIC_DISPATCH(SplitChromaRow)(r, g, b, width, clip, a_out, b_out, value, unclipped);
}

void shrink_chroma_row(float* a, float* b, const float* pa, const float* pb, std::size_t width,
                       float threshold, float g) {
  HWY_DYNAMIC_DISPATCH(ShrinkChromaRow)(a, b, pa, pb, width, threshold, g);
}

void join_chroma_row(const float* r, const float* g, const float* b, const float* da,
                     const float* db, std::size_t width, const std::array<float, 3>& weights,
                     float* r_out, float* g_out, float* b_out) {
  HWY_DYNAMIC_DISPATCH(JoinChromaRow)(r, g, b, da, db, width, weights, r_out, g_out, b_out);
}

std::size_t guide_sum_span(const float* const* q, std::size_t width, std::size_t first,
                           std::size_t end, float* out) {
  return HWY_DYNAMIC_DISPATCH(GuideSumSpan)(q, width, first, end, out);
}

void subtract_row(float* a, const float* e, std::size_t width) {
  HWY_DYNAMIC_DISPATCH(SubtractRow)(a, e, width);
}

void packed_shares_row(const std::uint8_t* flags, std::size_t width, float* share,
                       std::uint8_t* joint) {
  HWY_DYNAMIC_DISPATCH(PackedSharesRow)(flags, width, share, joint);
}

void and_flags_row(std::uint8_t* joint, const std::uint8_t* flags, std::size_t width) {
  HWY_DYNAMIC_DISPATCH(AndFlagsRow)(joint, flags, width);
}

void divide_by_25(const float* in, std::size_t width, float* out) {
  HWY_DYNAMIC_DISPATCH(DivideBy25)(in, width, out);
}

void shrink_luma_row(const float* up, const float* mid, const float* down, std::size_t width,
                     float threshold, float level_weight, float* out) {
  HWY_DYNAMIC_DISPATCH(ShrinkLumaRow)(up, mid, down, width, threshold, level_weight, out);
}

}  // namespace trevanoke::engine::color_noise
#endif
