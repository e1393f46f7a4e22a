// Nikon High Efficiency data against the test writer (nef_he_encoder.h): coefficients of random
// codestreams, the inverse transforms against their forward counterparts (on random planes and on
// the Canon 30D's samples), whole decodes through the NEF entry, and the codestream refusals. No
// real High Efficiency file exists here: these are the decoder's only checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/decompressors/nef_he.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/canon30d_samples.h"
#include "trevanoke/raw/tests/decompress/nef_he_encoder.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using testing::encode_he;
using testing::HeEncodeSpec;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// A component with l levels has l + 1 bands in its low row and 2 in its high row; one with 0
// levels has a single band for both. Five levels in all four components make 32.
std::size_t band_count(const std::array<uint32_t, 4>& levels) {
  std::size_t n = 0;
  for (uint32_t l : levels) n += l > 0 ? l + 3 : 1;
  return n;
}

// The trial number switches the coding modes, so that they also meet: trial 10 has raw counts,
// padded counts and truncation together. Everything else comes from rng, so a test's fixed seed
// repeats the same specs.
HeEncodeSpec random_spec(std::mt19937& rng, int trial) {
  HeEncodeSpec s;
  // Even widths from 8 to 86, so that width / 2 is often odd and bands end inside a group of four.
  // Heights are multiples of 4 from 8 to 28.
  s.width = 8 + 2 * (rng() % 40);
  s.height = 8 + 4 * (rng() % 6);
  // About one component in five has 0 levels. Width 8 with 4 levels splits four values into highs
  // of 2, 1, 0 and 0, so empty bands occur as well.
  for (auto& l : s.levels) l = rng() % 5 == 0 ? 0 : 1 + rng() % 4;
  s.slice_height = 1 + rng() % 4;
  s.significance_size = 1 + rng() % 4;
  const std::size_t bands = band_count(s.levels);
  s.raw_counts = trial % 5 == 0;
  s.padded_counts = trial % 2 == 0;
  // All four combinations of flags and prediction occur. With raw counts the encoder ignores them
  // but still writes them to the precinct header.
  for (std::size_t b = 0; b < bands; ++b) s.dbits.push_back(static_cast<uint8_t>(rng() % 4));
  // In the other trials q stays 0, so T is 0 in every band and the coefficients are 16 times the
  // coded values.
  if (trial % 3 == 1) {
    s.q = static_cast<uint8_t>(rng() % 6);
    s.r = static_cast<uint8_t>(rng() % 3);
    for (std::size_t b = 0; b < bands; ++b) {
      s.gains.push_back(static_cast<uint8_t>(rng() % 3));
      s.priorities.push_back(static_cast<uint8_t>(rng() % 3));
    }
  }
  s.seed = static_cast<uint32_t>(rng());
  return s;
}

// Gives one value per position of the coefficient buffer: eight rows of width / 2 for every four
// image rows.
std::vector<int32_t> random_coded(std::mt19937& rng, const HeEncodeSpec& s) {
  std::vector<int32_t> v(std::size_t{8} * (s.width / 2) * (s.height / 4));
  // At most 9 bits, so magnitudes stay below 512. T reaches 5 at most in random_spec, which allows
  // 1023, so the encoder's clamp leaves these values as they are.
  const uint32_t bits = 1 + rng() % 9;
  for (auto& x : v) {
    // The extra zeros leave some groups empty, mostly with few bits, so that significance flags of
    // both values appear.
    x = rng() % 4 == 0 ? 0 : static_cast<int32_t>(rng() % (1u << bits));
    if (rng() % 2) x = -x;
  }
  return v;
}

TEST(HeCoefficients, RandomCodestreamsGiveTheirCoefficients) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 150; ++trial) {
    const HeEncodeSpec s = random_spec(rng, trial);
    const auto coded = random_coded(rng, s);
    const auto enc = encode_he(s, coded);
    auto c = he_decode_coefficients(view(enc.stream), s.width, s.height, nullptr);
    ASSERT_TRUE(c) << trial << ": " << c.error().display();
    // The whole buffer is compared, so a value put into the wrong row or band fails as well as a
    // wrong value.
    ASSERT_EQ(c->values, enc.coefficients) << trial;
    EXPECT_EQ(c->header.significance_size, s.significance_size);
    EXPECT_EQ(c->layout.bands.size(), band_count(s.levels));
    // Two rows for each of four components, whatever their levels.
    EXPECT_EQ(c->layout.packets.size(), 8u);
  }
}

