#include "trevanoke/raw/decompressors/jpeg_unstuffed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace trevanoke::raw {
namespace {

// What a JPEG-mode reader sees, byte by byte: 0xFF 0x00 is 0xFF, 0xFF and anything else is a
// marker that ends the data, a final 0xFF is data.
std::vector<uint8_t> reference_unstuffed(const std::vector<uint8_t>& coded) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < coded.size(); ++i) {
    if (coded[i] != 0xFF || i + 1 == coded.size()) {
      out.push_back(coded[i]);
    } else if (coded[i + 1] == 0x00) {
      out.push_back(0xFF);
      ++i;
    } else {
      break;
    }
  }
  return out;
}

// Coded data with stuffed pairs at the start, side by side, at the end and spread through it,
// with a marker or a lone final 0xFF.
std::vector<std::vector<uint8_t>> coded_cases() {
  std::vector<uint8_t> spread;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    const uint8_t b = static_cast<uint8_t>(x >> 24);
    spread.push_back(b % 7 == 0 ? 0xFF : b);
    if (spread.back() == 0xFF) spread.push_back(0x00);
  }
  std::vector<uint8_t> spread_marker = spread;
  spread_marker.insert(spread_marker.begin() + 2001, {0xFF, 0xD9, 0x12, 0xFF, 0x00});
  return {{},
          {0x12},
          {0xFF},
          {0xFF, 0x00},
          {0xFF, 0x00, 0xFF, 0x00, 0x34},
          {0x12, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
          {0x12, 0x34, 0xFF, 0xD0, 0x56},
          {0x12, 0xFF, 0xFF, 0x00},
          spread,
          spread_marker};
}

TEST(UnstuffedData, CopiesEveryStretchAsTheReaderSeesIt) {
  // Scanned whole and in pieces of a few bytes, so that pairs, markers and the final byte fall
  // on every side of a piece's edge.
  for (const std::vector<uint8_t>& coded : coded_cases()) {
    for (const uint64_t piece :
         {UnstuffedData::kPieceBytes, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{64}}) {
      const std::vector<uint8_t> want = reference_unstuffed(coded);
      const UnstuffedData data(base::ByteView(coded.data(), coded.size()), piece);
      ASSERT_EQ(data.size(), want.size()) << coded.size() << " in pieces of " << piece;
      std::vector<uint8_t> got;
      const uint64_t step = want.size() > 64 ? 37 : 1;
      for (uint64_t from = 0; from <= want.size() + 2; from += step) {
        for (uint64_t n :
             {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{200}, uint64_t{100000}}) {
          data.copy(from, n, got);
          const uint64_t a = std::min<uint64_t>(from, want.size());
          const uint64_t b = std::min<uint64_t>(a + n, want.size());
          ASSERT_EQ(got, std::vector<uint8_t>(want.begin() + a, want.begin() + b))
              << coded.size() << " from " << from << " n " << n << " in pieces of " << piece;
        }
      }
    }
  }
}

TEST(UnstuffedWindowReader, GivesThePlainReadersBitsAcrossWindows) {
  for (const std::vector<uint8_t>& coded : coded_cases()) {
    const std::vector<uint8_t> plain = reference_unstuffed(coded);
    const UnstuffedData data(base::ByteView(coded.data(), coded.size()));
    for (uint64_t start : {uint64_t{0}, uint64_t{3}, uint64_t{77}, uint64_t{8001}}) {
      if (start > 8 * plain.size() + 16) continue;
      BitReader want = BitReader::at_bit(plain.data(), plain.size(), start, false);
      const uint64_t base = 8 * (start / 8);
      UnstuffedWindowReader got(data, 16);
      got.open(start);
      for (uint32_t i = 0; i < 3000; ++i) {
        const uint32_t n = 1 + (i * 7) % 23;
        got.hold(n + 16);
        ASSERT_EQ(got.reader().fill(n), want.fill(n)) << coded.size() << " at " << i;
        ASSERT_EQ(got.position(), base + want.position());
      }
    }
  }
}

}  // namespace
}  // namespace trevanoke::raw
