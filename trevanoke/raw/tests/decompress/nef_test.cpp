/*
 * Feeds small hand-built or encoded byte streams to the NEF decoders and compares the samples,
 * curves and errors that come back. The local huffman and plain helpers decode into a fresh zero
 * plane and hand back its samples or the decoder's error, so a sample that is never written reads
 * as 0. Huffman streams come from an encoder paired with lossless_params; the other inputs are
 * literal bytes whose results can be worked out by hand. Several tests change one parameter object
 * step by step, so the order of their statements matters.
 */
#include "trevanoke/raw/decompressors/nef.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>
#include <vector>

#include "trevanoke/raw/tests/decompress/ljpeg_writer.h"
#include "trevanoke/raw/tests/decompress/nef_encoder.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

using testing::plane_of;
using testing::samples_of;

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The decoders into a zero plane of width × height samples; the samples row after row.
std::expected<std::vector<uint16_t>, RawError> huffman(const std::vector<uint8_t>& s,
                                                       const NefHuffmanParams& p, uint64_t width,
                                                       uint64_t height,
                                                       const NefHuffmanOptions& options = {}) {
  auto out = plane_of(width, height);
  TREVANOKE_TRY(nef_huffman_decode(view_of(s), p, out.view(), nullptr, options));
  return samples_of(out.view());
}
std::expected<std::vector<uint16_t>, RawError> plain(const std::vector<uint8_t>& s,
                                                     const NefPlainParams& p, uint64_t width,
                                                     uint64_t height) {
  auto out = plane_of(width, height);
  TREVANOKE_TRY(nef_plain_decode(view_of(s), p, out.view(), nullptr));
  return samples_of(out.view());
}

// Encodes an image with the NEF predictors and the 12-bit lossless tree.
std::vector<uint8_t> encode_nef(const std::vector<uint16_t>& img, uint32_t W, uint32_t H) {
  return testing::encode_nef_huffman(img, W, H, testing::nef_lossless12_tree());
}

// The version selects the tree the decoder uses, so it has to stay matched to the 12-bit lossless
// tree in encode_nef. The compression data is optional and must be filled in before its version is
// set.
NefHuffmanParams lossless_params() {
  NefHuffmanParams l;
  l.bits = 12;
  l.compression = NefCompression{};
  l.compression->version = {0x46, 0x30};
  return l;
}

TEST(NefHuffman, SerialAndSpeculativeGiveTheImage) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const uint32_t W = 1024, H = seed == 1 ? 16 : 640;
    std::mt19937 rng(seed);
    std::vector<uint16_t> img(W * H);
    // Seed 3 spreads samples over the full 12 bits, giving large differences between neighbours;
    // the other seeds stay within 1000 to 1063, giving short codes.
    for (auto& s : img) s = static_cast<uint16_t>(seed == 3 ? rng() % 4096 : 1000 + rng() % 64);
    auto stream = encode_nef(img, W, H);
    const NefHuffmanParams l = lossless_params();
    // The first option turns speculation on and the second is its thread count. This serial result
    // is checked against the source image first, then serves as the reference for the speculative
    // runs.
    auto serial = huffman(stream, l, W, H, {false, 0});
    ASSERT_TRUE(serial) << serial.error().display();
    EXPECT_EQ(*serial, img);
    for (int threads : {2, 5, 15}) {
      tbb::task_arena arena(threads);
      std::expected<std::vector<uint16_t>, RawError> spec;
      arena.execute([&] { spec = huffman(stream, l, W, H, {true, size_t(threads)}); });
      ASSERT_TRUE(spec);
      EXPECT_EQ(*spec, *serial) << seed << " " << threads;
    }
    // Both passes write through a window of a wider plane.
    for (const bool speculative : {false, true}) {
      tbb::task_arena arena(4);
      arena.execute([&] {
        testing::expect_same_through_window(W, H, [&](base::PlaneView<uint16_t> out) {
          return nef_huffman_decode(view_of(stream), l, out, nullptr, {speculative, 4}).has_value();
        });
      });
    }
  }
}

