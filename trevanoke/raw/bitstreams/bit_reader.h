// The most-significant-bit-first bit reader over a borrowed byte range, in plain mode or in JPEG
// mode (byte stuffing dropped, the first marker ends the data), feeding zero bytes past the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trevanoke::raw {

// A plain value owned by one decoding pass. It never fails and never reads outside its range:
// once the data is exhausted (or a marker is met in JPEG mode) it feeds zero bytes and counts
// them in `zeros`, and the decoders judge truncation from that count.
struct BitReader {
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  uint64_t pos = 0;
  uint64_t buffer = 0;  // next unread bit is bit 63; every bit below the valid ones is 0
  uint64_t zeros = 0;   // zero bytes fed in place of data
  uint32_t count = 0;   // valid bits in buffer, 0 to 64
  bool jpeg = false;
  bool marker = false;  // JPEG mode: a marker has been reached

  BitReader() = default;
  BitReader(const uint8_t* d, uint64_t n, bool jpeg_mode) : data(d), len(n), jpeg(jpeg_mode) {}

  // A plain or JPEG reader that starts at bit `bit` of the range; its position() counts from the
  // byte floor(bit / 8), so the owner adds 8 * floor(bit / 8).
  static BitReader at_bit(const uint8_t* d, uint64_t n, uint64_t bit, bool jpeg_mode) {
    const uint64_t byte = bit / 8;
    BitReader r =
        byte <= n ? BitReader(d + byte, n - byte, jpeg_mode) : BitReader(d + n, 0, jpeg_mode);
    r.fill(static_cast<uint32_t>(bit % 8));
    return r;
  }

  // Stream bits taken so far: (pos + zeros) * 8 - count.
  uint64_t position() const { return (pos + zeros) * 8 - count; }

  // Zero bits taken past the data, 0 when none.
  uint64_t zero_bits_taken() const {
    const uint64_t z = zeros * 8;
    return z > count ? z - count : 0;
  }
  bool overrun() const { return zeros * 8 > count; }

  // Appends whole bytes while count <= 56, so that 57 to 64 bits are valid afterwards.
  void refill() {
    if (count > 56) return;
    if (!marker && pos + 8 <= len) {
      uint64_t v;
      std::memcpy(&v, data + pos, 8);
      v = __builtin_bswap64(v);
      // In JPEG mode the wide load is only used when none of the 8 bytes is 0xFF.
      const uint64_t inv = ~v;
      const bool has_ff = ((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) != 0;
      if (!jpeg || !has_ff) {
        const uint32_t bytes = ((56 - count) >> 3) + 1;  // count + 8 * bytes lies in 57..64
        const uint32_t new_count = count + 8 * bytes;
        uint64_t add = v >> count;
        if (new_count < 64) add &= ~(~0ull >> new_count);
        buffer |= add;
        count = new_count;
        pos += bytes;
        return;
      }
    }
    while (count <= 56) {
      const uint64_t b = fetch_byte();
      buffer |= b << (56 - count);
      count += 8;
    }
  }

  // Takes the next n bits (0 to 57) as an unsigned number, first bit most significant.
  uint64_t fill(uint32_t n) {
    if (n == 0) return 0;
    if (count < n) refill();
    const uint64_t v = buffer >> (64 - n);
    buffer <<= n;
    count -= n;
    return v;
  }

  // The next 16 bits without taking them.
  uint32_t peek16() {
    if (count < 16) refill();
    return static_cast<uint32_t>(buffer >> 48);
  }

  // Takes n bits already made available by a peek (n <= bits peeked).
  void consume(uint32_t n) {
    buffer <<= n;
    count -= n;
  }

  void skip1() {
    if (count == 0) refill();
    buffer <<= 1;
    count -= 1;
  }

  // Restart reset: buffered bits are dropped and the marker flag cleared; the owner moves pos.
  void restart_reset() {
    buffer = 0;
    count = 0;
    zeros = 0;
    marker = false;
  }

 private:
  uint64_t fetch_byte() {
    if (!jpeg) {
      if (pos < len) return data[pos++];
      ++zeros;
      return 0;
    }
    if (pos >= len || marker) {
      ++zeros;
      return 0;
    }
    const uint8_t b = data[pos++];
    if (b != 0xFF) return b;
    if (pos == len) return 0xFF;
    if (data[pos] == 0x00) {
      ++pos;
      return 0xFF;
    }
    --pos;
    marker = true;
    ++zeros;
    return 0;
  }
};

// A BitReader's buffered bits copied into locals for a hot loop, so that they stay in registers:
// the reader is touched only to refill, between load() and store(). store() clears the bits
// below the valid ones, as the reader expects them.
struct HeldBits {
  BitReader& reader;
  uint64_t buffer;
  uint32_t count;
  explicit HeldBits(BitReader& r) : reader(r), buffer(r.buffer), count(r.count) {}
  HeldBits(const HeldBits&) = delete;
  HeldBits& operator=(const HeldBits&) = delete;
  void store() {
    reader.buffer = count == 0 ? 0 : buffer & (~0ull << (64 - count));
    reader.count = count;
  }
  void load() {
    buffer = reader.buffer;
    count = reader.count;
  }
  void consume(uint32_t n) {
    buffer <<= n;
    count -= n;
  }
};

}  // namespace trevanoke::raw
