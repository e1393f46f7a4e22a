// The inverse transform over Highway's vectors of doubles (see dct_lanes.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trevanoke/raw/decompressors/dct_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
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

// Every sum below is a chain in a fixed order of terms, and a term whose coefficient is 0 is a
// product of 0.0, which leaves any partial sum as it is (only a zero's sign could change, and the
// level added at the end takes that away). So zero terms may be left out or added at will: the
// row pass runs a group of rows to the longest of their chains, and the column pass takes only
// the rows of T that hold non-zero terms. The chains of several rows are interleaved so that the
// additions of one do not wait for the one before it; the order within each chain is unchanged.

// The column pass over the kRows rows of T that hold non-zero terms (rows[] their indices, in
// increasing order), four output rows at a time, with the rounding and the store; kRows is a
// constant so that the sums unroll. A value held within [0, imax] rounds half away from zero as
// the truncation of v + 0.5 (exact there, or rounding within the same integer; a v below 0.5 is
// a multiple of 2^-46, so v + 0.5 stays below 1). The sums begin with their first product rather
// than 0.0 + it: the two differ only in the sign of a zero, which the level added next takes away.
template <int kRows>
HWY_INLINE void IdctColumns(const double (&M)[8][8], const double (&T)[8][8], const int* rows,
                            uint8_t precision, uint16_t* base, std::size_t stride) {
  const DD d;
  const DI di;
  const DU du;
  const std::size_t n = hn::Lanes(d);
  const auto zero = hn::Zero(d), top = hn::Set(d, static_cast<double>((1 << precision) - 1)),
             half = hn::Set(d, 0.5), level = hn::Set(d, static_cast<double>(1 << (precision - 1)));
  auto put = [&](decltype(hn::Zero(d)) s, uint16_t* at) {
    const auto v = hn::Add(hn::Min(hn::Max(hn::Add(s, level), zero), top), half);
    hn::StoreU(hn::DemoteTo(du, hn::DemoteTo(di, v)), du, at);
  };
  // With row 0 alone every output row is 0.0 + M[y][0] * T[0], the same for every y.
  if (kRows == 1 && rows[0] == 0) {
    const auto m = hn::Set(d, M[0][0]);
    for (std::size_t j = 0; j < 8; j += n) put(hn::Mul(m, hn::Load(d, &T[0][j])), base + j);
    for (int y = 1; y < 8; ++y) std::memcpy(base + y * stride, base, 8 * sizeof(uint16_t));
    return;
  }
  // Four output rows' vectors side by side, so that one load of a T row serves them all.
  constexpr std::size_t kMaxParts = 2;
  constexpr int kGroup = 4;
  if constexpr (hn::MaxLanes(DD()) * kMaxParts < 8) {
    // Vectors narrower than four lanes: one output row at a time.
    for (int y = 0; y < 8; ++y) {
      for (std::size_t j = 0; j < 8; j += n) {
        auto s = hn::Mul(hn::Set(d, M[y][rows[0]]), hn::Load(d, &T[0][j]));
        for (int i = 1; i < kRows; ++i)
          s = hn::Add(s, hn::Mul(hn::Set(d, M[y][rows[i]]), hn::Load(d, &T[i][j])));
        put(s, base + y * stride + j);
      }
    }
  } else {
    const std::size_t parts = 8 / n;
    for (int y0 = 0; y0 < 8; y0 += kGroup) {
      decltype(hn::Zero(d)) S[kGroup][kMaxParts];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < parts; ++j) {
        const auto t = hn::Load(d, &T[0][j * n]);
#pragma GCC unroll 8
        for (int g = 0; g < kGroup; ++g) S[g][j] = hn::Mul(hn::Set(d, M[y0 + g][rows[0]]), t);
      }
      for (int i = 1; i < kRows; ++i) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < parts; ++j) {
          const auto t = hn::Load(d, &T[i][j * n]);
#pragma GCC unroll 8
          for (int g = 0; g < kGroup; ++g)
            S[g][j] = hn::Add(S[g][j], hn::Mul(hn::Set(d, M[y0 + g][rows[i]]), t));
        }
      }
