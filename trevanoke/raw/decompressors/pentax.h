// Pentax (and Samsung srw-huffman) sensor data: one Huffman code per sample from a 12-bit-indexed
// table of (code length, difference size), samples rebuilt from two vertical predictors per row
// parity for the first two columns and two horizontal predictors after them. Large streams are
// decoded speculatively in parallel, with the sequential decode as reference and fallback.
#pragma once

#include <cstdint>
#include <optional>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/probes.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The lookup table of the maker note's code table (a word W, depth = (W + 12) & 15 codes of 16
// bits after 12 unused bytes, then their lengths): Corrupt "Pentax Huffman table" or "Pentax
// Huffman code length".
RawResult<HuffmanTable12> pentax_huffman_table(base::ByteView bytes, bool big_endian);

// One difference; an entry without a code gives 0 and takes no bits.
inline int32_t pentax_decode_diff(BitReader& reader, const HuffmanTable12& table) {
  const uint32_t bits12 = reader.peek16() >> 4;
  const auto& e = table.entries[bits12];
  if (e[0] != 0) reader.consume(e[0]);
  const uint32_t s = e[1];
  if (s == 0) return 0;
  if (s > 15) return -32768;
  const int32_t v = static_cast<int32_t>(reader.fill(s));
  return (v >> (s - 1)) & 1 ? v : v - ((int32_t{1} << s) - 1);
}

struct PentaxDecodeOptions {
  std::optional<uint64_t> declared_length;  // the strip byte count, when the file records one
  std::size_t threads = 0;                  // 0: the pool's
  bool allow_speculative = true;
};

// Decodes width × height samples into `output`; Cancelled is the only error (missing bytes read
// as zero bits).
RawStatus pentax_decode(base::ByteView data, const HuffmanTable12& table,
                        base::PlaneView<uint16_t> output, const PentaxDecodeOptions& options,
                        const CancelFlag* cancel);

}  // namespace trevanoke::raw
