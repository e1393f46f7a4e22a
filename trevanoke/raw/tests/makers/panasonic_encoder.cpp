/*
 * Builds Panasonic-style test data in two independent ways. panasonic_encode_blocks cuts the
 * samples into groups, fills one 16-byte Unit from each, places the units in 0x4000-byte blocks
 * and may rotate each block. Its delta and seeded kinds can lose precision, so it also returns the
 * reconstruction, the values a decoder should produce, and tests need to compare with that instead
 * of the input. panasonic_encode_strip writes lossless differences with the prefix codes of
 * panasonic_test_codes. No prediction carries over from one unit to the next.
 */
#include "trevanoke/raw/tests/makers/panasonic_encoder.h"

#include <algorithm>
#include <cstdlib>

namespace trevanoke::raw::testing {

namespace {

// A 128-bit unit built from the top down (delta and seeded kinds) or bottom up (packed kind).
struct Unit {
  uint8_t b[16] = {};
  // Bit 0 is the lowest bit of byte 0, and the value's low bit goes to pos. Bits are only switched
  // on, so a field must be written once into clear space.
  void set(uint32_t pos, uint32_t n, uint32_t value) {
    for (uint32_t i = 0; i < n; ++i) {
      if ((value >> i) & 1) b[(pos + i) / 8] |= static_cast<uint8_t>(1u << ((pos + i) % 8));
    }
  }
};

// Each field goes just below the one before: a first 8-bit put fills bits 120 to 127, which is
// byte 15. The widths put into one unit must not exceed 128 in total, or the unsigned cursor
// wraps.
struct TopDown {
  Unit& u;
  uint32_t cursor = 128;
  void put(uint32_t n, uint32_t value) {
    cursor -= n;
    u.set(cursor, n, value);
  }
};

const int kMul[4] = {1, 2, 4, 16};

// Delta kind: returns the reconstructed samples of one unit.
void encode_delta(const uint16_t* s, uint32_t n, Unit& unit, uint16_t* rec) {
  // The fields fill the unit exactly: 14 × 8 sample bits, four 2-bit selectors and 4 extra low
  // bits for the first value of each parity. Samples past n take the predictor as target, so a
  // short last unit still has all its fields.
  TopDown w{unit};
  int p[2] = {0, 0};
  bool z[2] = {false, false};
  int m = 0;
  for (uint32_t i = 0; i < 14; ++i) {
    const uint32_t j = i % 2;
    const int target = i < n ? s[i] : (p[j]);
    if (i % 3 == 2) {
      // The selector for samples i, i + 1, i + 2: the smallest step that reaches each of them
      // exactly from its predictor, else 16 (m = 3).
      m = 3;
      // The trial runs on copies, since a rejected step must leave the real predictors alone. From
      // 1000 to 1300, step 1 needs code 428 and step 2 needs 278, both above 255; step 4 gives 300
      // / 4 + 128 = 203 and is chosen.
      for (int cand = 0; cand < 3; ++cand) {
        int q[2] = {p[0], p[1]};
        bool ok = true;
        for (uint32_t k = i; k < i + 3 && k < 14; ++k) {
          const int t = k < n ? s[k] : q[k % 2];
          const int u = kMul[cand];
          int& pr = q[k % 2];
          if (t == pr) continue;
          if (pr < u * 128) {
            if (t % u != pr % u || t / u < 1 || t / u > 255)
              ok = false;
            else
              pr = t;
          } else {
            const int wv = (t - pr) / u + 128;
            if ((t - pr) % u != 0 || wv < 1 || wv > 255)
              ok = false;
            else
              pr = t;
          }
        }
        if (ok) {
          m = cand;
          break;
        }
      }
      w.put(2, static_cast<uint32_t>(m));
    }
    if (z[j]) {
      const int u = kMul[m];
      int wv = 0;
      if (target != p[j]) {
        // Code 0 is kept for an unchanged predictor, so real changes start at 1. The absolute form
        // keeps the predictor's remainder: with step 16, going from 1000 to 3005 gives code 187
        // and 187 × 16 + 8 = 3000, and 3000 is what rec reports.
        if (m == 3 || p[j] < u * 128) {
          wv = std::clamp((target - p[j] % u) / u, 1, 255);
          p[j] = wv * u + p[j] % u;
        } else {
          wv = std::clamp((target - p[j]) / u + 128, 1, 255);
          p[j] += u * (wv - 128);
        }
      }
      w.put(8, static_cast<uint32_t>(wv));
    } else {
      const int hi = std::min(target >> 4, 255);
      // From sample 12 on, the 12-bit start is written even for a zero high part. Each parity then
      // has exactly one start, which the unit's bit count depends on.
      if (hi != 0 || i > 11) {
        w.put(8, static_cast<uint32_t>(hi));
        // A target above 4095 saturates both parts: 5000 becomes 255 and 15, so 4095.
        const int lo = hi == (target >> 4) ? (target & 15) : 15;
        w.put(4, static_cast<uint32_t>(lo));
        p[j] = hi << 4 | lo;
        z[j] = true;
      } else {
        w.put(8, 0);  // a value below 16 this early stays 0
      }
    }
    if (i < n) rec[i] = static_cast<uint16_t>(std::clamp(p[j], 0, 65535));
  }
}

// Both parities start from raw values of l bits, and groups of three coded samples follow. At 12
// bits that is 24 + 4 × 26 = 128 bits; at 14 bits it is 28 + 3 × 32 = 124, and the lowest four
// stay zero.
void encode_seeded(const uint16_t* s, uint32_t n, uint32_t bits, Unit& unit, uint16_t* rec) {
  const bool fourteen = bits == 14;
  const uint32_t l = std::min(bits, 16u), f = fourteen ? 10 : 8, h = fourteen ? 9 : 7;
  const uint32_t groups = fourteen ? 3 : 4, per = fourteen ? 11 : 14;
  auto at = [&](uint32_t i, int fallback) { return i < n ? static_cast<int>(s[i]) : fallback; };
  TopDown w{unit};
  int p[2] = {at(0, 0), at(1, 0)};
  p[0] = std::min(p[0], (1 << l) - 1);
  p[1] = std::min(p[1], (1 << l) - 1);
  w.put(l, static_cast<uint32_t>(p[0]));
  w.put(l, static_cast<uint32_t>(p[1]));
  uint16_t out[14] = {};
  out[0] = static_cast<uint16_t>(p[0]);
  out[1] = static_cast<uint16_t>(p[1]);
  const int fmax = (1 << f) - 1;
  for (uint32_t g = 0; g < groups; ++g) {
    // Try the steps 1, 2, 4 for exact values, else 16 × z.
    int m = 3;
    for (int cand = 0; cand < 3 && m == 3; ++cand) {
      int q[2] = {p[0], p[1]};
      bool ok = true;
      for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t i = 2 + 3 * g + k;
        // Sample i = 2 + 3g + k has the parity of g + k, so this is the predictor of its own
        // parity.
        int& pr = q[(g + k) % 2];
        const int t = at(i, pr);
        const int u = kMul[cand];
        if (t == pr) continue;
        int z;
        if (pr < (u << h)) {
          // Unlike the delta kind, no remainder is carried here: the absolute form reaches only
          // multiples of the step.
          if (t % u != 0) ok = false;
          z = t / u;
        } else {
          if ((t - pr) % u != 0) ok = false;
          z = (t - pr) / u + (1 << h);
        }
        if (z < 1 || z > fmax) ok = false;
        if (ok) pr = t;
      }
      if (ok) m = cand;
    }
    w.put(2, static_cast<uint32_t>(m));
    const int u = kMul[m];
    for (uint32_t k = 0; k < 3; ++k) {
      const uint32_t i = 2 + 3 * g + k;
      int& pr = p[(g + k) % 2];
      const int t = at(i, pr);
      int z = 0;
      if (t != pr) {
        if (m == 3) {
          // Rounds to the nearest multiple of 16: 3005 gives 188 and is rebuilt as 3008.
          z = std::clamp((t + 8) / 16, 1, fmax);
          pr = 16 * z;
        } else if (pr < (u << h)) {
          z = t / u;
          pr = u * z;
        } else {
          z = (t - pr) / u + (1 << h);
          pr += u * (z - (1 << h));
        }
      }
      w.put(f, static_cast<uint32_t>(z));
      out[i] = static_cast<uint16_t>(std::clamp(pr, 0, 65535));
    }
  }
  std::copy_n(out, std::min(n, per), rec);
}

}  // namespace