TEST(HeCoefficients, FiveLevelsGiveThirtyTwoBandsAndZeroLevelsReuseTheirBand) {
  HeEncodeSpec s;
  s.width = 64;
  s.height = 8;
  // Half of 64 is 32, which five levels split into bands of 1, 1, 2, 4, 8 and 16.
  s.levels = {5, 5, 5, 5};
  std::mt19937 rng(2);
  auto enc = encode_he(s, random_coded(rng, s));
  auto c = he_decode_coefficients(view(enc.stream), 64, 8, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->layout.bands.size(), 32u);
  s.levels = {0, 2, 0, 1};
  enc = encode_he(s, random_coded(rng, s));
  c = he_decode_coefficients(view(enc.stream), 64, 8, nullptr);
  ASSERT_TRUE(c);
  // Packets 0 to 3 are the low rows and 4 to 7 the high rows, so packet 4 is the high row of
  // component 0. With 0 levels it must point back to the one band of packet 0.
  EXPECT_EQ(c->layout.packets[4].first_band, c->layout.packets[0].first_band);
  EXPECT_EQ(c->layout.packets[4].end_band, c->layout.packets[0].first_band + 1);
  EXPECT_EQ(c->values, enc.coefficients);
}

TEST(HeTransforms, InverseRowTransformUndoesTheForwardOne) {
  std::mt19937 rng(4);
  // Starts at 0 and 1, where the forward transform returns at once, and covers even and odd
  // lengths, whose right borders are mirrored differently.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<int32_t> x(n), y;
    for (auto& v : x) v = static_cast<int32_t>(rng() % 20000) - 10000;
    y = x;
    testing::he_forward_53(y, n);
    // The extra element keeps the scratch buffer from being empty at n = 0.
    std::vector<int32_t> scratch(n + 1);
    he_inverse_53(y.data(), n, scratch.data());
    ASSERT_EQ(y, x) << n;
  }
  // n = 2: y0 = L0 − ((2 H0 + 2) >> 2), y1 = H0 + y0.
  int32_t two[] = {10, 3};
  int32_t scratch[2];
  // Fixed numbers beside the round trip, which would also pass if both directions shared the same
  // mistake: here (2 × 3 + 2) >> 2 is 2, so 10 becomes 8 and 3 becomes 11.
  he_inverse_53(two, 2, scratch);
  EXPECT_EQ(two[0], 8);
  EXPECT_EQ(two[1], 11);
}

// Random planes (or the Canon's samples) through the forward lifting and wavelet, back through the
// decoder's inverse stages.
void check_planes_round_trip(const std::array<std::vector<int32_t>, 4>& planes, uint64_t w,
                             uint64_t h, const std::array<uint32_t, 4>& levels) {
  // Lifting is applied first and the wavelet second, because the decoder undoes them in the
  // opposite order. The lifted planes are kept for the check between its two stages.
  auto lifted = planes;
  testing::he_forward_cfa(lifted, static_cast<int64_t>(w), static_cast<int64_t>(h));
  HeCoefficients c;
  c.layout.levels = {levels.begin(), levels.end()};
  c.layout.component_width = w;
  c.layout.component_height = h;
  c.values = testing::he_forward_wavelet(lifted, w, h, levels);
  auto back = he_inverse_wavelet(c);
  ASSERT_TRUE(back);
  // Compared before the lifting is undone, so that a failure shows which of the two stages is
  // wrong.
  for (int k = 0; k < 4; ++k) ASSERT_EQ((*back)[k], lifted[k]) << k;
  // Works in place on the planes of the inverse wavelet, so the comparison above has to come
  // first.
  ASSERT_TRUE(he_inverse_cfa(*back, w, h));
  for (int k = 0; k < 4; ++k) ASSERT_EQ((*back)[k], planes[k]) << k;
}

