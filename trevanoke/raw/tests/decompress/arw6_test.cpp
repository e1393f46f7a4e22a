// ARW6 and LLVC: the line coding and lifting cases of the format's description, and whole strips
// from the test writer (arw6_encoder.h) decoded back to their cells, on random content and on the
// samples of the real Canon 30D file. No real ARW6 file exists here: these round trips are the
// only check of the decoder against an independent writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "trevanoke/raw/decompressors/arw6.h"
#include "trevanoke/raw/decompressors/llvc.h"
#include "trevanoke/raw/decompressors/sony.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/arw6_encoder.h"
#include "trevanoke/raw/tests/decompress/canon30d_samples.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

using testing::Arw6Tile;
using testing::BitSink;
using testing::plane_of;
using testing::samples_of;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Each call builds a fresh source over all of `bytes`, so a test can name a line and its length in
// one expression. TREVANOKE_TRY hands a decode error straight to the caller, which is how the
// failing cases read the message.
RawResult<std::vector<int32_t>> line_of(const std::vector<uint8_t>& bytes, uint64_t n) {
  LineSource source(bytes.data(), bytes.size());
  std::vector<int32_t> out;
  TREVANOKE_TRY(llvc_decode_line(source, n, out));
  return out;
}

TEST(LlvcLine, ZerosRunToTheEndAndShortLinesDropTheirPadding) {
  // All zero bits: zeros.
  auto zeros = line_of(std::vector<uint8_t>(4, 0), 20);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::vector<int32_t>(20, 0));
  // No bytes and no values is still a good line: the decoder must return an empty vector rather
  // than complain that its data has ended.
  auto empty = line_of({}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A line of 5 values keeps 5 of its 8.
  BitSink s;
  testing::write_llvc_line(s, {3, -1, 0, 7, -12});
  auto five = line_of(s.bytes(), 5);
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(*five, (std::vector<int32_t>{3, -1, 0, 7, -12}));
  // One bit short: past the end of its data.
  BitSink t;
  testing::write_llvc_line(t, {1000, 1, 2, 3});
  auto bytes = t.bytes();
  bytes.pop_back();
  EXPECT_EQ(line_of(bytes, 4).error().display(),
            "Corrupt RAW data: LLVC line past the end of its data");
}

TEST(LlvcLine, DepthCodesAndDepthLimits) {
  // 25 zeros: no depth code.
  BitSink s;
  s.bit(1);
  s.bit(0);
  s.put(0, 25);
  s.bit(1);
  EXPECT_EQ(line_of(s.bytes(), 4).error().display(), "Corrupt RAW data: LLVC depth code");
  // Depth 24 + 1.
  BitSink d;
  d.bit(1);
  d.bit(0);
  // The coded number is one less than the depth, so 24 asks for depth 25. The 200 zero bits after
  // it supply ample data, so the refusal comes from the depth itself and not from the end of the
  // data.
  d.depth_code(24);  // depth 25
  d.put(0, 200);
  EXPECT_EQ(line_of(d.bytes(), 4).error().display(), "Corrupt RAW data: LLVC depth");
  // Depth 3, then 1, 1, 0, 1: depth 1 (values of one bit).
  BitSink e;
  e.bit(1);
  e.bit(0);
  e.depth_code(2);  // depth 3
  e.put(0, 12);     // four zero magnitudes
  e.bit(1);
  e.bit(1);
  e.bit(0);
  e.bit(1);          // depth 1
  e.put(0b1010, 4);  // magnitudes 1, 0, 1, 0
  // Sign bits come after the four magnitudes, and only for those that are not zero. Magnitudes 1,
  // 0, 1, 0 therefore take two sign bits, 1 then 0, and give -1, 0, 1, 0.
  e.bit(1);          // sign of the first: negative
  e.bit(0);
  auto v = line_of(e.bytes(), 8);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, (std::vector<int32_t>{0, 0, 0, 0, -1, 0, 1, 0}));
}

