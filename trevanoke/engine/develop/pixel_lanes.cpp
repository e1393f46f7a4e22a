// The vector develop, compiled once for each of Highway's x86 targets and chosen at run time.
// Every expression below mirrors the scalar one in pixel.cpp, pixel_colour.h and pixel_math.h
// term by term: the same operands in the same order, products and sums kept apart (the build
// has no contraction to fused multiply-adds), std::min, std::max and std::clamp written with the
// comparisons they are defined by (so NaNs go where the scalar code sends them), table indices
// truncated as the scalar casts truncate.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trevanoke/engine/develop/pixel_lanes.cpp"
// Targets the develop does not gain from are left out of the build.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "trevanoke/engine/develop/pixel_lanes.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/pixel/colour_encoding.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/pixel/pixel_math.h"
#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/engine/pixel/raw_vibrance.h"
#include "trevanoke/engine/pixel/scene_tone.h"

HWY_BEFORE_NAMESPACE();
namespace trevanoke::engine {
namespace HWY_NAMESPACE {

// Pixels first .. count - 1 through process_pixel.
inline void DevelopScalar(const PixelContext& ctx, const float* samples, const float* positions,
                          float* out, std::size_t first, std::size_t count,
                          const LocalVector* locals) {
  for (std::size_t i = first; i < count; ++i) {
    const Vec3 s = {samples[3 * i], samples[3 * i + 1], samples[3 * i + 2]};
    const Vec3 v = process_pixel(s, ctx, positions[2 * i], positions[2 * i + 1],
                                 locals != nullptr ? &locals[i] : nullptr);
    for (int c = 0; c < 3; ++c) out[3 * i + c] = v[c];
  }
}

#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;
using DI = hn::RebindToSigned<D>;
using VI = hn::Vec<DI>;
using DU = hn::RebindToUnsigned<D>;
using DH = hn::Half<D>;
using DHI = hn::RebindToSigned<DH>;
using DD = hn::Rebind<double, DH>;
using VD = hn::Vec<DD>;
using DDI = hn::RebindToSigned<DD>;

// The most lanes of any target compiled here (AVX-512: 16 floats).
constexpr std::size_t kMaxLanes = 16;

struct V3 {
  V c[3];
};

HWY_INLINE V K(float v) {
  return hn::Set(D(), v);
}
HWY_INLINE V Sel(M m, V a, V b) {
  return hn::IfThenElse(m, a, b);
}
// std::min(a, b): b < a ? b : a.
HWY_INLINE V StdMin(V a, V b) {
  return Sel(hn::Lt(b, a), b, a);
}
// std::max(a, b): a < b ? b : a.
HWY_INLINE V StdMax(V a, V b) {
  return Sel(hn::Lt(a, b), b, a);
}
// std::clamp(v, lo, hi): v < lo ? lo : (hi < v ? hi : v).
HWY_INLINE V StdClamp(V v, V lo, V hi) {
  return Sel(hn::Lt(v, lo), lo, Sel(hn::Lt(hi, v), hi, v));
}
HWY_INLINE V Clamp01(V v) {
  return StdClamp(v, hn::Zero(D()), K(1.0f));
}
HWY_INLINE V3 Clamp01(const V3& v) {
  return {{Clamp01(v.c[0]), Clamp01(v.c[1]), Clamp01(v.c[2])}};
}
// std::min({a, b, c}) and std::max({a, b, c}): the first extreme, left to right.
HWY_INLINE V Min3(const V3& v) {
  return StdMin(StdMin(v.c[0], v.c[1]), v.c[2]);
}
HWY_INLINE V Max3(const V3& v) {
  return StdMax(StdMax(v.c[0], v.c[1]), v.c[2]);
}
// a·x + b·y + c·z, summed left to right.
HWY_INLINE V Dot(float a, float b, float c, const V3& v) {
  return hn::Add(hn::Add(hn::Mul(K(a), v.c[0]), hn::Mul(K(b), v.c[1])), hn::Mul(K(c), v.c[2]));
}
HWY_INLINE V3 MulMatrix(const Matrix3& m, const V3& v) {
  return {{Dot(m[0], m[1], m[2], v), Dot(m[3], m[4], m[5], v), Dot(m[6], m[7], m[8], v)}};
}

// A stage the vector code does not do, lane by lane through the scalar function f(colour, lane).
template <class F>
HWY_INLINE V3 PerLane(const V3& in, F&& f) {
  const D d;
  HWY_ALIGN float a[3][kMaxLanes];
  for (int c = 0; c < 3; ++c) hn::Store(in.c[c], d, a[c]);
  const std::size_t n = hn::Lanes(d);
  for (std::size_t l = 0; l < n; ++l) {
    const Vec3 r = f(Vec3{a[0][l], a[1][l], a[2][l]}, l);
    for (int c = 0; c < 3; ++c) a[c][l] = r[c];
  }
  return {{hn::Load(d, a[0]), hn::Load(d, a[1]), hn::Load(d, a[2])}};
}

// std::exp2(a), with the library call left out for a = ±0 (whose power is exactly 1): most
// masked pixels leave most of a mask's gains at 0.
HWY_INLINE float Exp2OrOne(float a) {
  return a == 0.0f ? 1.0f : std::exp2(a);
}

// Whether any lane's mask adjustment sets one of the entries (not 0; a NaN counts as set): the
// masked stages leave the colour of a pixel whose mask sets none of them as it is.
HWY_INLINE bool AnyLaneSets(const LocalVector* locals, std::initializer_list<int> entries) {
  if (locals == nullptr) return false;
  for (std::size_t l = 0; l < hn::Lanes(D()); ++l) {
    for (const int k : entries) {
      if (!(locals[l][k] == 0.0f)) return true;
    }
  }
  return false;
}

// A value lane by lane through the scalar function f(lane).
template <class F>
HWY_INLINE V EachLane(F&& f) {
  const D d;
  HWY_ALIGN float a[kMaxLanes];
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) a[l] = f(l);
  return hn::Load(d, a);
}

// Two neighbouring entries of a float table at each lane's index: a = t[i], b = t[i + 1] (both
// inside the table for every lane). AVX2's gathers are slow on AMD's processors (the two take
// about three times as long as the loads and shuffles below), so there each lane's pair is loaded
// as one 64-bit value and the pairs are shuffled apart; elsewhere the two gathers.
HWY_INLINE void TablePair(const float* t, VI i, V& a, V& b) {
#if HWY_TARGET == HWY_AVX2
  HWY_ALIGN std::int32_t at[8];
  hn::Store(i, DI(), at);
  const auto pairs = [&](int l) {
    const __m128 lo =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + at[l])));
    return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(t + at[l + 1]));
  };
  // Lanes 0, 1 | 4, 5 and 2, 3 | 6, 7, each as (t[i], t[i + 1]).
  const __m256 p = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs(0)), pairs(4), 1);
  const __m256 q = _mm256_insertf128_ps(_mm256_castps128_ps256(pairs(2)), pairs(6), 1);
  a = V{_mm256_shuffle_ps(p, q, 0x88)};
  b = V{_mm256_shuffle_ps(p, q, 0xDD)};
#else
  const D d;
  a = hn::GatherIndex(d, t, i);
  b = hn::GatherIndex(d, t, hn::Add(i, hn::Set(DI(), 1)));
#endif
}

// The three floats of an entry at each lane's index: e[k] = t[i + k]. On AVX2 (for the same reason
// as above) each lane's entry is loaded as two floats and one, and the eight are transposed;
// elsewhere the three gathers.
HWY_INLINE void TableTriple(const float* t, VI i, V e[3]) {
#if HWY_TARGET == HWY_AVX2
  HWY_ALIGN std::int32_t at[8];
  hn::Store(i, DI(), at);
  // (t[i], t[i + 1], t[i + 2], 0) of lane l in the low half and of lane l + 4 in the high half.
  const auto entry = [&](int l) {
    const __m128 pair =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + at[l])));
    return _mm_movelh_ps(pair, _mm_load_ss(t + at[l] + 2));
  };
  const auto both = [&](int l) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(entry(l)), entry(l + 4), 1);
  };
  const __m256 r0 = both(0), r1 = both(1), r2 = both(2), r3 = both(3);
  const __m256 low01 = _mm256_unpacklo_ps(r0, r1), low23 = _mm256_unpacklo_ps(r2, r3);
  const __m256 high01 = _mm256_unpackhi_ps(r0, r1), high23 = _mm256_unpackhi_ps(r2, r3);
  e[0] = V{_mm256_shuffle_ps(low01, low23, 0x44)};
  e[1] = V{_mm256_shuffle_ps(low01, low23, 0xEE)};
  e[2] = V{_mm256_shuffle_ps(high01, high23, 0x44)};
#else
  const D d;
  for (int k = 0; k < 3; ++k) e[k] = hn::GatherIndex(d, t + k, i);
#endif
}