TEST(HeTransforms, WaveletAndLiftingRoundTripRandomPlanes) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 40; ++trial) {
    // The height is even because a precinct takes two rows of each plane. At h = 2 there is one
    // precinct, where the vertical step is mirrored at both the top and the bottom.
    const uint64_t w = 4 + rng() % 40, h = 2 * (1 + rng() % 8);
    std::array<uint32_t, 4> levels;
    // Up to 5 levels even at w = 4, where the lows shrink to a single value after two levels and
    // further levels must change nothing.
    for (auto& l : levels) l = rng() % 6;
    std::array<std::vector<int32_t>, 4> planes;
    for (auto& p : planes) {
      p.resize(w * h);
      // The full signed 16-bit range, so the lifted and transformed values can go beyond 16 bits.
      for (auto& v : p) v = static_cast<int32_t>(rng() % 65536) - 32768;
    }
    check_planes_round_trip(planes, w, h, levels);
  }
}

TEST(HeTransforms, TheCanon30dSamplesRoundTrip) {
  auto image = testing::canon30d_samples();
  if (!image) GTEST_SKIP() << "rawtran-doc is not installed";
  // The whole mosaic's four cell positions as the four planes.
  const uint64_t w = image->width / 2, h = image->height / 2 / 2 * 2;
  std::array<std::vector<int32_t>, 4> planes;
  // Row and column of each plane inside a 2 × 2 cell: plane 0 top right, 1 top left, 2 bottom
  // left, 3 bottom right, the same places the mosaic test expects.
  const int dy[4] = {0, 0, 1, 1}, dx[4] = {1, 0, 0, 1};
  for (int k = 0; k < 4; ++k) {
    planes[k].resize(w * h);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        planes[k][y * w + x] = image->samples.view()(2 * x + dx[k], 2 * y + dy[k]);
      }
    }
  }
  check_planes_round_trip(planes, w, h, {5, 5, 5, 5});
}

TEST(NefHeDecode, WholeCodestreamsThroughTheNefEntry) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 30; ++trial) {
    HeEncodeSpec s = random_spec(rng, trial);
    s.tone_offset = static_cast<uint16_t>(rng() % 4096);
    // Below 2^18, so the slope fits the three bytes the encoder gives it in the picture header.
    s.tone_slope = rng() % (1u << 18);
    s.tone_knee = static_cast<uint16_t>(rng());
    const auto enc = encode_he(s, random_coded(rng, s));
    NefLayout layout;
    layout.width = s.width;
    layout.height = s.height;
    layout.bits = 14;
    layout.white = 16383;
    layout.black = {600, 600, 600, 600};
    // Forty bytes before the stream make the strip's offset matter: a decoder that read from the
    // start of the file would fail.
    std::vector<uint8_t> file(40, 0);
    file.insert(file.end(), enc.stream.begin(), enc.stream.end());
    layout.strips = {StripRange{40, enc.stream.size()}};
    auto image = nef_decode({.plan = DecodePlan::kNefHighEfficiency}, layout, view(file), nullptr);
    ASSERT_TRUE(image) << trial << ": " << image.error().display();
    EXPECT_EQ(image->white, 16383u);
    EXPECT_EQ(image->black[0], 600u);
    // The expected mosaic from the writer's coefficients and the decoder's stages, which the
    // transform tests check against the forward ones.
    HeCoefficients c;
    c.layout.levels = {s.levels.begin(), s.levels.end()};
    c.layout.component_width = s.width / 2;
    c.layout.component_height = s.height / 2;
    // Taken from the writer and not from the decoder, so a wrong coefficient cannot cancel out in
    // the comparison.
    c.values = enc.coefficients;
    auto planes = he_inverse_wavelet(c).value();
    ASSERT_TRUE(he_inverse_cfa(planes, s.width / 2, s.height / 2));
    auto expected = testing::plane_of(s.width, s.height);
    // Built from the values in the spec, so the test also covers how the decoder reads the three
    // tone fields from the header.
    const auto tone = build_nef_curve_table(s.tone_offset, s.tone_slope, s.tone_knee);
    ASSERT_TRUE(he_write_mosaic(planes, s.width / 2, s.height / 2, tone, expected.view()));
    ASSERT_EQ(testing::samples_of(image->samples.view()), testing::samples_of(expected.view()))
        << trial;
  }
}

