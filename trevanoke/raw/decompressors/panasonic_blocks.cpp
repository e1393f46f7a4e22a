// Panasonic block streams (formats 0 to 2): units of 16 bytes read as 128-bit little-endian
// numbers, the samples of a unit taken from fixed bit fields.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "trevanoke/raw/decompressors/panasonic.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

// Gives every block a fixed run of samples in raster order, so a block's place in the output
// follows from its index alone and blocks can be decoded in any order. Each task copies its block
// into a zeroed local buffer, undoing the rotation, then loads its units as two 64-bit halves and
// passes them to the decoder for the stream's kind. Predictors start afresh in each unit, so no
// decoding state passes between units or blocks.
constexpr uint64_t kUnitsPerBlock = kPanasonicBlockBytes / kPanasonicUnitBytes;
constexpr uint64_t kRotateAt = 0x1FF8;
constexpr uint64_t kRotateSplit = 0x2008;
constexpr std::array<int32_t, 4> kMultipliers{1, 2, 4, 16};

uint32_t clamp_bits(uint32_t bits) {
  return std::clamp<uint32_t>(bits, 1, 16);
}

// A 128-bit little-endian unit with a top-down cursor.
struct Unit {
  uint64_t lo = 0, hi = 0;
  uint32_t cursor = 128;

  // Reads n bits from bit p up, counted from the lowest bit of lo. A field may straddle the
  // halves: p = 60, n = 12 joins the top 4 bits of lo to the low 8 of hi. p = 0 has its own branch
  // because shifting hi by 64 would be undefined.
  uint32_t field(uint32_t p, uint32_t n) const {
    const uint64_t mask = n >= 64 ? ~0ull : (1ull << n) - 1;
    uint64_t v;
    if (p >= 64) {
      v = hi >> (p - 64);
    } else if (p == 0) {
      v = lo;
    } else {
      v = lo >> p | hi << (64 - p);
    }
    return static_cast<uint32_t>(v & mask);
  }
  bool has(uint32_t n) const { return cursor >= n; }
  // The next n bits from the top; the caller checks has(n).
  uint32_t take(uint32_t n) {
    cursor -= n;
    return field(cursor, n);
  }
};

uint16_t clamp16(int64_t v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

void decode_packed(const Unit& u, uint32_t bits, uint16_t* out, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<uint16_t>(u.field(k * bits, bits));
}

// Even and odd samples have separate predictors p[j]; z[j] tells whether one has its start value.
// With both starts read at once, 14 samples use exactly 128 bits: two starts of 8 + 4 bits, twelve
// 8-bit codes and four 2-bit scales.
void decode_delta(Unit u, uint16_t* out, uint32_t n) {
  int32_t p[2] = {0, 0};
  bool z[2] = {false, false};
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t j = i % 2;
    if (i % 3 == 2) m = u.has(2) ? u.take(2) : 0;
    if (z[j]) {
      if (u.has(8)) {
        const int32_t w = static_cast<int32_t>(u.take(8));
        if (w != 0) {
          const int32_t mul = kMultipliers[m];
          // Small predictors are replaced, keeping their remainder, and larger ones move by a
          // signed step. With m = 2, mul is 4 and the limit 512: p = 301, w = 90 gives 360 + 1 =
          // 361, but p = 1000, w = 130 gives 1008. As w is at least 1, the result stays positive.
          if (m == 3 || p[j] < mul * 128) {
            p[j] = w * mul + p[j] % mul;
          } else {
            p[j] += mul * (w - 128);
          }
        }
      }
    } else if (!u.has(8)) {
      p[j] = 0;
      if (i >= 12) z[j] = true;
    } else {
      const int32_t w = static_cast<int32_t>(u.take(8));
      // A zero byte takes no low 4 bits and leaves the start pending, so the next sample of this
      // parity tries again; from sample 12 on, zero is accepted as the start.
      if (w != 0 || i > 11) {
        p[j] = u.has(4) ? (w << 4 | static_cast<int32_t>(u.take(4))) : w << 4;
        z[j] = true;
      }
    }
    out[i] = clamp16(p[j]);
  }
}

