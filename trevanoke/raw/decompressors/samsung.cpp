// Samsung SRW block and tile decoding.
#include "trevanoke/raw/decompressors/samsung.h"

#include <algorithm>
#include <array>
#include <utility>

namespace trevanoke::raw {

namespace {

// Bits most significant first from 32-bit little-endian words; bytes past the data read as 0.
class WordBits {
 public:
  explicit WordBits(base::ByteView data) : data_(data) {}

  // Drops whatever is left of the loaded word, so the next take() loads a fresh word beginning at
  // byte `at`, which need not be a multiple of 4.
  void reset(uint64_t at) {
    pos_ = at;
    buffer_ = 0;
    count_ = 0;
  }
  // The byte just after the last loaded word, not the bit reached: after reset(16) and take(1) it
  // is 20.
  uint64_t position() const { return pos_; }

  // n may be at most 32, as the result is cut to 32 bits. A read may straddle two words; v is 64
  // bits wide so that a shift by a whole word is defined.
  uint32_t take(uint32_t n) {
    if (n == 0) return 0;
    uint64_t v = 0;
    uint32_t left = n;
    while (left > 0) {
      if (count_ == 0) refill();
      const uint32_t k = std::min(left, count_);
      v = v << k | ((buffer_ >> (count_ - k)) & ((uint64_t{1} << k) - 1));
      count_ -= k;
      left -= k;
    }
    return static_cast<uint32_t>(v);
  }

 private:
  void refill() {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t at = pos_ + i;
      if (at < data_.size()) w |= uint32_t{data_.data()[at]} << (8 * i);
    }
    // Moves on past the end of the data too, so a truncated stream yields zeros and the decode
    // still ends.
    pos_ += 4;
    buffer_ = w;
    count_ = 32;
  }

  base::ByteView data_;
  uint64_t pos_ = 0;
  uint64_t buffer_ = 0;
  uint32_t count_ = 0;
};

// The low `bits` bits of v as a signed number (32 bits stay as they are).
int32_t sign_extend(uint32_t v, uint32_t bits) {
  if (bits >= 32) return static_cast<int32_t>(v);
  const uint32_t sign = uint32_t{1} << (bits - 1);
  return static_cast<int32_t>((v ^ sign) - sign);
}

}  // namespace

RawStatus samsung_blocks_decode(base::ByteView data, std::span<const uint32_t> row_offsets,
                                base::PlaneView<uint16_t> image, const CancelFlag* cancel) {
  const std::size_t width = image.width(), height = image.height();
  WordBits bits(data);
  for (std::size_t r = 0; r < height; ++r) {
    if (r % 64 == 0 && is_cancelled(cancel)) return cancelled();
    // A row without an offset starts at the end of the data: every field is 0, so the lengths
    // stay, the differences are 0 and the row comes out as 128.
    bits.reset(r < row_offsets.size() ? row_offsets[r] : data.size());
    // The lengths carry over from block to block within a row and start afresh with each row.
    std::array<int32_t, 4> len{};
    len.fill(r < 2 ? 7 : 4);
    uint16_t* row = image.row(r);
    for (std::size_t c0 = 0; c0 < width; c0 += 16) {
      const uint32_t direction = bits.take(1);
      std::array<uint32_t, 4> op{};
      for (auto& o : op) o = bits.take(2);
      for (std::size_t k = 0; k < 4; ++k) {
        if (op[k] == 3) {
          len[k] = static_cast<int32_t>(bits.take(4));
        } else if (op[k] == 2) {
          len[k] -= 1;
        } else if (op[k] == 1) {
          len[k] += 1;
        }
      }
      for (std::size_t i = 0; i < 16; ++i) {
        // Even columns are read before odd ones: 0, 2 to 14, then 1, 3 to 15.
        const std::size_t c = i < 8 ? 2 * i : 2 * (i - 8) + 1;
        // One length serves four columns of one parity in one half of the block: column 9 takes
        // entry 1 | 2 = 3.
        const int32_t l = len[(c >> 3) | ((c & 1) << 1)];
        // Steps can take a length below 0 or above 32; the first reads no bits, the second is
        // capped at 32.
        const int32_t diff = l <= 0 ? 0
                                    : sign_extend(bits.take(static_cast<uint32_t>(std::min(l, 32))),
                                                  static_cast<uint32_t>(std::min(l, 32)));
        int32_t prediction = 0;
        if (direction == 0) {
          // All samples of a block start from the last sample of their parity in the block before,
          // at c0 - 2 or c0 - 1.
          prediction = c0 == 0 ? 128 : row[c0 - ((c & 1) != 0 ? 1 : 2)];
        } else {
          const std::size_t back = (c & 1) != 0 ? 2 : 1;
          const std::size_t x = c0 + c;
          if (r >= back && x < width) prediction = image.row(r - back)[x];
        }
        // The bits of columns past the width are still taken above, since the odd columns follow
        // the even ones in the stream.
        if (c0 + c < width) {
          row[c0 + c] = static_cast<uint16_t>(static_cast<uint32_t>(prediction + diff) & 0xFFFF);
        }
      }
    }
  }
  // The swap waits until all rows are decoded, because the vertical predictions read the unswapped
  // layout. An odd last row or column stays in place.
  for (std::size_t r = 0; r + 1 < height; r += 2) {
    if ((r / 2) % 128 == 0 && is_cancelled(cancel)) return cancelled();
    for (std::size_t c = 0; c + 1 < width; c += 2) {
      std::swap(image.row(r)[c + 1], image.row(r + 1)[c]);
    }
  }
  return {};
}