TEST(LlvcLine, RandomLinesRoundTrip) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    // Lengths run from 0 to 69, so empty lines and lengths that are no multiple of four both turn
    // up.
    const std::size_t n = rng() % 70;
    std::vector<int32_t> values(n);
    const int shape = trial % 4;
    for (auto& v : values) {
      // Shape 0 gives lines of zeros, shape 1 magnitudes below 8, and the other two magnitudes of
      // up to 23 bits. The next line turns about a third of the values into zeros as well, which
      // mixes small and large neighbours in one line.
      const uint32_t bits = shape == 0 ? 0 : (shape == 1 ? rng() % 4 : rng() % 24);
      v = bits == 0 || rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % (1u << bits));
      if (rng() % 2) v = -v;
    }
    BitSink s;
    testing::write_llvc_line(s, values);
    testing::write_llvc_line(s, values);  // a second line follows the first
    const auto bytes = s.bytes();
    LineSource source(bytes.data(), bytes.size());
    std::vector<int32_t> out;
    ASSERT_TRUE(llvc_decode_line(source, n, out)) << trial;
    ASSERT_EQ(out, values) << trial;
    // The second decode goes on with the same source, so it succeeds only if the first one
    // consumed its own line completely, padding included, and nothing of the next.
    ASSERT_TRUE(llvc_decode_line(source, n, out)) << trial;
    ASSERT_EQ(out, values) << trial;
    EXPECT_LT(source.remaining(), 8u);
  }
}

TEST(LlvcLift, TheDescribedLinesAndBandChecks) {
  const int32_t low[] = {10, 20}, high[] = {4, 8};
  int32_t out[4];
  // Phase 0 puts the low values at even places. The first is 10 - ((4 + 4 + 2) >> 2) = 8, with the
  // missing left high value mirrored, and the next is 20 - ((4 + 8 + 2) >> 2) = 17. The high value
  // between them then gives 4 + ((8 + 17) >> 1) = 16, and the last gives 8 + 17 = 25.
  llvc_lift_line(low, 2, high, 2, 0, out);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{8, 16, 17, 25}));
  // Phase 1 puts the low values at odd places: 10 - ((4 + 8 + 2) >> 2) = 7 and 20 - ((8 + 8 + 2)
  // >> 2) = 16. The first sample has a neighbour on one side only, so it is 4 + 7 = 11; the third
  // is 8 + ((7 + 16) >> 1) = 19.
  llvc_lift_line(low, 2, high, 2, 1, out);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{11, 7, 19, 16}));

  auto ll = plane_i32_new(2, 3).value(), lh = plane_i32_new(2, 3).value();
  auto hl = plane_i32_new(2, 3).value(), hh = plane_i32_new(2, 3).value();
  EXPECT_TRUE(llvc_inverse_level(ll, lh, hl, hh, 0, nullptr));
  EXPECT_TRUE(llvc_inverse_level(ll, lh, hl, hh, 1, nullptr));
  // These two bands agree with each other but not with the low bands: 1 against 3 cannot come from
  // splitting one plane into alternate lines.
  auto lh4 = plane_i32_new(2, 1).value(), hh4 = plane_i32_new(2, 1).value();
  EXPECT_EQ(llvc_inverse_level(ll, lh4, hl, hh4, 1, nullptr).error().display(),
            "Corrupt RAW data: LLVC band sizes");
  // Here hl differs from hh, although both hold the high half of the same direction and must have
  // the same extent in it.
  auto narrow = plane_i32_new(1, 3).value();
  EXPECT_EQ(llvc_inverse_level(ll, lh, narrow, hh, 0, nullptr).error().display(),
            "Corrupt RAW data: LLVC band sizes");
}

// A tile of random cells in the 12-bit range.
Arw6Tile random_tile(std::mt19937& rng, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                     uint32_t unit_rows, uint32_t range) {
  // `range` must lie in 1 .. 4095, since it and 4096 - range are both used as divisors below. The
  // base leaves room for it, so a and b stay within 12 bits; a small range gives a nearly flat
  // tile.
  Arw6Tile t{x, y, width, height, unit_rows, {}, {}, {}, {}};
  const std::size_t n = std::size_t{width / 2} * (height / 2);
  const int32_t base = static_cast<int32_t>(rng() % (4096 - range));
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t a = base + static_cast<int32_t>(rng() % range);
    const int32_t b = base + static_cast<int32_t>(rng() % range);
    const int32_t m = (a + b) >> 1;
    t.a.push_back(a);
    t.b.push_back(b);
    // m + 2c in 0 .. 4095.
    const int32_t lo = -(m / 2), span = (4095 - m) / 2 + m / 2 + 1;
    // Both bounds follow from the mean. For m = 101, lo is -50 and span is 1997 + 50 + 1 = 2048,
    // so c runs from -50 to 1997 and m + 2c from 1 to 4095.
    t.c1.push_back(lo + static_cast<int32_t>(rng() % span));
    t.c2.push_back(lo + static_cast<int32_t>(rng() % span));
  }
  return t;
}

