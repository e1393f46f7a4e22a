/*
 * Builds the code table and rebuilds samples from coded differences, either in one sequential pass
 * or in two stages. The staged path lets speculative_decode put the differences into the output
 * plane, then sums them in place: first down the two leading columns, serially, then along the
 * rows in parallel. Sums are kept in unsigned 32-bit values and stored as their low 16 bits, so
 * both paths wrap the same way. When the speculative result is not accepted, the sequential pass
 * decodes the whole plane again.
 */
#include "trevanoke/raw/decompressors/pentax.h"

#include <algorithm>
#include <array>
#include <vector>

#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/decompressors/segment_parallel.h"

namespace trevanoke::raw {

namespace {

constexpr uint32_t kCancelRows = 64;
constexpr uint64_t kDeclaredSlack = 65536;

RawStatus decode_sequential(base::ByteView data, const HuffmanTable12& table,
                            base::PlaneView<uint16_t> out, const CancelFlag* cancel) {
  BitReader reader(data.data(), data.size(), false);
  // Indexed by row parity and column: row 2 continues from row 0, and row 3 from row 1. The
  // horizontal pair is reloaded from these in each row.
  uint32_t vpred[2][2] = {};
  for (std::size_t r = 0; r < out.height(); ++r) {
    if (r % kCancelRows == 0 && is_cancelled(cancel)) return cancelled();
    uint16_t* row = out.row(r);
    uint32_t hpred[2] = {};
    for (std::size_t c = 0; c < out.width(); ++c) {
      const uint32_t d = static_cast<uint32_t>(pentax_decode_diff(reader, table));
      if (c < 2) {
        vpred[r & 1][c] += d;
        hpred[c] = vpred[r & 1][c];
      } else {
        hpred[c & 1] += d;
      }
      row[c] = static_cast<uint16_t>(hpred[c & 1]);
    }
  }
  return {};
}

}  // namespace

RawResult<HuffmanTable12> pentax_huffman_table(base::ByteView bytes, bool big_endian) {
  if (bytes.size() < 2) return corrupt("Pentax Huffman table");
  const base::ByteOrder order = big_endian ? base::ByteOrder::kBig : base::ByteOrder::kLittle;
  const uint32_t w = bytes.read_at<uint16_t>(0, order).value_or(0);
  // The result is 0 to 15: w = 3 gives 15 codes, while w = 4 gives none and returns the table with
  // no codes entered.
  const uint32_t depth = (w + 12) & 15;
  HuffmanTable12 table;
  if (depth == 0) return table;
  if (bytes.size() < 14 + 3 * depth) return corrupt("Pentax Huffman table");
  for (uint32_t c = 0; c < depth; ++c) {
    const uint32_t t = bytes.read_at<uint16_t>(14 + 2 * c, order).value_or(0);
    const uint32_t l = bytes[14 + 2 * depth + c];
    if (l == 0 || l > 12) return corrupt("Pentax Huffman code length");
    // Codes are aligned to the top of 12 bits, so length 3 fills 512 entries from t. The mask
    // keeps indices inside the table, and a later code overwrites an earlier one.
    for (uint32_t k = 0; k < (4096u >> l); ++k) {
      table.entries[(t + k) & 4095] = {static_cast<uint8_t>(l), static_cast<uint8_t>(c)};
    }
  }
  return table;
}

RawStatus pentax_decode(base::ByteView data, const HuffmanTable12& table,
                        base::PlaneView<uint16_t> out, const PentaxDecodeOptions& options,
                        const CancelFlag* cancel) {
  const uint64_t w = out.width(), h = out.height();
  if (w == 0 || h == 0) return {};
  uint64_t z = data.size();
  if (options.declared_length) z = std::min<uint64_t>(*options.declared_length + kDeclaredSlack, z);
  const std::size_t threads = options.threads ? options.threads : pool_threads();
  if (options.allow_speculative && z >= kSpeculativeMinStream && threads >= 2) {
    const base::ByteView stream(data.data(), z);
    // A code-less entry takes no bits: the run stalls and the join falls back to the sequential
    // decode below, which is the reference.
    auto dec = [&table](BitReader& r, uint64_t) -> std::optional<int32_t> {
      return pentax_decode_diff(r, table);
    };
    TREVANOKE_ASSIGN_OR_RETURN(
        SpeculativeResult res,
        speculative_decode(stream.span(), dec, 1, w * h, out, cancel, threads));
    // If the data was cut to z bytes, the end must leave room for a 12-bit lookup; otherwise the
    // cut could have changed a code that the sequential pass, which gets all the data, reads in
    // full.
    if (res.outcome == SpeculativeOutcome::kDone &&
        (z == data.size() || res.final_position + 12 <= 8 * z)) {
      // The starts of all rows are summed before any row is rewritten, since the next loop
      // replaces the differences in columns 0 and 1 with samples. With them known, rows no longer
      // depend on each other.
      std::vector<std::array<uint32_t, 2>> starts(h);
      uint32_t v[2][2] = {};
      for (uint64_t r = 0; r < h; ++r) {
        const uint16_t* row = out.row(r);
        v[r & 1][0] += static_cast<uint32_t>(static_cast<int16_t>(row[0]));
        if (w > 1) v[r & 1][1] += static_cast<uint32_t>(static_cast<int16_t>(row[1]));
        starts[r] = {v[r & 1][0], v[r & 1][1]};
      }
      return parallel_for_each_index(
          h,
          [&](std::size_t r) -> RawStatus {
            if (is_cancelled(cancel)) return cancelled();
            uint16_t* row = out.row(r);
            uint32_t hp[2] = {starts[r][0], starts[r][1]};
            row[0] = static_cast<uint16_t>(hp[0]);
            if (w > 1) row[1] = static_cast<uint16_t>(hp[1]);
            for (uint64_t c = 2; c < w; ++c) {
              hp[c & 1] += static_cast<uint32_t>(static_cast<int16_t>(row[c]));
              row[c] = static_cast<uint16_t>(hp[c & 1]);
            }
            return {};
          },
          8);
    }
  }
  return decode_sequential(data, table, out, cancel);
}

}  // namespace trevanoke::raw