TEST(NefHeDecode, TheToneTableAndTheMosaicPlaces) {
  const auto t = build_nef_curve_table(100, 65536, 1000);
  // Below the knee: 100 + ((−(1000 − i)² + 163840) >> 18); above: 100 + ((i − 1000)² + ...) >> 18.
  EXPECT_EQ(t[1000], 100u);
  // The shift rounds down for negative values too: −836160 >> 18 is −4, so the entry is 96.
  EXPECT_EQ(t[0], 100u + ((-1000000 + 163840) >> 18));
  // 64163840 >> 18 is 244, so the entry is 344.
  EXPECT_EQ(t[9000], 100u + ((64000000 + 163840) >> 18));
  // The square alone gives 65535² >> 18 = 16383 and the offset of 4095 would come on top, so this
  // entry shows the cap at 16383.
  EXPECT_EQ(build_nef_curve_table(4095, (1 << 18) - 1, 0)[65535], 16383u);
  HePlanes planes;
  // The mosaic adds 32768 before the table lookup, so the first samples read entries 0, 10, 20 and
  // 30. The second ones give −7232 or, for plane 3, 72768, and are held to 0 and 65535.
  for (int k = 0; k < 4; ++k) planes[k] = {k * 10 - 32768, 40000 * (k == 3 ? 1 : -1)};
  std::vector<uint16_t> identity(65536);
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<uint16_t>(i);
  auto out = testing::plane_of(4, 2);
  ASSERT_TRUE(he_write_mosaic(planes, 2, 1, identity, out.view()));
  // P1 top left, P0 top right, P2 bottom left, P3 bottom right; values clamped into the table.
  EXPECT_EQ(testing::samples_of(out.view()),
            (std::vector<uint16_t>{10, 0, 0, 0, 20, 30, 0, 65535}));
}