TEST(NefHuffman, RefusesBitsAndEmptyImages) {
  NefHuffmanParams l = lossless_params();
  l.bits = 10;
  std::vector<uint8_t> s(16, 0);
  auto r = huffman(s, l, 4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RawError::unsupported("Nikon compressed data of 10 bits"));
  // 14 bits is an accepted depth, so the zero width is now the only reason left to refuse.
  l.bits = 14;
  r = huffman(s, l, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RawError::corrupt("empty image"));
  // Short data is no error: the rest decodes from zero bits.
  l = lossless_params();
  std::vector<uint8_t> one(1, 0xFF);
  EXPECT_TRUE(huffman(one, l, 4, 4));
}

TEST(NefCurve, BuiltInInterpolatedAndStepCurves) {
  NefHuffmanParams l;
  l.bits = 12;
  l.builtin_lossy_curve = true;
  // The built-in flag is already set here, yet it has no effect until compression data exists.
  EXPECT_EQ(nef_curve(l)[300], 300);  // no compression data: identity
  l.compression = NefCompression{};
  l.compression->version = {0x44, 0x20};
  l.compression->curve = {0, 100, 200};
  l.compression->curve_size = 3;
  auto c = nef_curve(l);  // built in, even with curve points
  EXPECT_EQ(c[215], 215);
  EXPECT_EQ(c[216], 217);
  // The built-in curve reaches the 12-bit maximum at entry 682 and stays flat to the end of the
  // table.
  EXPECT_EQ(c[682], 4095);
  EXPECT_EQ(c[16383], 4095);
  l.builtin_lossy_curve = false;
  c = nef_curve(l);  // interpolated with step 255 over max 4095
  EXPECT_EQ(c[0], 0);
  // The index is multiplied by the step and the maximum divides the result: 16 × 255 = 4080, and
  // 4080/4095 of the way from 0 to 100 is 99.6, rounded to 100. Adding 4095 before dividing by
  // 8190 does the rounding.
  EXPECT_EQ(c[16], 100);  // floor((2 * (0 + 100 * 4080) + 4095) / 8190)
  EXPECT_EQ(c[8], 50);    // floor((2 * 100 * 2040 + 4095) / 8190)
  // A single point leaves nothing to interpolate, so it fills the whole table; with no points the
  // curve falls back to the identity.
  l.compression->curve_size = 1;
  l.compression->curve = {777};
  c = nef_curve(l);
  EXPECT_EQ(c[5], 777);
  EXPECT_EQ(c[16000], 777);
  l.compression->curve_size = 0;
  EXPECT_EQ(nef_curve(l)[9], 9);
}

TEST(NefPlain, Packings) {
  NefPlainParams l;
  l.row_bytes = 4;
  l.bits = 12;
  std::vector<uint8_t> words{0xAB, 0xC0, 0x12, 0x34};
  l.packing = 1;
  // Packing 1 keeps the upper 12 bits of each 16-bit word: 0xABC0 >> 4 = 0xABC. Packing 3 below
  // keeps the whole word, and there the byte order flag decides which byte is high.
  EXPECT_EQ(*plain(words, l, 2, 1), (std::vector<uint16_t>{0x0ABC, 0x0123}));
  l.packing = 3;
  EXPECT_EQ(*plain(words, l, 2, 1), (std::vector<uint16_t>{0xABC0, 0x1234}));
  l.little_endian = true;
  EXPECT_EQ(*plain(words, l, 2, 1), (std::vector<uint16_t>{0xC0AB, 0x3412}));
  l.packing = 2;
  auto e = plain(words, l, 2, 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::unsupported("coded NEF data"));
  // Packing 8: 16 bytes per 10 samples of 12 bits.
  l.packing = 8;
  l.row_bytes = 32;
  std::vector<uint8_t> p8(32, 0);
  p8[16] = 0x12;  // sample 10 begins after 15 data bytes and one skipped byte
  p8[17] = 0x30;
  EXPECT_EQ((*plain(p8, l, 11, 1))[10], 0x123);
  // Packing 9 on four rows: stored rows 0, 2, 1, 3.
  l.packing = 9;
  l.bits = 8;
  l.row_bytes = 1;
  std::vector<uint8_t> p9{10, 11, 12, 13};
  // The first half of the stored rows fills the even output rows and the second half the odd ones,
  // so stored row 1 (value 11) lands in output row 2.
  EXPECT_EQ(*plain(p9, l, 1, 4), (std::vector<uint16_t>{10, 12, 11, 13}));
  // Packing 6, least significant bit first; a short row leaves zeros.
  l.packing = 6;
  l.bits = 12;
  l.row_bytes = 3;
  std::vector<uint8_t> p6{0xBC, 0xFA, 0xDE};
  // Read from the low end, the three bytes form 0xDEFABC: the low 12 bits give 0xABC, the next 12
  // give 0xDEF, and nothing is left for the third sample.
  EXPECT_EQ(*plain(p6, l, 3, 1), (std::vector<uint16_t>{0xABC, 0xDEF, 0}));
}