// The same for a double table in one half's lanes: a = t[i], b = t[i + 1].
HWY_INLINE void TablePairHalf(const double* t, hn::Vec<DHI> i, VD& a, VD& b) {
#if HWY_TARGET == HWY_AVX2
  HWY_ALIGN std::int32_t at[4];
  hn::Store(i, DHI(), at);
  // Lanes 0 | 2 and 1 | 3, each as (t[i], t[i + 1]).
  const __m256d p = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(t + at[0])),
                                         _mm_loadu_pd(t + at[2]), 1);
  const __m256d q = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(t + at[1])),
                                         _mm_loadu_pd(t + at[3]), 1);
  a = VD{_mm256_unpacklo_pd(p, q)};
  b = VD{_mm256_unpackhi_pd(p, q)};
#else
  const DD dd;
  const DDI ddi;
  const hn::Vec<DDI> wide = hn::PromoteTo(ddi, i);
  a = hn::GatherIndex(dd, t, wide);
  b = hn::GatherIndex(dd, t, hn::Add(wide, hn::Set(ddi, 1)));
#endif
}

// curve_table_value: a table of n + 1 samples at x clamped to 0..1.
HWY_INLINE V CurveTable(std::span<const float> table, V x) {
  const D d;
  const DI di;
  const int n = static_cast<int>(table.size() - 1);
  const V f = hn::Mul(Clamp01(x), K(static_cast<float>(n)));
  // Truncation as the scalar cast; a NaN (whose result is NaN either way) reads sample 0.
  VI i = hn::ConvertTo(di, f);
  i = hn::Max(hn::Min(i, hn::Set(di, n - 1)), hn::Zero(di));
  V a, b;
  TablePair(table.data(), i, a, b);
  return hn::Add(a, hn::Mul(hn::Sub(b, a), hn::Sub(f, hn::ConvertTo(d, i))));
}

// One half of FixedPower's tabled evaluation in double precision.
HWY_INLINE hn::Vec<DH> PowerHalf(const FixedPower& p, hn::Vec<DH> x, hn::Vec<DHI> twice) {
  const DD dd;
  const DH dh;
  VD inv, power;
  TablePairHalf(p.table(), twice, inv, power);
  const std::array<double, 4>& b = p.coefficients();
  const VD r = hn::Sub(hn::Mul(hn::PromoteTo(dd, x), inv), hn::Set(dd, 1.0));
  VD s = hn::Add(hn::Set(dd, b[2]), hn::Mul(r, hn::Set(dd, b[3])));
  s = hn::Add(hn::Set(dd, b[1]), hn::Mul(r, s));
  s = hn::Add(hn::Set(dd, b[0]), hn::Mul(r, s));
  const VD poly = hn::Add(hn::Set(dd, 1.0), hn::Mul(r, s));
  return hn::DemoteTo(dh, hn::Mul(power, poly));
}

// FixedPower's value in the lanes of `need`; outside its table those lanes go to std::pow.
// Lanes not in `need` are left unspecified.
HWY_INLINE V Power(const FixedPower& p, V x, M need) {
  const D d;
  const DI di;
  const DU du;
  const DH dh;
  const DHI dhi;
  const VI i =
      hn::Sub(hn::BitCast(di, hn::ShiftRight<23 - FixedPower::kSegmentBits>(hn::BitCast(du, x))),
              hn::Set(di, static_cast<int>(p.first_segment())));
  const auto in_i = hn::AndNot(hn::Lt(i, hn::Zero(di)),
                               hn::Lt(i, hn::Set(di, static_cast<int>(p.segment_count()))));
  const M in = hn::RebindMask(d, in_i);
  const VI index = hn::IfThenElseZero(in_i, i);
  const VI twice = hn::Add(index, index);
  const V lo = hn::Combine(d, PowerHalf(p, hn::UpperHalf(dh, x), hn::UpperHalf(dhi, twice)),
                           PowerHalf(p, hn::LowerHalf(dh, x), hn::LowerHalf(dhi, twice)));
  const M outside = hn::AndNot(in, need);
  if (hn::AllFalse(d, outside)) return lo;
  HWY_ALIGN float xs[kMaxLanes], rs[kMaxLanes];
  hn::Store(x, d, xs);
  hn::Store(lo, d, rs);
  HWY_ALIGN float flags[kMaxLanes];
  hn::Store(hn::IfThenElseZero(outside, K(1.0f)), d, flags);
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    if (flags[l] != 0.0f) rs[l] = std::pow(xs[l], p.exponent());
  }
  return hn::Load(d, rs);
}

// The sRGB powers, looked up once here rather than through their guarded statics at each call.
const FixedPower& kEncodePower = pixel_colour_detail::encode_power();
const FixedPower& kDecodePower = pixel_colour_detail::decode_power();

HWY_INLINE V SrgbEncode(V v) {
  const D d;
  const M linear = hn::Le(v, K(0.0031308f));
  const V m = Sel(hn::Lt(hn::Zero(d), v), v, hn::Zero(d));  // v > 0 ? v : 0
  const V p = Power(kEncodePower, m, hn::Not(linear));
  return Sel(linear, hn::Mul(K(12.92f), v), hn::Sub(hn::Mul(K(1.055f), p), K(0.055f)));
}
HWY_INLINE V SrgbDecode(V v) {
  const M linear = hn::Le(v, K(0.04045f));
  const V p = Power(kDecodePower, hn::Div(hn::Add(v, K(0.055f)), K(1.055f)), hn::Not(linear));
  return Sel(linear, hn::Div(v, K(12.92f)), p);
}

// cube_root's bit-level start, bits(x) / 3 + 0x2A9F7893782DA1CE, for x a float's value in double
// precision: bits(x) is m · 2^29 with m < 2^34, and with m = 3q + r, bits(x) / 3 is
// q · 2^29 + ⌊r · 2^29 / 3⌋. q = ⌊m · (1/3)⌋ in double precision: the rounding of 1/3 moves
// m / 3 down by (m / 3) · 2^-54, when r = 0 less than half a unit in the last place of q (half a
// unit at a power of two, a tie that rounds to q), and a remainder of 1 or 2 keeps m / 3 a third
// away from the next integer. m and q pass between integers and doubles through 2^52.
HWY_INLINE VD CubeRootStart(VD x) {
  const DD dd;
  const hn::RebindToUnsigned<DD> du;
  const VD two52 = hn::Set(dd, 4503599627370496.0);
  const auto two52_bits = hn::BitCast(du, two52);
  const VD m =
      hn::Sub(hn::BitCast(dd, hn::Or(hn::ShiftRight<29>(hn::BitCast(du, x)), two52_bits)), two52);
  const VD q = hn::Floor(hn::Mul(m, hn::Set(dd, 1.0 / 3.0)));
  const VD r = hn::Sub(m, hn::Mul(hn::Set(dd, 3.0), q));
  const auto third = hn::IfThenElse(
      hn::RebindMask(du, hn::Eq(r, hn::Set(dd, 1.0))), hn::Set(du, std::uint64_t{178956970}),
      hn::IfThenElseZero(hn::RebindMask(du, hn::Eq(r, hn::Set(dd, 2.0))),
                         hn::Set(du, std::uint64_t{357913941})));
  const auto q_bits = hn::Sub(hn::BitCast(du, hn::Add(q, two52)), two52_bits);
  const auto bits = hn::Add(hn::ShiftLeft<29>(q_bits), third);
  return hn::BitCast(dd, hn::Add(bits, hn::Set(du, std::uint64_t{0x2A9F7893782DA1CE})));
}

// cube_root: the bit-level start and the two Halley steps in double precision.
HWY_INLINE hn::Vec<DH> HalleyHalf(hn::Vec<DH> a) {
  const DD dd;
  const VD x = hn::PromoteTo(dd, a);
  VD y = CubeRootStart(x);
  for (int k = 0; k < 2; ++k) {
    const VD y3 = hn::Mul(hn::Mul(y, y), y);
    y = hn::Div(hn::Mul(y, hn::Add(y3, hn::Mul(hn::Set(dd, 2.0), x))),
                hn::Add(hn::Mul(hn::Set(dd, 2.0), y3), x));
  }
  return hn::DemoteTo(DH(), y);
}
HWY_INLINE V CubeRoot(V x) {
  const D d;
  const DH dh;
  const V a = hn::Abs(x);
  const M ok = hn::And(hn::Lt(hn::Zero(d), a), hn::Le(a, K(3.4028235e38f)));
  const V r = hn::Combine(d, HalleyHalf(hn::UpperHalf(dh, a)), HalleyHalf(hn::LowerHalf(dh, a)));
  const V root = Sel(hn::Lt(x, hn::Zero(d)), hn::Neg(r), r);
  if (hn::AllTrue(d, ok)) return root;
  HWY_ALIGN float xs[kMaxLanes], rs[kMaxLanes], flags[kMaxLanes];
  hn::Store(x, d, xs);
  hn::Store(root, d, rs);
  hn::Store(hn::IfThenElseZero(ok, K(1.0f)), d, flags);
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    if (flags[l] == 0.0f) rs[l] = std::cbrt(xs[l]);
  }
  return hn::Load(d, rs);
}

