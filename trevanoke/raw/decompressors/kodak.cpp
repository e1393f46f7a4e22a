// Kodak DCS compressed decoding.
#include "trevanoke/raw/decompressors/kodak.h"

#include <algorithm>
#include <array>

namespace trevanoke::raw {

namespace {

struct Bytes {
  base::ByteView data;
  uint32_t at(uint64_t i) const { return i < data.size() ? data.data()[i] : 0; }
  uint32_t word16(uint64_t i, bool big) const {
    return big ? at(i) << 8 | at(i + 1) : at(i + 1) << 8 | at(i);
  }
};

// One block of n samples at byte position p; returns the position after it.
uint64_t decode_block(const Bytes& in, uint64_t p, uint32_t n, bool big, uint16_t* out) {
  // Lengths are stored for n rounded up to a multiple of 4, two to a byte with the low nibble
  // first: 5 samples bring 8 lengths in 4 bytes.
  const uint32_t bsize = (n + 3) & ~3u;
  std::array<uint8_t, 256> lengths{};
  bool packed = false;
  for (uint32_t i = 0; i < bsize / 2; ++i) {
    const uint32_t b = in.at(p + i);
    // Lengths run from 0 to 12. A larger nibble, low or high (b above 0xCF), means the bytes are
    // not lengths, and the block is read again from p as packed samples.
    if ((b & 15) >= 13 || b > 207) {
      packed = true;
      break;
    }
    lengths[2 * i] = static_cast<uint8_t>(b & 15);
    lengths[2 * i + 1] = static_cast<uint8_t>(b >> 4);
  }
  if (packed) {
    const uint32_t groups = (bsize + 7) / 8;
    std::array<uint16_t, 264> s{};
    for (uint32_t g = 0; g < groups; ++g) {
      std::array<uint32_t, 6> w{};
      for (uint32_t k = 0; k < 6; ++k) w[k] = in.word16(p + 12 * g + 2 * k, big);
      uint16_t* o = s.data() + 8 * g;
      // The low 12 bits of the six words are samples 2 to 7; their spare top nibbles make samples
      // 0 and 1, so 0xA, 0xB and 0xC in words 0, 2 and 4 give 0xABC.
      o[0] = static_cast<uint16_t>((w[0] >> 12) << 8 | (w[2] >> 12) << 4 | (w[4] >> 12));
      o[1] = static_cast<uint16_t>((w[1] >> 12) << 8 | (w[3] >> 12) << 4 | (w[5] >> 12));
      for (uint32_t k = 0; k < 6; ++k) o[2 + k] = static_cast<uint16_t>(w[k] & 0xFFF);
    }
    std::copy_n(s.begin(), n, out);
    return p + 12 * uint64_t{groups};
  }
  uint64_t pos = p + bsize / 2;
  uint64_t buffer = 0;
  uint32_t bits = 0;
  // The rounded n is an odd multiple of 4 here, such as 12 with 6 length bytes; taking 2 bytes
  // first puts the 4-byte refills on a multiple of 4 from p.
  if (((n + 3) & 4) != 0) {
    buffer = in.at(pos) << 8 | in.at(pos + 1);
    bits = 16;
    pos += 2;
  }
  std::array<int32_t, 2> sum{};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = lengths[i];
    int32_t value = 0;
    if (len != 0) {
      if (bits < len) {
        // Two big-endian words, the first in the lower half, whatever `big` says. Fewer than 12
        // bits are held at this point, so the buffer cannot overflow.
        const uint64_t word = (in.at(pos) << 8 | in.at(pos + 1)) |
                              uint64_t{in.at(pos + 2) << 8 | in.at(pos + 3)} << 16;
        buffer |= word << bits;
        bits += 32;
        pos += 4;
      }
      const auto v = static_cast<uint32_t>(buffer & ((uint64_t{1} << len) - 1));
      buffer >>= len;
      bits -= len;
      // With len 3, v = 5 has its top bit set and stays 5, while v = 2 becomes 2 - 7 = -5.
      value = (v >> (len - 1)) & 1 ? static_cast<int32_t>(v)
                                   : static_cast<int32_t>(v) - ((int32_t{1} << len) - 1);
    }
    sum[i & 1] += value;
    out[i] = static_cast<uint16_t>(static_cast<uint32_t>(sum[i & 1]) & 0xFFFF);
  }
  return pos;
}

}  // namespace

RawStatus kodak_decode(base::ByteView data, bool big_endian, base::PlaneView<uint16_t> output,
                       const CancelFlag* cancel) {
  const Bytes in{data};
  const std::size_t width = output.width();
  uint64_t p = 0;
  for (std::size_t r = 0; r < output.height(); ++r) {
    if (r % 16 == 0 && is_cancelled(cancel)) return cancelled();
    uint16_t* row = output.row(r);
    for (std::size_t x = 0; x < width;) {
      const auto n = static_cast<uint32_t>(std::min<std::size_t>(256, width - x));
      p = decode_block(in, p, n, big_endian, row + x);
      x += n;
    }
  }
  return {};
}

}  // namespace trevanoke::raw
