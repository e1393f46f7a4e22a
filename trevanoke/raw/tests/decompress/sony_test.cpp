// The Sony decoders: curve-coded blocks, the knot curve, the default curve, and ARW v1 against an
// encoder written for the test from the format's description.
#include "trevanoke/raw/decompressors/sony.h"

#include <gtest/gtest.h>

#include <random>

#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

using U128 = unsigned __int128;

using testing::plane_of;
using testing::samples_of;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// A 16-byte block: 11-bit max and min, their positions, and the deltas of the other positions.
std::array<uint8_t, 16> block(uint32_t max, uint32_t min, uint32_t imax, uint32_t imin,
                              const std::vector<uint32_t>& deltas) {
  U128 b = max | (static_cast<U128>(min) << 11) | (static_cast<U128>(imax) << 22) |
           (static_cast<U128>(imin) << 26);
  uint32_t at = 30;
  for (uint32_t d : deltas) {
    if (at < 128) b |= static_cast<U128>(d & 127) << at;
    at += 7;
  }
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(b >> (8 * i));
  return out;
}

std::vector<uint16_t> curve_rows(const std::vector<uint8_t>& strip, uint64_t width,
                                 uint64_t height) {
  auto out = plane_of(width, height);
  EXPECT_TRUE(sony_curve_decode(view(strip), out.view(), nullptr));
  return samples_of(out.view());
}

TEST(SonyCurveDecode, BlocksGiveMaxMinAndShiftedDeltas) {
  // max 2000, min 1000: shift 3; delta 127 gives 2016; a delta past 2047 is limited.
  std::vector<uint8_t> strip(32, 0);
  std::vector<uint32_t> deltas(14, 0);
  deltas[0] = 127;
  deltas[1] = 127;
  auto b = block(2000, 1000, 5, 6, deltas);
  std::copy(b.begin(), b.end(), strip.begin());
  auto s = curve_rows(strip, 32, 1);
  EXPECT_EQ(s[0], 2016u);   // position 0
  EXPECT_EQ(s[10], 2000u);  // position 5: max
  EXPECT_EQ(s[12], 1000u);  // position 6: min
  EXPECT_EQ(s[4], 1000u);   // delta 0

  auto big = block(2047, 1100, 0, 1, std::vector<uint32_t>(14, 127));
  std::copy(big.begin(), big.end(), strip.begin());
  s = curve_rows(strip, 32, 1);
  EXPECT_EQ(s[4], 2047u);  // 1100 + 127 × 8 would be 2116

  // imax equal to imin: one max, fifteen deltas from bit 30, the fifteenth past bit 128 (0).
  auto same = block(500, 400, 3, 3, std::vector<uint32_t>(15, 5));
  std::copy(same.begin(), same.end(), strip.begin());
  s = curve_rows(strip, 32, 1);
  EXPECT_EQ(s[6], 500u);
  EXPECT_EQ(s[0], 400u + 5);
  EXPECT_EQ(s[30], 400u);  // the fifteenth delta reads zeros
}

TEST(SonyCurveDecode, OnlyWholeGroupsAndWholeRowsAreDecoded) {
  // 40 bytes wide: columns 32 to 39 stay 0; a strip 10.5 rows long decodes 10 rows.
  const uint64_t width = 40;
  std::vector<uint8_t> strip(width * 10 + width / 2, 0xFF);
  auto s = curve_rows(strip, width, 12);
  for (uint64_t r = 0; r < 12; ++r) {
    for (uint64_t c = 0; c < width; ++c) {
      const bool decoded = r < 10 && c < 32;
      EXPECT_EQ(s[r * width + c] != 0, decoded) << r << "," << c;
    }
  }
}

