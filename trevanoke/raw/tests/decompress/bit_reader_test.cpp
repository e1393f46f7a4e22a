/*
 * Checks the bit reader by reading short byte strings and comparing both the bits returned and its
 * counters: bytes fetched, zero bytes supplied, bits left in the buffer and the marker flag. The
 * cases cover plain data, where each byte counts, and JPEG data, where a zero after FF is dropped
 * and another byte after FF stops the reading. One longer case compares wide reads with single-bit
 * reads over the same data.
 */
#include "trevanoke/raw/bitstreams/bit_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace trevanoke::raw {
namespace {

BitReader reader_over(const std::vector<uint8_t>& v, bool jpeg) {
  return BitReader(v.data(), v.size(), jpeg);
}

TEST(BitReader, EmptyRangeFeedsZerosAndCountsThem) {
  BitReader r(nullptr, 0, false);
  // The refill tops the buffer up to 64 bits with eight zero bytes; taking 16 leaves 48. The
  // position counts bits taken, so it is already past the empty range.
  EXPECT_EQ(r.fill(16), 0u);
  EXPECT_EQ(r.zeros, 8u);
  EXPECT_EQ(r.count, 48u);
  EXPECT_EQ(r.position(), 16u);
  EXPECT_TRUE(r.overrun());
}

TEST(BitReader, FillOfZeroBitsChangesNothing) {
  BitReader r(nullptr, 0, true);
  EXPECT_EQ(r.fill(0), 0u);
  EXPECT_EQ(r.pos, 0u);
  EXPECT_EQ(r.zeros, 0u);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.buffer, 0u);
}

TEST(BitReader, JpegModeDropsStuffedZero) {
  std::vector<uint8_t> v{0xFF, 0x00, 0x12};
  BitReader r = reader_over(v, true);
  EXPECT_EQ(r.fill(16), 0xFF12u);
  EXPECT_FALSE(r.marker);
}

TEST(BitReader, JpegModeStopsAtMarker) {
  std::vector<uint8_t> v{0x12, 0xFF, 0xD0, 0x34};
  BitReader r = reader_over(v, true);
  EXPECT_EQ(r.fill(8), 0x12u);
  EXPECT_EQ(r.fill(16), 0u);
  // The position stays on the FF itself, so the caller can find the marker there; until the reset,
  // reads yield zeros.
  EXPECT_EQ(r.pos, 1u);
  EXPECT_TRUE(r.marker);
  // After a restart reset and a move past the marker, the 34 is read.
  r.restart_reset();
  r.pos = 3;
  EXPECT_EQ(r.fill(8), 0x34u);
}

TEST(BitReader, JpegModeLastByteFFIsData) {
  std::vector<uint8_t> v{0x01, 0xFF};
  BitReader r = reader_over(v, true);
  EXPECT_EQ(r.fill(16), 0x01FFu);
  EXPECT_FALSE(r.marker);
}

TEST(BitReader, JpegModeFFFollowedByFFIsMarker) {
  std::vector<uint8_t> v{0xFF, 0xFF, 0x00};
  BitReader r = reader_over(v, true);
  EXPECT_EQ(r.fill(8), 0u);
  EXPECT_TRUE(r.marker);
  EXPECT_EQ(r.pos, 0u);
}

TEST(BitReader, PlainModeReadsMarkersAsData) {
  std::vector<uint8_t> v{0xFF, 0xD0};
  BitReader r = reader_over(v, false);
  EXPECT_EQ(r.fill(16), 0xFFD0u);
}

TEST(BitReader, RefillLeavesFiftySevenToSixtyFourBits) {
  std::vector<uint8_t> v(32, 0xA5);
  for (bool jpeg : {false, true}) {
    BitReader r = reader_over(v, jpeg);
    r.fill(1);  // refill from 0: 64 bits, one taken
    EXPECT_EQ(r.count, 63u);
    BitReader r7 = reader_over(v, jpeg);
    r7.fill(1);
    r7.fill(56);  // count 7 now
    EXPECT_EQ(r7.count, 7u);
    r7.fill(8);  // refill from 7: 63 bits, then 8 taken
    EXPECT_EQ(r7.count, 55u);
    BitReader r57 = reader_over(v, jpeg);
    r57.fill(7);  // 57 left
    const uint64_t pos = r57.pos;
    r57.fill(57);
    EXPECT_EQ(r57.pos, pos);  // no fetch from 57 or more
  }
}

TEST(BitReader, WideAndByteRefillsAgree) {
  // Random data with FF bytes and markers: reading in random widths gives the same bits
  // as a bit-by-bit reference and positions that obey the invariant.
  std::vector<uint8_t> v;
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245u + 12345u;
    uint8_t b = static_cast<uint8_t>(x >> 16);
    if (i % 37 == 0) b = 0xFF;
    v.push_back(b);
    if (b == 0xFF && i % 3 != 0) v.push_back(0x00);
  }
  for (bool jpeg : {false, true}) {
    BitReader a = reader_over(v, jpeg);
    BitReader b = reader_over(v, jpeg);
    uint32_t y = 7;
    for (int k = 0; k < 3000; ++k) {
      y = y * 1664525u + 1013904223u;
      // The top five bits of y give widths from 1 to 32. Single-bit reads refill at other moments
      // than wide ones, yet bits and positions must match after every step.
      const uint32_t n = 1 + (y >> 27);
      uint64_t bits = 0;
      for (uint32_t j = 0; j < n; ++j) bits = (bits << 1) | b.fill(1);
      ASSERT_EQ(a.fill(n), bits) << k;
      ASSERT_EQ(a.position(), b.position());
    }
  }
}

TEST(BitReader, AtBitStartsMidByte) {
  std::vector<uint8_t> v{0x12, 0x34, 0x56};
  BitReader r = BitReader::at_bit(v.data(), v.size(), 12, false);
  // Bit 12 is the middle of byte 1, so the next eight bits are the 4 of 34 and the 5 of 56.
  EXPECT_EQ(r.fill(8), 0x45u);
  // Positions count from the start of byte 1 and include the four skipped bits: 8 + 12 = 20.
  EXPECT_EQ(8 + r.position(), 20u);
}

}  // namespace
}  // namespace trevanoke::raw
