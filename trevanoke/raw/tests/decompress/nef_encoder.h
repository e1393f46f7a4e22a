// A test-only encoder of Nikon's lossless Huffman NEF data: canonical codes from a tree's counts
// and symbols (plain lengths, shift 0), the two vertical predictors per row parity and the two
// horizontal ones per column parity, no byte stuffing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

struct NefTree {
  std::array<uint8_t, 16> counts;  // codes of each length 1 to 16
  std::vector<uint8_t> symbols;    // difference sizes, in code order
};

// The 12-bit and the 14-bit lossless trees.
inline NefTree nef_lossless12_tree() {
  return {{0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
          {0x05, 0x04, 0x06, 0x03, 0x07, 0x02, 0x08, 0x01, 0x09, 0x00, 0x0A, 0x0B, 0x0C}};
}
inline NefTree nef_lossless14_tree() {
  return {{0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0},
          {7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14}};
}

// Encodes a W × H image; `vpred` are the first two samples' predictors of even and odd rows.
inline std::vector<uint8_t> encode_nef_huffman(const std::vector<uint16_t>& img, uint32_t W,
                                               uint32_t H, const NefTree& tree,
                                               const std::array<int32_t, 4>& vpred = {}) {
  struct Code {
    uint32_t code = 0;
    int len = 0;
  };
  std::array<Code, 17> codes{};
  uint32_t code = 0;
  std::size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < tree.counts[len - 1]; ++i) codes[tree.symbols[k++]] = {code++, len};
    code <<= 1;
  }
  std::vector<uint8_t> out;
  out.reserve(uint64_t{W} * H);
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  };
  int32_t v[2][2] = {{vpred[0], vpred[1]}, {vpred[2], vpred[3]}};
  for (uint32_t r = 0; r < H; ++r) {
    int32_t h[2] = {0, 0};
    for (uint32_t c = 0; c < W; ++c) {
      const int32_t target = img[uint64_t{r} * W + c];
      const int32_t pred = c < 2 ? v[r % 2][c] : h[c % 2];
      const int32_t d = target - pred;
      if (c < 2) {
        v[r % 2][c] = target;
        h[c] = target;
      } else {
        h[c % 2] = target;
      }
      const uint32_t mag = static_cast<uint32_t>(d < 0 ? -d : d);
      int len = 0;
      while ((1u << len) <= mag) ++len;
      put(codes[len].code, codes[len].len);
      if (len) put(d < 0 ? static_cast<uint32_t>(d + (1 << len) - 1) : mag, len);
    }
  }
  while (n) put(0, 1);
  return out;
}

}  // namespace trevanoke::raw::testing