PanaEncoded panasonic_encode_blocks(const std::vector<uint16_t>& samples, PanaKind kind,
                                    uint32_t bits, bool rotated) {
  const uint32_t per = kind == PanaKind::kPacked  ? 128 / bits
                       : kind == PanaKind::kDelta ? 14
                       : bits == 14               ? 11
                                                  : 14;
  PanaEncoded e;
  e.reconstruction.assign(samples.size(), 0);
  const std::size_t units = (samples.size() + per - 1) / per;
  // Whole blocks of 1024 units are written, so 1025 units take two blocks and the unused rest
  // stays zero.
  const std::size_t blocks = (units + 1023) / 1024;
  std::vector<uint8_t> plain(blocks * 0x4000, 0);
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t first = u * per;
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(per, samples.size() - first));
    Unit unit;
    uint16_t* rec = e.reconstruction.data() + first;
    if (kind == PanaKind::kPacked) {
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t v = std::min<uint32_t>(samples[first + k], (1u << bits) - 1);
        unit.set(k * bits, bits, v);
        rec[k] = static_cast<uint16_t>(v);
      }
    } else if (kind == PanaKind::kDelta) {
      encode_delta(samples.data() + first, n, unit, rec);
    } else {
      encode_seeded(samples.data() + first, n, bits, unit, rec);
    }
    std::copy(unit.b, unit.b + 16, plain.begin() + static_cast<std::ptrdiff_t>(u * 16));
  }
  if (!rotated) {
    e.stream = std::move(plain);
    return e;
  }
  // Stored byte j: the block's byte (j − 0x1FF8) for j ≥ 0x1FF8, else byte j + 0x2008.
  e.stream.assign(plain.size(), 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t o = b * 0x4000;
    for (std::size_t i = 0; i < 0x4000; ++i) {
      // Byte 0 is stored at 0x1FF8, byte 0x2007 at the block's last place and byte 0x2008 at its
      // start.
      const std::size_t stored = i < 0x2008 ? i + 0x1FF8 : i - 0x2008;
      e.stream[o + stored] = plain[o + i];
    }
  }
  return e;
}

