// Test-only encoders of Panasonic RW2 sensor data, written from the formats' description: block
// streams of 16-byte units (packed, delta and seeded kinds, optionally stored rotated) and
// strips of prefix-coded 2 × 2 cells. Where a kind cannot hold a value exactly, the encoder's
// own reconstruction (what the rules give back) is the decoder's expected output.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

enum class PanaKind { kPacked, kDelta, kSeeded };

struct PanaEncoded {
  std::vector<uint8_t> stream;
  std::vector<uint16_t> reconstruction;  // before the seeded kind's offset of 15
};

PanaEncoded panasonic_encode_blocks(const std::vector<uint16_t>& samples, PanaKind kind,
                                    uint32_t bits, bool rotated);

// A complete prefix code over the 17 difference sizes: (length, code) per symbol.
std::array<std::array<uint32_t, 2>, 17> panasonic_test_codes();

struct PanaStrip {
  std::vector<uint8_t> bytes;
  uint32_t coded_bits = 0;
};

// The strip of columns [x, x + width) of a width_total × height picture.
PanaStrip panasonic_encode_strip(const std::vector<uint16_t>& samples, uint32_t width_total,
                                 uint32_t height, uint32_t x, uint32_t width);

}  // namespace trevanoke::raw::testing
