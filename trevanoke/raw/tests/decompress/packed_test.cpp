/*
 * Checks the packed and 16-bit word decoders on byte patterns whose samples can be worked out by
 * hand. The bit-packed tests cover byte grouping, sample swapping, filler bytes, row strides and
 * interlaced fields. The word tests compare the parallel decoder with the serial one at the same
 * shift. Planes mostly start at zero, so samples beyond the data show up as 0.
 */
#include "trevanoke/raw/decompressors/packed.h"

#include <gtest/gtest.h>

#include <vector>

#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

using testing::plane_of;
using testing::samples_of;

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The samples of n / w rows of w samples decoded into a zero plane.
std::vector<uint16_t> packed(const std::vector<uint8_t>& data, PackedLayout l, uint64_t w,
                             uint64_t stride, uint64_t n) {
  // The height is n / w rounded down, so n should be a multiple of w.
  auto out = plane_of(w, n / w);
  EXPECT_TRUE(packed_decode(view_of(data), l, stride, out.view(), nullptr));
  return samples_of(out.view());
}

TEST(Packed, BitsGroupsAndSwaps) {
  const std::vector<uint8_t> abc{0xAB, 0xCD, 0xEF};
  EXPECT_EQ(packed(abc, {1, 12, 0, 0}, 2, 3, 2), (std::vector<uint16_t>{0xABC, 0xDEF}));
  // Groups of two bytes are reversed before the bits are read: AB CD becomes CD AB, and the lone
  // EF stays last, giving CDABEF.
  EXPECT_EQ(packed(abc, {2, 12, 0, 0}, 2, 3, 2), (std::vector<uint16_t>{0xCDA, 0xBEF}));
  EXPECT_EQ(packed(abc, {0, 12, 0, 0}, 2, 3, 2),
            (std::vector<uint16_t>{0xABC, 0xDEF}));  // 0 counts as 1
  const std::vector<uint8_t> four{1, 2, 3, 4};
  // The last layout field swaps neighbouring samples, so 1, 2 comes out as 2, 1.
  EXPECT_EQ(packed(four, {1, 8, 0, 1}, 4, 4, 4), (std::vector<uint16_t>{2, 1, 4, 3}));
  EXPECT_EQ(packed(four, {9, 8, 0, 0}, 4, 4, 4),
            (std::vector<uint16_t>{4, 3, 2, 1}));  // above 4 as 4
  EXPECT_EQ(packed(four, {1, 0, 0, 0}, 4, 4, 4), (std::vector<uint16_t>{0, 0, 0, 0}));
}

TEST(Packed, FillerByteAfterEveryTenSamples) {
  // 12-bit samples: 15 data bytes, then one filler byte.
  std::vector<uint8_t> row;
  for (int i = 0; i < 15; ++i) row.push_back(0x11);
  // Were this byte not skipped, sample 10 would read 0xEE2 instead of 0x222.
  row.push_back(0xEE);
  row.insert(row.end(), {0x22, 0x20});
  auto out = packed(row, {1, 12, 1, 0}, 11, row.size(), 11);
  EXPECT_EQ(out[9], 0x111);
  EXPECT_EQ(out[10], 0x222);
}

TEST(Packed, RowsPastTheDataStayZero) {
  std::vector<uint8_t> data(5 * 4, 7);
  // 20 bytes at a stride of 4 fill rows 0 to 4, so sample 19 is the last one decoded out of 32.
  auto out = packed(data, {1, 8, 0, 0}, 4, 4, 4 * 8);
  EXPECT_EQ(out[19], 7);
  EXPECT_EQ(out[20], 0);
  EXPECT_EQ(out[31], 0);
  // A stride whose product overflows ends the rows too.
  auto o2 = plane_of(4, 2);
  // The stride is 2^63, so two rows span 2^64 bytes, which wraps to 0 in 64 bits. The call still
  // succeeds, with row 1 left untouched.
  EXPECT_TRUE(packed_decode(view_of(data), {1, 8, 0, 0}, UINT64_MAX / 2 + 1, o2.view(), nullptr));
  EXPECT_EQ(o2(0, 1), 0);
}

