// The flat 16-bit Huffman lookup table built from JPEG-style counts and symbols, symbol decoding,
// and the lossless JPEG and Nikon rules that turn a symbol and extra bits into a difference.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// 65,536 entries, one per value of the next 16 stream bits: byte 0 the code length (0 when no
// code begins with that pattern), byte 1 the symbol. Immutable once built; shared by reference.
struct HuffmanTable {
  std::vector<uint16_t> entries;  // length | symbol << 8

  uint8_t length_at(uint32_t bits16) const { return static_cast<uint8_t>(entries[bits16] & 0xFF); }
  uint8_t symbol_at(uint32_t bits16) const { return static_cast<uint8_t>(entries[bits16] >> 8); }
  friend bool operator==(const HuffmanTable&, const HuffmanTable&) = default;
};

// counts[i] = number of codes of length i + 1; only the first sum(counts) symbols are used.
std::expected<HuffmanTable, RawError> build_huffman_table(std::span<const uint8_t, 16> counts,
                                                          std::span<const uint8_t> symbols);

// Sentinel returned by the inline decoders below for a pattern that begins no code.
inline constexpr int32_t kInvalidCode = -1;

// The symbol of the next code, or kInvalidCode (nothing taken).
inline int32_t huffman_symbol_or_invalid(const HuffmanTable& table, BitReader& reader) {
  const uint32_t bits = reader.peek16();
  const uint16_t e = table.entries[bits];
  const uint32_t len = e & 0xFF;
  if (len == 0) return kInvalidCode;
  reader.consume(len);
  return e >> 8;
}

std::expected<uint8_t, RawError> huffman_decode_symbol(const HuffmanTable& table,
                                                       BitReader& reader);

// The lossless JPEG sign rule for 1 <= s <= 15.
inline int32_t ljpeg_extend(uint32_t v, uint32_t s) {
  return (v >> (s - 1)) & 1 ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - ((1 << s) - 1);
}

// The difference of lossless JPEG symbol s (at most 16) from the extra bits at the top of
// `buffer`, which holds `count` bits, at least s: the bits are taken.
[[gnu::always_inline]] inline int32_t ljpeg_diff_of_symbol(uint32_t s, bool long16,
                                                           uint64_t& buffer, uint32_t& count) {
  if (s == 0) return 0;
  if (s < 16) {
    const uint32_t v = static_cast<uint32_t>(buffer >> (64 - s));
    buffer <<= s;
    count -= s;
    return ljpeg_extend(v, s);
  }
  if (!long16) return 32768;
  const uint32_t v = static_cast<uint32_t>(buffer >> 48);
  buffer <<= 16;
  count -= 16;
  return v >= 32768 ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - 65535;
}

// One lossless JPEG difference from `table`; std::nullopt after a one-bit skip when the code is
// invalid or its length is above 16.
inline std::optional<int32_t> ljpeg_decode_diff_table(const HuffmanTable& table, bool long16,
                                                      BitReader& reader) {
  // One refill serves the code (at most 16 bits) and its extra bits (at most 16).
  if (reader.count < 32) reader.refill();
  const uint16_t e = table.entries[reader.buffer >> 48];
  const uint32_t len = e & 0xFF;
  const uint32_t s = e >> 8;
  if (len == 0 || s > 16) {
    if (len != 0) reader.consume(len);
    reader.skip1();
    return std::nullopt;
  }
  reader.consume(len);
  return ljpeg_diff_of_symbol(s, long16, reader.buffer, reader.count);
}

// The lossless JPEG differences whose code and extra bits lie within the next kLjpegFastBits
// stream bits, one entry per value of those bits: the difference times 256 plus the bits taken,
// or 0 where the code, its symbol (16 and above) or its extra bits need the full table. Small
// enough to stay in the first-level cache, and one load gives the difference.
inline constexpr uint32_t kLjpegFastBits = 11;
struct LjpegFastTable {
  std::array<int32_t, std::size_t{1} << kLjpegFastBits> entries{};
};
LjpegFastTable build_ljpeg_fast_table(const HuffmanTable& table);