#pragma GCC unroll 8
      for (int g = 0; g < kGroup; ++g) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < parts; ++j) put(S[g][j], base + (y0 + g) * stride + j * n);
      }
    }
  }
}

// The row pass of kG rows (vs[] their indices): T[i][x] = sum over u of F[vs[i]][u] * m[x][u],
// increasing u, each from its first product, to the term `terms` - 1, the zeros too: 4 when no
// coefficient of the block lies past column 3, else 8. A loop that stopped at each row's last
// non-zero term would end at a point that varies from block to block, and the mispredicted
// branch costs more than the products it saves; the two lengths follow the kinds of block
// (detailed luma, smoother chroma) in a pattern that the predictor learns.
template <int kG>
HWY_INLINE void IdctRows(const DctMatrix& matrix, const int32_t* coefficients,
                         const double* quantisation, const int* vs, int terms, double (*T)[8]) {
  const DD d;
  const DI di;
  const std::size_t n = hn::Lanes(d);
  const std::size_t parts = 8 / n;
  alignas(64) double F[kG][8];
#pragma GCC unroll 8
  for (int g = 0; g < kG; ++g) {
    for (std::size_t x0 = 0; x0 < 8; x0 += n) {
      hn::Store(hn::Mul(hn::PromoteTo(d, hn::LoadU(di, coefficients + 8 * vs[g] + x0)),
                        hn::LoadU(d, quantisation + 8 * vs[g] + x0)),
                d, F[g] + x0);
    }
  }
  if constexpr (hn::MaxLanes(DD()) < 4) {
// Narrow vectors: one row at a time.
#pragma GCC unroll 8
    for (int g = 0; g < kG; ++g) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < parts; ++j) {
        auto t = hn::Mul(hn::Set(d, F[g][0]), hn::Load(d, &matrix.t[0][j * n]));
        for (int u = 1; u < terms; ++u)
          t = hn::Add(t, hn::Mul(hn::Set(d, F[g][u]), hn::Load(d, &matrix.t[u][j * n])));
        hn::Store(t, d, &T[g][j * n]);
      }
    }
  } else {
    decltype(hn::Zero(d)) acc[kG][2];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < parts; ++j) {
      const auto m = hn::Load(d, &matrix.t[0][j * n]);
#pragma GCC unroll 8
      for (int g = 0; g < kG; ++g) acc[g][j] = hn::Mul(hn::Set(d, F[g][0]), m);
    }
    for (int u = 1; u < terms; ++u) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < parts; ++j) {
        const auto m = hn::Load(d, &matrix.t[u][j * n]);
#pragma GCC unroll 8
        for (int g = 0; g < kG; ++g)
          acc[g][j] = hn::Add(acc[g][j], hn::Mul(hn::Set(d, F[g][u]), m));
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < kG; ++g) {
#pragma GCC unroll 8
      for (std::size_t j = 0; j < parts; ++j) hn::Store(acc[g][j], d, &T[g][j * n]);
    }
  }
}