HWY_INLINE V3 OklabFromLinearSrgb(const V3& c) {
  const V3 lms = {{Dot(0.4122214708f, 0.5363325363f, 0.0514459929f, c),
                   Dot(0.2119034982f, 0.6806995451f, 0.1073969566f, c),
                   Dot(0.0883024619f, 0.2817188376f, 0.6299787005f, c)}};
  const V l = CubeRoot(lms.c[0]), m = CubeRoot(lms.c[1]), s = CubeRoot(lms.c[2]);
  return {{hn::Sub(hn::Add(hn::Mul(K(0.2104542553f), l), hn::Mul(K(0.7936177850f), m)),
                   hn::Mul(K(0.0040720468f), s)),
           hn::Add(hn::Sub(hn::Mul(K(1.9779984951f), l), hn::Mul(K(2.4285922050f), m)),
                   hn::Mul(K(0.4505937099f), s)),
           hn::Sub(hn::Add(hn::Mul(K(0.0259040371f), l), hn::Mul(K(0.7827717662f), m)),
                   hn::Mul(K(0.8086757660f), s))}};
}

HWY_INLINE V3 LinearSrgbFromOklab(const V3& lab) {
  const V l_ = hn::Add(hn::Add(lab.c[0], hn::Mul(K(0.3963377774f), lab.c[1])),
                       hn::Mul(K(0.2158037573f), lab.c[2]));
  const V m_ = hn::Sub(hn::Sub(lab.c[0], hn::Mul(K(0.1055613458f), lab.c[1])),
                       hn::Mul(K(0.0638541728f), lab.c[2]));
  const V s_ = hn::Sub(hn::Sub(lab.c[0], hn::Mul(K(0.0894841775f), lab.c[1])),
                       hn::Mul(K(1.2914855480f), lab.c[2]));
  const V l = hn::Mul(hn::Mul(l_, l_), l_), m = hn::Mul(hn::Mul(m_, m_), m_),
          s = hn::Mul(hn::Mul(s_, s_), s_);
  return {{hn::Add(hn::Sub(hn::Mul(K(4.0767416621f), l), hn::Mul(K(3.3077115913f), m)),
                   hn::Mul(K(0.2309699292f), s)),
           hn::Sub(hn::Add(hn::Mul(K(-1.2684380046f), l), hn::Mul(K(2.6097574011f), m)),
                   hn::Mul(K(0.3413193965f), s)),
           hn::Add(hn::Sub(hn::Mul(K(-0.0041960863f), l), hn::Mul(K(0.7034186147f), m)),
                   hn::Mul(K(1.7076147010f), s))}};
}

// The smooth, hue-keeping point-curve operator (smooth_curve) over a table.
HWY_INLINE V3 SmoothCurve(const V3& q, std::span<const float> table) {
  const V lo = Min3(q), hi = Max3(q);
  const V d = hn::Sub(hi, lo);
  const M flat = hn::Le(d, K(1e-8f));
  const V mid =
      StdClamp(hn::Sub(hn::Sub(hn::Add(hn::Add(q.c[0], q.c[1]), q.c[2]), lo), hi), lo, hi);
  const V h = hn::Div(hn::Sub(mid, lo), d);
  const V u = hn::Div(hn::Mul(h, hn::Sub(K(1.0f), h)), K(2.0f));
  const V fa = CurveTable(table, hn::Add(lo, hn::Mul(u, hn::Sub(hi, mid))));
  const V fb = CurveTable(table, hn::Sub(hi, hn::Mul(u, hn::Sub(mid, lo))));
  const V g = hn::Div(hn::Sub(fb, fa), hn::Sub(K(1.0f), u));
  const V a = Clamp01(hn::Sub(fa, hn::Mul(hn::Mul(hn::Sub(K(1.0f), h), u), g)));
  const V b = Clamp01(hn::Add(fb, hn::Mul(hn::Mul(h, u), g)));
  const V flat_value = Clamp01(CurveTable(table, lo));
  V3 out;
  for (int k = 0; k < 3; ++k) {
    const V spread = hn::Add(a, hn::Div(hn::Mul(hn::Sub(b, a), hn::Sub(q.c[k], lo)), d));
    out.c[k] = Sel(flat, flat_value, spread);
  }
  return out;
}

// The DNG RGBTone mapping (rgb_tone) with a vector curve.
template <class F>
HWY_INLINE V3 RgbToneOf(const V3& c, F&& curve) {
  const V lo = Min3(c);
  const V hi = StdMax(Max3(c), hn::Zero(D()));
  const V a = curve(lo), b = curve(hi);
  const V range = hn::Sub(hi, lo);
  const M spread = hn::Lt(K(1e-8f), range);
  V3 out;
  for (int k = 0; k < 3; ++k) {
    out.c[k] =
        Sel(spread, hn::Add(a, hn::Div(hn::Mul(hn::Sub(b, a), hn::Sub(c.c[k], lo)), range)), a);
  }
  return out;
}
HWY_INLINE V3 RgbTone(const V3& c, std::span<const float> table) {
  return RgbToneOf(c, [&](V x) { return CurveTable(table, x); });
}

// A camera profile's tone curve (tone_curve_value) on knots evenly spaced enough for the direct
// guess of knot_segment: lanes whose guess is not bracketed by its knots (and NaN lanes) go to
// the scalar function, which searches.
struct ToneKnots {
  const std::vector<model::CurvePoint>* knots = nullptr;  // at least two, spanning a width > 0
  float x0 = 0.0f, span = 0.0f;
};
static_assert(sizeof(model::CurvePoint) == 2 * sizeof(float));

HWY_INLINE V ToneCurveValue(const ToneKnots& t, V x) {
  const D d;
  const DI di;
  const std::vector<model::CurvePoint>& k = *t.knots;
  const float* xy = reinterpret_cast<const float*>(k.data());
  const int last = static_cast<int>(k.size()) - 2;
  const V v = Clamp01(x);
  const V f = hn::Mul(hn::Div(hn::Sub(v, K(t.x0)), K(t.span)), K(static_cast<float>(k.size() - 1)));
  M ok = hn::And(hn::Le(hn::Zero(d), f), hn::Lt(f, K(static_cast<float>(k.size()))));
  const VI g = hn::Max(hn::Min(hn::ConvertTo(di, f), hn::Set(di, last)), hn::Zero(di));
  const VI at = hn::Add(g, g);
  // Each lane's knots g and g + 1: (x, y) pairs at 2g and 2g + 2.
  V xg, yg, xg1, yg1;
  TablePair(xy, at, xg, yg);
  TablePair(xy, hn::Add(at, hn::Set(di, 2)), xg1, yg1);
  const M first = hn::RebindMask(d, hn::Eq(g, hn::Zero(di)));
  const M end = hn::RebindMask(d, hn::Eq(g, hn::Set(di, last)));
  ok = hn::And(ok, hn::And(hn::Or(first, hn::Le(xg, v)), hn::Or(end, hn::Lt(v, xg1))));
  const V width = hn::Sub(xg1, xg);
  const V s = Sel(hn::Lt(hn::Zero(d), width), Clamp01(hn::Div(hn::Sub(v, xg), width)), hn::Zero(d));
  const V y = hn::Add(hn::Mul(yg, hn::Sub(K(1.0f), s)), hn::Mul(yg1, s));
  if (hn::AllTrue(d, ok)) return y;
  HWY_ALIGN float xs[kMaxLanes], ys[kMaxLanes], flags[kMaxLanes];
  hn::Store(x, d, xs);
  hn::Store(y, d, ys);
  hn::Store(hn::IfThenElseZero(ok, K(1.0f)), d, flags);
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    if (flags[l] == 0.0f) ys[l] = tone_curve_value(k, xs[l]);
  }
  return hn::Load(d, ys);
}

// The C library's log2f, evaluated on vectors: the 16-interval table and the polynomial of
// glibc's implementation, every product and sum in double precision as it makes them. For every
// positive normal float its result is the library's (checked over all of them on glibc 2.36,
// with and without fused multiply-adds); Log2Where checks a spread of values against std::log2
// once and keeps to std::log2 where any differs (another C library).
constexpr double kLog2Table[32] = {
    0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2, 0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2,
    0x1.49539f0f010b0p+0, -0x1.7418b0a1fb77bp-2, 0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2,
    0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2, 0x1.25e227b0b8ea0p+0, -0x1.97c1d1b3b7af0p-3,
    0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3, 0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4,
    0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5, 0x1.0000000000000p+0, 0x0.0p+0,
    0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4,  0x1.ca4b31f026aa0p-1, 0x1.476a9543891bap-3,
    0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3,  0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2,
    0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2,  0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2};
constexpr double kLog2Poly[4] = {-0x1.712b6f70a7e4dp-2, 0x1.ecabf496832e0p-2, -0x1.715479ffae3dep-1,
                                 0x1.715475f35c8b8p+0};

