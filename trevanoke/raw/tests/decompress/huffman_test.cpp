#include "trevanoke/raw/decompressors/huffman.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace trevanoke::raw {
namespace {

HuffmanTable table_of(std::array<uint8_t, 16> counts, std::vector<uint8_t> symbols) {
  auto t = build_huffman_table(counts, symbols);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(Huffman, RefusesEmptyAndOverfullCounts) {
  std::array<uint8_t, 16> zero{};
  std::vector<uint8_t> syms{1, 2, 3};
  auto e = build_huffman_table(zero, syms);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("Huffman table"));
  std::array<uint8_t, 16> over{2, 1};
  auto o = build_huffman_table(over, syms);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), RawError::corrupt("Huffman table overfull"));
  std::array<uint8_t, 16> many{0, 4};
  auto m = build_huffman_table(many, syms);  // four codes, three symbols
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), RawError::corrupt("Huffman table"));
}

TEST(Huffman, SingleCodeOwnsHalfTheTable) {
  HuffmanTable t = table_of({1}, {5, 9, 9});  // extra symbols ignored
  EXPECT_EQ(t.length_at(0), 1);
  EXPECT_EQ(t.symbol_at(0), 5);
  EXPECT_EQ(t.length_at(32767), 1);
  EXPECT_EQ(t.length_at(32768), 0);
  EXPECT_EQ(t.symbol_at(65535), 0);
  std::vector<uint8_t> bits{0x80, 0};
  BitReader r(bits.data(), bits.size(), false);
  auto s = huffman_decode_symbol(t, r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), RawError::corrupt("invalid Huffman code"));
  EXPECT_EQ(r.position(), 0u);
  // The difference decoder skips exactly one bit on an invalid code.
  EXPECT_FALSE(huffman_decode_diff(t, r).has_value());
  EXPECT_EQ(r.position(), 1u);
  BitReader r2(bits.data(), bits.size(), false);
  HuffmanTable* tp = &t;
  std::array<const HuffmanTable*, 1> tables{tp};
  EXPECT_FALSE(ljpeg_decode_diff(tables, 0, false, r2).has_value());
  EXPECT_EQ(r2.position(), 1u);
}

// A table whose single length-1 code 0 carries symbol s, so that the stream is 0 + extra bits.
int32_t ljpeg_diff_of(uint8_t s, uint32_t extra, uint32_t extra_bits, bool long16) {
  HuffmanTable t = table_of({1}, {s});
  const uint64_t v = static_cast<uint64_t>(extra) << (63 - extra_bits);  // code bit 0 first
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  BitReader r(bytes.data(), bytes.size(), false);
  auto d = ljpeg_decode_diff_table(t, long16, r);
  EXPECT_TRUE(d.has_value());
  return d.value_or(0);
}

TEST(Huffman, LosslessJpegDifferences) {
  EXPECT_EQ(ljpeg_diff_of(3, 0b011, 3, false), -4);
  EXPECT_EQ(ljpeg_diff_of(3, 0b100, 3, false), 4);
  EXPECT_EQ(ljpeg_diff_of(1, 0, 1, false), -1);
  EXPECT_EQ(ljpeg_diff_of(0, 0, 0, false), 0);
  EXPECT_EQ(ljpeg_diff_of(16, 0, 0, false), 32768);
  EXPECT_EQ(ljpeg_diff_of(16, 0x0001, 16, true), -65534);
  EXPECT_EQ(ljpeg_diff_of(16, 0x8001, 16, true), 32769);
}

int32_t nef_diff_of(uint8_t s, uint32_t extra, uint32_t extra_bits) {
  HuffmanTable t = table_of({1}, {s});
  const uint64_t v = static_cast<uint64_t>(extra) << (63 - extra_bits);
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  BitReader r(bytes.data(), bytes.size(), false);
  auto d = huffman_decode_diff(t, r);
  EXPECT_TRUE(d.has_value());
  EXPECT_EQ(r.position(), 1u + extra_bits);
  return d.value_or(0);
}

TEST(Huffman, NefDifferences) {
  EXPECT_EQ(nef_diff_of(0x23, 1, 1), 6);
  EXPECT_EQ(nef_diff_of(0x23, 0, 1), -6);
  // With shift 0 the NEF rule equals the lossless JPEG rule.
  for (uint32_t len = 1; len <= 12; ++len) {
    for (uint32_t v : {0u, 1u, (1u << len) - 1, 1u << (len - 1)}) {
      if (v >= (1u << len)) continue;
      EXPECT_EQ(nef_diff_of(static_cast<uint8_t>(len), v, len),
                ljpeg_diff_of(static_cast<uint8_t>(len), v, len, false));
    }
  }
}

// The first-level look-up gives each difference and its bits as the full table does: short and
// long codes, codes whose extra bits run past the look-up, length 16 in both modes, symbols above
// 16 and patterns that begin no code, over random streams.
TEST(Huffman, FastLosslessJpegDifferencesMatchTheFullTable) {
  struct Case {
    std::array<uint8_t, 16> counts;
    std::vector<uint8_t> symbols;
  };
  const std::vector<Case> cases = {
      // Canon-like: short codes for the small lengths, 16 at the end.
      {{0, 1, 4, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
       {6, 0, 4, 5, 7, 3, 8, 2, 9, 1, 10, 11, 12, 13, 14, 15, 16}},
      // One code of each length from 1 to 16, the last ones long enough to need the full table,
      // a symbol above 16 among them, and no code for the all-ones pattern.
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 15, 16}},
      // Only long codes: every difference through the full table.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}, {2, 16, 0, 9}},
  };
  std::mt19937 rng(7);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const HuffmanTable table = table_of(cases[c].counts, cases[c].symbols);
    const LjpegFastTable fast = build_ljpeg_fast_table(table);
    std::vector<uint8_t> bytes(4096);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (bool long16 : {false, true}) {
      BitReader a(bytes.data(), bytes.size(), false), b(bytes.data(), bytes.size(), false);
      for (int i = 0; i < 2000; ++i) {
        const std::optional<int32_t> want = ljpeg_decode_diff_table(table, long16, a);
        const std::optional<int32_t> got = ljpeg_decode_diff_fast(fast, table, long16, b);
        ASSERT_EQ(got, want) << "table " << c << " long16 " << long16 << " sample " << i;
        ASSERT_EQ(b.position(), a.position()) << "table " << c << " sample " << i;
      }
    }
  }
}

TEST(Huffman, CanonicalCodesDecodeInOrder) {
  // Codes: 0 -> 'a' (len 1), 10 -> 'b', 110 -> 'c', 111 -> 'd'.
  HuffmanTable t = table_of({1, 1, 2}, {'a', 'b', 'c', 'd'});
  std::vector<uint8_t> bits{0b01011011, 0b10000000};
  BitReader r(bits.data(), bits.size(), false);
  std::string got;
  for (int i = 0; i < 5; ++i) got.push_back(static_cast<char>(*huffman_decode_symbol(t, r)));
  EXPECT_EQ(got, "abcda");
}

}  // namespace
}  // namespace trevanoke::raw