TEST(NefSmallRaw, CurveGreyPixelsAndOddWidth) {
  const auto& curve = nef_small_raw_curve();
  ASSERT_EQ(curve.size(), 3073u);
  EXPECT_EQ(curve[2048], 10152);
  EXPECT_EQ(curve[3072], 16287);
  // Packs two luma values and one shared chroma pair, 12 bits each, into 48 bits stored low byte
  // first.
  auto pack = [](uint64_t y0, uint64_t y1, uint64_t cb, uint64_t cr) {
    const uint64_t v = y0 | y1 << 12 | cb << 24 | cr << 36;
    std::vector<uint8_t> b(6);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  auto s = pack(2047, 2046, 0, 4095);
  // Eight samples are two pixels of four components. The 0xFFFF fill shows that the fourth
  // component is really written as 0.
  auto out = plane_of(8, 1, 0xFFFF);
  ASSERT_TRUE(nef_small_raw_decode(view_of(s), out.view(), nullptr));
  const auto r = std::optional(samples_of(out.view()));
  ASSERT_EQ(r->size(), 8u);
  // Y = 2047 yields equal components even though the shared cr is at its extreme of 4095, so
  // chroma is ignored for that pixel.
  EXPECT_EQ((*r)[0], (*r)[1]);
  EXPECT_EQ((*r)[1], (*r)[2]);
  EXPECT_EQ((*r)[3], 0);
  EXPECT_NE((*r)[4], (*r)[6]);  // Y = 2046 goes through the colour formulas
  testing::expect_same_through_window(8, 1, [&](base::PlaneView<uint16_t> o) {
    return nef_small_raw_decode(view_of(s), o, nullptr).has_value();
  });
  // Twelve samples make three pixels, but each 6-byte group carries two, so the width is refused.
  auto odd = plane_of(12, 1);
  auto e = nef_small_raw_decode(view_of(s), odd.view(), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("small RAW of an odd width"));
}

TEST(NefDecode, StripsAndPlans) {
  std::vector<uint8_t> file(64, 0);
  file[10] = 0xAB;
  file[11] = 0xC0;
  NefLayout l;
  l.width = 1;
  l.height = 1;
  l.row_bytes = 2;
  l.packing = 1;
  l.white = 4095;
  // Each strip is an offset and a length; this one covers exactly the 0xAB 0xC0 pair, which
  // packing 1 turns into 0x0ABC.
  l.strips = {{10, 2}};
  NefDecodeParams info;
  info.plan = DecodePlan::kNefUnpacked;
  auto img = nef_decode(info, l, view_of(file), nullptr);
  ASSERT_TRUE(img) << img.error().display();
  EXPECT_EQ(samples_of(img->samples.view()), std::vector<uint16_t>{0x0ABC});
  EXPECT_EQ(img->white, 4095u);
  l.strips = {{100, 2}};
  auto e = nef_decode(info, l, view_of(file), nullptr);
  ASSERT_FALSE(e);
  // The refusal names the strip's own length, not what is left of it.
  EXPECT_EQ(e.error(), RawError::corrupt("2 bytes at 100 past the end of the file"));
  // The first strip fits, but the second ends at 70 in a 64-byte file, so one bad strip fails the
  // whole decode.
  l.strips = {{0, 2}, {60, 10}};
  e = nef_decode(info, l, view_of(file), nullptr);
  ASSERT_FALSE(e);
  // The image needs one row of 2 bytes while the strips add up to 2 MiB. They also run past the
  // file, and the error shows that the total size is what gets reported.
  l.strips = {{0, 1u << 20}, {0, 1u << 20}};
  e = nef_decode(info, l, view_of(file), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::corrupt("NEF strips larger than the image needs"));
  info.plan = DecodePlan::kCr2Ljpeg;
  // The strip is valid again, so the refusal can only come from the plan.
  l.strips = {{10, 2}};
  e = nef_decode(info, l, view_of(file), nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), RawError::unsupported("cr2-ljpeg in a NEF"));
}

}  // namespace
}  // namespace trevanoke::raw
