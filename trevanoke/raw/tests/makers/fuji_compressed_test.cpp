// Fujifilm compressed RAF decoding: round trips through the test encoder (Bayer and X-Trans,
// every sample depth, lossless and with quantisers, both header versions) on random pictures and
// on the real CR2's samples, and the header and stripe checks with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/raw/decompressors/fuji_compressed.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/makers/fuji_encoder.h"
#include "trevanoke/raw/tests/sensor_ranges.h"

namespace trevanoke::raw {
namespace {

using testing::fuji_encode;
using testing::FujiEncodeOptions;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

RawResult<std::vector<uint16_t>> decode(const std::vector<uint8_t>& block,
                                        const FujiCompressedParams& p,
                                        const CancelFlag* cancel = nullptr) {
  TREVANOKE_ASSIGN_OR_RETURN(FujiCompressedBlock opened, open_fuji_compressed(view(block), p));
  auto plane = allocate_samples(p.width, p.height);
  if (!plane) return raw_fail(plane.error());
  TREVANOKE_TRY(fuji_compressed_decode(opened, plane->view(), cancel));
  std::vector<uint16_t> out;
  for (uint32_t y = 0; y < p.height; ++y) {
    out.insert(out.end(), plane->row(y), plane->row(y) + p.width);
  }
  return out;
}

// A picture with smooth areas, edges and noise, so that every gradient class and both code
// paths (short codes and the raw escape) occur.
std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  const int max = (1 << bits) - 1;
  std::uniform_int_distribution<int> any(0, max);
  std::normal_distribution<double> noise(0, 6);
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double s = (x / 97 + y / 53) % 3 == 0 ? max * 0.8 : max * 0.2 + (x % 7) * 3;
      s += noise(rng);
      if (rng() % 50 == 0) s = any(rng);
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp<double>(s, 0, max));
    }
  }
  return v;
}

TEST(FujiCompressed, RoundTripsBayerAndXtransAtEveryDepthAndVersion) {
  struct Case {
    uint32_t width, height, bits;
    bool xtrans;
    uint8_t version;
    std::vector<uint8_t> quantisers;
  };
  const Case cases[] = {
      {1000, 24, 14, false, 0, {}},              // two stripes, the last 232 wide
      {768, 12, 12, false, 1, {}},               // version 1: no quantiser blocks
      {1600, 18, 16, false, 0, {}},              // three stripes
      {900, 24, 14, true, 0, {}},                // X-Trans
      {1536, 12, 12, true, 1, {}},               // X-Trans, exactly two stripes
      {800, 36, 14, false, 0, {0, 2, 2, 5, 1}},  // quantisers that change and stay
      {800, 30, 12, true, 0, {3, 3, 0, 1}},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.width << "x" << c.height << " bits " << c.bits
                 << (c.xtrans ? " x-trans" : " bayer") << " v" << int{c.version});
    const auto samples = picture(c.width, c.height, c.bits, seed++);
    const FujiEncodeOptions o{.width = c.width,
                              .height = c.height,
                              .bits = c.bits,
                              .xtrans = c.xtrans,
                              .version = c.version,
                              .group_quantisers = c.quantisers};
    const auto enc = fuji_encode(samples, o);
    auto got = decode(enc.block, {c.width, c.height, c.bits, c.xtrans});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, enc.reconstruction);
    // Lossless Bayer coding gives the picture back itself.
    if (!c.xtrans && c.quantisers.empty()) {
      EXPECT_EQ(*got, samples);
    }
    // Quantisers above 0 do coarsen the picture (so the lossy paths did run).
    if (!c.quantisers.empty()) {
      EXPECT_NE(enc.reconstruction, samples);
    }
  }
}

