/*
 * Turns one continuous bit stream into 16-bit samples in raster order. Each sample's code is read
 * with a length drawn from the carry of its column parity, corrected by a running bias, and added
 * to what predict() finds in samples already written to the output. Since both the code lengths
 * and the predictions feed on earlier results, rows and columns cannot be reordered or decoded
 * separately.
 */
#include "trevanoke/raw/decompressors/olympus.h"

#include <bit>
#include <cstdlib>

#include "trevanoke/raw/bitstreams/bit_reader.h"

namespace trevanoke::raw {

namespace {

constexpr uint32_t kCancelRows = 64;

struct Carry {
  uint32_t magnitude = 0;  // the last magnitude (its low 16 bits pick the code length)
  int32_t bias = 0;
  int32_t small_run = 0;  // consecutive magnitudes of at most 16
};

// Needs row r - 2 and column c - 2 already decoded. With nw strictly between w and n, a step above
// 32 selects the gradient: w 100, nw 150, n 200 gives 150.
int32_t predict(base::PlaneView<uint16_t> out, std::size_t r, std::size_t c) {
  if (r < 2 && c < 2) return 0;
  if (r < 2) return out(c - 2, r);
  if (c < 2) return out(c, r - 2);
  const int32_t w = out(c - 2, r), n = out(c, r - 2), nw = out(c - 2, r - 2);
  if ((w < nw && nw < n) || (n < nw && nw < w)) {
    if (std::abs(w - nw) > 32 || std::abs(n - nw) > 32) return w + n - nw;
    return (w + n) >> 1;
  }
  return std::abs(w - nw) > std::abs(n - nw) ? w : n;
}

}  // namespace

RawStatus olympus_decode(base::ByteView data, const OlympusParams& params,
                         base::PlaneView<uint16_t> out, const CancelFlag* cancel) {
  const base::ByteView stream =
      data.size() > params.skip
          ? base::ByteView(data.data() + params.skip, data.size() - params.skip)
          : base::ByteView();
  BitReader reader(stream.data(), stream.size(), false);
  for (std::size_t r = 0; r < out.height(); ++r) {
    if (r % kCancelRows == 0 && is_cancelled(cancel)) return cancelled();
    Carry carry[2];
    for (std::size_t c = 0; c < out.width(); ++c) {
      Carry& k = carry[c & 1];
      const uint32_t b = k.small_run < 3 ? 2 : 0;
      // A last magnitude of 300 with b = 2 gives nbits 7, since 300 >> 9 is the first zero.
      uint32_t nbits = 2 + b;
      while (((k.magnitude & 0xFFFF) >> (nbits + b)) != 0) ++nbits;
      const uint32_t head = static_cast<uint32_t>(reader.fill(3));
      const bool negative = (head & 4) != 0;
      const uint32_t low = head & 3;
      const uint32_t look = reader.peek16() >> 4;  // the next 12 bits
      uint32_t high;
      if (look != 0) {
        // Counts leading zeros in the 12-bit window: 0x100 gives 23 - 20 = 3, and 4 bits are
        // consumed with the ending one.
        high = static_cast<uint32_t>(std::countl_zero(look)) - 20;
        reader.consume(high + 1);
      } else {
        reader.consume(12);
        high = nbits <= 15 ? static_cast<uint32_t>(reader.fill(16 - nbits)) >> 1 : 0;
      }
      // nbits stays at most 16: the loop above looks at 16 bits of the last magnitude.
      k.magnitude = (high << nbits) | static_cast<uint32_t>(reader.fill(nbits));
      // A negative sign inverts the bits, so magnitude 5 becomes -6 before the bias.
      const uint32_t diff_bits =
          (k.magnitude ^ (negative ? 0xFFFFFFFFu : 0u)) + static_cast<uint32_t>(k.bias);
      // 32-bit wrapping arithmetic, then an arithmetic shift.
      const uint32_t bias_bits = 3u * diff_bits + static_cast<uint32_t>(k.bias);
      k.bias = static_cast<int32_t>(bias_bits) >> 5;
      k.small_run = k.magnitude > 16 ? 0 : k.small_run + 1;
      const uint32_t sample = static_cast<uint32_t>(predict(out, r, c)) + 4u * diff_bits + low;
      out(c, r) = static_cast<uint16_t>(sample);
    }
  }
  return {};
}

}  // namespace trevanoke::raw
