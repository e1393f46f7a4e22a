/*
 * Writes uncompressed samples row by row into a plane the caller owns. packed_decode first
 * rebuilds each stored row in a scratch buffer, with filler removed and byte groups reversed, and
 * then reads samples from it as a bit stream. decode_packed_interlaced runs that function once per
 * field and spreads the results over alternate output rows. The two word decoders skip the bit
 * reader and share the helpers that bound a row by the available data and convert its words.
 */
#include "trevanoke/raw/decompressors/packed.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

std::expected<void, RawError> packed_decode(base::ByteView data, const PackedLayout& layout,
                                            uint64_t stride, base::PlaneView<uint16_t> output,
                                            const CancelFlag* cancel) {
  const uint64_t width = output.width();
  if (width == 0) return {};
  const uint64_t rows = output.height();
  const uint64_t group = layout.group == 0 ? 1 : std::min<uint64_t>(layout.group, 4);
  const uint32_t bits = layout.bits;
  // Bytes that hold ten samples, rounded up: 12 bits give (120 + 7) / 8 = 15.
  const uint64_t run = (10ull * bits + 7) / 8;
  std::vector<uint8_t> scratch;
  for (uint64_t r = 0; r < rows; ++r) {
    if (r % 256 == 0 && is_cancelled(cancel)) return cancelled();
    uint64_t start;
    // Row starts do not decrease with r, so once one overflows or passes the data, no later row
    // can be read either.
    if (!base::checked_mul(r, stride, &start) || start >= data.size()) break;
    // Clamping the stride to the remaining bytes first keeps the addition from overflowing. The
    // last row may therefore be shorter than the stride.
    const uint64_t end =
        std::min<uint64_t>(data.size(), start + std::min<uint64_t>(stride, data.size() - start));
    const uint8_t* row = data.data() + start;
    const uint64_t n = end - start;
    scratch.clear();
    if (layout.filler != 0 && run > 0) {
      // With run 15 and filler 1, bytes 0 to 14 are kept, 15 is skipped, 16 to 30 are kept, and so
      // on. Both steps are clamped to n, so a row may end inside a run or its filler.
      for (uint64_t p = 0; p < n;) {
        const uint64_t take = std::min(run, n - p);
        scratch.insert(scratch.end(), row + p, row + p + take);
        p += take;
        p += std::min<uint64_t>(layout.filler, n - p);
      }
    } else {
      scratch.assign(row, row + n);
    }
    if (group > 1) {
      // Groups are counted after the filler is gone and restart with each row. A short last group
      // is reversed within itself: with group 4, bytes 0 1 2 3 4 5 become 3 2 1 0 5 4.
      for (uint64_t g = 0; g < scratch.size(); g += group) {
        std::reverse(scratch.begin() + static_cast<std::ptrdiff_t>(g),
                     scratch.begin() + static_cast<std::ptrdiff_t>(
                                           std::min<uint64_t>(g + group, scratch.size())));
      }
    }
    uint16_t* out = output.row(r);
    if (bits == 0) continue;
    BitReader reader(scratch.data(), scratch.size(), false);
    if (layout.index_xor == 0) {
      if (bits <= 16) {
        for (uint64_t i = 0; i < width; ++i) out[i] = static_cast<uint16_t>(reader.fill(bits));
      } else {
        for (uint64_t i = 0; i < width; ++i)
          out[i] = static_cast<uint16_t>(reader.fill(std::min(bits, 57u)));
      }
    } else {
      for (uint64_t i = 0; i < width; ++i) {
        // The sample is read even when its position is then rejected, so that the reader stays
        // aligned for the next one. With index_xor 1 and width 5, sample 4 maps to 5 and is
        // dropped, and position 4 is not written.
        const uint64_t v = reader.fill(std::min(bits, 57u));
        const uint64_t at = i ^ layout.index_xor;
        if (at < width) out[at] = static_cast<uint16_t>(v);
      }
    }
  }
  return {};
}

