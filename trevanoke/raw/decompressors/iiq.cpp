// Phase One IIQ Sv2 decoding.
#include "trevanoke/raw/decompressors/iiq.h"

#include <algorithm>
#include <array>
#include <limits>

namespace trevanoke::raw {

namespace {

// Bits most significant first from 32-bit words of either byte order over a limited range.
class RowBits {
 public:
  RowBits(base::ByteView bytes, bool big) : bytes_(bytes), big_(big) {}

  uint32_t take(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  uint32_t bit() {
    if (left_ == 0) {
      word_ = load(pos_);
      pos_ += 4;
      left_ = 32;
    }
    --left_;
    return (word_ >> left_) & 1;
  }
  // Drops what is left of the loaded word, then reads bit_in_word bits to land inside the new one.
  void skip_to(uint64_t byte, uint32_t bit_in_word) {
    pos_ = byte;
    left_ = 0;
    for (uint32_t i = 0; i < bit_in_word; ++i) bit();
  }

 private:
  uint32_t load(uint64_t at) const {
    std::array<uint32_t, 4> b{};
    // Bytes past the end read as zero, so bit() needs no end check.
    for (uint32_t i = 0; i < 4; ++i) b[i] = at + i < bytes_.size() ? bytes_.data()[at + i] : 0;
    return big_ ? b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]
                : b[3] << 24 | b[2] << 16 | b[1] << 8 | b[0];
  }

  base::ByteView bytes_;
  bool big_ = false;
  uint64_t pos_ = 0;
  uint32_t word_ = 0;
  uint32_t left_ = 0;
};

// Derives a column parity's new length from its old one, a: 10 keeps it, 11 adds one, 01 takes one
// off. After 00 come up to four zeros, ended by a 1 if fewer, and a last bit picks within the
// pair: 00 01 1 gives 7.
RawResult<int32_t> read_iiq_length(RowBits& bits, int32_t a) {
  int32_t next = 0;
  if (bits.bit() == 1) {
    next = a + static_cast<int32_t>(bits.bit());
  } else if (bits.bit() == 1) {
    if (a == 0) return corrupt("IIQ Sv2 length");
    next = a - 1;
  } else {
    static constexpr std::array<std::array<int32_t, 2>, 5> kCodes{
        {{6, 5}, {4, 7}, {9, 8}, {3, 10}, {12, 11}}};
    std::size_t zeros = 0;
    while (zeros < 4 && bits.bit() == 0) ++zeros;
    next = kCodes[zeros][bits.bit()];
  }
  if (next < 1 || next > 16) return corrupt("IIQ Sv2 length");
  return next;
}

}  // namespace

RawStatus iiq_rows_decode(base::ByteView data, std::span<const uint32_t> row_offsets,
                          bool big_endian, base::PlaneView<uint16_t> image,
                          const CancelFlag* cancel) {
  const std::size_t width = image.width();
  const std::size_t floor8 = width / 8 * 8;
  // The first eight columns and those from the last multiple of 8 on are stored as plain 14-bit
  // values: at width 20 only columns 8 to 15 are coded.
  const std::size_t span_begin = std::min<std::size_t>(width, 8);
  const std::size_t span_end = floor8 < 16 ? 8 : floor8;
  // Eight samples take at most 129 bits: two lengths of 7, 3 for e and eight values of 14. The 8
  // extra bytes make room for the skipped start.
  const uint64_t row_limit = ((width + 7) / 8 * 129 + 7) / 8 + 8;
  for (std::size_t r = 0; r < image.height(); ++r) {
    if (r % 64 == 0 && is_cancelled(cancel)) return cancelled();
    if (r >= row_offsets.size()) return corrupt("IIQ row offsets");
    const uint64_t at = row_offsets[r];
    if (at > data.size()) return corrupt("IIQ row past the end of its data");
    const base::ByteView stream =
        data.sub(at, std::min<uint64_t>(data.size() - at, row_limit)).value();
    RowBits bits(stream, big_endian);
    bits.skip_to(4, 1);
    // Predictors and lengths start afresh in each row, so a row decodes from its own offset alone.
    std::array<int64_t, 2> pred{};
    std::array<int32_t, 2> len{12, 12};
    uint32_t e = 3;
    uint16_t* row = image.row(r);
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t p = j % 2;
      const bool coded = j >= span_begin && j < span_end;
      if (coded && j % 8 == 0) {
        TREVANOKE_ASSIGN_OR_RETURN(len[0], read_iiq_length(bits, len[0]));
        TREVANOKE_ASSIGN_OR_RETURN(len[1], read_iiq_length(bits, len[1]));
        e = bits.bit() == 1 ? 3 : 4 + bits.take(2);
      }
      int64_t value = 0;
      if (coded && len[p] != 12) {
        const uint32_t v = bits.take(e);
        const int64_t d =
            len[p] < static_cast<int32_t>(e) ? 0 : int64_t{v} << (len[p] - static_cast<int32_t>(e));
        // With pred 1000, length 6, e 4 and v 9, d is 36, x is 1000 + 36 - 32 = 1004 and the value
        // 1005. The predictor keeps a negative x + 1 even though the output is then 0.
        const int64_t x = pred[p] + d - (int64_t{1} << (len[p] - 1));
        pred[p] = x + 1;
        value = x < 0 || x == std::numeric_limits<int32_t>::max() ? 0 : x + 1;
      } else {
        value = bits.take(14);
        pred[p] = value;
      }
      // The cap keeps the product at 65532 or less, within 16 bits.
      row[j] = static_cast<uint16_t>(std::min<int64_t>(value, 16383) * 4);
    }
  }
  return {};
}

}  // namespace trevanoke::raw