std::array<std::array<uint32_t, 2>, 17> panasonic_test_codes() {
  // Lengths: 0 → 2 bits, 1..4 → 3 bits, 5..16 → longer; canonical assignment.
  const uint32_t lengths[17] = {2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 10};
  std::array<std::array<uint32_t, 2>, 17> codes{};
  uint32_t code = 0, len = lengths[0];
  // Gives 00 for size 0, then 010 to 101, then 1100 and 1101. The lengths must not decrease,
  // because the shift is the unsigned difference between neighbours.
  for (int s = 0; s < 17; ++s) {
    code <<= (lengths[s] - len);
    len = lengths[s];
    codes[s] = {len, code};
    ++code;
  }
  return codes;
}

PanaStrip panasonic_encode_strip(const std::vector<uint16_t>& samples, uint32_t width_total,
                                 uint32_t height, uint32_t x0, uint32_t width) {
  const auto codes = panasonic_test_codes();
  PanaStrip out;
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t v, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      acc = acc << 1 | ((v >> i) & 1);
      ++out.coded_bits;
      if (++n == 8) {
        out.bytes.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  };
  // One predictor for each position in a 2 × 2 cell. saved holds them as they were after the first
  // cell of a row pair, and the next pair starts from there instead of from the right edge.
  int p[4] = {}, saved[4] = {};
  for (uint32_t g = 0; g < (height + 1) / 2; ++g) {
    std::copy_n(saved, 4, p);
    for (uint32_t c = 0; c < (width + 1) / 2; ++c) {
      for (int i = 0; i < 4; ++i) {
        // Goes down the left column of the cell, then down the right one.
        const uint32_t y = 2 * g + (i & 1), x = 2 * c + (i >> 1);
        // Samples outside the strip repeat the predictor.
        const int t =
            (y < height && x < width) ? samples[uint64_t{y} * width_total + x0 + x] : p[i];
        const int d = t - p[i];
        uint32_t size = 0;
        for (int a = std::abs(d); a != 0; a >>= 1) ++size;
        put(codes[size][1], codes[size][0]);
        // A negative difference is stored as d + 2^size − 1, which leaves its top bit clear: −5
        // has size 3 and is written as 2, or 010, while 5 is 101.
        if (size != 0) put(static_cast<uint32_t>(d >= 0 ? d : d + (1 << size) - 1), size);
        p[i] = t;
      }
      if (c == 0) std::copy_n(p, 4, saved);
    }
  }
  // Pads the last byte with zeros without going through put, so coded_bits counts the coded bits
  // alone.
  if (n != 0) {
    while (n != 0) {
      acc <<= 1;
      if (++n == 8) {
        out.bytes.push_back(static_cast<uint8_t>(acc));
        n = 0;
      }
    }
  }
  return out;
}

}  // namespace trevanoke::raw::testing