TEST(Arw6Decode, RandomTilesDecodeToTheirCells) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    // W is a multiple of 16 from 48 to 128, and tw is chosen so that two tiles leave at least 16
    // columns free: for W = 128, tw is at most 48 and the pair ends at column 96.
    const uint32_t W = 16 * (1 + rng() % 6) + 32, H = 2 * (4 + rng() % 30);
    std::vector<Arw6Tile> tiles;
    // One or two tiles side by side, leaving a border that stays 0.
    const uint32_t tw = 16 * (1 + rng() % ((W - 16) / 32));
    // h2 counts cell rows, each two picture rows high, and stays below H / 2, so at least two
    // picture rows under the tiles remain untouched.
    const uint32_t h2 = 2 + rng() % (H / 2 - 2);
    // The result lies in 2 .. 7 and never exceeds h2. Values of 1 and 8 are refused by the
    // decoder, as the refusal test below shows.
    const uint32_t unit_rows = 2 + rng() % std::min<uint32_t>(6, h2 - 1);
    const uint32_t range = trial % 3 == 0 ? 8 : 4000;
    tiles.push_back(random_tile(rng, 0, 0, tw, 2 * h2, unit_rows, range));
    if (trial % 2)
      tiles.push_back(
          random_tile(rng, tw, 0, tw, 2 * h2, 2 + rng() % std::min<uint32_t>(6, h2 - 1), range));
    const auto strip = testing::write_arw6_strip(tiles);
    // The expectation starts at zero and each tile writes only its own area, so a decoder that
    // writes into the border fails the comparison too.
    std::vector<uint16_t> expected(std::size_t{W} * H, 0);
    for (const auto& t : tiles) testing::expected_arw6_samples(t, expected, W);
    auto out = plane_of(W, H);
    auto status = arw6_decode(view(strip), out.view(), nullptr);
    ASSERT_TRUE(status) << trial << ": " << status.error().display();
    ASSERT_EQ(samples_of(out.view()), expected) << trial << " W " << W << " H " << H << " tw " << tw
                                                << " h2 " << h2 << " rows " << unit_rows;
  }
}

TEST(Arw6Decode, TheCanon30dSamplesRoundTrip) {
  auto image = testing::canon30d_samples();
  if (!image) GTEST_SKIP() << "rawtran-doc is not installed";
  // A 512 × 256 window of the 12-bit mosaic, as one tile's cells; the colour differences of
  // the top-left and bottom-right samples lose their lowest bit (they are coded halved).
  const uint32_t W = 512, H = 256, x0 = 1000, y0 = 800;
  // The lambda takes row then column, while the view takes column then row; swapping them would
  // read another part of the mosaic.
  auto s = [&](uint32_t y, uint32_t x) { return int32_t{image->samples.view()(x0 + x, y0 + y)}; };
  Arw6Tile t{0, 0, W, H, 5, {}, {}, {}, {}};
  for (uint32_t r = 0; r < H / 2; ++r) {
    for (uint32_t x = 0; x < W / 2; ++x) {
      // In each 2 × 2 block a is the top-right sample and b the bottom-left one. Their mean,
      // rounded down, is what the other two samples are coded against.
      const int32_t a = s(2 * r, 2 * x + 1), b = s(2 * r + 1, 2 * x);
      const int32_t m = (a + b) >> 1;
      t.a.push_back(a);
      t.b.push_back(b);
      // The shift rounds down, also for negative differences. With m = 100, a sample of 103
      // becomes 1 and comes back as 102, and 97 becomes -2 and comes back as 96, so the loss is
      // never more than one.
      t.c1.push_back((s(2 * r, 2 * x) - m) >> 1);
      t.c2.push_back((s(2 * r + 1, 2 * x + 1) - m) >> 1);
    }
  }
  const auto strip = testing::write_arw6_strip({t});
  std::vector<uint16_t> expected(std::size_t{W} * H, 0);
  testing::expected_arw6_samples(t, expected, W);
  auto out = plane_of(W, H);
  ASSERT_TRUE(arw6_decode(view(strip), out.view(), nullptr));
  EXPECT_EQ(samples_of(out.view()), expected);
  // Every sample within one of the original.
  for (uint32_t y = 0; y < H; ++y) {
    // This compares with the source picture itself, so an error shared by the decoder and
    // expected_arw6_samples would still show.
    for (uint32_t x = 0; x < W; ++x) ASSERT_LE(std::abs(out.view()(x, y) - s(y, x)), 1);
  }
}

