// A most-significant-bit-first bit reader held in registers for hot decoding loops, over data
// read through a zero-padded tail so that its loads never need a bound check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace trevanoke::raw {

// p is the next byte to load; the top cnt bits of buf are the stream's next bits and the bits
// below them are the bits after those, or zeros. refill() loads the 8 bytes at p whatever the
// count (loading bits again ORs in the same bits), so it has no branch; the owner makes sure
// those 8 bytes are there (RegisterBitSource).
struct RegisterBits {
  const uint8_t* p;
  uint64_t buf;
  uint32_t cnt;

  // At least 56 valid bits afterwards.
  [[gnu::always_inline]] void refill() {
    uint64_t v;
    std::memcpy(&v, p, 8);
    buf |= __builtin_bswap64(v) >> cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
  }
  // The next n bits (0 to 56), after refill().
  [[gnu::always_inline]] uint32_t take(uint32_t n) {
    const auto v = static_cast<uint32_t>((buf >> 1) >> (63 - n));
    buf <<= n;
    cnt -= n;
    return v;
  }
};

// Where a RegisterBits reads a stream that is decoded in steps (lines) of at most `step_bytes`
// bytes each: the data itself while a whole step lies more than 8 bytes before its end, then a
// copy of the data's tail followed by zeros, so that the bits past the data read as zeros and
// no load of a step reads outside memory of ours. It keeps offsets only and may be moved
// between steps.
class RegisterBitSource {
 public:
  RegisterBitSource(const uint8_t* data, uint64_t len, uint64_t step_bytes)
      : data_(data), len_(len), step_bytes_(step_bytes + 8) {}

  // Bits at stream byte `offset` of the current base(), to resume a reader kept between calls.
  RegisterBits at(uint64_t offset, uint64_t buf, uint32_t cnt) const {
    return RegisterBits{base() + offset, buf, cnt};
  }
  uint64_t offset(const RegisterBits& b) const { return static_cast<uint64_t>(b.p - base()); }

  // Before each step: moves b to the padded tail once the step could reach the data's end.
  // False when the tail cannot be allocated.
  bool prepare_step(RegisterBits& b) {
    if (!tail_.empty()) return true;
    const uint64_t at = offset(b);
    if (len_ >= at && len_ - at >= step_bytes_) return true;
    try {
      tail_.assign(len_ - at + step_bytes_, 0);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    if (len_ > at) std::memcpy(tail_.data(), data_ + at, len_ - at);
    origin_ = at;
    b.p = tail_.data();
    return true;
  }
  // Stream bits taken so far.
  uint64_t position(const RegisterBits& b) const { return (origin_ + offset(b)) * 8 - b.cnt; }
  // More bits taken than the data holds.
  bool overrun(const RegisterBits& b) const { return position(b) > len_ * 8; }

 private:
  const uint8_t* base() const { return tail_.empty() ? data_ : tail_.data(); }

  const uint8_t* data_;
  uint64_t len_;
  uint64_t step_bytes_;
  std::vector<uint8_t> tail_;
  uint64_t origin_ = 0;  // the stream byte where tail_ begins
};

}  // namespace trevanoke::raw
