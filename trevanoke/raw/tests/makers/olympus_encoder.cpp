/*
 * Turns a picture into the coded stream that the round-trip tests hand to the decoder.
 * olympus_encode walks the samples row by row, splits each one's difference from pred by the State
 * of its column parity and writes the parts through Bits, high bit first. State then adapts from
 * the values just coded, so the order of these steps is part of the format.
 */
#include "trevanoke/raw/tests/makers/olympus_encoder.h"

#include <cstdlib>

namespace trevanoke::raw::testing {

namespace {

struct Bits {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t v, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  }
};

struct State {
  uint32_t c0 = 0;
  int32_t c1 = 0, c2 = 0;
};

// Looks two columns or rows back, at samples already coded. W = 10, NW = 50, N = 100 are in order
// with steps above 32, so the result is 60, not the mean 55.
int pred(const std::vector<uint16_t>& s, uint32_t w, uint32_t r, uint32_t c) {
  auto at = [&](uint32_t rr, uint32_t cc) { return static_cast<int>(s[rr * w + cc]); };
  if (r < 2 && c < 2) return 0;
  if (r < 2) return at(r, c - 2);
  if (c < 2) return at(r - 2, c);
  const int W = at(r, c - 2), N = at(r - 2, c), NW = at(r - 2, c - 2);
  if ((W < NW && NW < N) || (N < NW && NW < W)) {
    return (std::abs(W - NW) > 32 || std::abs(N - NW) > 32) ? W + N - NW : (W + N) >> 1;
  }
  return std::abs(W - NW) > std::abs(N - NW) ? W : N;
}

}  // namespace

std::vector<uint8_t> olympus_encode(const std::vector<uint16_t>& samples, uint32_t width,
                                    uint32_t height, uint32_t skip) {
  Bits b;
  b.out.assign(skip, 0);
  for (uint32_t r = 0; r < height; ++r) {
    State st[2];
    for (uint32_t c = 0; c < width; ++c) {
      State& k = st[c & 1];
      const uint32_t extra = k.c2 < 3 ? 2 : 0;
      // A last magnitude of 100 gives 7 bits, or 5 while extra is 2.
      uint32_t nbits = 2 + extra;
      while (((k.c0 & 0xFFFF) >> (nbits + extra)) != 0) ++nbits;
      // The value is p + 4 × diff + low, modulo 2^16.
      const int residual = static_cast<int>(samples[r * width + c]) - pred(samples, width, r, c);
      const uint32_t low = static_cast<uint32_t>(residual) & 3;
      // Exact for negative residuals too: −5 has low 3, so diff is −8 / 4 = −2.
      const int diff = (residual - static_cast<int>(low)) / 4;
      // diff = magnitude + bias, or bias − magnitude − 1 with the sign flag.
      const int m_signed = diff - k.c1;
      const bool negative = m_signed < 0;
      const uint32_t magnitude = static_cast<uint32_t>(negative ? -m_signed - 1 : m_signed);
      b.put((negative ? 4u : 0u) | low, 3);
      const uint32_t high = magnitude >> nbits;
      if (high < 12) {
        b.put(1, high + 1);  // high zeros, then a one
      } else {
        b.put(0, 12);
        b.put(high << 1, 16 - nbits);  // needs high < 2^(15 − nbits)
      }
      b.put(magnitude & ((1u << nbits) - 1), nbits);
      k.c0 = magnitude;
      k.c1 = (3 * diff + k.c1) >> 5;
      k.c2 = magnitude > 16 ? 0 : k.c2 + 1;
    }
  }
  // Pushes out a partly filled last byte; with none pending, the seven zeros never reach the
  // output.
  b.put(0, 7);
  b.out.resize(b.out.size() + 8, 0);
  return b.out;
}

}  // namespace trevanoke::raw::testing
