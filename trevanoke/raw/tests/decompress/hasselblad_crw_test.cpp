/*
 * Tests the Hasselblad and CRW decoders on small streams built in memory. For Hasselblad, an
 * encoder mirrors the decoder's prediction and bit order, wraps the bits in a minimal JPEG-style
 * header and expects the image back exactly; further cases damage one header property at a time.
 * CRW has no encoder here, so its test decodes zeros with each accepted table set and checks how
 * the separate low bits are merged into that result. Both also decode through a window helper that
 * is handed a decode callback.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "trevanoke/raw/decompressors/crw.h"
#include "trevanoke/raw/decompressors/hasselblad.h"
#include "trevanoke/raw/tests/decompress/ljpeg_writer.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

using testing::plane_of;
using testing::samples_of;

// The argument may be a temporary, as in the calls below: it lives until the end of the full
// expression, by which time the decode has returned.
base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Bits most significant first, packed into 32-bit little-endian words.
struct WordWriter {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int n = 0;
  // Appends the low `bits` bits of v, highest first; a count of 0 writes nothing. A 1 followed by
  // 31 zeros makes the word 0x80000000, stored as 00 00 00 80.
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 32) flush_word();
    }
  }
  void flush_word() {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(acc >> (8 * k)));
    acc = 0;
    n = 0;
  }
  // Pads with zero bits to a whole word; flush_word resets n, which ends the loop, and nothing is
  // added when the last word is already full.
  void finish() {
    while (n) put(0, 1);
  }
};

std::vector<uint8_t> hasselblad_stream(uint8_t dht_class, uint8_t predictor,
                                       const std::vector<uint8_t>& entropy) {
  // The DHT length of 36 covers its own 2 bytes, the class byte with 16 counts, and 17 symbols.
  // The predictor goes in the first byte after the SOS component list. No frame header is written,
  // so the image size comes from the output view alone.
  std::vector<uint8_t> s{0xFF, 0xD8, 0xFF, 0xC4, 0, static_cast<uint8_t>(2 + 17 + 17), dht_class};
  s.insert(s.end(), testing::kWriterCounts.begin(), testing::kWriterCounts.end());
  s.insert(s.end(), testing::kWriterSymbols.begin(), testing::kWriterSymbols.end());
  s.insert(s.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, predictor, 0, 0});
  s.insert(s.end(), entropy.begin(), entropy.end());
  return s;
}

void put_hdiff(WordWriter& w, int32_t d, uint32_t* len_out) {
  static const auto codes = testing::writer_codes(0);
  const uint32_t mag = static_cast<uint32_t>(d < 0 ? -d : d);
  // Finds the bit length of the magnitude: 0 gives 0, and both 5 and -5 give 3. Only the code for
  // that length is written here; the caller adds the difference bits later.
  uint32_t s = 0;
  while ((1u << s) <= mag) ++s;
  w.put(codes[s].code, codes[s].len);
  *len_out = s;
}

// Encodes with the Hasselblad pairing: two codes, then the two differences.
std::vector<uint8_t> encode_hasselblad(const std::vector<uint16_t>& img, uint64_t W, uint64_t H,
                                       int predictor) {
  WordWriter w;
  std::vector<int32_t> v(W * H);
  for (uint64_t r = 0; r < H; ++r) {
    // Samples go in pairs, so W must be even.
    for (uint64_t c = 0; c < W; c += 2) {
      int32_t d[2];
      uint32_t len[2];
      for (int k = 0; k < 2; ++k) {
        const uint64_t x = c + k;
        int32_t pred;
        // The first two columns of a row have no sample two to the left and start from 32768.
        if (x < 2) {
          pred = 32768;
        } else {
          pred = img[r * W + x - 2];
          // Predictor 11 adds the change between the same two columns two rows up, so rows 0 and 1
          // use the left sample alone. Each term is halved before subtracting: 4/2 - 3/2 is 1,
          // while (4 - 3)/2 would be 0, and the decoder must round the same way.
          if (predictor == 11 && r >= 2)
            pred += img[(r - 2) * W + x] / 2 - img[(r - 2) * W + x - 2] / 2;
        }
        d[k] = static_cast<int32_t>(img[r * W + x]) - pred;
      }
      put_hdiff(w, d[0], &len[0]);
      put_hdiff(w, d[1], &len[1]);
      for (int k = 0; k < 2; ++k) {
        // A negative difference is stored as d + 2^len - 1, so its top bit is 0: with length 3, 5
        // becomes 101 and -5 becomes 010. A zero difference has no bits after its code.
        if (len[k])
          w.put(d[k] < 0 ? static_cast<uint32_t>(d[k] + (1 << len[k]) - 1)
                         : static_cast<uint32_t>(d[k]),
                len[k]);
      }
    }
  }
  w.finish();
  return w.out;
}

TEST(Hasselblad, RoundTripsBothPredictors) {
  const uint64_t W = 10, H = 6;
  std::mt19937 rng(5);
  std::vector<uint16_t> img(W * H);
  for (auto& s : img) s = static_cast<uint16_t>(30000 + rng() % 5000);
  for (int predictor : {8, 11}) {
    auto s = hasselblad_stream(0x00, static_cast<uint8_t>(predictor),
                               encode_hasselblad(img, W, H, predictor));
    auto out = plane_of(W, H);
    auto r = hasselblad_decode(view_of(s), out.view(), nullptr);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(samples_of(out.view()), img) << predictor;
    testing::expect_same_through_window(W, H, [&](base::PlaneView<uint16_t> o) {
      return hasselblad_decode(view_of(s), o, nullptr).has_value();
    });
  }
}

TEST(Hasselblad, HeaderErrorsAndZeroData) {
  auto out = plane_of(4, 3);
  auto odd = plane_of(3, 4);
  auto e = hasselblad_decode(view_of(hasselblad_stream(0, 8, {})), odd.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::unsupported("Hasselblad rows of an odd width"));
  // The high nibble of the class byte is 1, which marks an AC table, so the DHT segment is present
  // but does not count as the one needed.
  e = hasselblad_decode(view_of(hasselblad_stream(0x10, 8, {})), out.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("Hasselblad data without DHT"));
  e = hasselblad_decode(view_of(hasselblad_stream(0, 1, {})), out.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::unsupported("Hasselblad predictor 1"));
  std::vector<uint8_t> no_soi{0x00, 0x00};
  e = hasselblad_decode(view_of(no_soi), out.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("Hasselblad data without SOI"));
  // The zero-difference code is 00: all-zero data gives 32768 everywhere.
  auto s = hasselblad_stream(0, 8, std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(hasselblad_decode(view_of(s), out.view(), nullptr));
  // Twelve samples at 2 bits each use 24 of the 64 bits supplied.
  EXPECT_EQ(samples_of(out.view()), std::vector<uint16_t>(12, 32768));
}

TEST(Crw, ErrorsAndLowBits) {
  std::vector<uint8_t> zeros(4096, 0);
  auto out = plane_of(10, 10);
  CrwInput in{view_of(zeros), 3, {}};
  auto e = crw_decode(in, out.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::unsupported("CRW decoder table 3"));
  in.table_set = 0;
  // Again 100 samples, now with a valid table set, so only the shape can cause the error.
  auto narrow = plane_of(1, 100);
  e = crw_decode(in, narrow.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("CRW image size"));
  for (uint32_t set = 0; set < 3; ++set) {
    in = CrwInput{view_of(zeros), set, {}};
    auto plain = plane_of(10, 10), low = plane_of(10, 10);
    ASSERT_TRUE(crw_decode(in, plain.view(), nullptr)) << set;
    // Two low bits for each of 100 samples fill 25 bytes. 0xE4 is 11 10 01 00, taken from the low
    // end, so the samples get 0, 1, 2, 3 in turn; sample 5 gets 1.
    std::vector<uint8_t> bits(25, 0xE4);
    in.low_bits = view_of(bits);
    ASSERT_TRUE(crw_decode(in, low.view(), nullptr));
    const auto p = samples_of(plain.view()), l = samples_of(low.view());
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(l[i], static_cast<uint16_t>(p[i] * 4 + (i % 4))) << i;
    }
  }
  // Blocks of 64 samples run across the ends of rows of 10 (and of 7, with a short last block).
  std::vector<uint8_t> bits(25, 0x1B);
  // The first size needs one full block and 36 samples of a second; the other has 35 samples, less
  // than one block.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{10, 10}, {7, 5}}) {
    testing::expect_same_through_window(w, h, [&](base::PlaneView<uint16_t> o) {
      return crw_decode(CrwInput{view_of(zeros), 1, view_of(bits)}, o, nullptr).has_value();
    });
  }
  CancelFlag flag;
  // Cancelled before the call, so the decoder must notice the flag even on a tiny image.
  flag.cancel();
  auto c = crw_decode(CrwInput{view_of(zeros), 0, {}}, out.view(), &flag);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, RawErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::raw
