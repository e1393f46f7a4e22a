// The inverse transform over Highway's vectors of doubles (see dct_lanes.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trevanoke/raw/decompressors/dct_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>
#include <cstring>

#include "trevanoke/raw/decompressors/dct_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace trevanoke::raw {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// At most eight doubles a vector: one row of a block, or a part of it.
using DD = hn::CappedTag<double, 8>;
using DI = hn::Rebind<int32_t, DD>;
using DU = hn::Rebind<uint16_t, DD>;

// The column pass over the kRows rows of T that hold non-zero terms (rows[] their indices, in
// increasing order), with the rounding and the store; kRows is a constant so that the sums unroll.
// A value held within [0, imax] rounds half away from zero as the truncation of v + 0.5 (exact
// there, or rounding within the same integer; a v below 0.5 is a multiple of 2^-46, so v + 0.5
// stays below 1).
template <int kRows>
HWY_INLINE void IdctColumns(const double (&M)[8][8], const double (&T)[8][8], const int* rows,
                            uint8_t precision, uint16_t* base, std::size_t stride) {
  const DD d;
  const DI di;
  const DU du;
  const std::size_t n = hn::Lanes(d);
  const auto zero = hn::Zero(d), top = hn::Set(d, static_cast<double>((1 << precision) - 1)),
             half = hn::Set(d, 0.5), level = hn::Set(d, static_cast<double>(1 << (precision - 1)));
  // With row 0 alone every output row is 0.0 + M[y][0] * T[0], the same for every y.
  const bool one_row = kRows == 1 && rows[0] == 0;
  for (std::size_t x0 = 0; x0 < 8; x0 += n) {
    decltype(hn::Zero(d)) t[kRows];
    for (int i = 0; i < kRows; ++i) t[i] = hn::Load(d, &T[i][x0]);
    for (int y = 0; y < (one_row ? 1 : 8); ++y) {
      auto S = hn::Zero(d);
      for (int i = 0; i < kRows; ++i) S = hn::Add(S, hn::Mul(hn::Set(d, M[y][rows[i]]), t[i]));
      auto v = hn::Add(S, level);
      v = hn::IfThenElse(hn::Lt(v, zero), zero, v);
      v = hn::IfThenElse(hn::Gt(v, top), top, v);
      v = hn::Add(v, half);
      hn::StoreU(hn::DemoteTo(du, hn::DemoteTo(di, v)), du, base + y * stride + x0);
    }
  }
  if (one_row) {
    for (int y = 1; y < 8; ++y) std::memcpy(base + y * stride, base, 8 * sizeof(uint16_t));
  }
}

void IdctLanes(const DctMatrix& matrix, const int32_t* coefficients, const double* quantisation,
               uint8_t precision, uint16_t* base, std::size_t stride, uint64_t nonzero) {
  const DD d;
  const std::size_t n = hn::Lanes(d);
  // The rows with a non-zero coefficient and their T rows.
  alignas(64) double T[8][8];
  int rows[8];
  int nrows = 0;
  for (int v = 0; v < 8; ++v) {
    const uint32_t bits = static_cast<uint32_t>(nonzero >> (8 * v)) & 0xFF;
    if (bits == 0) continue;
    const int lu = 31 - __builtin_clz(bits);
    double F[8];
    for (int u = 0; u <= lu; ++u) {
      F[u] = static_cast<double>(coefficients[8 * v + u]) * quantisation[8 * v + u];
    }
    for (std::size_t x0 = 0; x0 < 8; x0 += n) {
      auto tv = hn::Zero(d);
      for (int u = 0; u <= lu; ++u) {
        tv = hn::Add(tv, hn::Mul(hn::Set(d, F[u]), hn::Load(d, &matrix.t[u][x0])));
      }
      hn::Store(tv, d, &T[nrows][x0]);
    }
    rows[nrows++] = v;
  }
  switch (nrows) {
    case 1:
      return IdctColumns<1>(matrix.m, T, rows, precision, base, stride);
    case 2:
      return IdctColumns<2>(matrix.m, T, rows, precision, base, stride);
    case 3:
      return IdctColumns<3>(matrix.m, T, rows, precision, base, stride);
    case 4:
      return IdctColumns<4>(matrix.m, T, rows, precision, base, stride);
    case 5:
      return IdctColumns<5>(matrix.m, T, rows, precision, base, stride);
    case 6:
      return IdctColumns<6>(matrix.m, T, rows, precision, base, stride);
    case 7:
      return IdctColumns<7>(matrix.m, T, rows, precision, base, stride);
    case 8:
      return IdctColumns<8>(matrix.m, T, rows, precision, base, stride);
    default:
      return;
  }
}

std::size_t ConvertRowLanes(const uint16_t* yr, const uint16_t* cbr, const uint16_t* crr,
                            uint16_t* out, std::size_t n, uint8_t precision) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const std::size_t lanes = hn::Lanes(d);
  const auto h = hn::Set(d, 1 << (precision - 1));
  const auto maxv = hn::Set(d, (1 << precision) - 1);
  const auto zero = hn::Zero(d), round = hn::Set(d, 32768);
  const auto kr = hn::Set(d, 91881), kgb = hn::Set(d, -22554), kgr = hn::Set(d, 46802),
             kb = hn::Set(d, 116130);
  auto clamp = [&](decltype(zero) v) { return hn::Min(hn::Max(v, zero), maxv); };
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto y = hn::PromoteTo(d, hn::LoadU(d16, yr + i));
    const auto cb = hn::Sub(hn::PromoteTo(d, hn::LoadU(d16, cbr + i)), h);
    const auto cr = hn::Sub(hn::PromoteTo(d, hn::LoadU(d16, crr + i)), h);
    const auto r = hn::Add(y, hn::ShiftRight<16>(hn::Add(hn::Mul(kr, cr), round)));
    const auto g =
        hn::Add(y, hn::ShiftRight<16>(hn::Add(hn::Sub(hn::Mul(kgb, cb), hn::Mul(kgr, cr)), round)));
    const auto b = hn::Add(y, hn::ShiftRight<16>(hn::Add(hn::Mul(kb, cb), round)));
    hn::StoreInterleaved3(hn::DemoteTo(d16, clamp(r)), hn::DemoteTo(d16, clamp(g)),
                          hn::DemoteTo(d16, clamp(b)), d16, out + 3 * i);
  }
  return i;
}

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::raw
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::raw {

HWY_EXPORT(IdctLanes);
HWY_EXPORT(ConvertRowLanes);

std::size_t convert_row_lanes(const uint16_t* y, const uint16_t* cb, const uint16_t* cr,
                              uint16_t* out, std::size_t n, uint8_t precision) {
  return HWY_DYNAMIC_DISPATCH(ConvertRowLanes)(y, cb, cr, out, n, precision);
}

void idct_lanes(const DctMatrix& matrix, const int32_t* coefficients, const double* quantisation,
                uint8_t precision, uint16_t* base, std::size_t stride, uint64_t nonzero) {
  HWY_DYNAMIC_DISPATCH(IdctLanes)
  (matrix, coefficients, quantisation, precision, base, stride, nonzero);
}

}  // namespace trevanoke::raw
#endif