// ljpeg_decode_diff_table with the look-up of `fast` first: the same difference and the same bits
// taken. Always inlined, so that a decoding loop keeps the reader's bits in registers.
[[gnu::always_inline]] inline std::optional<int32_t> ljpeg_decode_diff_fast(
    const LjpegFastTable& fast, const HuffmanTable& table, bool long16, BitReader& reader) {
  if (reader.count < 32) reader.refill();
  const int32_t f = fast.entries[reader.buffer >> (64 - kLjpegFastBits)];
  if (f & 0xFF) [[likely]] {
    reader.consume(static_cast<uint32_t>(f & 0xFF));
    return f >> 8;
  }
  return ljpeg_decode_diff_table(table, long16, reader);
}

// The tables of one phase of a lossless JPEG stream's samples.
struct LjpegPhaseTables {
  const LjpegFastTable* fast = nullptr;
  const HuffmanTable* table = nullptr;
};

// Decodes lossless JPEG differences into out, at most n of them, while the reader's position()
// is below `limit`, and stops before a code that is invalid or whose symbol is above 16 (which
// ljpeg_decode_diff_table takes); returns how many. Sample i takes the tables of phase
// (phase + i) % phases.size(), and phase moves on by the count. The same differences and bits
// as ljpeg_decode_diff_fast, with the reader's bits in registers throughout.
template <bool kOnePhase>
uint64_t ljpeg_decode_diffs(std::span<const LjpegPhaseTables> phases, uint64_t& phase, bool long16,
                            BitReader& reader, uint64_t limit, uint64_t n, uint16_t* out) {
  uint64_t buffer = reader.buffer;
  uint32_t count = reader.count;
  uint64_t fed = (reader.pos + reader.zeros) * 8;  // the position is fed - count
  const uint64_t period = phases.size();
  uint64_t q = kOnePhase ? 0 : phase;
  uint64_t i = 0;
  while (i < n && fed - count < limit) {
    // One refill serves the code (at most 16 bits) and its extra bits (at most 16).
    if (count < 32) {
      reader.buffer = buffer;
      reader.count = count;
      reader.refill();
      buffer = reader.buffer;
      count = reader.count;
      fed = (reader.pos + reader.zeros) * 8;
    }
    const LjpegPhaseTables& t = phases[q];
    const int32_t f = t.fast->entries[buffer >> (64 - kLjpegFastBits)];
    int32_t diff;
    if (f & 0xFF) [[likely]] {
      buffer <<= f & 0xFF;
      count -= static_cast<uint32_t>(f & 0xFF);
      diff = f >> 8;
    } else {
      const uint16_t e = t.table->entries[buffer >> 48];
      const uint32_t len = e & 0xFF, sym = e >> 8;
      if (len == 0 || sym > 16) break;
      buffer <<= len;
      count -= len;
      diff = ljpeg_diff_of_symbol(sym, long16, buffer, count);
    }
    out[i++] = static_cast<uint16_t>(diff);
    if (!kOnePhase && ++q == period) q = 0;
  }
  reader.buffer = buffer;
  reader.count = count;
  if (!kOnePhase) phase = q;
  return i;
}

inline std::optional<int32_t> ljpeg_decode_diff(std::span<const HuffmanTable* const> tables,
                                                std::size_t index, bool long16, BitReader& reader) {
  return ljpeg_decode_diff_table(*tables[index], long16, reader);
}

// The NEF rule: the symbol's low four bits are the length, its high four bits a shift.
inline int32_t nef_diff_from_symbol(uint32_t s, BitReader& reader) {
  const uint32_t length = s & 15;
  const uint32_t shift = s >> 4;
  if (length == 0) return 0;
  const uint32_t v = shift >= length ? 0 : static_cast<uint32_t>(reader.fill(length - shift));
  int32_t d = static_cast<int32_t>((((v << 1) + 1) << shift) >> 1);
  if (((static_cast<uint32_t>(d) >> (length - 1)) & 1) == 0) {
    d -= static_cast<int32_t>(1u << length);
    if (shift == 0) d += 1;
  }
  return d;
}

inline std::optional<int32_t> huffman_decode_diff(const HuffmanTable& table, BitReader& reader) {
  if (reader.count < 32) reader.refill();  // the code and its extra bits without another refill
  const int32_t s = huffman_symbol_or_invalid(table, reader);
  if (s < 0) {
    reader.skip1();
    return std::nullopt;
  }
  return nef_diff_from_symbol(static_cast<uint32_t>(s), reader);
}

}  // namespace trevanoke::raw