// One half of the table log2: z the reduced argument, k the exponent, i the interval.
HWY_INLINE hn::Vec<DH> Log2Half(hn::Vec<DH> z, hn::Vec<DHI> k, hn::Vec<DHI> i) {
  const DD dd;
  VD invc, logc;
  TablePairHalf(kLog2Table, hn::Add(i, i), invc, logc);
  const VD r = hn::Sub(hn::Mul(hn::PromoteTo(dd, z), invc), hn::Set(dd, 1.0));
  const VD y0 = hn::Add(logc, hn::PromoteTo(dd, k));
  const VD r2 = hn::Mul(r, r);
  VD y = hn::Add(hn::Mul(hn::Set(dd, kLog2Poly[1]), r), hn::Set(dd, kLog2Poly[2]));
  y = hn::Add(hn::Mul(hn::Set(dd, kLog2Poly[0]), r2), y);
  const VD p = hn::Add(hn::Mul(hn::Set(dd, kLog2Poly[3]), r), y0);
  return hn::DemoteTo(DH(), hn::Add(hn::Mul(y, r2), p));
}

// The table log2 of every lane; lanes that are not positive normal floats are unspecified and
// `normal` is false there.
HWY_INLINE V Log2Table(V x, M& normal) {
  const D d;
  const DI di;
  const DU du;
  const DH dh;
  const DHI dhi;
  const VI ix = hn::BitCast(di, x);
  normal = hn::RebindMask(
      d, hn::And(hn::Gt(ix, hn::Set(di, 0x007fffff)), hn::Lt(ix, hn::Set(di, 0x7f800000))));
  const VI tmp = hn::Sub(ix, hn::Set(di, 0x3f330000));
  const VI i = hn::And(hn::BitCast(di, hn::ShiftRight<19>(hn::BitCast(du, tmp))), hn::Set(di, 15));
  const VI top = hn::And(tmp, hn::Set(di, static_cast<int>(0xff800000u)));
  const V z = hn::BitCast(d, hn::Sub(ix, top));
  const VI k = hn::ShiftRight<23>(tmp);
  return hn::Combine(d,
                     Log2Half(hn::UpperHalf(dh, z), hn::UpperHalf(dhi, k), hn::UpperHalf(dhi, i)),
                     Log2Half(hn::LowerHalf(dh, z), hn::LowerHalf(dhi, k), hn::LowerHalf(dhi, i)));
}

// Whether the table log2 gives std::log2's result on a spread of positive normal floats (every
// 16381rd bit pattern from the smallest to the largest, so each of the 16 intervals of every
// binade is met).
bool Log2TableMatches() {
  const D d;
  const std::size_t n = hn::Lanes(d);
  HWY_ALIGN float xs[kMaxLanes], ys[kMaxLanes];
  for (std::uint64_t bits = 0x00800000u; bits < 0x7f800000u; bits += 16381 * n) {
    for (std::size_t l = 0; l < n; ++l) {
      xs[l] = std::bit_cast<float>(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(bits + 16381 * l, 0x7f7fffffu)));
    }
    M normal;
    hn::Store(Log2Table(hn::Load(d, xs), normal), d, ys);
    for (std::size_t l = 0; l < n; ++l) {
      if (std::bit_cast<std::uint32_t>(ys[l]) != std::bit_cast<std::uint32_t>(std::log2(xs[l]))) {
        return false;
      }
    }
  }
  return true;
}

// std::log2 in the lanes of `need` only (others 0): the table log2 where it gives the library's
// result, the library itself for other lanes (zeros, negatives, subnormals, infinities, NaN).
HWY_INLINE V Log2Where(V x, M need) {
  const D d;
  static const bool table = Log2TableMatches();
  M normal = hn::FirstN(d, 0);
  const V fast = table ? Log2Table(x, normal) : hn::Zero(d);
  const M slow = hn::AndNot(normal, need);
  if (hn::AllFalse(d, slow)) return hn::IfThenElseZero(need, fast);
  HWY_ALIGN float xs[kMaxLanes], rs[kMaxLanes], flags[kMaxLanes];
  hn::Store(x, d, xs);
  hn::Store(hn::IfThenElseZero(need, fast), d, rs);
  hn::Store(hn::IfThenElseZero(slow, K(1.0f)), d, flags);
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    if (flags[l] != 0.0f) rs[l] = std::log2(xs[l]);
  }
  return hn::Load(d, rs);
}

// A table index from a position: truncated as the scalar cast truncates, then held inside the
// table so that lanes whose value is not taken read no memory outside it.
HWY_INLINE hn::Vec<DI> TableIndex(V f, std::size_t size) {
  const DI di;
  const hn::Vec<DI> i = hn::ConvertTo(di, f);
  return hn::Max(hn::Min(i, hn::Set(di, static_cast<int>(size) - 2)), hn::Zero(di));
}

// evaluate16: a curve on the short grid (log2 x = -16 + k/8), linear through 0 below 2^-16,
// its last sample above the grid.
HWY_INLINE V Evaluate16(std::span<const float> s, V x, M need) {
  const D d;
  const float x0 = std::exp2(-16.0f);
  const M below = hn::Le(x, K(x0));
  const V f = hn::Div(hn::Sub(Log2Where(x, hn::AndNot(below, need)), K(-16.0f)), K(0.125f));
  const hn::Vec<DI> i = TableIndex(f, s.size());
  const V t = hn::Sub(f, hn::ConvertTo(d, i));
  V a, b;
  TablePair(s.data(), i, a, b);
  const V inside = hn::Add(hn::Mul(a, hn::Sub(K(1.0f), t)), hn::Mul(b, t));
  const V above = Sel(hn::Le(K(static_cast<float>(s.size() - 1)), f), K(s.back()),
                      Sel(hn::Not(hn::Le(hn::Zero(d), f)), f, inside));
  return Sel(below, hn::Div(hn::Mul(K(s[0]), x), K(x0)), above);
}

// The global scene tone's white row at x (white_row_value), for a tone without a print curve,
// an HDR gain or a negative-Whites table. NaN lanes go to the scalar code.
struct WhiteRow {
  const GlobalTone* tone = nullptr;
  WhiteRowKnees knees;
  float tail_at_top = 0.0f;  // evaluate16(tail, top_x)
  float at_linear_below = 0.0f;
};

HWY_INLINE V WhiteRowValue(const WhiteRow& w, V x) {
  const D d;
  const GlobalTone& tone = *w.tone;
  const std::span<const float> row(tone.white_row);
  if (!hn::AllFalse(d, hn::IsNaN(x))) {
    return PerLane({{x, x, x}},
                   [&](const Vec3& v, std::size_t) {
                     const float y = white_row_value(tone, row, v[0], w.knees);
                     return Vec3{y, y, y};
                   })
        .c[0];
  }
  const V top_x = K(w.knees.top_x), low_x = K(w.knees.low_x);
  const M upper = hn::Not(hn::Le(x, top_x));
  const M lowest = hn::And(hn::Not(upper), hn::Le(x, low_x));
  const M logs = hn::AndNot(upper, hn::Not(lowest));
  // Between the knees: the row on its log grid.
  const V f = hn::Mul(hn::Sub(Log2Where(x, logs), K(tone.top - 14.0f)), K(8.0f));
  const hn::Vec<DI> i = TableIndex(f, row.size());
  V a, b;
  TablePair(row.data(), i, a, b);
  const V t = hn::Sub(f, hn::ConvertTo(d, i));
  const V on_row = Sel(hn::Le(K(112.0f), f), K(row[112]),
                       hn::Add(hn::Mul(a, hn::Sub(K(1.0f), t)), hn::Mul(b, t)));
  const V low = hn::Div(hn::Mul(K(row[0]), x), low_x);
  V y = Sel(lowest, low, on_row);
  // Above the top: the tail's rise on the rest of the range.
  if (!hn::AllFalse(d, upper)) {
    V tail = K(row[112]);
    const float rm = w.tail_at_top;
    if (row[112] < 1.0f && rm < 1.0f) {
      const V r = Evaluate16(tone.tail, x, upper);
      const V rise = Clamp01(hn::Div(hn::Sub(r, K(rm)), K(1.0f - rm)));
      tail = hn::Add(tail, hn::Mul(rise, K(1.0f - row[112])));
    }
    y = Sel(upper, tail, y);
  }
  if (tone.toe_removal) {
    const M toe = hn::And(hn::Lt(hn::Zero(d), x), hn::Lt(x, K(tone.linear_below)));
    y = Sel(toe, hn::Div(hn::Mul(x, K(w.at_linear_below)), K(tone.linear_below)), y);
  }
  return y;
}

