#include "trevanoke/raw/decompressors/packed.h"

#include <gtest/gtest.h>

#include <vector>

namespace trevanoke::raw {
namespace {

base::ByteView view_of(const std::vector<uint8_t>& v) { return base::ByteView(v.data(), v.size()); }

std::vector<uint16_t> packed(const std::vector<uint8_t>& data, PackedLayout l, uint64_t w, uint64_t stride,
                             uint64_t n) {
  std::vector<uint16_t> out(n, 0);
  EXPECT_TRUE(packed_decode(view_of(data), l, w, stride, out, nullptr));
  return out;
}

TEST(Packed, BitsGroupsAndSwaps) {
  const std::vector<uint8_t> abc{0xAB, 0xCD, 0xEF};
  EXPECT_EQ(packed(abc, {1, 12, 0, 0}, 2, 3, 2), (std::vector<uint16_t>{0xABC, 0xDEF}));
  EXPECT_EQ(packed(abc, {2, 12, 0, 0}, 2, 3, 2), (std::vector<uint16_t>{0xCDA, 0xBEF}));
  EXPECT_EQ(packed(abc, {0, 12, 0, 0}, 2, 3, 2), (std::vector<uint16_t>{0xABC, 0xDEF}));  // 0 counts as 1
  const std::vector<uint8_t> four{1, 2, 3, 4};
  EXPECT_EQ(packed(four, {1, 8, 0, 1}, 4, 4, 4), (std::vector<uint16_t>{2, 1, 4, 3}));
  EXPECT_EQ(packed(four, {9, 8, 0, 0}, 4, 4, 4), (std::vector<uint16_t>{4, 3, 2, 1}));  // above 4 as 4
  EXPECT_EQ(packed(four, {1, 0, 0, 0}, 4, 4, 4), (std::vector<uint16_t>{0, 0, 0, 0}));
}

TEST(Packed, FillerByteAfterEveryTenSamples) {
  // 12-bit samples: 15 data bytes, then one filler byte.
  std::vector<uint8_t> row;
  for (int i = 0; i < 15; ++i) row.push_back(0x11);
  row.push_back(0xEE);
  row.insert(row.end(), {0x22, 0x20});
  auto out = packed(row, {1, 12, 1, 0}, 11, row.size(), 11);
  EXPECT_EQ(out[9], 0x111);
  EXPECT_EQ(out[10], 0x222);
}

TEST(Packed, RowsPastTheDataStayZero) {
  std::vector<uint8_t> data(5 * 4, 7);
  auto out = packed(data, {1, 8, 0, 0}, 4, 4, 4 * 8);
  EXPECT_EQ(out[19], 7);
  EXPECT_EQ(out[20], 0);
  EXPECT_EQ(out[31], 0);
  // A stride whose product overflows ends the rows too.
  std::vector<uint16_t> o2(8, 0);
  EXPECT_TRUE(packed_decode(view_of(data), {1, 8, 0, 0}, 4, UINT64_MAX / 2 + 1, o2, nullptr));
  EXPECT_EQ(o2[4], 0);
}

TEST(Packed, InterlacedFieldsStartAtA2048Boundary) {
  // R = 3 rows of 100 bytes: field 1 starts at 2,048.
  std::vector<uint8_t> data(4096, 0);
  for (int i = 0; i < 100; ++i) data[i] = 1;
  for (int i = 100; i < 200; ++i) data[i] = 3;
  for (int i = 2048; i < 2148; ++i) data[i] = 2;
  std::vector<uint16_t> out(300, 0);
  ASSERT_TRUE(decode_packed_interlaced(view_of(data), {1, 8, 0, 0}, 100, 100, out, nullptr));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[100], 2);
  EXPECT_EQ(out[200], 3);
}

TEST(Packed, Words) {
  std::vector<uint8_t> data{0x34, 0x12, 0x78, 0x56, 0x9A};
  std::vector<uint16_t> out(4, 0);
  ASSERT_TRUE(word_decode(view_of(data), false, 0, out, nullptr));
  EXPECT_EQ(out, (std::vector<uint16_t>{0x1234, 0x5678, 0, 0}));
  ASSERT_TRUE(word_decode(view_of(data), true, 20, out, nullptr));  // shift limited to 15
  EXPECT_EQ(out[0], 0x3412 >> 15);
  std::vector<uint8_t> many(2 * 1000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint16_t> a(1000), b(1000);
  ASSERT_TRUE(word_decode(view_of(many), false, 4, a, nullptr));
  ASSERT_TRUE(words_shift4_parallel(view_of(many), b, 64, nullptr));
  EXPECT_EQ(a, b);
  CancelFlag flag;
  flag.cancel();
  auto st = words_shift4_parallel(view_of(many), b, 64, &flag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, RawErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::raw