void decode_seeded(Unit u, uint32_t bits, uint16_t* out, uint32_t n) {
  const uint32_t l = clamp_bits(bits);
  const bool fourteen = bits == 14;
  // At 14 bits a unit uses 28 + 3 × (2 + 3 × 10) = 124 bits, at 12 bits 24 + 4 × (2 + 3 × 8) =
  // 128.
  const uint32_t f = fourteen ? 10 : 8, h = fourteen ? 9 : 7, groups = fourteen ? 3 : 4;
  int32_t p[2] = {static_cast<int32_t>(u.field(128 - l, l)),
                  static_cast<int32_t>(u.field(128 - 2 * l, l))};
  u.cursor = 128 - 2 * l;
  uint16_t samples[14] = {};
  samples[0] = clamp16(p[0]);
  samples[1] = clamp16(p[1]);
  for (uint32_t g = 0; g < groups; ++g) {
    const uint32_t m = u.has(2) ? u.take(2) : 0;
    const int32_t mul = kMultipliers[m];
    bool exhausted = false;
    for (uint32_t k = 0; k < 3; ++k) {
      // Equals the parity of the sample index 2 + 3g + k: groups hold three samples, so group 1
      // starts at sample 5, with p[1].
      const uint32_t j = (g % 2 + k) % 2;
      int32_t& pred = p[j];
      if (!exhausted && !u.has(f)) exhausted = true;
      if (!exhausted) {
        const int32_t zv = static_cast<int32_t>(u.take(f));
        if (zv != 0) {
          if (m == 3) {
            pred = 16 * zv;
          } else if (pred < (mul << h)) {
            pred = mul * zv;
          } else {
            pred += mul * (zv - (int32_t{1} << h));
          }
        }
      }
      samples[2 + 3 * g + k] = clamp16(pred);
    }
  }
  std::copy_n(samples, n, out);
}

}  // namespace

uint32_t panasonic_unit_samples(const PanasonicBlockParams& params) {
  switch (params.kind) {
    case PanasonicBlockKind::kPacked:
      return 128 / clamp_bits(params.bits);
    case PanasonicBlockKind::kDelta:
      return 14;
    case PanasonicBlockKind::kSeeded:
      return params.bits == 14 ? 11 : 14;
  }
  return 14;
}

uint64_t panasonic_stream_bytes(const PanasonicBlockParams& params, uint64_t samples) {
  const uint64_t s = panasonic_unit_samples(params);
  return kPanasonicUnitBytes * ((samples + s - 1) / s);
}

RawStatus panasonic_decode_blocks(base::ByteView stream, const PanasonicBlockParams& params,
                                  base::PlaneView<uint16_t> output, const CancelFlag* cancel) {
  const uint64_t s = panasonic_unit_samples(params);
  const uint64_t width = output.width();
  const uint64_t total = width * output.height();
  // For 12-bit packed data s is 10, so a block holds 1024 × 10 = 10,240 samples and may begin in
  // the middle of a row.
  const uint64_t per_block = kUnitsPerBlock * s;
  const uint64_t blocks = (total + per_block - 1) / per_block;
  const uint32_t bits = clamp_bits(params.bits);
  return parallel_for_each_index(blocks, [&](std::size_t b) -> RawStatus {
    if (is_cancelled(cancel)) return cancelled();
    std::array<uint8_t, kPanasonicBlockBytes> block{};
    const uint64_t start = b * kPanasonicBlockBytes;
    auto copy = [&](uint64_t to, uint64_t from, uint64_t n) {
      const uint64_t at = start + from;
      // Returning here also keeps stream.size() - at from wrapping below zero.
      if (at >= stream.size()) return;
      std::memcpy(block.data() + to, stream.data() + at, std::min<uint64_t>(n, stream.size() - at));
    };
    if (params.rotated) {
      // The split falls inside the unit at 0x2000, whose low half is stored at the block's end and
      // high half at its start, so the block must be rejoined before units are read.
      copy(0, kRotateAt, kRotateSplit);
      copy(kRotateSplit, 0, kPanasonicBlockBytes - kRotateSplit);
    } else {
      copy(0, 0, kPanasonicBlockBytes);
    }
    uint16_t samples[16];
    const uint64_t first = b * per_block;
    for (uint64_t u = 0; u < kUnitsPerBlock; ++u) {
      const uint64_t at = first + u * s;
      if (at >= total) break;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(s, total - at));
      Unit unit;
      std::memcpy(&unit.lo, block.data() + u * kPanasonicUnitBytes, 8);
      std::memcpy(&unit.hi, block.data() + u * kPanasonicUnitBytes + 8, 8);
      if constexpr (std::endian::native == std::endian::big) {
        unit.lo = __builtin_bswap64(unit.lo);
        unit.hi = __builtin_bswap64(unit.hi);
      }
      switch (params.kind) {
        case PanasonicBlockKind::kPacked:
          decode_packed(unit, bits, samples, n);
          break;
        case PanasonicBlockKind::kDelta:
          decode_delta(unit, samples, n);
          break;
        case PanasonicBlockKind::kSeeded:
          decode_seeded(unit, params.bits, samples, n);
          break;
      }
      for (uint32_t k = 0; k < n; ++k) {
        const uint64_t i = at + k;
        output(i % width, i / width) = samples[k];
      }
    }
    return {};
  });
}

}  // namespace trevanoke::raw