// apply_global_tone without a mask's Shadows, for the tones WhiteRowValue takes.
V3 GlobalToneLanes(const WhiteRow& w, const V3& colour) {
  const D d;
  const GlobalTone& tone = *w.tone;
  V3 c;
  for (int k = 0; k < 3; ++k) c.c[k] = StdMax(colour.c[k], hn::Zero(d));
  const V lo = Min3(c), hi = Max3(c);
  const V a = WhiteRowValue(w, lo), b = WhiteRowValue(w, hi);
  const V range = hn::Sub(hi, lo);
  const M spread = hn::Lt(K(1e-12f), range);
  for (int k = 0; k < 3; ++k) {
    c.c[k] =
        Sel(spread, hn::Add(a, hn::Div(hn::Mul(hn::Sub(b, a), hn::Sub(c.c[k], lo)), range)), a);
  }
  if (tone.default_black) {
    const std::span<const float> black(*tone.default_black);
    for (V& v : c.c) {
      const M below = hn::Lt(v, K(1.0f));
      v = Sel(below, Evaluate16(black, v, below), v);
    }
  }
  if (tone.blacks) {
    const std::span<const float> blacks(*tone.blacks);
    if (tone.blacks_is_luma()) {
      const V l = hn::Add(hn::Add(hn::Mul(K(0.25f), c.c[0]), hn::Mul(K(0.5f), c.c[1])),
                          hn::Mul(K(0.25f), c.c[2]));
      const M whole = hn::Le(K(1.0f), l);
      const M curve = hn::AndNot(whole, hn::Lt(K(1e-12f), l));
      const V gain =
          Sel(whole, K(1.0f),
              Sel(curve, hn::Div(Evaluate16(blacks, l, curve), l), K(blacks[0] * 65536.0f)));
      for (V& v : c.c) v = StdMin(hn::Mul(v, gain), K(1.0f));
    } else {
      const M all = hn::FirstN(d, hn::Lanes(d));
      for (V& v : c.c) v = Evaluate16(blacks, v, all);
    }
  }
  return c;
}

// What the scalar develop decides once per render, taken out of the pixel loop.
struct Plan {
  bool scene_vector = false;  // scene_color without a negative or a hue table
  bool profile_matrix = false;
  bool gamut_clip = false;    // the profile's matrix clips to the gamut, keeping the hue
  float profile_gain = 1.0f;  // 2^profile exposure, or 1 (no scaling) for 0
  bool profile_scaled = false;
  bool remaining_vector = false;  // no Refine Saturation blend
  // The profile finish: lane by lane, or on vectors without a profile (with or without the
  // default tone), or with a profile's tone curve alone (no look or enhanced tables, not the
  // rendered look), or with its tone curve and its enhanced part (its table lane by lane, no
  // look table).
  enum class Finish : std::uint8_t {
    kLanes,
    kPlain,
    kPlainNoTone,
    kProfileTone,
    kProfileEnhanced
  } finish = Finish::kLanes;
  ToneKnots tone_knots;
  // The scene stage: none at all, or the global tone alone (no local tone map, no Dehaze, a tone
  // WhiteRowValue takes); otherwise the scalar stage lane by lane.
  bool scene_unchanged = false;
  bool scene_tone_vector = false;
  WhiteRow white_row;
};

Plan plan_of(const PixelContext& ctx) {
  Plan p;
  const model::CameraProfile* profile = ctx.recipe.profile.get();
  p.scene_vector = ctx.setup.negative_mode == 2 && (profile == nullptr || !profile->hue1);
  if (profile != nullptr) {
    p.profile_matrix = true;
    p.gamut_clip = ctx.setup.open_gamut != 0;
    p.profile_scaled = profile->exposure != 0.0f;
    if (p.profile_scaled) p.profile_gain = std::exp2(profile->exposure);
  }
  if (profile == nullptr) {
    p.finish = ctx.stages.no_profile_tone ? Plan::Finish::kPlainNoTone : Plan::Finish::kPlain;
  } else if (!ctx.stages.no_profile_tone && !ctx.stages.rendered_tone && !profile->look) {
    const std::vector<model::CurvePoint>& k = profile->tone;
    if (k.size() >= 2 && k.back().x - k.front().x > 0.0f) {
      p.finish = profile->enhanced ? Plan::Finish::kProfileEnhanced : Plan::Finish::kProfileTone;
      p.tone_knots = {&k, k.front().x, k.back().x - k.front().x};
    }
  }
  const float r = std::clamp(ctx.recipe.curve_saturation, 0.0f, 1.0f);
  p.remaining_vector = !ctx.stages.master || r == 1.0f;
  const PixelStages& st = ctx.stages;
  if (!st.local_tone_map) {
    if (!st.scene_render) {
      p.scene_unchanged = true;
    } else {
      const SceneToneRender& record = *st.scene_render;
      const GlobalTone& tone = record.tone;
      const float amount = record.dehaze + 0.0f;
      const bool dehazed = record.haze && (amount > 0.0f || amount < 0.0f);
      p.scene_tone_vector = !dehazed && !tone.print && !tone.hdr_gain && !tone.neg_whites_lut &&
                            tone.white_row.size() == 113 && tone.tail.size() >= 2;
      if (p.scene_tone_vector) {
        p.white_row.tone = &tone;
        p.white_row.knees = white_row_knees(tone);
        p.white_row.tail_at_top = evaluate16(tone.tail, p.white_row.knees.top_x);
        if (tone.toe_removal) {
          p.white_row.at_linear_below =
              white_row_value(tone, tone.white_row, tone.linear_below, p.white_row.knees);
        }
      }
    }
  }
  return p;
}

// clamp_gamut_hue_preserving: a colour with a negative channel (and a positive one) pulled
// towards its largest channel until the smallest is 0.
HWY_INLINE V3 ClampGamutHuePreserving(const V3& rgb) {
  const D d;
  const V mn = Min3(rgb);
  const V ach = Max3(rgb);
  const V span = hn::Sub(ach, mn);
  const M clip = hn::And(hn::And(hn::Lt(mn, hn::Zero(d)), hn::Lt(hn::Zero(d), ach)),
                         hn::And(hn::Lt(hn::Zero(d), span), hn::IsFinite(span)));
  if (hn::AllFalse(d, clip)) return rgb;
  const V k = hn::Div(ach, span);
  V3 out;
  for (int c = 0; c < 3; ++c) {
    out.c[c] =
        Sel(clip, StdMax(hn::Sub(ach, hn::Mul(hn::Sub(ach, rgb.c[c]), k)), hn::Zero(d)), rgb.c[c]);
  }
  return out;
}

V3 SceneColor(const V3& v, const PixelContext& ctx, const Plan& plan, const LocalVector* locals) {
  const ProfileRenderSetup& setup = ctx.setup;
  V3 h;
  for (int k = 0; k < 3; ++k) {
    const V clip = K(setup.camera_clip[k]);
    h.c[k] = hn::Mul(Sel(hn::Lt(clip, v.c[k]), clip, v.c[k]), K(ctx.recipe.wb[k]));
    // A mask's Temperature and Tint: the channel's gain (1 without a mask, left out).
    if (locals != nullptr) {
      h.c[k] = hn::Mul(h.c[k], EachLane([&](std::size_t l) {
                         return Exp2OrOne(locals[l][L_TEMPERATURE] * ctx.wb_slopes[k] +
                                          locals[l][L_TINT] * ctx.wb_slopes[3 + k]);
                       }));
    }
  }
  V3 q;
  if (plan.profile_matrix) {
    const V3 p = MulMatrix(setup.camera, h);
    q = MulMatrix(kProToRgb, plan.gamut_clip ? ClampGamutHuePreserving(p) : p);
    if (plan.profile_scaled) {
      for (V& c : q.c) c = hn::Mul(c, K(plan.profile_gain));
    }
  } else {
    q = MulMatrix(setup.camera, h);
  }
  q = MulMatrix(ctx.stages.calibration, q);
  const float t = ctx.stages.shadow_tint;
  if (!(t == 0.0f)) {
    const D d;
    V y = Dot(0.2126f, 0.7152f, 0.0722f, q);
    y = Sel(hn::Lt(hn::Zero(d), y), y, hn::Zero(d));
    HWY_ALIGN float ys[kMaxLanes];
    hn::Store(hn::Mul(K(-6.0f), y), d, ys);
    for (std::size_t l = 0; l < hn::Lanes(d); ++l) ys[l] = std::exp(ys[l]);
    const V a = hn::Mul(hn::Mul(K(std::fabs(t)), y), hn::Load(d, ys));
    const Vec3 dir = t > 0.0f ? Vec3{0.116f, -0.189f, -0.002f} : Vec3{-0.331f, 0.029f, -0.152f};
    for (int k = 0; k < 3; ++k) q.c[k] = hn::Add(q.c[k], hn::Mul(a, K(dir[k])));
  }
  return q;
}

// apply_raw_saturation (s set: not 0).
V3 RawSaturation(const V3& s, float sat) {
  const D d;
  V3 p;
  for (int c = 0; c < 3; ++c) p.c[c] = StdMax(s.c[c], hn::Zero(d));
  const V y = Dot(0.2880402f, 0.7118741f, 0.0000857f, p);
  const V m = StdMax(Max3(p), K(1.0f));
  const V k = K(std::clamp(sat, -1.0f, 1.0f) + 1.0f);
  const float limits[3] = {0.71195984f, 0.28812587f, 0.9999143f};
  V3 q;
  for (int c = 0; c < 3; ++c) {
    const V l = hn::Mul(m, K(limits[c]));
    q.c[c] =
        StdMax(hn::Add(y, StdClamp(hn::Mul(k, hn::Sub(p.c[c], y)), hn::Neg(l), l)), hn::Zero(d));
  }
  return q;
}