TEST(Packed, InterlacedFieldsStartAtA2048Boundary) {
  // R = 3 rows of 100 bytes: field 1 starts at 2,048.
  std::vector<uint8_t> data(4096, 0);
  // Field 0 holds rows 0 and 2 back to back in bytes 0 to 199, and field 1 holds row 1. If field 1
  // followed directly at byte 200, row 1 would read zeros.
  for (int i = 0; i < 100; ++i) data[i] = 1;
  for (int i = 100; i < 200; ++i) data[i] = 3;
  for (int i = 2048; i < 2148; ++i) data[i] = 2;
  auto out = plane_of(100, 3);
  ASSERT_TRUE(decode_packed_interlaced(view_of(data), {1, 8, 0, 0}, 100, out.view(), nullptr));
  EXPECT_EQ(out(0, 0), 1);
  EXPECT_EQ(out(0, 1), 2);
  EXPECT_EQ(out(0, 2), 3);
}

TEST(Packed, WriteThroughAWindowOfAWiderPlane) {
  std::vector<uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  // Rows past the data (the last ones here) keep what the output held.
  testing::expect_same_through_window(9, 40, [&](base::PlaneView<uint16_t> o) {
    return packed_decode(view_of(data), {2, 12, 1, 1}, 17, o, nullptr).has_value();
  });
  testing::expect_same_through_window(9, 7, [&](base::PlaneView<uint16_t> o) {
    return decode_packed_interlaced(view_of(data), {1, 10, 0, 0}, 12, o, nullptr).has_value();
  });
  // 4096 bytes are 2048 words, enough for 227 rows of 9 and 5 words of the next, so the end of the
  // 300 rows has no data.
  testing::expect_same_through_window(9, 300, [&](base::PlaneView<uint16_t> o) {
    return word_decode(view_of(data), true, 2, o, nullptr).has_value();
  });
  testing::expect_same_through_window(9, 300, [&](base::PlaneView<uint16_t> o) {
    return words_shift4_parallel(view_of(data), o, 5, nullptr).has_value();
  });
}

TEST(Packed, Words) {
  std::vector<uint8_t> data{0x34, 0x12, 0x78, 0x56, 0x9A};
  auto out = plane_of(2, 2);  // the words run on into the second row
  ASSERT_TRUE(word_decode(view_of(data), false, 0, out.view(), nullptr));
  // The odd fifth byte does not make a word and is dropped.
  EXPECT_EQ(samples_of(out.view()), (std::vector<uint16_t>{0x1234, 0x5678, 0, 0}));
  ASSERT_TRUE(word_decode(view_of(data), true, 20, out.view(), nullptr));  // shift limited to 15
  // 0x3412 >> 15 is 0, which replaces the 0x1234 left by the previous decode.
  EXPECT_EQ(out(0, 0), 0x3412 >> 15);
  std::vector<uint8_t> many(2 * 1000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i * 7);
  auto a = plane_of(10, 101), b = plane_of(10, 101);  // one row past the data
  ASSERT_TRUE(word_decode(view_of(many), false, 4, a.view(), nullptr));
  ASSERT_TRUE(words_shift4_parallel(view_of(many), b.view(), 7, nullptr));
  EXPECT_EQ(samples_of(a.view()), samples_of(b.view()));
  // Column 9 of row 99 is word 99 × 10 + 9 = 999, the last one, held in bytes 1998 and 1999.
  EXPECT_EQ(a(9, 99), ((many[1998] | (many[1999] << 8)) >> 4));
  EXPECT_EQ(a(0, 100), 0);
  CancelFlag flag;
  // The flag is set before the call, so the decoder has to notice it and return an error instead
  // of a finished plane.
  flag.cancel();
  auto st = words_shift4_parallel(view_of(many), b.view(), 7, &flag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, RawErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::raw
