// A test-only encoder of Olympus compressed ORF data, written from the format's description:
// sign, two low bits, a unary or escaped high part and an adaptive number of magnitude bits per
// sample, over the same prediction and per-parity adaptation the decoder keeps. Lossless for
// samples of up to 14 bits.
#pragma once

#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

// The header bytes (`skip` of them, zero) and the bit stream of a width × height picture.
std::vector<uint8_t> olympus_encode(const std::vector<uint16_t>& samples, uint32_t width,
                                    uint32_t height, uint32_t skip);

}  // namespace trevanoke::raw::testing
