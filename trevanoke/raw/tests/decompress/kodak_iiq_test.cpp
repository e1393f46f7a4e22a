// The Kodak DCS and Phase One IIQ Sv2 decoders on hand-made streams that show their rules.
#include <gtest/gtest.h>

#include <vector>

#include "trevanoke/raw/decompressors/iiq.h"
#include "trevanoke/raw/decompressors/kodak.h"
#include "trevanoke/raw/tests/decompress/msb_bit_sink.h"

namespace trevanoke::raw {
namespace {

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

std::vector<uint16_t> row_of(const base::Plane<uint16_t>& p, std::size_t y) {
  return std::vector<uint16_t>(p.row(y), p.row(y) + p.width());
}

TEST(KodakDecode, CodedBlocksSumEvenAndOddPositionsApart) {
  // Six samples: bsize 8, four length bytes of 1s, no preload; a 32-bit word of ones, then
  // of zeros for the second row.
  std::vector<uint8_t> data{0x11, 0x11, 0x11, 0x11, 0xFF, 0xFF, 0xFF, 0xFF,
                            0x11, 0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00};
  auto out = allocate_samples(6, 2);
  ASSERT_TRUE(kodak_decode(view(data), true, out->view(), nullptr));
  EXPECT_EQ(row_of(*out, 0), (std::vector<uint16_t>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(row_of(*out, 1), (std::vector<uint16_t>{65535, 65535, 65534, 65534, 65533, 65533}));
}

TEST(KodakDecode, OneSampleBlocksPreloadSixteenBits) {
  // n = 1: bsize 4, two length bytes, then the 16-bit preload; length 2 and bits 10 give +2.
  std::vector<uint8_t> data{0x02, 0x00, 0x00, 0x02};
  auto out = allocate_samples(1, 1);
  ASSERT_TRUE(kodak_decode(view(data), true, out->view(), nullptr));
  EXPECT_EQ(out->row(0)[0], 2);
}

TEST(KodakDecode, PackedBlocksInEitherByteOrder) {
  const std::vector<uint16_t> words{0x1ABC, 0x2DEF, 0x3123, 0x4456, 0x5789, 0x6ABC};
  for (bool big : {false, true}) {
    // A first byte with low nibble 13 makes the block packed; it is read again from its start.
    std::vector<uint8_t> data;
    for (uint16_t w : words) {
      const uint8_t hi = static_cast<uint8_t>(w >> 8), lo = static_cast<uint8_t>(w);
      if (big) {
        data.push_back(hi), data.push_back(lo);
      } else {
        data.push_back(lo), data.push_back(hi);
      }
    }
    if (big) {
      data[0] = 0x1D;  // w0 = 0x1DBC: low nibble of its first byte 13
    } else {
      data[0] = 0xBD;  // w0 = 0x1ABD
    }
    auto out = allocate_samples(8, 1);
    ASSERT_TRUE(kodak_decode(view(data), big, out->view(), nullptr));
    const uint16_t w0 = big ? 0x1DBC : 0x1ABD;
    EXPECT_EQ(row_of(*out, 0),
              (std::vector<uint16_t>{0x135, 0x246, static_cast<uint16_t>(w0 & 0xFFF), 0xDEF, 0x123,
                                     0x456, 0x789, 0xABC}));
  }
}

TEST(KodakDecode, LongRowsAreCutIntoBlocksOf256) {
  // 300 samples of length 0: 150 + 22 length bytes; every sample is 0 and nothing is misread.
  std::vector<uint8_t> data(128 + 22, 0);
  auto out = allocate_samples(300, 1);
  out->view().fill(7);
  ASSERT_TRUE(kodak_decode(view(data), false, out->view(), nullptr));
  for (uint16_t v : row_of(*out, 0)) ASSERT_EQ(v, 0);
}

// An IIQ Sv2 row: 4 skipped bytes, one skipped bit, then the fields, as 32-bit big-endian words.
std::vector<uint8_t> iiq_row(testing::MsbBitSink& sink) {
  std::vector<uint8_t> bytes{0, 0, 0, 0};
  const auto body = sink.bytes();
  bytes.insert(bytes.end(), body.begin(), body.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0);
  bytes.resize(bytes.size() + 8, 0);
  return bytes;
}

TEST(IiqDecode, NarrowImagesAreRawFourteenBitSamples) {
  testing::MsbBitSink sink;
  sink.bit(0);  // the skipped bit
  for (uint32_t j = 0; j < 12; ++j) sink.put(1000 + j, 14);
  const auto data = iiq_row(sink);
  auto out = allocate_samples(12, 1);
  ASSERT_TRUE(iiq_rows_decode(view(data), std::vector<uint32_t>{0}, true, out->view(), nullptr));
  for (uint32_t j = 0; j < 12; ++j) EXPECT_EQ(out->row(0)[j], (1000 + j) * 4);
}

TEST(IiqDecode, CodedGroupsUseTheirLengthsAndStep) {
  // 16 wide: columns 0-7 raw, 8-15 coded. At column 8 both lengths go 12 -> 10 ("0 0 0 0 0 1 1"
  // is 10), then step bit 0 and "00": e = 4. Each coded sample takes 4 bits 0101: d = 5 << 6.
  testing::MsbBitSink sink;
  sink.bit(0);
  for (uint32_t j = 0; j < 8; ++j) sink.put(2000, 14);
  for (int k = 0; k < 2; ++k) sink.put(0b0000011, 7);
  sink.bit(0);
  sink.put(0, 2);
  for (uint32_t j = 8; j < 16; ++j) sink.put(0b0101, 4);
  const auto data = iiq_row(sink);
  auto out = allocate_samples(16, 1);
  ASSERT_TRUE(iiq_rows_decode(view(data), std::vector<uint32_t>{0}, true, out->view(), nullptr));
  // x = pred + 320 - 512; the stored value and next predictor are x + 1.
  int64_t pred = 2000;
  for (uint32_t j = 8; j < 16; j += 2) {
    pred = pred + 320 - 512 + 1;
    EXPECT_EQ(out->row(0)[j], pred * 4) << j;
  }
}

TEST(IiqDecode, Errors) {
  std::vector<uint8_t> data(64, 0);
  auto out = allocate_samples(16, 2);
  EXPECT_EQ(iiq_rows_decode(view(data), std::vector<uint32_t>{0}, false, out->view(), nullptr)
                .error()
                .display(),
            "Corrupt RAW data: IIQ row offsets");
  EXPECT_EQ(iiq_rows_decode(view(data), std::vector<uint32_t>{0, 65}, false, out->view(), nullptr)
                .error()
                .display(),
            "Corrupt RAW data: IIQ row past the end of its data");
}

}  // namespace
}  // namespace trevanoke::raw