// wrap_turn: std::fmod(x, m) plus m when negative. Where |x| < 2m the remainder is x itself or
// |x| - m with x's sign (exact: the two are within a factor of two), as fmod gives it, zeros'
// signs included; other lanes (and NaN) take the library's fmod.
HWY_INLINE V WrapTurn(V x, float m) {
  const D d;
  const V a = hn::Abs(x);
  const M near = hn::Lt(a, K(2.0f * m));
  V r = Sel(hn::Lt(a, K(m)), x, hn::CopySign(hn::Sub(a, K(m)), x));
  if (!hn::AllTrue(d, near)) {
    HWY_ALIGN float xs[kMaxLanes], rs[kMaxLanes], flags[kMaxLanes];
    hn::Store(x, d, xs);
    hn::Store(r, d, rs);
    hn::Store(hn::IfThenElseZero(near, K(1.0f)), d, flags);
    for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
      if (flags[l] == 0.0f) rs[l] = std::fmod(xs[l], m);
    }
    r = hn::Load(d, rs);
  }
  return Sel(hn::Lt(r, hn::Zero(d)), hn::Add(r, K(m)), r);
}

// rgb_of_hsv: the colour of hue h6 (sextants), saturation s and value v.
HWY_INLINE V3 RgbOfHsv(V h6, V s, V v) {
  const D d;
  const V c = hn::Mul(v, s);
  const V x = hn::Mul(c, hn::Sub(K(1.0f), hn::Abs(hn::Sub(WrapTurn(h6, 2.0f), K(1.0f)))));
  const V f = hn::Floor(h6);
  const V z = hn::Zero(d);
  const M f0 = hn::Eq(f, z), f1 = hn::Eq(f, K(1.0f)), f2 = hn::Eq(f, K(2.0f));
  const M f3 = hn::Eq(f, K(3.0f)), f4 = hn::Eq(f, K(4.0f));
  // Sextants 0 .. 4, then every other value (5, 6, NaN) as sextant 5.
  const V r = Sel(f0, c, Sel(f1, x, Sel(f2, z, Sel(f3, z, Sel(f4, x, c)))));
  const V g = Sel(f0, x, Sel(f1, c, Sel(f2, c, Sel(f3, x, z))));
  const V b = Sel(f0, z, Sel(f1, z, Sel(f2, x, Sel(f3, c, Sel(f4, c, x)))));
  const V m = hn::Sub(v, c);
  return {{hn::Add(r, m), hn::Add(g, m), hn::Add(b, m)}};
}

// clamp_index: NaN to the lower bound.
HWY_INLINE V ClampIndex(V x, float lo, float hi) {
  return Sel(hn::Lt(K(lo), x), Sel(hn::Lt(x, K(hi)), x, K(hi)), K(lo));
}

// table_lookup: the hue, saturation and value cell's trilinear blend of the table's three
// entries, summed from 0 corner by corner in the scalar order (value, hue, saturation).
HWY_INLINE V3 TableLookup(const model::Table& table, V h, V s, V v) {
  const D d;
  const DI di;
  const std::uint32_t H = table.dims[0], S = table.dims[1], Vd = table.dims[2];
  const V hue = Sel(hn::IsFinite(h), h, hn::Zero(d));
  const V x = hn::Mul(WrapTurn(hue, 1.0f), K(static_cast<float>(H)));
  const V y = hn::Mul(ClampIndex(s, 0.0f, 1.0f), K(static_cast<float>(S - 1)));
  const V z = hn::Mul(ClampIndex(v, 0.0f, 1.0f), K(static_cast<float>(Vd - 1)));
  const VI xi = hn::ConvertTo(di, x), yi = hn::ConvertTo(di, y), zi = hn::ConvertTo(di, z);
  const V fx = hn::Sub(x, hn::ConvertTo(d, xi)), fy = hn::Sub(y, hn::ConvertTo(d, yi)),
          fz = hn::Sub(z, hn::ConvertTo(d, zi));
  const VI h_count = hn::Set(di, static_cast<std::int32_t>(H));
  const auto below = [&](VI i, std::int32_t n) { return hn::Min(i, hn::Set(di, n - 1)); };
  // (xi + dx) % H for xi + dx at most H + 1.
  const auto wrap = [&](VI i) {
    for (int k = 0; k < 2; ++k) i = hn::IfThenElse(hn::Lt(i, h_count), i, hn::Sub(i, h_count));
    return i;
  };
  const float* data = reinterpret_cast<const float*>(table.data.data());
  static_assert(sizeof(model::HsvEntry) == 3 * sizeof(float));
  // The three sums are named rather than indexed so that they stay in registers through the
  // eight corners.
  V r = hn::Zero(d), g = hn::Zero(d), b = hn::Zero(d);
  for (int dz = 0; dz < 2; ++dz) {
    const VI zv = below(hn::Add(zi, hn::Set(di, dz)), static_cast<std::int32_t>(Vd));
    const V wz = dz ? fz : hn::Sub(K(1.0f), fz);
    for (int dx = 0; dx < 2; ++dx) {
      const VI xh = wrap(hn::Add(xi, hn::Set(di, dx)));
      const V wx = dx ? fx : hn::Sub(K(1.0f), fx);
      for (int dy = 0; dy < 2; ++dy) {
        const VI ys = below(hn::Add(yi, hn::Set(di, dy)), static_cast<std::int32_t>(S));
        const V w = hn::Mul(hn::Mul(wz, wx), dy ? fy : hn::Sub(K(1.0f), fy));
        const VI at = hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(zv, h_count), xh),
                                              hn::Set(di, static_cast<std::int32_t>(S))),
                                      ys),
                              hn::Set(di, 3));
        V e[3];
        TableTriple(data, at, e);
        r = hn::Add(r, hn::Mul(e[0], w));
        g = hn::Add(g, hn::Mul(e[1], w));
        b = hn::Add(b, hn::Mul(e[2], w));
      }
    }
  }
  return {{r, g, b}};
}

// apply_faded of one table (no second table, no fade): the colour's hue, saturation and value
// moved by the table's cell.
HWY_INLINE V3 FadedTable(const model::Table& table, const V3& rgb) {
  const D d;
  const std::size_t n = static_cast<std::size_t>(table.dims[0]) * table.dims[1] * table.dims[2];
  if (!(table.dims[0] >= 1 && table.dims[1] >= 1 && table.dims[2] >= 1 && n == table.data.size())) {
    return rgb;
  }
  V3 p;
  for (int k = 0; k < 3; ++k) {
    p.c[k] = Sel(hn::Lt(hn::Zero(d), rgb.c[k]), rgb.c[k], hn::Zero(d));  // NaN counts as 0
  }
  // coordinates_of
  const V mx = Max3(p), mn = Min3(p);
  const V delta = hn::Sub(mx, mn);
  const V saturation = Sel(hn::Lt(hn::Zero(d), mx), hn::Div(delta, mx), hn::Zero(d));
  // Each lane's own sextant is picked before the two divisions, which every lane then makes once:
  // (g - b) / delta wrapped, (b - r) / delta + 2 or (r - g) / delta + 4, over 6. Only the lanes
  // whose hue is kept and red is the largest are wrapped (the others wrap 0): there |g - b| is at
  // most delta, so no lane (a grey's 0 / 0 above all) takes the wrap's library call.
  const M grey = hn::Lt(delta, K(1e-9f));
  const M red = hn::Eq(mx, p.c[0]), green = hn::Eq(mx, p.c[1]);
  const V q = hn::Div(Sel(red, hn::Sub(p.c[1], p.c[2]),
                          Sel(green, hn::Sub(p.c[2], p.c[0]), hn::Sub(p.c[0], p.c[1]))),
                      delta);
  const V wrapped = WrapTurn(Sel(hn::AndNot(grey, red), q, hn::Zero(d)), 6.0f);
  const V sextants = Sel(red, wrapped, hn::Add(q, Sel(green, K(2.0f), K(4.0f))));
  const V hue = Sel(grey, hn::Zero(d), hn::Div(sextants, K(6.0f)));
  const bool encoded = table.srgb && table.dims[2] > 1;
  const V v = encoded ? SrgbEncode(mx) : mx;
  const V3 cell = TableLookup(table, hue, saturation, v);
  // shifted
  const V h6 = hn::Mul(WrapTurn(hn::Add(hue, hn::Div(cell.c[0], K(360.0f))), 1.0f), K(6.0f));
  const V s2 = Clamp01(hn::Mul(saturation, cell.c[1]));
  V v2 = hn::Mul(v, cell.c[2]);
  if (encoded) v2 = SrgbDecode(v2);
  return RgbOfHsv(h6, s2, v2);
}

