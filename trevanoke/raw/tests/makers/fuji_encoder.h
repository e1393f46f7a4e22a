// A test-only encoder of Fujifilm compressed RAF blocks, written from the format's description
// (header, stripe table, quantiser blocks, line sets, gradient contexts and the Golomb-Rice
// codes), so that round trips state what the decoder must see. Lossy quantisers give the
// encoder's own reconstruction, which a decoder must reproduce exactly.
#pragma once

#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

struct FujiEncodeOptions {
  uint32_t width = 0, height = 0;  // height a multiple of 6
  uint32_t bits = 14;              // 12, 14 or 16
  bool xtrans = false;
  uint8_t version = 0;                    // 0: quantiser blocks, 1: none (q = 0)
  std::vector<uint8_t> group_quantisers;  // per line group, repeated; empty: 0
};

struct FujiEncoded {
  std::vector<uint8_t> block;
  std::vector<uint16_t> reconstruction;  // width × height, what decoding gives back
};

FujiEncoded fuji_encode(const std::vector<uint16_t>& samples, const FujiEncodeOptions& o);

}  // namespace trevanoke::raw::testing
