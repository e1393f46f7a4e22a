/*
 * Writes the prefix-code table as maker-note bytes and a sample stream coded with it; both take
 * their codes from the same function, so they always agree. Each sample is predicted, and the bit
 * size of the difference selects the code, with the difference bits after it. Differences must
 * stay below 2^14 in magnitude, as there are 15 sizes.
 */
#include "trevanoke/raw/tests/makers/pentax_encoder.h"

#include <cstdlib>

namespace trevanoke::raw::testing {

namespace {

constexpr int kDepth = 15;
constexpr uint32_t kLengths[kDepth] = {2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 10};

// Canonical codes in symbol order.
void codes(uint32_t out[kDepth]) {
  uint32_t code = 0, len = kLengths[0];
  for (int s = 0; s < kDepth; ++s) {
    // When the length grows, the next code gets zero bits appended: 00 is followed by 010, 011,
    // 100, 101, then 1100.
    code <<= (kLengths[s] - len);
    len = kLengths[s];
    out[s] = code++;
  }
}

}  // namespace

std::vector<uint8_t> pentax_test_table(bool big_endian) {
  std::vector<uint8_t> t;
  auto put16 = [&](uint32_t v) {
    if (big_endian) {
      t.push_back(static_cast<uint8_t>(v >> 8));
      t.push_back(static_cast<uint8_t>(v));
    } else {
      t.push_back(static_cast<uint8_t>(v));
      t.push_back(static_cast<uint8_t>(v >> 8));
    }
  };
  put16((kDepth + 4) & 15);  // depth = (W + 12) & 15
  t.resize(14, 0);
  uint32_t c[kDepth];
  codes(c);
  // Codes are left-aligned to 12 bits: 010 is stored as 0x400.
  for (int s = 0; s < kDepth; ++s) put16(c[s] << (12 - kLengths[s]));
  for (int s = 0; s < kDepth; ++s) t.push_back(static_cast<uint8_t>(kLengths[s]));
  return t;
}

std::vector<uint8_t> pentax_encode(const std::vector<uint16_t>& samples, uint32_t width,
                                   uint32_t height) {
  uint32_t c[kDepth];
  codes(c);
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t v, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  };
  int vpred[2][2] = {};
  for (uint32_t r = 0; r < height; ++r) {
    int hpred[2] = {};
    for (uint32_t x = 0; x < width; ++x) {
      const int s = samples[uint64_t{r} * width + x];
      // A reference, so storing s below updates whichever predictor was used: two rows up for the
      // first two columns, two samples left otherwise.
      int& pred = x < 2 ? vpred[r & 1][x] : hpred[x & 1];
      const int d = s - pred;
      uint32_t size = 0;
      for (int a = std::abs(d); a != 0; a >>= 1) ++size;
      put(c[size], kLengths[size]);
      // Negative differences are offset by 2^size − 1: −3 becomes 00, while 3 stays 11.
      if (size != 0) put(static_cast<uint32_t>(d >= 0 ? d : d + (1 << size) - 1), size);
      pred = s;
      if (x < 2) hpred[x] = s;
    }
  }
  // Seven zero bits push out a partly filled last byte.
  put(0, 7);
  out.resize(out.size() + 4, 0);
  return out;
}

}  // namespace trevanoke::raw::testing
