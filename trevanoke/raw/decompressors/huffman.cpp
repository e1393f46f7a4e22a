/*
 * Turns JPEG code counts and symbols into a flat table indexed by the next 16 stream bits, then
 * condenses it into a smaller one whose entries already hold the finished difference. An entry of
 * 0 means no usable code in either, so a miss in the small table is looked up again in the full
 * one.
 */
#include "trevanoke/raw/decompressors/huffman.h"

#include <algorithm>

namespace trevanoke::raw {

std::expected<HuffmanTable, RawError> build_huffman_table(std::span<const uint8_t, 16> counts,
                                                          std::span<const uint8_t> symbols) {
  uint64_t n = 0;
  for (uint8_t c : counts) n += c;
  if (n - 1 >= symbols.size()) return corrupt("Huffman table");  // also catches n == 0
  HuffmanTable table;
  table.entries.assign(65536, 0);
  uint32_t code = 0;
  std::size_t next = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    for (uint32_t i = 0; i < counts[len - 1]; ++i) {
      if (code >= (1u << len)) return corrupt("Huffman table overfull");
      const uint32_t span = 1u << (16 - len);
      const uint16_t entry =
          static_cast<uint16_t>(len | (static_cast<uint32_t>(symbols[next++]) << 8));
      // Every pattern starting with the code gets its entry: code 01 of length 2 fills 16384 to
      // 32767.
      std::fill_n(table.entries.begin() + code * span, span, entry);
      ++code;
    }
    // Codes of the next length continue from here with a 0 appended.
    code <<= 1;
  }
  return table;
}

LjpegFastTable build_ljpeg_fast_table(const HuffmanTable& table) {
  constexpr uint32_t kBits = kLjpegFastBits;
  LjpegFastTable fast;
  for (uint32_t p = 0; p < (1u << kBits); ++p) {
    // A code of kBits bits or fewer begins every 16-bit pattern that shares these first bits.
    const uint16_t e = table.entries[p << (16 - kBits)];
    const uint32_t len = e & 0xFF, s = e >> 8;
    if (len == 0 || len > kBits || s > 15 || len + s > kBits) continue;
    const int32_t diff = s == 0 ? 0 : ljpeg_extend((p >> (kBits - len - s)) & ((1u << s) - 1), s);
    // The length is at least 1, so a difference of 0 still differs from an empty entry.
    fast.entries[p] = static_cast<int32_t>((static_cast<uint32_t>(diff) << 8) | (len + s));
  }
  return fast;
}

std::expected<uint8_t, RawError> huffman_decode_symbol(const HuffmanTable& table,
                                                       BitReader& reader) {
  const int32_t s = huffman_symbol_or_invalid(table, reader);
  if (s < 0) return corrupt("invalid Huffman code");
  return static_cast<uint8_t>(s);
}

}  // namespace trevanoke::raw