// There is no offset table: a row's start follows from where the previous row stopped reading, so
// rows must be decoded in order.
RawStatus samsung_tiles_decode(base::ByteView data, uint32_t bits_per_sample,
                               base::PlaneView<uint16_t> image, const CancelFlag* cancel) {
  const std::size_t width = image.width(), height = image.height();
  const uint8_t option = data.size() >= 10 ? data.data()[9] : 0;
  const int32_t initial =
      data.size() > 14 ? base::load<uint16_t>(data.data() + 12, base::ByteOrder::kLittle) : 0;
  const int64_t top =
      bits_per_sample == 0 ? 1 : (int64_t{1} << std::min<uint32_t>(bits_per_sample, 16)) - 1;
  if (width < 16) {
    for (std::size_t r = 0; r < height; r += 64) {
      if (is_cancelled(cancel)) return cancelled();
    }
    return {};
  }
  // Flat reads of the image: an index before the start or past the end reads as 0.
  const auto flat = [&](int64_t index) -> int32_t {
    if (index < 0) return 0;
    const auto i = static_cast<uint64_t>(index);
    // Columns run on across row ends: with a width of 32, index 35 is row 1, column 3.
    const uint64_t y = i / width, x = i % width;
    if (y >= height) return 0;
    return image.row(y)[x];
  };
  static constexpr std::array<int32_t, 7> kA{-4, -2, -2, 0, 0, 2, 4};
  static constexpr std::array<int32_t, 7> kB{-4, -2, 0, 0, 2, 2, 4};
  WordBits bits(data);
  uint64_t position = 14;
  // Unlike the state set up in the row loop, these lengths outlive a row, for tiles that keep the
  // previous ones.
  std::array<int32_t, 4> len{};
  for (std::size_t r = 0; r < height; ++r) {
    if (r % 64 == 0 && is_cancelled(cancel)) return cancelled();
    // Rows start at multiples of 16 bytes from the data start: 14 becomes 16, and 36 becomes 48.
    position = (position + 15) / 16 * 16;
    bits.reset(position);
    int32_t mag = 0;
    uint32_t mode = 7;
    const int32_t v = r < 2 ? 7 : 4;
    std::array<std::pair<int32_t, int32_t>, 3> lent{};
    lent.fill({v, v});
    // The neighbour lines of even and odd columns: (row, column shift).
    const auto r64 = static_cast<int64_t>(r);
    const std::array<std::pair<int64_t, int64_t>, 2> lines =
        r % 2 == 0 ? std::array<std::pair<int64_t, int64_t>, 2>{{{r64 - 1, 1}, {r64 - 2, 0}}}
                   : std::array<std::pair<int64_t, int64_t>, 2>{{{r64 - 2, 0}, {r64 - 1, -1}}};
    uint16_t* row = image.row(r);
    for (std::size_t t0 = 0; t0 + 15 < width; t0 += 16) {
      if ((option & 4) == 0 && t0 % 64 == 0) {
        const uint32_t i = bits.take(2);
        if (i == 1) {
          mag -= 2;
        } else if (i == 2) {
          mag += 2;
        } else if (i == 3) {
          mag = static_cast<int32_t>(bits.take(12));
        }
      }
      if ((option & 2) != 0) {
        // One bit chooses between mode 7 (bit 0) and mode 3 (bit 1); without this option, a set
        // bit keeps the mode of the previous tile.
        mode = 7 - 4 * bits.take(1);
      } else if (bits.take(1) == 0) {
        mode = bits.take(3);
      }
      if ((option & 1) != 0 || bits.take(1) == 0) {
        std::array<uint32_t, 4> q{};
        for (auto& x : q) x = bits.take(2);
        for (std::size_t k = 0; k < 4; ++k) {
          // Groups k and k + 2 share a pair, and taking the older value gives each group its own
          // history. From {7, 7}, a +1 for group 0 leaves {7, 8}; no change for group 2 leaves {8,
          // 7}, so group 0 of the next tile to read lengths starts from 8.
          auto& p = lent[((r & 1) * 2 + (k & 1)) % 3];
          int32_t next = p.first;
          if (q[k] == 1) {
            next = p.first + 1;
          } else if (q[k] == 2) {
            next = p.first - 1;
          } else if (q[k] == 3) {
            next = static_cast<int32_t>(bits.take(4));
          }
          p = {p.second, next};
          len[k] = next;
        }
      }
      for (std::size_t c = 0; c < 16; ++c) {
        // Odd rows read their odd columns first: c = 1 is column 2 in an even row and 3 in an odd
        // one.
        const std::size_t x = t0 + ((((c & 7) << 1) | (c >> 3)) ^ (r & 1));
        int64_t prediction = 0;
        // The first two rows lack the lines above that the other modes need. Handling mode 7 here
        // also keeps the index into kA and kB within 0 to 6.
        if (mode == 7 || r < 2) {
          prediction = t0 == 0 ? initial : row[t0 - 2 + (x & 1)];
        } else {
          // One parity looks at the row above, one column aside, the other two rows straight up:
          // in row 4, column 6 centres on row 3, column 7, and column 7 on row 2, column 7.
          const auto [line_row, shift] = lines[x & 1];
          const int64_t base = line_row * static_cast<int64_t>(width) + shift;
          const auto xi = static_cast<int64_t>(x);
          // The mean of two neighbours, halves rounded up: 100 and 103 give 102.
          prediction = ((flat(base + xi + kA[mode]) + 1) + flat(base + xi + kB[mode])) >> 1;
        }
        // Indexed by reading order, not by column, so a length covers four samples read in
        // succession.
        const int32_t l = len[c >> 2];
        int64_t diff = 0;
        if (l >= 1) {
          const uint32_t n = static_cast<uint32_t>(std::min(l, 32));
          const uint32_t raw = bits.take(n);
          diff = l < 32 ? sign_extend(raw, n) : static_cast<int64_t>(raw);
        }
        // With mag 2, a prediction of 100 and a difference of 3 give 100 + 2 + 3 * 5 = 117; with
        // mag 0 the difference is added unscaled.
        const int64_t sample = prediction + mag + diff * (2 * int64_t{mag} + 1);
        row[x] = static_cast<uint16_t>(std::clamp<int64_t>(sample, 0, top));
      }
    }
    position = bits.position();
  }
  return {};
}

}  // namespace trevanoke::raw
