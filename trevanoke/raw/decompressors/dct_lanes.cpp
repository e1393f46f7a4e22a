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
// stays below 1). The sums begin with their first product rather than 0.0 + it: the two differ
// only in the sign of a zero, which the level added next takes away.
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
  // Each output row's vectors side by side, so that one broadcast of a factor serves them all.
  constexpr std::size_t kMaxParts = 8;
  const std::size_t parts = 8 / n;
  for (int y = 0; y < (one_row ? 1 : 8); ++y) {
    decltype(hn::Zero(d)) S[kMaxParts];
    {
      const auto m = hn::Set(d, M[y][rows[0]]);
      for (std::size_t j = 0; j < parts; ++j) S[j] = hn::Mul(m, hn::Load(d, &T[0][j * n]));
    }
    for (int i = 1; i < kRows; ++i) {
      const auto m = hn::Set(d, M[y][rows[i]]);
      for (std::size_t j = 0; j < parts; ++j) {
        S[j] = hn::Add(S[j], hn::Mul(m, hn::Load(d, &T[i][j * n])));
      }
    }
    for (std::size_t j = 0; j < parts; ++j) {
      const auto v = hn::Add(hn::Min(hn::Max(hn::Add(S[j], level), zero), top), half);
      hn::StoreU(hn::DemoteTo(du, hn::DemoteTo(di, v)), du, base + y * stride + j * n);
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
  const DI di;
  // The rows with a non-zero coefficient and their T rows (each sum from its first product, as
  // in the column pass: a zero's sign is all that 0.0 + it would change, and the column pass
  // gives it away).
  alignas(64) double T[8][8];
  int rows[8];
  int nrows = 0;
  for (int v = 0; v < 8; ++v) {
    const uint32_t bits = static_cast<uint32_t>(nonzero >> (8 * v)) & 0xFF;
    if (bits == 0) continue;
    const int lu = 31 - __builtin_clz(bits);
    alignas(64) double F[8];
    for (std::size_t x0 = 0; x0 < 8; x0 += n) {
      hn::Store(hn::Mul(hn::PromoteTo(d, hn::LoadU(di, coefficients + 8 * v + x0)),
                        hn::LoadU(d, quantisation + 8 * v + x0)),
                d, F + x0);
    }
    decltype(hn::Zero(d)) tv[8];
    const std::size_t parts = 8 / n;
    {
      const auto f = hn::Set(d, F[0]);
      for (std::size_t j = 0; j < parts; ++j) tv[j] = hn::Mul(f, hn::Load(d, &matrix.t[0][j * n]));
    }
    for (int u = 1; u <= lu; ++u) {
      const auto f = hn::Set(d, F[u]);
      for (std::size_t j = 0; j < parts; ++j) {
        tv[j] = hn::Add(tv[j], hn::Mul(f, hn::Load(d, &matrix.t[u][j * n])));
      }
    }
    for (std::size_t j = 0; j < parts; ++j) hn::Store(tv[j], d, &T[nrows][j * n]);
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