TEST(FujiCompressed, RoundTripsTheRealCr2Samples) {
  auto file = load_eos30d();
  if (!file) GTEST_SKIP() << kEos30dPath << " is not installed";
  const base::ByteView bytes(file->data(), file->size());
  auto info = read_raw_info(bytes);
  ASSERT_TRUE(info) << info.error().display();
  auto image = decode_raw_pixels(bytes, *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(bytes, *info);
  const uint32_t w = 2000, h = 600;
  ASSERT_GE(image->width, w);
  ASSERT_GE(image->height, h);
  std::vector<uint16_t> crop;
  for (uint32_t y = 0; y < h; ++y) {
    const uint16_t* row = image->samples.row(y);
    for (uint32_t x = 0; x < w; ++x) crop.push_back(std::min<uint16_t>(row[x], 4095));
  }
  for (bool xtrans : {false, true}) {
    const auto enc = fuji_encode(crop, {.width = w, .height = h, .bits = 12, .xtrans = xtrans});
    auto got = decode(enc.block, {w, h, 12, xtrans});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, enc.reconstruction);
    if (!xtrans) {
      EXPECT_EQ(*got, crop);
    }
  }
  const auto lossy =
      fuji_encode(crop, {.width = w, .height = h, .bits = 12, .group_quantisers = {4}});
  auto got = decode(lossy.block, {w, h, 12, false});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, lossy.reconstruction);
}

TEST(FujiCompressed, RefusesHeadersAndStripesThatDoNotFit) {
  const auto samples = picture(800, 12, 14, 9);
  const auto good = fuji_encode(samples, {.width = 800, .height = 12, .bits = 14}).block;
  const FujiCompressedParams p{800, 12, 14, false};
  auto error_of = [&](std::vector<uint8_t> block, FujiCompressedParams params) {
    auto r = open_fuji_compressed(view(block), params);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(error_of(good, p), "ok");
  auto bad = good;
  bad[1] = 0x54;
  EXPECT_EQ(error_of(bad, p), "Corrupt RAW data: Fujifilm compressed header");
  bad = good;
  bad[2] = 2;
  EXPECT_EQ(error_of(bad, p), "Corrupt RAW data: Fujifilm compressed header");
  EXPECT_EQ(error_of(good, {800, 12, 14, true}),
            "Unsupported RAW variant: Fujifilm compressed data of another sensor layout");
  bad = good;
  bad[4] = 10;
  EXPECT_EQ(error_of(bad, {800, 12, 10, false}),
            "Unsupported RAW variant: Fujifilm compressed data of 10 bits");
  const char* disagree = "Corrupt RAW data: Fujifilm compressed header disagrees with the image";
  EXPECT_EQ(error_of(good, {800, 12, 12, false}), disagree);
  EXPECT_EQ(error_of(good, {800, 13, 14, false}), disagree);  // not the header's height
  bad = good;
  bad[8] = 0x01;  // rounded width other than stripes × 768
  EXPECT_EQ(error_of(bad, p), disagree);
  EXPECT_EQ(error_of(std::vector<uint8_t>(good.begin(), good.begin() + 17), p),
            "Corrupt RAW data: Fujifilm stripe lengths");
  EXPECT_EQ(error_of(std::vector<uint8_t>(good.begin(), good.end() - 20), p),
            "Corrupt RAW data: Fujifilm stripe past the end of the data");
  bad = good;
  bad[16] = bad[17] = bad[18] = 0;
  bad[19] = 10;  // a first stripe of 10 bytes for 2 line groups
  EXPECT_EQ(error_of(bad, p), "Corrupt RAW data: Fujifilm stripe shorter than its samples");
  EXPECT_EQ(error_of(good, {70000, 12, 14, false}), "RAW too large: image side");
}

TEST(FujiCompressed, DamagedCodesAndCancellationStopTheDecode) {
  const auto samples = picture(800, 24, 14, 4);
  auto enc = fuji_encode(samples, {.width = 800, .height = 24, .bits = 14});
  const FujiCompressedParams p{800, 24, 14, false};
  // A run of zero bytes in the middle of the first stripe: an over-long code.
  auto zeroed = enc.block;
  std::fill(zeroed.begin() + 300, zeroed.begin() + 340, 0);
  auto r = decode(zeroed, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Corrupt RAW data: Fujifilm error code too long");
  // Random bytes in place of the codes never pass unnoticed as a crash.
  std::mt19937 rng(3);
  for (int i = 0; i < 20; ++i) {
    auto noisy = enc.block;
    for (std::size_t k = 64; k < noisy.size(); ++k) noisy[k] = static_cast<uint8_t>(rng());
    (void)decode(noisy, p);
  }
  CancelFlag cancel;
  cancel.cancel();
  EXPECT_EQ(decode(enc.block, p, &cancel).error().kind, RawErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::raw