// apply_tone_curve_rgb: the RGB tone of the sRGB-encoded colour through the sampled curve,
// decoded again.
HWY_INLINE V3 ToneCurveRgb(const model::SampledCurve& curve, const V3& rgb) {
  V3 q;
  for (int c = 0; c < 3; ++c) q.c[c] = SrgbEncode(Clamp01(rgb.c[c]));
  // curve_sample of std::min(v, 1): a curve of fewer than two samples is the identity on 0..1.
  const V3 t = RgbToneOf(q, [&](V v) {
    const V x = StdMin(v, K(1.0f));
    return curve.size() < 2 ? Clamp01(x) : CurveTable(curve, x);
  });
  return {{SrgbDecode(t.c[0]), SrgbDecode(t.c[1]), SrgbDecode(t.c[2])}};
}

// profile_finish with a profile's tone curve and its enhanced part (raw saturation made): the
// enhanced table lane by lane, RAW Vibrance, the clamp, the tone curve, the enhanced curve.
V3 EnhancedProfileFinish(const V3& saturated, const PixelContext& ctx, const Plan& plan) {
  const PixelStages& st = ctx.stages;
  const model::Enhanced& enhanced = *ctx.recipe.profile->enhanced;
  V3 c = saturated;
  if (enhanced.table) {
    c = FadedTable(*enhanced.table, Clamp01(c));
  }
  if (const RawVibranceGrid* grid = st.raw_vibrance.get()) {
    c = PerLane(c, [&](const Vec3& v, std::size_t) { return apply_raw_vibrance(grid, v); });
  }
  c = RgbToneOf(Clamp01(c), [&](V x) { return ToneCurveValue(plan.tone_knots, x); });
  return MulMatrix(kProToRgb, ToneCurveRgb(enhanced.curve, c));
}

// profile_finish, for the finishes the plan gives to vectors.
V3 ProfileFinish(const V3& scene, const PixelContext& ctx, const Plan& plan) {
  const PixelStages& st = ctx.stages;
  if (plan.finish == Plan::Finish::kLanes) {
    return PerLane(scene, [&](const Vec3& s, std::size_t) { return profile_finish(s, ctx); });
  }
  const float sat = st.raw_saturation;
  V3 q = !(sat == 0.0f) ? RawSaturation(scene, sat) : scene;
  if (plan.finish == Plan::Finish::kProfileEnhanced) return EnhancedProfileFinish(q, ctx, plan);
  if (const RawVibranceGrid* grid = st.raw_vibrance.get()) {
    q = PerLane(q, [&](const Vec3& v, std::size_t) { return apply_raw_vibrance(grid, v); });
  }
  switch (plan.finish) {
    case Plan::Finish::kPlainNoTone:
      return MulMatrix(kProToRgb, Clamp01(q));
    case Plan::Finish::kProfileTone:
      return MulMatrix(kProToRgb, RgbToneOf(Clamp01(q), [&](V x) {
                         return ToneCurveValue(plan.tone_knots, x);
                       }));
    default: {
      const V3 e = MulMatrix(kProToRgb, q);
      const V l = Dot(0.2126f, 0.7152f, 0.0722f, e);
      const V y = Sel(hn::Lt(K(1e-8f), l), l, K(1e-8f));  // a NaN gives 1e-8
      const V g = hn::Div(hn::Div(y, hn::Add(K(0.82f), y)), y);
      return {{hn::Mul(e.c[0], g), hn::Mul(e.c[1], g), hn::Mul(e.c[2], g)}};
    }
  }
}

V3 FirstToneCurves(const V3& rgb, const PixelContext& ctx, const LocalVector* locals) {
  const PixelStages& st = ctx.stages;
  const V3 pro = Clamp01(MulMatrix(kRgbToPro, rgb));
  V3 q = {{SrgbEncode(pro.c[0]), SrgbEncode(pro.c[1]), SrgbEncode(pro.c[2])}};
  if (st.contrast_table) q = SmoothCurve(q, *st.contrast_table);
  if (AnyLaneSets(locals, {L_CONTRAST})) {
    q = PerLane(q, [&](const Vec3& v, std::size_t l) { return mask_contrast(v, ctx, locals[l]); });
  }
  const model::Recipe& r = ctx.recipe;
  if (r.black_point == 0.0f && r.white_point == 1.0f && r.midtone == 1.0f) return Clamp01(q);
  return PerLane(q, [&](const Vec3& v, std::size_t) {
    Vec3 o;
    for (int k = 0; k < 3; ++k) o[k] = levels_value(v[k], r.black_point, r.white_point, r.midtone);
    return o;
  });
}

V3 RemainingToneCurves(const V3& q_in, const PixelContext& ctx, const Plan& plan) {
  if (!plan.remaining_vector) {
    return PerLane(q_in, [&](const Vec3& v, std::size_t) { return remaining_tone_curves(v, ctx); });
  }
  const PixelStages& st = ctx.stages;
  V3 q = q_in;
  if (st.parametric) q = RgbTone(Clamp01(q), *st.parametric);
  if (st.master) q = SmoothCurve(q, *st.master);
  for (int k = 0; k < 3; ++k) {
    if (st.channels[k]) q.c[k] = CurveTable(*st.channels[k], q.c[k]);
  }
  return MulMatrix(kProToRgb, {{SrgbDecode(q.c[0]), SrgbDecode(q.c[1]), SrgbDecode(q.c[2])}});
}

// The lanes' scene stage keeps to the global scene tone for every lane's mask.
bool MasksKeepGlobalTone(const PixelStages& st, const LocalVector* locals) {
  if (locals == nullptr) return true;
  for (std::size_t l = 0; l < hn::Lanes(D()); ++l) {
    if (!mask_keeps_global_tone(*st.scene_render, locals[l])) return false;
  }
  return true;
}

// One group of lanes through process_pixel's stages up to the scene stage's result (the
// finished or DefaultRender tap, SDR): with `locals`, lane l takes the masks' adjustment
// locals[l], else none.
V3 StagedGroup(const V3& sample, const float* positions, const PixelContext& ctx, const Plan& plan,
               const LocalVector* locals) {
  const D d;
  const PixelStages& st = ctx.stages;
  const auto local = [&](std::size_t l) { return locals != nullptr ? &locals[l] : nullptr; };
  const V3 c = plan.scene_vector ? SceneColor(sample, ctx, plan, locals)
                                 : PerLane(sample, [&](const Vec3& s, std::size_t l) {
                                     return scene_color(s, ctx, local(l));
                                   });
  V3 w = MulMatrix(kTo2020, c);
  for (V& v : w.c) v = hn::Mul(v, K(st.exposure_gain));
  if (locals != nullptr) {
    // A mask's exposure, then its colour at full strength (SDR).
    const V e = EachLane([&](std::size_t l) { return Exp2OrOne(locals[l][L_EXPOSURE]); });
    for (V& v : w.c) v = hn::Mul(v, e);
    for (int k = 0; k < 3; ++k) {
      w.c[k] = hn::Mul(w.c[k], EachLane([&](std::size_t l) {
                         return Exp2OrOne(locals[l][L_COLOR + k] * 1.0f);
                       }));
    }
  }
  const V3 scene = MulMatrix(kRgbToPro, MulMatrix(kFrom2020, w));
  HWY_ALIGN float luminance[kMaxLanes];
  hn::Store(Dot(0.2880402f, 0.7118741f, 0.0000857f, scene), d, luminance);
  if (locals != nullptr && st.local_tone_map) {
    HWY_ALIGN float s[3][kMaxLanes], cs[3][kMaxLanes], sc[3][kMaxLanes];
    for (int k = 0; k < 3; ++k) {
      hn::Store(sample.c[k], d, s[k]);
      hn::Store(c.c[k], d, cs[k]);
      hn::Store(scene.c[k], d, sc[k]);
    }
    for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
      luminance[l] =
          masked_clarity_luminance({s[0][l], s[1][l], s[2][l]}, {cs[0][l], cs[1][l], cs[2][l]},
                                   {sc[0][l], sc[1][l], sc[2][l]}, ctx, locals[l]);
    }
  }
  V3 staged = scene;
  if (st.tap == PixelTap::kDefaultRender) {
    // The DefaultRender tap: the default exposure ramp in place of the scene stage.
    staged =
        PerLane(scene, [&](const Vec3& s, std::size_t) { return default_exposure_ramp(s, ctx); });
  } else if (plan.scene_tone_vector && MasksKeepGlobalTone(st, locals)) {
    staged = GlobalToneLanes(plan.white_row, scene);
  } else if (!plan.scene_unchanged) {
    staged = PerLane(scene, [&](const Vec3& s, std::size_t l) {
      return scene_stage(s, luminance[l], ctx.recipe, st, positions[2 * l], positions[2 * l + 1],
                         local(l));
    });
  }
  return staged;
}