TEST(NefHeDecode, CodestreamRefusals) {
  HeEncodeSpec s;
  std::mt19937 rng(1);
  const auto good = encode_he(s, random_coded(rng, s)).stream;
  auto run = [](const std::vector<uint8_t>& stream, uint64_t w = 16, uint64_t h = 8) {
    auto r = he_decode_coefficients(view(stream), w, h, nullptr);
    return r ? std::string("ok") : r.error().display();
  };
  ASSERT_EQ(run(good), "ok");
  // The segments: SOC (0), an unknown one (2), PIH (8), CDT (49), WGT (65).
  const std::size_t pih = 8, cdt = 49, wgt = 65;
  ASSERT_EQ(good[pih + 1], 0x12);
  ASSERT_EQ(good[cdt + 1], 0x13);
  ASSERT_EQ(good[wgt + 1], 0x14);
  // Changes one byte of a valid stream, so each refusal has a single cause. In the offsets below,
  // + 4 skips the marker and the length.
  auto with = [&](std::size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  EXPECT_EQ(run({0xFF}), "Corrupt RAW data: High Efficiency codestream is truncated");
  EXPECT_EQ(run({0xFF, 0x4F, 0, 0}), "Corrupt RAW data: not a JPEG XS codestream");
  EXPECT_EQ(run({0xFF, 0x10, 0xFF, 0x11}), "Corrupt RAW data: JPEG XS codestream without slices");
  EXPECT_EQ(run(with(pih + 4 + 20, 0x48)),
            "Corrupt RAW data: unsupported High Efficiency precision 0x48");
  EXPECT_EQ(run(with(pih + 4 + 23, 0x15)),
            "Corrupt RAW data: unsupported High Efficiency coding 0x15");
  EXPECT_EQ(run(with(pih + 4 + 16, 3)), "Corrupt RAW data: unsupported High Efficiency layout");
  // Replaces the low byte of the width, 16, with an odd 9.
  EXPECT_EQ(run(with(pih + 4 + 9, 9)), "Corrupt RAW data: unsupported High Efficiency size 9×8");
  EXPECT_EQ(run(with(cdt + 4, 12)), "Corrupt RAW data: unknown High Efficiency component");
  // One horizontal level without the vertical step that has to come with it.
  EXPECT_EQ(run(with(cdt + 6, 0x10)),
            "Corrupt RAW data: unsupported High Efficiency decomposition");
  EXPECT_EQ(run(with(pih + 3, 38)), "Corrupt RAW data: unknown High Efficiency picture header");
  // The stream itself is valid here; only the size the caller expects is different.
  EXPECT_EQ(run(good, 16, 12),
            "Corrupt RAW data: High Efficiency codestream is 16×8, the raw 16×12");
  // Component table and weights before the picture header.
  std::vector<uint8_t> early = {0xFF, 0x10};
  early.insert(early.end(), good.begin() + cdt, good.begin() + wgt);
  early.insert(early.end(), good.begin() + 2, good.end());
  EXPECT_EQ(run(early), "Corrupt RAW data: JPEG XS component table before the picture header");
  early = {0xFF, 0x10};
  // The weights segment is 36 bytes: marker, length and two bytes for each of the 16 bands of the
  // default spec.
  early.insert(early.end(), good.begin() + wgt, good.begin() + wgt + 4 + 2 * 16);
  early.insert(early.end(), good.begin() + 2, good.end());
  EXPECT_EQ(run(early), "Corrupt RAW data: JPEG XS weights before the picture header");
  // A second picture header wins and forgets the component table read before it.
  std::vector<uint8_t> twice(good.begin(), good.begin() + wgt);
  twice.insert(twice.end(), good.begin() + pih, good.begin() + cdt);
  twice.insert(twice.end(), good.begin() + wgt, good.end());
  EXPECT_EQ(run(twice), "Corrupt RAW data: JPEG XS codestream without a component table");
  // Without a picture header at all.
  std::vector<uint8_t> bare = {0xFF, 0x10, 0xFF, 0x20, 0, 4, 0, 0, 0xFF, 0x11};
  EXPECT_EQ(run(bare), "Corrupt RAW data: JPEG XS codestream without a picture header");
  // Weights of another count; a segment length of 1.
  EXPECT_EQ(run(with(cdt + 6, 0x21)), "Corrupt RAW data: JPEG XS weights do not match the bands");
  // Less the length field, 37 leaves 35 bytes, which is no whole number of byte pairs.
  EXPECT_EQ(run(with(wgt + 3, 37)), "Corrupt RAW data: bad JPEG XS weights");
  auto shortlen = good;
  // Byte 5 is the low length byte of the unknown segment. A length counts its own two bytes, so 1
  // is impossible even for a segment that is skipped.
  shortlen[2 + 3] = 1;
  EXPECT_EQ(run(shortlen), "Corrupt RAW data: bad JPEG XS marker length");
  // The end: no EOC after the last precinct, a cut stream, the second slice's header missing.
  auto no_end = good;
  // The last byte is the ignored one after the end marker, so the marker's second byte is the one
  // before it.
  no_end[no_end.size() - 2] = 0x12;
  EXPECT_EQ(run(no_end),
            "Corrupt RAW data: JPEG XS codestream does not end after its last precinct");
  std::vector<uint8_t> cut(good.begin(), good.end() - 40);
  // Only the refusal is checked, since the message depends on where the cut falls.
  EXPECT_NE(run(cut), "ok");
  HeEncodeSpec two = s;
  two.height = 16;
  // Four precincts in slices of two, so a valid stream has two slice headers.
  two.slice_height = 2;
  auto sliced = encode_he(two, random_coded(rng, two)).stream;
  ASSERT_EQ(run(sliced, 16, 16), "ok");
  two.slice_height = 100;  // one slice header, at the start
  ASSERT_EQ(run(encode_he(two, random_coded(rng, two)).stream, 16, 16), "ok");
}

TEST(NefHeDecode, UnaryCodesAndCountsOutOfRange) {
  // One band per component (0 levels), no prediction, no flags, T 0: the first band's counts
  // are unary codes right after the packet header.
  HeEncodeSpec s;
  s.levels = {0, 0, 0, 0};
  std::vector<int32_t> zeros(std::size_t{8} * 8 * 2, 0);
  auto enc = encode_he(s, zeros);
  // Start of the picture header, its 41 bytes, 16 of component table, 4 + 8 of weights for four
  // bands, 6 of slice header, then 5 for length, q and r and 1 for the dbits: 89.
  const std::size_t first_packet = 8 + 41 + 16 + 4 + 8 + 6 + 5 + 1;
  auto run = [&](const std::vector<uint8_t>& stream) {
    auto r = he_decode_coefficients(view(stream), 16, 8, nullptr);
    return r ? std::string("ok") : r.error().display();
  };
  ASSERT_EQ(run(enc.stream), "ok");
  auto ones = enc.stream;
  // The 7 bytes skipped are the packet header. With no flags written, the counts come directly
  // after it, and 32 ones in a row never reach the zero that ends a code.
  for (std::size_t i = 0; i < 4; ++i) ones[first_packet + 7 + i] = 0xFF;
  EXPECT_EQ(run(ones), "Corrupt RAW data: bad High Efficiency GCLI code");
  auto sixteen = enc.stream;
  // Sixteen ones and a zero form a complete code, but its count of 16 is above the limit of 15, so
  // the error is a different one.
  sixteen[first_packet + 7] = 0xFF;
  sixteen[first_packet + 8] = 0xFF;
  sixteen[first_packet + 9] = 0x00;
  EXPECT_EQ(run(sixteen), "Corrupt RAW data: bad High Efficiency GCLI");
}

TEST(NefHeDecode, AHighEfficiencyNefFileDecodesThroughTheDispatcher) {
  HeEncodeSpec s;
  s.width = 48;
  s.height = 16;
  std::mt19937 rng(6);
  const auto enc = encode_he(s, random_coded(rng, s));
  tiff::testing::TiffBuilder b;
  const uint32_t at = b.append(enc.stream);
  // The raw directory points at the appended stream through tags 273 and 279, its offset and its
  // byte count. The first directory below links to it through tag 330.
  const uint32_t raw =
      b.add_ifd({b.longs(254, {0}), b.longs(256, {48}), b.longs(257, {16}), b.shorts(258, {14}),
                 b.shorts(259, {34713}), b.shorts(262, {32803}), b.longs(273, {at}),
                 b.longs(279, {static_cast<uint32_t>(enc.stream.size())})});
  b.set_first(b.add_ifd(
      {b.ascii(271, "NIKON CORPORATION"), b.ascii(272, "NIKON Z 8"), b.longs(330, {raw})}));
  auto info = read_raw_info(view(b.data()));
  ASSERT_TRUE(info) << info.error().display();
  // The test never sets the plan; read_raw_info has to find it from the file.
  EXPECT_EQ(info->plan, DecodePlan::kNefHighEfficiency);
  auto image = decode_raw_pixels(view(b.data()), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(b.data()), *info);
  EXPECT_EQ(image->width, 48u);
  EXPECT_EQ(image->height, 16u);
  EXPECT_EQ(image->white, 16383u);
}

TEST(NefHeDecode, OfSeveralFailingSlicesTheFirstOnesErrorIsTheAnswer) {
  // Eight slices of one precinct each; the first two fail in different ways, every run alike.
  HeEncodeSpec s;
  s.levels = {0, 0, 0, 0};
  s.height = 32;
  std::vector<int32_t> zeros(std::size_t{8} * 8 * 8, 0);
  auto stream = encode_he(s, zeros).stream;
  std::vector<std::size_t> slices;
  for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
    // Looks for the slice marker together with its length of 4. All coefficients are 0, so the
    // precincts hold little else, and the count of 8 below guards against a false match.
    if (stream[i] == 0xFF && stream[i + 1] == 0x20 && stream[i + 2] == 0 && stream[i + 3] == 4) {
      slices.push_back(i);
    }
  }
  ASSERT_EQ(slices.size(), 8u);
  // The first band's counts: slice header 6, precinct header 6, packet header 7 bytes in.
  auto counts_at = [&](std::size_t slice) { return slices[slice] + 6 + 6 + 7; };
  // The second slice gets the unfinished code and the first the count out of range, so the message
  // tells which slice's error was returned.
  for (std::size_t i = 0; i < 4; ++i) stream[counts_at(1) + i] = 0xFF;  // 32 ones
  stream[counts_at(0)] = 0xFF;                                          // a count of 16
  stream[counts_at(0) + 1] = 0xFF;
  stream[counts_at(0) + 2] = 0x00;
  // Repeated, because an answer that hung on which slice finished first could be right once by
  // chance.
  for (int run = 0; run < 20; ++run) {
    auto r = he_decode_coefficients(view(stream), 16, 32, nullptr);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().display(), "Corrupt RAW data: bad High Efficiency GCLI") << run;
  }
}

TEST(NefHeDecode, CancelledBeforeAnyWork) {
  HeEncodeSpec s;
  std::mt19937 rng(1);
  const auto enc = encode_he(s, random_coded(rng, s));
  CancelFlag cancel;
  cancel.cancel();
  // The stream is valid, so the flag set before the call is the only reason for an error.
  EXPECT_EQ(nef_he_decode(view(enc.stream), 16, 8, &cancel).error().kind, RawErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::raw