TEST(Arw6Decode, RefusalsNameThePartAtFault) {
  std::mt19937 rng(3);
  const Arw6Tile tile = random_tile(rng, 0, 0, 32, 20, 4, 100);
  const auto good = testing::write_arw6_strip({tile});
  auto run = [](const std::vector<uint8_t>& strip, uint32_t W = 32, uint32_t H = 20) {
    auto out = plane_of(W, H);
    auto r = arw6_decode(view(strip), out.view(), nullptr);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(run(good), "ok");
  EXPECT_EQ(run({1, 0}), "Corrupt RAW data: ARW6 tile table");
  auto bad = good;
  bad[0] = 0;
  EXPECT_EQ(run(bad), "Corrupt RAW data: ARW6 tile count");
  bad[0] = 65;
  EXPECT_EQ(run(bad), "Corrupt RAW data: ARW6 tile count");
  EXPECT_EQ(run(good, 16, 20), "Corrupt RAW data: ARW6 tile");  // x + width past W
  bad = good;
  // With a single tile its data begins at byte 32, so the offsets here are written as 32 plus the
  // place inside the tile.
  bad[32 + 15] ^= 1;  // the picture word
  EXPECT_EQ(run(bad), "Unsupported RAW variant: ARW6 picture header");
  bad = good;
  bad[32 + 48 + 16 * 4] = 2;  // the direct group's stream count
  EXPECT_EQ(run(bad), "Unsupported RAW variant: ARW6 group streams");
  bad = good;
  bad.resize(32 + 100);
  EXPECT_EQ(run(bad), "Corrupt RAW data: ARW6 group table");
  bad = good;
  // 100 bytes of tile data end inside the group table, while 130 leave the table whole and cut the
  // streams behind it, which is why the two cuts give different messages.
  bad.resize(32 + 130);
  EXPECT_EQ(run(bad), "Corrupt RAW data: ARW6 stream");
  // First units of 1 and of 8 lines.
  for (uint32_t rows : {1u, 8u}) {
    // The tile has 20 cell rows, enough to hold a unit of 8, so the size of the unit is the only
    // reason to refuse it.
    const Arw6Tile t = random_tile(rng, 0, 0, 32, 40, rows, 100);
    EXPECT_EQ(run(testing::write_arw6_strip({t}), 32, 40),
              "Unsupported RAW variant: ARW6 transmission unit rows")
        << rows;
  }
  CancelFlag cancel;
  // The flag is set before the call, so even a good strip must end as cancelled.
  cancel.cancel();
  auto out = plane_of(32, 20);
  EXPECT_EQ(arw6_decode(view(good), out.view(), &cancel).error().kind, RawErrorKind::kCancelled);
}

TEST(Arw6Decode, GoesThroughTheDispatcherAndTheDefaultCurve) {
  std::mt19937 rng(9);
  const Arw6Tile tile = random_tile(rng, 0, 0, 64, 16, 3, 4000);
  const auto strip = testing::write_arw6_strip({tile});
  // The strip starts at byte 100 instead of 0, so a decoder that ignored the strip's offset would
  // read the filler.
  std::vector<uint8_t> file(100, 0);
  file.insert(file.end(), strip.begin(), strip.end());
  RawInfo info;
  ArwLayout layout;
  layout.strips = {StripRange{100, strip.size()}};
  layout.width = 64;
  layout.height = 16;
  info.layout.payload = layout;
  info.plan = DecodePlan::kArwV6;
  auto image = decode_raw_pixels(view(file), info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), info);
  std::vector<uint16_t> cells(64 * 16, 0);
  testing::expected_arw6_samples(tile, cells, 64);
  // arw6_decode on its own yields the plain cells, as the tests above compare them; the dispatcher
  // also maps every cell through this curve, so the expectation has to do the same.
  const auto& curve = arw_default_curve();
  std::vector<uint16_t> expected;
  for (uint16_t v : cells) expected.push_back(curve[v]);
  EXPECT_EQ(samples_of(image->samples.view()), expected);
}

}  // namespace
}  // namespace trevanoke::raw
