/*
 * Exercises a bounded byte window and the cursor that reads through it, over one shared eight-byte
 * array. Each byte there equals its offset plus one, so an expected value also shows which offsets
 * were read. The cases cover byte order, the position after good and refused reads, and lengths
 * whose arithmetic would wrap.
 */
#include "trevanoke/base/byte_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace trevanoke::base {
namespace {

constexpr std::array<uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteCursor, ReadsInBothOrdersAndAdvances) {
  ByteCursor le(ByteView(kBytes), ByteOrder::kLittle);
  EXPECT_EQ(*le.u16(), 0x0201);
  EXPECT_EQ(*le.u32(), 0x06050403u);
  EXPECT_EQ(le.position(), 6u);
  // A change of order keeps the position: the next read takes offsets 6 and 7 (07 08) as 0x0708.
  le.set_order(ByteOrder::kBig);
  EXPECT_EQ(*le.u16(), 0x0708);
  EXPECT_TRUE(le.at_end());
}

TEST(ByteCursor, EveryReadPastTheEndIsTruncatedAndLeavesThePosition) {
  ByteCursor c{ByteView(kBytes)};
  ASSERT_TRUE(c.skip(6));
  auto v = c.u32();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::kTruncated);
  EXPECT_EQ(v.error().message, "Data ends early: 4 bytes needed at offset 6, 2 available");
  EXPECT_EQ(c.position(), 6u);
  EXPECT_FALSE(c.skip(3));
  EXPECT_FALSE(c.bytes(3));
  EXPECT_TRUE(c.bytes(2));
  EXPECT_FALSE(c.u8());
  // The end, offset 8, is a valid position to stand at; offset 9 is not.
  EXPECT_FALSE(c.seek(9));
  EXPECT_TRUE(c.seek(8));
}

TEST(ByteView, SubViewNarrowsTheWindow) {
  ByteView v(kBytes);
  auto sub = v.sub(2, 3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->size(), 3u);
  ByteCursor c(*sub, ByteOrder::kBig);
  EXPECT_EQ(*c.u16(), 0x0304);
  EXPECT_FALSE(c.u16()) << "a sub-view must not read past its own window";
  EXPECT_FALSE(v.sub(7, 2));
  EXPECT_FALSE(v.sub(9, 0));
  EXPECT_TRUE(v.sub(8, 0));
  EXPECT_FALSE(v.sub(SIZE_MAX, 2)) << "offset plus length must not wrap";
}

TEST(ByteView, CountedReadChecksTheProductForOverflow) {
  ByteView v(kBytes);
  EXPECT_TRUE(v.counted(0, 4, 2));
  EXPECT_FALSE(v.counted(0, 5, 2));
  // These counts of 2 bytes come to 2^64 + 2 with a 64-bit size_t, which would wrap to 2 and seem
  // to fit.
  auto huge = v.counted(0, SIZE_MAX / 2 + 2, 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ErrorKind::kTruncated);
  ByteCursor c{v};
  EXPECT_FALSE(c.counted(SIZE_MAX, 4));
  EXPECT_EQ(c.position(), 0u);
}

TEST(ByteCursor, FloatsAreReadBitExact) {
  const std::array<uint8_t, 4> one_be = {0x3F, 0x80, 0x00, 0x00};
  ByteCursor c(ByteView(one_be), ByteOrder::kBig);
  EXPECT_EQ(*c.f32(), 1.0f);
}

}  // namespace
}  // namespace trevanoke::base
