// A most-significant-bit-first bit writer for the tests' stream writers.
#pragma once

#include <cstdint>
#include <vector>

namespace trevanoke::raw::testing {

class MsbBitSink {
 public:
  // The low `bits` bits of value, the highest first (bits above 63 write zeros).
  void put(uint64_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | (i < 64 ? (value >> i) & 1 : 0));
      if (++n_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  void bit(uint32_t b) { put(b, 1); }
  // The bytes written, the last one padded with zero bits.
  std::vector<uint8_t> bytes() {
    while (n_ != 0) bit(0);
    return out_;
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  uint32_t n_ = 0;
};

}  // namespace trevanoke::raw::testing