TEST(ArwCurves, KnotCurveAndDefaultCurve) {
  auto identity = arw_curve_from_points(0xFFFF'FFFF'FFFF'FFFFull);
  for (uint32_t h = 0; h < 4096; ++h) ASSERT_EQ(identity[h], h);
  auto steep = arw_curve_from_points(0);
  for (uint32_t h = 0; h < 4096; ++h) ASSERT_EQ(steep[h], 16 * h);
  EXPECT_EQ(steep[4095], 65520u);

  const auto& d = arw_default_curve();
  ASSERT_EQ(d.size(), 4096u);
  const std::pair<uint32_t, uint32_t> points[] = {{1407, 1407},  {1408, 1408},  {1409, 1409},
                                                  {3976, 32679}, {3977, 32766}, {3978, 32777},
                                                  {4095, 39002}};
  for (auto [i, v] : points) EXPECT_EQ(d[i], v) << i;
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
}

// ARW v1 encoder: canonical codes assigned in table order, the difference's size s and its value
// bits (v = d when positive, else d + 2^s − 1).
class V1Writer {
 public:
  void put(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      acc_ = acc_ << 1 | ((value >> i) & 1);
      if (++n_ == 8) {
        bytes_.push_back(static_cast<uint8_t>(acc_));
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  void diff(int32_t d) {
    static constexpr uint32_t kPairs[][2] = {
        {15, 15}, {15, 16}, {14, 15}, {13, 14}, {12, 13}, {11, 12}, {10, 11}, {9, 10}, {8, 9},
        {7, 8},   {6, 7},   {5, 6},   {4, 5},   {3, 4},   {3, 3},   {3, 0},   {2, 2},  {2, 1}};
    uint32_t size = 0;
    if (d == -32768) {
      size = 16;
    } else {
      for (uint32_t m = d < 0 ? -d : d; m != 0; m >>= 1) ++size;
    }
    uint32_t start = 0;
    for (const auto& p : kPairs) {
      const uint32_t slots = 1u << (15 - p[0]);
      // The 14-bit code of size 15 stands for every size-15 difference.
      if (p[1] == size && !(p[0] == 15 && size == 15)) {
        put(start >> (15 - p[0]), p[0]);
        break;
      }
      start += slots;
    }
    if (size != 0 && size != 16) {
      const uint32_t v =
          d > 0 ? static_cast<uint32_t>(d) : static_cast<uint32_t>(d + (1 << size) - 1);
      put(v, size);
    }
  }
  std::vector<uint8_t> finish() {
    while (n_ != 0) put(0, 1);
    bytes_.resize(bytes_.size() + 8, 0);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0, n_ = 0;
};

// Encodes an image in the decoder's visiting order; returns the stream.
std::vector<uint8_t> encode_v1(const std::vector<uint16_t>& image, uint64_t width,
                               uint64_t height) {
  V1Writer w;
  uint16_t sum = 0;
  for (uint64_t c = width; c-- > 0;) {
    for (uint64_t r = 0; r <= height; r += 2) {
      if (r == height) r = 1;
      const uint16_t target = r < height ? image[r * width + c] : sum;
      w.diff(static_cast<int16_t>(static_cast<uint16_t>(target - sum)));
      sum = target;
    }
  }
  return w.finish();
}

TEST(ArwV1Decode, RoundTripsRandomImagesAndVisitsEvenRowsFirst) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const uint64_t width = 1 + rng() % 40, height = 2 * (1 + rng() % 12);
    std::vector<uint16_t> image(width * height);
    for (auto& v : image) v = static_cast<uint16_t>(rng() % 4096);
    if (trial % 3 == 0) {
      for (auto& v : image) v = static_cast<uint16_t>(rng());  // every difference size
    }
    const auto stream = encode_v1(image, width, height);
    auto out = plane_of(width, height);
    ASSERT_TRUE(arw_v1_decode(view(stream), out.view(), nullptr));
    ASSERT_EQ(samples_of(out.view()), image) << trial;
  }
  // Height 3: rows 0 and 2 only; row 1 stays 0.
  V1Writer w;
  w.diff(5);
  w.diff(3);
  w.diff(-8);
  const auto stream = w.finish();
  auto out = plane_of(1, 3);
  ASSERT_TRUE(arw_v1_decode(view(stream), out.view(), nullptr));
  EXPECT_EQ(samples_of(out.view()), (std::vector<uint16_t>{5, 0, 8}));
}

TEST(SonyDecoders, StopWhenCancelled) {
  CancelFlag cancel;
  cancel.cancel();
  std::vector<uint8_t> strip(64 * 64, 0);
  auto out = plane_of(64, 64);
  EXPECT_EQ(sony_curve_decode(view(strip), out.view(), &cancel).error().kind,
            RawErrorKind::kCancelled);
  EXPECT_EQ(arw_v1_decode(view(strip), out.view(), &cancel).error().kind, RawErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::raw