void IdctLanes(const DctMatrix& matrix, const int32_t* coefficients, const double* quantisation,
               uint8_t precision, uint16_t* base, std::size_t stride, uint64_t nonzero) {
  // The rows with a non-zero coefficient, in increasing order.
  alignas(64) double T[8][8];
  int rows[8];
  // One bit per row that holds a non-zero coefficient.
  uint64_t any = nonzero;
  any |= any >> 4;
  any |= any >> 2;
  any |= any >> 1;
  any &= 0x0101010101010101ull;
  uint32_t row_bits = static_cast<uint32_t>((any * 0x0102040810204080ull) >> 56);
  const int nrows = __builtin_popcount(row_bits);
  // The columns that hold a non-zero coefficient in any row.
  uint64_t columns = nonzero | nonzero >> 32;
  columns |= columns >> 16;
  columns |= columns >> 8;
  const int terms = (columns & 0xF0) == 0 ? 4 : 8;
  for (int i = 0; i < nrows; ++i, row_bits &= row_bits - 1) rows[i] = __builtin_ctz(row_bits);
  for (int i = 0; i < nrows;) {
    const int g = std::min(nrows - i, 4);
    switch (g) {
      case 1:
        IdctRows<1>(matrix, coefficients, quantisation, rows + i, terms, T + i);
        break;
      case 2:
        IdctRows<2>(matrix, coefficients, quantisation, rows + i, terms, T + i);
        break;
      case 3:
        IdctRows<3>(matrix, coefficients, quantisation, rows + i, terms, T + i);
        break;
      default:
        IdctRows<4>(matrix, coefficients, quantisation, rows + i, terms, T + i);
        break;
    }
    i += g;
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

#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
// The conversion in 16-bit lanes, for x86's pairwise multiply-add of 16-bit lanes into 32 bits
// (which ReorderWidenMulAccumulate is there): each factor above 2^15 is split so that every
// product fits, and the sums and shifts are those of the 32-bit rule, so the results are equal.
//   (91881 c + 32768) >> 16 = c + ((26345 c + 2 * 16384) >> 16)
//   (116130 c + 32768) >> 16 = 2c + ((-14942 c + 2 * 16384) >> 16)
//   (-22554 b - 46802 c + 32768) >> 16 = -c + ((-22554 b + 18734 c + 32768) >> 16)
// Every value fits 16 bits for 8- and 12-bit samples (the largest, 4095 + 2047 + 2870, is below
// 2^15).
struct ConvertLanes {
  using D = hn::ScalableTag<int16_t>;
  using DU = hn::RebindToUnsigned<D>;
  using D32 = hn::Repartition<int32_t, D>;
  using V = hn::Vec<D>;
  D d;
  DU du;
  D32 d32;
  V h, maxv, zero, two, kr, kb, kg;
  hn::Vec<D32> none, half;

  HWY_INLINE explicit ConvertLanes(uint8_t precision)
      : h(hn::Set(d, static_cast<int16_t>(1 << (precision - 1)))),
        maxv(hn::Set(d, static_cast<int16_t>((1 << precision) - 1))),
        zero(hn::Zero(d)),
        two(hn::Set(d, 2)),
        kr(pair(26345, 16384)),
        kb(pair(-14942, 16384)),
        kg(pair(-22554, 18734)),
        none(hn::Zero(d32)),
        half(hn::Set(d32, 32768)) {}

  // Factor pairs for (even lane, odd lane) of the interleaved operands.
  HWY_INLINE V pair(int32_t even, int32_t odd) const {
    return hn::BitCast(d,
                       hn::Set(d32, static_cast<int32_t>((static_cast<uint32_t>(odd) << 16) |
                                                         (static_cast<uint32_t>(even) & 0xFFFF))));
  }
  // (a * k.even + b * k.odd + bias) >> 16 for every lane pair (a, b), back in 16-bit lanes in
  // order.
  HWY_INLINE V high(V a, V b, V k, hn::Vec<D32> bias) const {
    auto unused = hn::Zero(d32);
    const auto lo =
        hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d, a, b), k, bias, unused);
    const auto hi =
        hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d, a, b), k, bias, unused);
    return hn::ReorderDemote2To(d, hn::ShiftRight<16>(lo), hn::ShiftRight<16>(hi));
  }
  HWY_INLINE hn::Vec<DU> clamp(V v) const {
    return hn::BitCast(du, hn::Min(hn::Max(v, zero), maxv));
  }
  // One vector of pixels from their Y, Cb and Cr samples, interleaved into out.
  HWY_INLINE void put(hn::Vec<DU> yu, hn::Vec<DU> cbu, hn::Vec<DU> cru, uint16_t* out) const {
    const auto y = hn::BitCast(d, yu);
    const auto cb = hn::Sub(hn::BitCast(d, cbu), h);
    const auto cr = hn::Sub(hn::BitCast(d, cru), h);
    const auto r = hn::Add(hn::Add(y, cr), high(cr, two, kr, none));
    const auto g = hn::Add(hn::Sub(y, cr), high(cb, cr, kg, half));
    const auto b = hn::Add(hn::Add(y, hn::Add(cb, cb)), high(cb, two, kb, none));
    hn::StoreInterleaved3(clamp(r), clamp(g), clamp(b), du, out);
  }
};