std::expected<void, RawError> decode_packed_interlaced(base::ByteView data,
                                                       const PackedLayout& layout, uint64_t stride,
                                                       base::PlaneView<uint16_t> output,
                                                       const CancelFlag* cancel) {
  const uint64_t width = output.width();
  if (width == 0) return {};
  const uint64_t rows = output.height();
  // Rounded up so the even field fits: 5 rows need 3 scratch rows, of which the odd field copies
  // back only 2.
  const uint64_t half = (rows + 1) / 2;
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> scratch, allocate_unset_samples(width, half));
  uint64_t field1 = 0;
  // Overflow saturates to the maximum, which leaves the second field with an empty view instead of
  // a wrapped offset. Otherwise stride 3000 with 3 rows gives 9000, rounded up to 10240.
  if (!base::checked_mul(stride, half, &field1)) field1 = UINT64_MAX;
  field1 = field1 > UINT64_MAX - 2047 ? UINT64_MAX : (field1 + 2047) / 2048 * 2048;
  for (uint64_t f = 0; f < 2; ++f) {
    // Cleared for both fields, because packed_decode leaves rows past the data untouched. Without
    // this the odd field could show rows of the even one.
    scratch.fill(0);
    base::ByteView fd =
        f == 0 ? data
               : (field1 < data.size() ? base::ByteView(data.data() + field1, data.size() - field1)
                                       : base::ByteView());
    TREVANOKE_TRY(packed_decode(fd, layout, stride, scratch.view(), cancel));
    for (uint64_t k = 0; f + 2 * k < rows; ++k) {
      if (k % 256 == 0 && is_cancelled(cancel)) return cancelled();
      std::memcpy(output.row(f + 2 * k), scratch.row(k), width * sizeof(uint16_t));
    }
  }
  return {};
}

namespace {

// `count` words from p into one output row.
template <bool kBigEndian>
void words_into_row(const uint8_t* p, uint64_t count, uint32_t shift, uint16_t* out) {
  for (uint64_t i = 0; i < count; ++i) {
    // The caller must have bounded count so that 2 * count bytes are readable at p. Little-endian
    // bytes 0x34 0x12 form 0x1234, which a shift of 4 turns into 0x123.
    const uint32_t w = kBigEndian ? (p[2 * i] << 8) | p[2 * i + 1] : p[2 * i] | (p[2 * i + 1] << 8);
    out[i] = static_cast<uint16_t>(w >> shift);
  }
}

// How many of the data's `words` fall in row y of an output `width` samples wide (row y starts
// at word y * width).
uint64_t words_of_row(uint64_t words, uint64_t width, uint64_t y) {
  const uint64_t first = y * width;
  // With 10 words and width 4, rows 0 to 3 get 4, 4, 2 and 0 words. The first test also keeps the
  // subtraction from going below zero.
  return first >= words ? 0 : std::min(width, words - first);
}

}  // namespace

std::expected<void, RawError> word_decode(base::ByteView data, bool big_endian, uint32_t shift,
                                          base::PlaneView<uint16_t> output,
                                          const CancelFlag* cancel) {
  const uint64_t width = output.width(), words = data.size() / 2;
  const uint32_t sh = std::min(shift, 15u);
  // Polls about every 1,048,576 samples.
  const uint64_t poll_rows = width == 0 ? 1 : std::max<uint64_t>(1, 1048576 / width);
  for (uint64_t y = 0; y < output.height(); ++y) {
    const uint64_t count = words_of_row(words, width, y);
    // Comes before the pointer is formed, so p always points inside the data. It also means that
    // data without a whole word succeeds without polling the flag.
    if (count == 0) break;
    if (y % poll_rows == 0 && is_cancelled(cancel)) return cancelled();
    const uint8_t* p = data.data() + 2 * y * width;
    if (big_endian) {
      words_into_row<true>(p, count, sh, output.row(y));
    } else {
      words_into_row<false>(p, count, sh, output.row(y));
    }
  }
  return {};
}

std::expected<void, RawError> words_shift4_parallel(base::ByteView data,
                                                    base::PlaneView<uint16_t> output,
                                                    uint64_t rows_per_task,
                                                    const CancelFlag* cancel) {
  if (rows_per_task == 0) rows_per_task = 1;
  const uint64_t width = output.width(), words = data.size() / 2;
  // Rounded up so a partial block gets its own task: 100 rows at 32 per task make 4 tasks, the
  // last with 4 rows.
  const uint64_t tasks = (output.height() + rows_per_task - 1) / rows_per_task;
  return parallel_for_each_index(tasks, [&](std::size_t t) -> std::expected<void, RawError> {
    // Polled once per task, so rows_per_task also bounds how much work a started task finishes
    // after cancellation.
    if (is_cancelled(cancel)) return cancelled();
    const uint64_t y0 = t * rows_per_task,
                   y1 = std::min<uint64_t>(output.height(), y0 + rows_per_task);
    // Each task index covers its own range of rows, so tasks share only the input and need no lock
    // on the output.
    for (uint64_t y = y0; y < y1; ++y) {
      const uint64_t count = words_of_row(words, width, y);
      if (count == 0) break;
      words_into_row<false>(data.data() + 2 * y * width, count, 4, output.row(y));
    }
    return {};
  });
}

}  // namespace trevanoke::raw