// The rest of process_pixel's stages from the profile finish's result.
V3 FinishGroup(const V3& rgb, const PixelContext& ctx, const Plan& plan,
               const LocalVector* locals) {
  const D d;
  const PixelStages& st = ctx.stages;
  const V3 basic = FirstToneCurves(rgb, ctx, locals);
  V3 colour = RemainingToneCurves(basic, ctx, plan);
  if (st.mixer) {
    colour = PerLane(colour, [&](const Vec3& v, std::size_t) { return mixer_stage(v, ctx); });
  }
  HWY_ALIGN float selection[kMaxLanes];
  bool selected = false;
  if (!st.point_swatches.empty()) {
    colour = PerLane(colour, [&](const Vec3& v, std::size_t l) {
      const PointColorResult pc = point_colors(mul(kRgbToPro, v), st.point_swatches);
      selected = selected || pc.selection;
      selection[l] = pc.selection_weight;
      return mul(kProToRgb, pc.colour);
    });
  }
  if (st.rgb_table || st.grade || st.tone_response) {
    colour = PerLane(colour, [&](const Vec3& v, std::size_t) { return toning(v, ctx); });
  }
  V3 lab = OklabFromLinearSrgb(colour);
  if (AnyLaneSets(locals, {L_HUE, L_SATURATION})) {
    lab = PerLane(lab,
                  [&](const Vec3& v, std::size_t l) { return mask_hue_saturation(v, &locals[l]); });
  }
  if (st.adjust) {
    lab = PerLane(lab, [&](const Vec3& v, std::size_t) { return oklab_adjust(v, ctx); });
  } else {
    lab.c[0] = Clamp01(lab.c[0]);
  }
  const V3 linear = LinearSrgbFromOklab(lab);
  V3 out;
  if (st.output_space == 0) {
    for (int k = 0; k < 3; ++k) {
      const V unit = Sel(hn::IsNaN(linear.c[k]), hn::Zero(d), Clamp01(linear.c[k]));
      const V e = SrgbEncode(unit);
      out.c[k] = Sel(hn::IsNaN(e), hn::Zero(d), Clamp01(e));
    }
  } else {
    out = PerLane(linear, [&](const Vec3& v, std::size_t) {
      return convert_colour_value(st.output_space, v);
    });
  }
  if (selected) {
    out = PerLane(out, [&](const Vec3& v, std::size_t l) { return visualize(v, selection[l]); });
  }
  return out;
}

// Whether the vector develop runs every pixel of the render (so it can keep or take the scene
// stage's results).
bool VectorDevelop(const PixelStages& st) {
  const bool finished = st.tap == PixelTap::kFinished || st.tap == PixelTap::kDefaultRender;
  return finished && !st.hdr && !st.gray_grid;
}

// Group i .. i + n - 1: the profile finish's results taken from staged.profiled_in, or made from
// the scene stage's results (taken from staged.in or made, and written to staged.out when given)
// and written to staged.profiled_out when given; then finished.
HWY_INLINE V3 DevelopGroup(const PixelContext& ctx, const Plan& plan, const float* samples,
                           const float* positions, const LocalVector* locals, StagedPixels staged,
                           std::size_t i) {
  const D d;
  const LocalVector* l = locals != nullptr ? locals + i : nullptr;
  V3 rgb;
  if (staged.profiled_in != nullptr) {
    hn::LoadInterleaved3(d, staged.profiled_in + 3 * i, rgb.c[0], rgb.c[1], rgb.c[2]);
    return FinishGroup(rgb, ctx, plan, l);
  }
  V3 v;
  if (staged.in != nullptr) {
    hn::LoadInterleaved3(d, staged.in + 3 * i, v.c[0], v.c[1], v.c[2]);
  } else {
    V3 s;
    hn::LoadInterleaved3(d, samples + 3 * i, s.c[0], s.c[1], s.c[2]);
    v = StagedGroup(s, positions + 2 * i, ctx, plan, l);
    if (staged.out != nullptr) hn::StoreInterleaved3(v.c[0], v.c[1], v.c[2], d, staged.out + 3 * i);
  }
  rgb = ProfileFinish(v, ctx, plan);
  if (staged.profiled_out != nullptr) {
    hn::StoreInterleaved3(rgb.c[0], rgb.c[1], rgb.c[2], d, staged.profiled_out + 3 * i);
  }
  return FinishGroup(rgb, ctx, plan, l);
}

void DevelopLanes(const PixelContext& ctx, const float* samples, const float* positions, float* out,
                  std::size_t count, const LocalVector* locals, StagedPixels staged) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  std::size_t i = 0;
  if (VectorDevelop(ctx.stages)) {
    const Plan plan = plan_of(ctx);
    for (; i + n <= count; i += n) {
      const V3 o = DevelopGroup(ctx, plan, samples, positions, locals, staged, i);
      hn::StoreInterleaved3(o.c[0], o.c[1], o.c[2], d, out + 3 * i);
    }
    if (i < count) {
      // The last pixels in a group of their own, filled up with copies of the last one (each
      // lane's result is its own pixel's, whatever the other lanes hold).
      HWY_ALIGN float s[3 * kMaxLanes], p[2 * kMaxLanes], in[3 * kMaxLanes], o[3 * kMaxLanes];
      HWY_ALIGN float kept[3 * kMaxLanes], profiled_in[3 * kMaxLanes], profiled[3 * kMaxLanes];
      std::array<LocalVector, kMaxLanes> ls;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t from = std::min(i + k, count - 1);
        for (int c = 0; c < 3; ++c) {
          s[3 * k + c] = samples[3 * from + c];
          in[3 * k + c] = staged.in != nullptr ? staged.in[3 * from + c] : 0.0f;
          profiled_in[3 * k + c] =
              staged.profiled_in != nullptr ? staged.profiled_in[3 * from + c] : 0.0f;
        }
        p[2 * k] = positions[2 * from];
        p[2 * k + 1] = positions[2 * from + 1];
        if (locals != nullptr) ls[k] = locals[from];
      }
      const StagedPixels group{staged.in != nullptr ? in : nullptr,
                               staged.out != nullptr ? kept : nullptr,
                               staged.profiled_in != nullptr ? profiled_in : nullptr,
                               staged.profiled_out != nullptr ? profiled : nullptr};
      const V3 r = DevelopGroup(ctx, plan, s, p, locals != nullptr ? ls.data() : nullptr, group, 0);
      hn::StoreInterleaved3(r.c[0], r.c[1], r.c[2], d, o);
      for (; i < count; ++i) {
        const std::size_t k = i % n;
        for (int c = 0; c < 3; ++c) {
          out[3 * i + c] = o[3 * k + c];
          if (staged.out != nullptr) staged.out[3 * i + c] = kept[3 * k + c];
          if (staged.profiled_out != nullptr) staged.profiled_out[3 * i + c] = profiled[3 * k + c];
        }
      }
    }
  }
  DevelopScalar(ctx, samples, positions, out, i, count, locals);
}

bool KeepsSceneStage(const PixelContext& ctx) {
  return ctx.stages.tap == PixelTap::kFinished && VectorDevelop(ctx.stages);
}

std::size_t LaneCount() {
  return hn::Lanes(D());
}

void Log2Lanes(const float* x, float* out, std::size_t count) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + n <= count; i += n) {
    hn::StoreU(Log2Where(hn::LoadU(d, x + i), hn::FirstN(d, n)), d, out + i);
  }
  for (; i < count; ++i) out[i] = std::log2(x[i]);
}

void CubeRootLanes(const float* x, float* out, std::size_t count) {
  const D d;
  const std::size_t n = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + n <= count; i += n) hn::StoreU(CubeRoot(hn::LoadU(d, x + i)), d, out + i);
  for (; i < count; ++i) out[i] = cube_root(x[i]);
}

#else  // the scalar targets: the scalar develop

void DevelopLanes(const PixelContext& ctx, const float* samples, const float* positions, float* out,
                  std::size_t count, const LocalVector* locals, StagedPixels) {
  DevelopScalar(ctx, samples, positions, out, 0, count, locals);
}

bool KeepsSceneStage(const PixelContext&) {
  return false;
}

std::size_t LaneCount() {
  return 1;
}

void Log2Lanes(const float* x, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = std::log2(x[i]);
}

void CubeRootLanes(const float* x, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = cube_root(x[i]);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::engine
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::engine {

HWY_EXPORT(DevelopLanes);
HWY_EXPORT(LaneCount);
HWY_EXPORT(Log2Lanes);
HWY_EXPORT(CubeRootLanes);
HWY_EXPORT(KeepsSceneStage);

void process_pixels(const PixelContext& ctx, const float* samples, const float* positions,
                    float* out, std::size_t count, const LocalVector* locals, StagedPixels staged) {
  HWY_DYNAMIC_DISPATCH(DevelopLanes)(ctx, samples, positions, out, count, locals, staged);
}

bool keeps_scene_stage(const PixelContext& ctx) {
  return HWY_DYNAMIC_DISPATCH(KeepsSceneStage)(ctx);
}

std::size_t pixel_lanes() {
  return HWY_DYNAMIC_DISPATCH(LaneCount)();
}

void log2_lanes(const float* x, float* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(Log2Lanes)(x, out, count);
}

void cube_root_lanes(const float* x, float* out, std::size_t count) {
  HWY_DYNAMIC_DISPATCH(CubeRootLanes)(x, out, count);
}

}  // namespace trevanoke::engine
#endif
