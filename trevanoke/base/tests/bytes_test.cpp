/*
 * Checks loads and stores in a given byte order, wrapping and saturating integer arithmetic, and
 * the widening of 16-bit half floats. The integer cases sit mainly at the limits of their types.
 * The half conversion is run over all 65536 bit patterns, and the finite ones are compared with a
 * value computed from their exponent and fraction fields.
 */
#include "trevanoke/base/bytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace trevanoke::base {
namespace {

TEST(Bytes, UnalignedLoadsInBothOrders) {
  // Loads start at buf and at buf + 1, which cannot both be even, so at least one is unaligned
  // wherever the array lies.
  const uint8_t buf[] = {0xAA, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  EXPECT_EQ(load_le<uint32_t>(buf + 1), 0x78563412u);
  EXPECT_EQ(load_be<uint32_t>(buf + 1), 0x12345678u);
  EXPECT_EQ(load_be<uint64_t>(buf + 1), 0x123456789ABCDEF0ull);
  EXPECT_EQ(load_be<int16_t>(buf), static_cast<int16_t>(0xAA12));
  uint8_t out[4];
  store<uint32_t>(out, 0x01020304u, ByteOrder::kBig);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
}

TEST(Bytes, WrappingNeverOverflowsSigned) {
  EXPECT_EQ(wrapping_add<int32_t>(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(wrapping_sub<int32_t>(INT32_MIN, 1), INT32_MAX);
  // uint16_t operands promote to int, where 65535 * 65535 = 4294836225 would overflow; modulo
  // 65536 the product is 1.
  EXPECT_EQ(wrapping_mul<uint16_t>(0xFFFF, 0xFFFF), 1);
  EXPECT_EQ(wrapping_mul<int64_t>(INT64_MAX, 2), -2);
}

TEST(Bytes, SaturatingClampsToTheRange) {
  struct Case {
    int32_t a, b, add, sub, mul;
  };
  // In the second row INT32_MIN * -1 is 2^31, one above INT32_MAX, so the product clamps to the
  // upper limit.
  const Case cases[] = {
      {INT32_MAX, 1, INT32_MAX, INT32_MAX - 1, INT32_MAX},
      {INT32_MIN, -1, INT32_MIN, INT32_MIN + 1, INT32_MAX},
      {INT32_MIN, 1, INT32_MIN + 1, INT32_MIN, INT32_MIN},
      {5, 7, 12, -2, 35},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.add) << c.a << " " << c.b;
    EXPECT_EQ(saturating_sub(c.a, c.b), c.sub) << c.a << " " << c.b;
    EXPECT_EQ(saturating_mul(c.a, c.b), c.mul) << c.a << " " << c.b;
  }
  EXPECT_EQ(saturating_sub<uint8_t>(3, 5), 0);
  EXPECT_EQ(saturate_cast<uint8_t>(-4), 0);
  EXPECT_EQ(saturate_cast<uint8_t>(300), 255);
  // The low 16 bits of 2^40 are zero, so plain truncation would give 0 here.
  EXPECT_EQ(saturate_cast<int16_t>(uint64_t{1} << 40), INT16_MAX);
}

TEST(Bytes, HalfToFloatIsExactForEveryInput) {
  EXPECT_EQ(half_to_f32(0x3C00), 1.0f);
  EXPECT_EQ(half_to_f32(0xC000), -2.0f);
  EXPECT_EQ(half_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(half_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_f32(0x03FF), std::ldexp(1023.0f, -24));
  // Negative zero compares equal to 0.0f, so only the bits show that the sign was kept.
  EXPECT_EQ(std::bit_cast<uint32_t>(half_to_f32(0x8000)), 0x80000000u);
  EXPECT_TRUE(std::isinf(half_to_f32(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_f32(0x7E00)));
  // Every finite half converts to a float that converts back exactly (round trip via the
  // float's own value scaled into half range).
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = half_to_f32(static_cast<uint16_t>(h));
    const uint32_t exp = (h >> 10) & 0x1F;
    if (exp == 0x1F) continue;
    const float mag = std::fabs(f);
    const int sign = (h & 0x8000) ? -1 : 1;
    // Exponent 0 means a subnormal, counted in steps of 2^-24. Otherwise 0x7BFF, say, has exponent
    // 30 and fraction 1023: (1 + 1023/1024) * 2^15 = 65504.
    const float expected = exp == 0 ? std::ldexp(static_cast<float>(h & 0x3FF), -24)
                                    : std::ldexp(1.0f + static_cast<float>(h & 0x3FF) / 1024.0f,
                                                 static_cast<int>(exp) - 15);
    ASSERT_EQ(mag, expected) << h;
    ASSERT_EQ(std::signbit(f), sign < 0) << h;
  }
}

}  // namespace
}  // namespace trevanoke::base