std::size_t ConvertRowLanes(const uint16_t* yr, const uint16_t* cbr, const uint16_t* crr,
                            uint16_t* out, std::size_t n, uint8_t precision) {
  const ConvertLanes c(precision);
  const std::size_t lanes = hn::Lanes(c.d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    c.put(hn::LoadU(c.du, yr + i), hn::LoadU(c.du, cbr + i), hn::LoadU(c.du, crr + i), out + 3 * i);
  }
  return i;
}

// The 4:2:0 triangle filter of two chroma planes and the conversion in one pass: the filtered
// chroma of a vector of pixels is made in registers from the near and far rows and converted
// with the luma at once. Each output pair (2i, 2i + 1) of chroma sample i is, from
// t = 3 * near + far, (t[i - 1] + 3 t[i] + 8) >> 4 and (3 t[i] + t[i + 1] + 7) >> 4, formed in
// the two halves of a 32-bit lane so that the lane read as 16-bit lanes is the pair in order
// (the largest, 16 * 4095 + 8, fits 16 bits).
std::size_t ConvertRow420Lanes(const uint16_t* yr, const uint16_t* const* cb,
                               const uint16_t* const* cr, uint16_t* out, std::size_t interior,
                               uint8_t precision) {
  const ConvertLanes c(precision);
  const hn::Repartition<uint32_t, decltype(c.du)> d32;
  const hn::Rebind<uint16_t, decltype(d32)> dh;
  const std::size_t half = hn::Lanes(d32);
  const auto eight = hn::Set(d32, 8u), seven = hn::Set(d32, 7u);
  auto sums = [&](const uint16_t* near, const uint16_t* far) {
    const auto n = hn::PromoteTo(d32, hn::LoadU(dh, near));
    const auto f = hn::PromoteTo(d32, hn::LoadU(dh, far));
    return hn::Add(hn::Add(n, hn::Add(n, n)), f);
  };
  auto filtered = [&](const uint16_t* const* rows, std::size_t i) {
    const auto prev = sums(rows[0] + i - 1, rows[1] + i - 1);
    const auto cur = sums(rows[0] + i, rows[1] + i);
    const auto next = sums(rows[0] + i + 1, rows[1] + i + 1);
    const auto three = hn::Add(cur, hn::Add(cur, cur));
    const auto even = hn::ShiftRight<4>(hn::Add(hn::Add(prev, three), eight));
    const auto odd = hn::ShiftRight<4>(hn::Add(hn::Add(three, next), seven));
    return hn::BitCast(c.du, hn::Or(even, hn::ShiftLeft<16>(odd)));
  };
  std::size_t i = 1;
  for (; i + half <= interior; i += half) {
    c.put(hn::LoadU(c.du, yr + 2 * i), filtered(cb, i), filtered(cr, i), out + 6 * i);
  }
  return 2 * i;
}
#else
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

std::size_t ConvertRow420Lanes(const uint16_t*, const uint16_t* const*, const uint16_t* const*,
                               uint16_t*, std::size_t, uint8_t) {
  return 2;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::raw
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::raw {

HWY_EXPORT(IdctLanes);
HWY_EXPORT(ConvertRowLanes);
HWY_EXPORT(ConvertRow420Lanes);

std::size_t convert_row_420_lanes(const uint16_t* y, const uint16_t* const cb[2],
                                  const uint16_t* const cr[2], uint16_t* out, std::size_t interior,
                                  uint8_t precision) {
  return HWY_DYNAMIC_DISPATCH(ConvertRow420Lanes)(y, cb, cr, out, interior, precision);
}

std::size_t convert_row_lanes(const uint16_t* y, const uint16_t* cb, const uint16_t* cr,
                              uint16_t* out, std::size_t n, uint8_t precision) {
  return HWY_DYNAMIC_DISPATCH(ConvertRowLanes)(y, cb, cr, out, n, precision);
}

IdctLanesFunction idct_lanes_function() {
  // Before a target is chosen this is the table's first entry, which chooses and then calls.
  return HWY_DISPATCH_TABLE(IdctLanes)[hwy::GetChosenTarget().GetIndex()];
}

}  // namespace trevanoke::raw
#endif
