// The CRX decoder against the test encoder (written apart from it): lossless round trips of many
// random images and of the real CR2's samples must be exact, lossy ones close; header, band and
// map faults give their errors.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/raw/decompressors/crx_decoder.h"
#include "trevanoke/raw/decompressors/crx_lanes.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/decompress/crx_encoder.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

using testing::crx_encode;
using testing::CrxEncodeOptions;

// The view is built from the vector's pointer and length, so the vector has to stay alive and
// unresized while a decoder reads through it.
base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// A mosaic of smooth gradients, noise, flat patches (runs) and clipped areas at both ends.
std::vector<uint16_t> random_image(uint32_t w, uint32_t h, uint8_t bits, uint64_t seed) {
  // One fixed seed fixes the generator's output, so a failing case can be run again from the seed
  // in its trace. The order of the draws below matters: a new draw in the middle changes the whole
  // image after it.
  std::mt19937_64 rng(seed);
  const int32_t top = (1 << bits) - 1;
  std::uniform_real_distribution<double> u(0, 1);
  // The noise is at most 5% of the full range, about 819 at 14 bits. The 0.5 added on the next
  // line keeps the deviation above zero, which normal_distribution requires.
  const double fx = u(rng) * 0.3, fy = u(rng) * 0.3, noise = u(rng) * top * 0.05;
  std::normal_distribution<double> n(0, noise + 0.5);
  std::vector<uint16_t> out(uint64_t{w} * h);
  // The patch starts anywhere inside the image and may be cut off by the right or bottom edge. It
  // is a quarter of each side, so at width 2 it has no columns and the image gets no patch.
  const uint32_t fx0 = static_cast<uint32_t>(u(rng) * w), fy0 = static_cast<uint32_t>(u(rng) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double v = top * (0.5 + 0.35 * std::sin(x * fx + y * fy)) + n(rng);
      if (x >= fx0 && x < fx0 + w / 4 && y >= fy0 && y < fy0 + h / 4) v = 0;  // a flat patch
      // This comes after the patch and so puts full-scale points inside the zeros too. Along a row
      // they are 97 samples apart, which ends long runs at places that shift by three columns from
      // row to row.
      if ((x + 3 * y) % 97 == 0) v = top;                                     // clipped points
      // The sine stays between 15% and 85% of the range, but the noise can carry a sample past it.
      // Clamping before the cast keeps such a value at 0 or top instead of letting it wrap in 16
      // bits.
      out[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp<double>(std::lround(v), 0, top));
    }
  }
  return out;
}

// The header must repeat the geometry, version, depth and levels the encoder was given, together
// with the header size it reported. The quantiser options are not passed on here, so a decode
// cannot learn them from this struct.
CrxHeader header_of(const CrxEncodeOptions& o, uint32_t header_size) {
  CrxHeader h;
  h.width = o.width;
  h.height = o.height;
  h.tile_width = o.tile_width;
  h.tile_height = o.tile_height;
  h.header_size = header_size;
  h.version = o.version;
  h.bits = o.bits;
  h.planes = 4;
  h.levels = o.levels;
  return h;
}

// Decoding takes two steps: open_crx reads the header block into an image description, then
// crx_decode fills a plane from the same bytes. An error from either is returned unchanged, and
// the cancel flag reaches the second step alone.
RawResult<std::vector<uint16_t>> decode(const std::vector<uint8_t>& data, const CrxHeader& h,
                                        const CancelFlag* cancel = nullptr) {
  TREVANOKE_ASSIGN_OR_RETURN(const CrxImage image, open_crx(view_of(data), h));
  auto out = testing::plane_of(h.width, h.height);
  TREVANOKE_TRY(crx_decode(image, view_of(data), out.view(), cancel));
  return testing::samples_of(out.const_view());
}

// A failed encode or decode is recorded here and gives an empty vector. Callers therefore compare
// sizes before they look at samples.
std::vector<uint16_t> round_trip(const std::vector<uint16_t>& image, const CrxEncodeOptions& o) {
  std::string why;
  auto encoded = crx_encode(image, o, &why);
  EXPECT_TRUE(encoded.has_value()) << why;
  if (!encoded) return {};
  auto decoded = decode(encoded->data, header_of(o, encoded->header_size));
  // The text after << is evaluated only when the expectation fails, so error() is not touched on a
  // result that holds a value.
  EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
  return decoded.value_or(std::vector<uint16_t>{});
}

struct RoundTripCase {
  const char* name;
  CrxEncodeOptions options;
};

// Lossless planes, and wavelet planes whose steps are all 1: the samples come back exactly.
TEST(CrxRoundTrip, ExactForManyRandomImagesAndLayouts) {
  // Values run from 124 to 129 and change between neighbours in both directions: x = 0, y = 0 in
  // tile 0 gives 124, while x = 1, y = 1 gives 124 + 8 % 6 = 126. A map read with its rows and
  // columns swapped would thus give other steps.
  auto map_124_to_129 = [](uint32_t t, uint32_t x, uint32_t y) {
    return static_cast<int32_t>(124 + (t + x * 3 + y * 5) % 6);
  };
  // Lossless layouts may have many tiles either way; 92 × 60 with 40 × 24 tiles gives columns of
  // 40, 40 and 12 and rows of 24, 24 and 12. The wavelet layouts keep to one row of at most two
  // tiles, since the decoder refuses stacked tiles and a tile between two neighbours.
  const std::vector<RoundTripCase> cases{
      {"lossless one tile", {.width = 64, .height = 48, .tile_width = 64, .tile_height = 48}},
      {"lossless tiles across and down, narrow last column",
       {.width = 92, .height = 60, .tile_width = 40, .tile_height = 24, .bits = 12}},
      {"lossless tiles two rows high (planes of one line)",
       {.width = 48, .height = 8, .tile_width = 16, .tile_height = 2}},
      {"lossless 16 bits",
       {.width = 40, .height = 34, .tile_width = 20, .tile_height = 34, .bits = 16}},
      {"lossless 8 bits, width 2",
       {.width = 2, .height = 30, .tile_width = 2, .tile_height = 30, .bits = 8}},
      {"lossless version 0x200 with map and extra bytes",
       {.width = 48,
        .height = 40,
        .tile_width = 24,
        .tile_height = 20,
        .version = 0x200,
        .multiplier = 9,
        .map_value = map_124_to_129,
        .extra_size = 3}},
      {"lossless with padding after the planes",
       {.width = 32, .height = 32, .tile_width = 16, .tile_height = 32, .plane_padding = 5}},
      {"wavelet one tile, odd plane width",
       {.width = 22, .height = 30, .tile_width = 22, .tile_height = 30, .levels = 3}},
      {"wavelet two tiles side by side",
       {.width = 400, .height = 64, .tile_width = 200, .tile_height = 64, .levels = 3}},
      {"wavelet two tiles, narrow right tile",
       {.width = 300, .height = 46, .tile_width = 216, .tile_height = 46, .bits = 16, .levels = 3}},
      {"wavelet version 0x200 without multiplier",
       {.width = 96,
        .height = 52,
        .tile_width = 48,
        .tile_height = 52,
        .levels = 3,
        .version = 0x200,
        .base_quantizer = 1}},
      {"wavelet version 0x200, map of steps 1",
       {.width = 100,
        .height = 40,
        .tile_width = 100,
        .tile_height = 40,
        .levels = 3,
        .version = 0x200,
        .base_quantizer = 0,
        .multiplier = 5,
        .map_value = map_124_to_129}},
      {"wavelet parameter 9 (step 1)",
       {.width = 60, .height = 36, .tile_width = 60, .tile_height = 36, .levels = 3, .q = 9}},
  };
  for (const RoundTripCase& c : cases) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      CrxEncodeOptions o = c.options;
      // The encoder's own seed changes along with the image, so exactness is also shown not to
      // depend on the filler it puts in the coefficients at a shared tile edge.
      o.seed = seed;
      const auto image = random_image(o.width, o.height, o.bits, seed * 7919 + o.width);
      const auto back = round_trip(image, o);
      // Stopping on a size mismatch keeps an empty result from a failed round trip from being
      // compared. The contents are compared inside EXPECT_TRUE, so a mismatch does not print the
      // vectors' elements.
      ASSERT_EQ(back.size(), image.size());
      EXPECT_TRUE(back == image);
    }
  }
}

// Wavelet planes with steps above 1 lose precision, within a few steps.
TEST(CrxRoundTrip, LossyWaveletStaysClose) {
  // Steps differ from column to column, repeating 136, 137, 138, so neighbouring coefficients are
  // scaled by different map entries.
  auto coarse = [](uint32_t, uint32_t x, uint32_t) { return static_cast<int32_t>(136 + x % 3); };
  const std::vector<RoundTripCase> cases{
      {"parameter 24 (step 10)",
       {.width = 128, .height = 64, .tile_width = 64, .tile_height = 64, .levels = 3, .q = 24}},
      {"map steps",
       {.width = 96,
        .height = 64,
        .tile_width = 96,
        .tile_height = 64,
        .levels = 3,
        .version = 0x200,
        .base_quantizer = 1,
        .multiplier = 8,
        .map_value = coarse}},
      {"base quantiser 6",
       {.width = 64,
        .height = 64,
        .tile_width = 64,
        .tile_height = 64,
        .levels = 3,
        .version = 0x200,
        .base_quantizer = 6}},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = random_image(c.options.width, c.options.height, c.options.bits, 99);
    const auto back = round_trip(image, c.options);
    ASSERT_EQ(back.size(), image.size());
    double total = 0;
    int worst = 0;
    bool differs = false;
    for (std::size_t i = 0; i < image.size(); ++i) {
      // Both samples are widened to int before the subtraction, so the difference keeps its sign
      // and cannot wrap as a 16-bit one would.
      const int d = std::abs(int{back[i]} - int{image[i]});
      total += d;
      worst = std::max(worst, d);
      differs |= d != 0;
    }
    // An exact result here would mean that no quantisation took place, and the two limits below
    // would then prove nothing. The images have 14 bits, so a mean error under 20 is about 0.12%
    // of the range, while a single sample may be off by up to 199.
    EXPECT_TRUE(differs);
    EXPECT_LT(total / static_cast<double>(image.size()), 20.0);
    EXPECT_LT(worst, 200);
  }
}

// The EOS 30D's sensor samples as our CR2 decoder gives them; none when rawtran-doc is missing,
// and a failure besides when the file does not decode.
std::optional<RawImage> decode_eos30d() {
  // A missing file gives no value and no failure. A file that is there but cannot be read or
  // decoded also records a failure, so it is not mistaken for a missing one.
  auto file = load_eos30d();
  if (!file) return std::nullopt;
  const base::ByteView bytes(file->data(), file->size());
  auto info = read_raw_info(bytes);
  if (!info) {
    // ADD_FAILURE records the failure and carries on, hence the explicit return after it. The
    // fatal FAIL() cannot be used in a function that returns a value.
    ADD_FAILURE() << info.error().display();
    return std::nullopt;
  }
  auto raw = decode_raw_pixels(bytes, *info, nullptr);
  if (!raw) {
    ADD_FAILURE() << raw.error().display();
    return std::nullopt;
  }
  return std::move(*raw);
}

// The real sensor data of the EOS 30D, as our CR2 decoder gives it, survives a lossless round
// trip exactly, and a wavelet one with steps of 1 on a pair of tiles.
TEST(CrxRoundTrip, ExactForTheSamplesOfTheRealCr2) {
  auto raw = decode_eos30d();
  // When decode_eos30d has already recorded a failure, googletest still reports the test as failed
  // and not as skipped.
  if (!raw) GTEST_SKIP() << "rawtran-doc is not installed, or its raw did not decode";
  // Clearing the lowest bit drops an odd last column or row, 3519 becoming 3518, because the
  // encoder takes even sizes. Rows are then copied one at a time, as a row of the source may be
  // longer than w.
  const uint32_t w = raw->width & ~1u, h = raw->height & ~1u;
  std::vector<uint16_t> samples(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    std::copy_n(raw->samples.row(y), w, samples.begin() + uint64_t{y} * w);

  // The tile width is half the image rounded up to an even number, so two tiles always cover the
  // width. With w = 3522 the half is 1761 and the tile 1762; rounding down to 1760 would leave two
  // columns for a third tile.
  CrxEncodeOptions lossless{
      .width = w, .height = h, .tile_width = (w / 2 + 1) & ~1u, .tile_height = h, .bits = 12};
  EXPECT_TRUE(round_trip(samples, lossless) == samples);

  // A 512 × 256 crop in two C-RAW tiles.
  const uint32_t cw = 512, ch = 256;
  std::vector<uint16_t> crop(uint64_t{cw} * ch);
  for (uint32_t y = 0; y < ch; ++y) {
    // The crop covers rows 600 to 855 and columns 800 to 1311. Both offsets are even, so samples
    // keep their place in the 2 × 2 filter pattern and the four planes stay smooth.
    std::copy_n(samples.begin() + uint64_t{y + 600} * w + 800, cw, crop.begin() + uint64_t{y} * cw);
  }
  // The two tiles are 264 and 248 samples wide, so their planes have different widths on the two
  // sides of the shared edge. The parameter q stays 0, which gives steps of 1, and so the crop
  // must come back exactly.
  CrxEncodeOptions wavelet{
      .width = cw, .height = ch, .tile_width = 264, .tile_height = ch, .bits = 12, .levels = 3};
  EXPECT_TRUE(round_trip(crop, wavelet) == crop);
}

// A lossless 2 × 2 tile whose four planes hold the given values.
std::vector<uint8_t> four_plane_tile(const std::array<int32_t, 4>& v, uint32_t* header_size) {
  // The tile is put together by hand: one header entry for the tile, then for each plane a plane
  // entry and a subband entry, then the coded bands in the same order. An entry is 12 bytes long:
  // a marker, the count 8, and 8 bytes that begin with a data size.
  std::vector<uint8_t> header, body;
  // Numbers are written with the high byte first: 0xFF01 becomes the bytes FF and 01. The 32-bit
  // writer below relies on this by writing its upper half before its lower half.
  auto put16 = [](std::vector<uint8_t>& o, uint32_t x) {
    o.push_back(static_cast<uint8_t>(x >> 8));
    o.push_back(static_cast<uint8_t>(x));
  };
  auto put32 = [&](std::vector<uint8_t>& o, uint32_t x) {
    put16(o, x >> 16);
    put16(o, x & 0xFFFF);
  };
  // The bands are coded before any header entry is written, because the first entry, the tile's,
  // already needs the sum of their sizes.
  std::vector<std::vector<uint8_t>> bands;
  uint32_t total = 0;
  for (int32_t value : v) {
    bands.push_back(testing::crx_encode_plane_band({value}, 1, 1));
    total += static_cast<uint32_t>(bands.back().size());
  }
  put16(header, 0xFF01), put16(header, 8), put32(header, total), put32(header, 0);
  for (const auto& b : bands) {
    // A lossless plane has a single subband and no padding is written here, so the plane entry and
    // the subband entry after it carry the same size.
    put16(header, 0xFF02), put16(header, 8), put32(header, static_cast<uint32_t>(b.size())),
        put32(header, 0);
    put16(header, 0xFF03), put16(header, 8), put32(header, static_cast<uint32_t>(b.size())),
        put32(header, 0);
    body.insert(body.end(), b.begin(), b.end());
  }
  *header_size = static_cast<uint32_t>(header.size());
  // The header size was taken before the bodies are appended and so counts the entries alone: 12 +
  // 4 × 24 = 108 bytes. Taking it afterwards would make the decoder look for the first band past
  // the end of the data.
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

// With a 2 × 2 tile a plane is a single sample, so the output shows directly which cell a plane
// went to and how its value was shifted and clamped.
TEST(CrxPlacement, ValuesBeyondTheRangeAreClampedAndPlanesTakeTheirFilterCells) {
  uint32_t hs = 0;
  // bits 8: centre 128; −129 stores 0, 128 stores 255.
  auto data = four_plane_tile({-129, 128, 5, -5}, &hs);
  CrxHeader h{.width = 2,
              .height = 2,
              .tile_width = 2,
              .tile_height = 2,
              .header_size = hs,
              .version = 0x100,
              .bits = 8,
              .planes = 4};
  auto out = decode(data, h);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  // Planes 0 and 1 fill the top row, planes 2 and 3 the bottom row. The last two values are in
  // range and show the centre being added: 5 + 128 = 133 and −5 + 128 = 123.
  EXPECT_EQ(*out, (std::vector<uint16_t>{0, 255, 133, 123}));
}

// Cases start from one good header and break it in a single respect, except where two faults show
// which check comes first. Kind and text are both compared, so a change in the order or the
// wording of the checks is noticed.
TEST(CrxHeaderChecks, FirstFailureInTheFixedOrder) {
  const CrxHeader good{.width = 64,
                       .height = 32,
                       .tile_width = 32,
                       .tile_height = 32,
                       .header_size = 100,
                       .version = 0x100,
                       .bits = 14,
                       .planes = 4};
  struct Case {
    const char* name;
    CrxHeader h;
    uint64_t length;
    RawErrorKind kind;
    const char* text;
  };
  // The change is made on a copy, so no case can leave its damage in the header the next one
  // starts from.
  auto with = [&](auto change) {
    CrxHeader h = good;
    change(h);
    return h;
  };
  const std::vector<Case> cases{
      {"version", with([](CrxHeader& h) {
         // The width is made zero as well, which is an error of its own further down the table.
         // Getting the version message proves that the version is checked before the size.
         h.version = 0x300;
         h.width = 0;
       }),
       1000, RawErrorKind::kUnsupported,
       "CRX version 0x300, 4 planes, encoding 0, 0 levels, 14 bits"},
      {"levels", with([](CrxHeader& h) { h.levels = 2; }), 1000, RawErrorKind::kUnsupported,
       "CRX version 0x100, 4 planes, encoding 0, 2 levels, 14 bits"},
      {"empty", with([](CrxHeader& h) { h.height = 0; }), 1000, RawErrorKind::kCorrupt,
       "empty image"},
      {"side", with([](CrxHeader& h) { h.width = 65536; }), 1000, RawErrorKind::kTooLarge,
       "image side"},
      {"odd", with([](CrxHeader& h) { h.tile_width = 31; }), 1000, RawErrorKind::kCorrupt,
       "CRX tile size"},
      {"header size", with([](CrxHeader& h) { h.header_size = 0x100001; }), 1000,
       RawErrorKind::kTooLarge, "CRX tile headers"},
      {"tiles", with([](CrxHeader& h) {
         // A 128 × 64 image in 2 × 2 tiles has 64 × 32 = 2048 tiles, although its sides are small
         // and its size fields are even.
         h.width = 128;
         h.height = 64;
         h.tile_width = h.tile_height = 2;
       }),
       1000, RawErrorKind::kTooLarge, "CRX tiles"},
      {"stacked", with([](CrxHeader& h) {
         // Tiles 16 high in an image 32 high make two rows of tiles. Lossless data may be laid out
         // so, and it is the three levels that make this layout unsupported.
         h.levels = 3;
         h.tile_height = 16;
       }),
       1000, RawErrorKind::kUnsupported, "C-RAW tiles stacked vertically"},
      {"header past data", good, 99, RawErrorKind::kCorrupt, "CRX tile headers past the data"},
      {"samples for the data", with([](CrxHeader& h) { h.header_size = 10; }), 20,
       RawErrorKind::kTooLarge, "CRX samples for the data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check needs only the header and the length of the data, no bytes. This lets a case claim
    // 1000 bytes, or 20, without building a file.
    auto r = check_crx_header(c.h, c.length);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.text);
  }
  // The unchanged header passes with 1000 bytes, so the failures above come from the change or the
  // length given in their case and not from a fault they share.
  EXPECT_TRUE(check_crx_header(good, 1000).has_value());
}

// The encoder's own block is parsed first, then damaged copies of it. Two tiles of 16 × 16 lie
// side by side, with two padding bytes after the subbands of each plane.
TEST(CrxHeaderBlock, EntriesAreCheckedAgainstTheBlockAndTheData) {
  const auto image = random_image(32, 16, 14, 3);
  CrxEncodeOptions o{
      .width = 32, .height = 16, .tile_width = 16, .tile_height = 16, .plane_padding = 2};
  auto enc = crx_encode(image, o);
  ASSERT_TRUE(enc.has_value());
  const CrxHeader h = header_of(o, enc->header_size);
  const base::ByteView block(enc->data.data(), enc->header_size);

  // The view holds the header block alone, while the last argument is the length of the whole
  // data. Entries are checked against the first and the extents they declare against the second.
  auto tiles = parse_crx_header_block(block, h, enc->data.size());
  ASSERT_TRUE(tiles.has_value()) << tiles.error().display();
  ASSERT_EQ(tiles->size(), 2u);
  EXPECT_EQ((*tiles)[1].x, 16u);
  // The next plane starts after the declared end, past the padding after the subbands.
  const CrxPlane& p0 = (*tiles)[0].planes[0];
  const CrxPlane& p1 = (*tiles)[0].planes[1];
  EXPECT_EQ(p1.subbands[0].start, p0.subbands[0].end + 2);

  // A parse that succeeds gives the text "none", so a missed fault shows up as a plain text
  // mismatch instead of an access to an error that is not there.
  auto error_of = [&](std::vector<uint8_t> bytes, uint64_t length) {
    auto r = parse_crx_header_block(base::ByteView(bytes.data(), bytes.size()), h, length);
    return r ? std::string("none") : r.error().message;
  };
  std::vector<uint8_t> hb(block.data(), block.data() + block.size());
  auto marker = hb;
  // Byte 1 is the low byte of the first marker, which turns 0xFF01 into 0xFF11.
  marker[1] = 0x11;
  EXPECT_EQ(error_of(marker, enc->data.size()), "CRX marker 0xff11, not 0xff01");
  // Three bytes cannot hold the marker and the entry size, which take four. With ten bytes these
  // can be read, but only six of the eight bytes the entry declares are present, hence the
  // different message below.
  EXPECT_EQ(error_of({hb.begin(), hb.begin() + 3}, enc->data.size()), "CRX tile header");
  EXPECT_EQ(error_of({hb.begin(), hb.begin() + 10}, enc->data.size()),
            "CRX tile header past its end");
  // The header block is whole here and the declared data is one byte shorter, so the last tile
  // ends one byte too late.
  EXPECT_EQ(error_of(hb, enc->data.size() - 1), "CRX tile past the data");
  auto plane = hb;
  // The tile's entry takes bytes 0 to 11 and the first plane's entry follows. Its data size lies
  // four bytes in, and 0x7F in the high byte makes it larger than any tile here.
  plane[12 + 4] = 0x7F;  // the first plane's size
  EXPECT_EQ(error_of(plane, enc->data.size()), "CRX plane past its tile");
  auto subband = hb;
  // The subband's entry follows the plane's, at byte 24. The plane's size is left intact, so this
  // check is reached only after the plane has been accepted.
  subband[24 + 4] = 0x7F;  // the first subband's size
  EXPECT_EQ(error_of(subband, enc->data.size()), "CRX subband past its plane");
  auto short_tile = hb;
  // Byte 3 is the low byte of the tile entry's size, normally 8. Four bytes would hold the data
  // size and nothing after it.
  short_tile[3] = 4;  // a tile entry of 4 bytes
  EXPECT_EQ(error_of(short_tile, enc->data.size()), "CRX tile header");
}

TEST(CrxEntropy, CodesEscapesAndRuns) {
  // 41 zeros and a 1 take the next 21 bits as the code, whatever k.
  std::vector<uint8_t> escape(8, 0);
  // bits: 41 zeros, 1, then 21 bits of 0x12345.
  const uint64_t word = (uint64_t{1} << 22) | (uint64_t{0x12345} << 1);
  // The word is stored with its high byte first, so the reader meets bit 63 first: the 41 zeros
  // are bits 63 to 23, the 1 is bit 22 and the code is bits 21 to 1. Bit 0 is left over.
  for (int i = 0; i < 8; ++i)
    escape[static_cast<std::size_t>(i)] = static_cast<uint8_t>(word >> (56 - 8 * i));
  BitReader r(escape.data(), escape.size(), false);
  auto code = read_crx_code(r, 7);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0x12345u);

  // Both inputs hold nothing but zeros, and their length decides the error. 48 bits go past the 41
  // zeros the escape allows while data is still left; 32 bits run out before that.
  std::vector<uint8_t> zeros(6, 0);  // 48 zeros
  BitReader z(zeros.data(), zeros.size(), false);
  EXPECT_EQ(read_crx_code(z, 0).error().message, "CRX code too long");
  std::vector<uint8_t> few(4, 0);  // 32 zeros, then the data ends
  BitReader f(few.data(), few.size(), false);
  EXPECT_EQ(read_crx_code(f, 0).error().message, "CRX code past the data");

  // Runs: a 1 bit that overshoots the rest is cut to it; a remainder that overshoots fails.
  const uint8_t one = 0x80;
  BitReader cut(&one, 1, false);
  uint32_t p = 30;  // 2^14 per 1 bit
  // The single 1 bit stands for 16384 samples, but only 100 are left in the row. The run is cut to
  // 100 and, as the next check shows, p is not raised by it.
  EXPECT_EQ(read_crx_run_length(cut, p, 100).value(), 100u);
  EXPECT_EQ(p, 30u);
  const std::vector<uint8_t> remainder{0x7F, 0xFF};  // 0, then 15 bits of ones
  BitReader over(remainder.data(), remainder.size(), false);
  // At 31 the 0 bit is followed by a 15-bit remainder, here 32767, far beyond the 100 samples
  // left. Unlike a 1 bit, a remainder states the exact length and so is refused instead of cut.
  p = 31;
  EXPECT_EQ(read_crx_run_length(over, p, 100).error().message, "CRX run past its row");
}

TEST(CrxEntropy, QuantizationMapOfOneValueAndTruncatedBands) {
  // The only value of this map is read as a 32-bit word, high byte first. Zigzag undoes 7 as (7 >>
  // 1) ^ −1 = 3 ^ −1 = −4.
  const std::vector<uint8_t> raw{0x00, 0x00, 0x00, 0x07};  // zigzag 7 = −4
  auto map = decode_crx_quantization_map(view_of(raw), 1, 1, nullptr);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->values, std::vector<int32_t>{-4});
  const std::vector<int32_t> values{130, 131, 129, 128, 127, 140};
  auto coded = testing::crx_encode_map(values, 3, 2);
  auto back = decode_crx_quantization_map(view_of(coded), 3, 2, nullptr);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->values, values);
  EXPECT_EQ(decode_crx_quantization_map(view_of(coded), 0, 2, nullptr).error().message,
            "CRX quantization map size");

  std::vector<int32_t> band(40 * 8);
  std::mt19937 rng(5);
  // The remainder is turned into a signed number before 1000 is taken off; in unsigned arithmetic
  // small remainders would wrap. The band holds values from −1000 to 1000.
  for (auto& v : band) v = static_cast<int32_t>(rng() % 2001) - 1000;
  auto plane = testing::crx_encode_plane_band(band, 40, 8);
  auto sub = testing::crx_encode_subband(band, 40, 8);
  // The same values go through both codings, whose predictions and run rules differ, and have to
  // come back unchanged from each before the cut copies are tried.
  EXPECT_EQ(decode_crx_plane(view_of(plane), 40, 8, nullptr).value(), band);
  EXPECT_EQ(decode_crx_subband(view_of(sub), 40, 8, nullptr).value(), band);
  // Cut short, the reader feeds zeros: a long run of them fails inside the line.
  plane.resize(plane.size() / 2);
  sub.resize(sub.size() / 2);
  EXPECT_EQ(decode_crx_plane(view_of(plane), 40, 8, nullptr).error().message,
            "CRX code past the data");
  EXPECT_EQ(decode_crx_subband(view_of(sub), 40, 8, nullptr).error().message,
            "CRX code past the data");
  // A line whose last code takes one bit past the data fails at the end of the line: the bits
  // 0 (no run), 0001 (code 3, k becomes 1), 001 and one bit past the data.
  const std::vector<uint8_t> short_line{0x09};
  // The line needs 1 + 4 + 4 = 9 bits and the byte has 8. The second sample is the last of its row
  // and so has no run flag; the missing bit is the lowest bit of its code. The code itself can
  // still be formed, which is why the fault is found at the end of the line.
  EXPECT_EQ(decode_crx_plane(view_of(short_line), 2, 1, nullptr).error().message,
            "CRX plane past its data");
  // Above the first line there are zeros, so the subband reads a run flag at the same place as the
  // plane and takes the same nine bits.
  EXPECT_EQ(decode_crx_subband(view_of(short_line), 2, 1, nullptr).error().message,
            "CRX subband past its data");
  // A zero side is reported before the data is looked at: the bytes passed here are the cut band,
  // which would otherwise give a different error.
  EXPECT_EQ(decode_crx_plane(view_of(plane), 0, 8, nullptr).error().message, "CRX empty plane");
  EXPECT_EQ(decode_crx_subband(view_of(sub), 4, 0, nullptr).error().message, "CRX empty subband");
}

// The bands decoded one code at a time through the plain bit reader (read_crx_code and
// read_crx_run_length), as the format lays them out: what the register-held line decoders must
// give, values and errors alike.
RawResult<std::vector<int32_t>> reference_band(const std::vector<uint8_t>& bytes, uint32_t w,
                                               uint32_t h, bool subband) {
  // A single reader runs through the whole band, and k and p below also carry on from line to
  // line. Starting any of them afresh at a new line would misread everything after the first.
  BitReader r(bytes.data(), bytes.size(), false);
  std::vector<int32_t> out(uint64_t{w} * h);
  // Subbands need the k that was left after each sample of the line above. Planes do not look at
  // these values.
  std::vector<uint32_t> ks(uint64_t{w} * h);
  const std::vector<int32_t> zero(w, 0);
  const std::vector<uint32_t> zero_k(w, 0);
  uint32_t k = 0, p = 0;
  // The value s is measured against 2^k: from 3 × 2^k on k grows by one, from 6 × 2^k on by two,
  // and below half of 2^k it drops by one. With k = 2, s = 12 gives 3, s = 24 gives 4, s = 2
  // leaves 2 and s = 1 gives 1. The result never passes 20, and 64 bits keep 2 × s from wrapping.
  auto next_k = [](uint64_t s, uint32_t k) {
    uint32_t n = k + (s >= (uint64_t{3} << k)) + (s >= (uint64_t{6} << k));
    if (k > 0 && 2 * s < (uint64_t{1} << k)) --n;
    return std::min(n, 20u);
  };
  for (uint32_t i = 0; i < h; ++i) {
    const int32_t* prev = i == 0 ? zero.data() : out.data() + uint64_t{i - 1} * w;
    const uint32_t* prev_k = i == 0 ? zero_k.data() : ks.data() + uint64_t{i - 1} * w;
    int32_t* cur = out.data() + uint64_t{i} * w;
    // A plane starts its line with the sample above as left neighbour, while a subband starts with
    // zero. This also decides whether the first position can begin a run.
    int32_t left = subband ? 0 : prev[0];
    // The loop has no step of its own: a run advances j by its length and a coded sample by one.
    for (uint32_t j = 0; j < w;) {
      // The position test comes first because prev[j + 1] does not exist for the last sample,
      // which therefore never has a flag. Planes look for a flat neighbourhood of any value,
      // subbands for one of zeros.
      const bool flagged = j + 1 < w && (subband ? left == 0 && prev[j] == 0 && prev[j + 1] == 0
                                                 : left == prev[j] && left == prev[j + 1]);
      bool after_run = false;
      // The flag bit is read only when the neighbourhood allows a run. Reading it anywhere else
      // would shift all the bits that follow.
      if (flagged && r.fill(1) != 0) {
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t n, read_crx_run_length(r, p, w - j));
        for (uint32_t e = 0; e < n; ++e) {
          // A run repeats the left value, so left needs no update afterwards. In a subband this
          // value is zero, as the flag condition requires it.
          cur[j + e] = left;
          ks[uint64_t{i} * w + j + e] = 0;
        }
        j += n;
        // A run that reaches the end of the row has no sample after it. One that ends earlier is
        // followed by a coded sample in the same pass, still under the flagged condition found
        // before the run.
        if (j == w) break;
        after_run = true;
      }
      // The last sample has no neighbour above to the right. Using the one above instead makes
      // their difference zero.
      const int32_t a = prev[j], ar = j + 1 < w ? prev[j + 1] : a;
      TREVANOKE_ASSIGN_OR_RETURN(const uint32_t code, read_crx_code(r, k));
      // Zigzag puts the sign in the lowest bit: codes 0, 1, 2, 3 give 0, −1, 1, −2.
      const auto zz = [](uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))); };
      if (subband) {
        // At a flagged position the code is one less than the zigzag value, so code 0 gives −1 and
        // code 1 gives 1; a zero belongs to the run instead. The greatest code is left as it is,
        // since adding one would wrap it to 0.
        cur[j] = zz(flagged && code != 0xFFFFFFFFu ? code + 1 : code);
        // k is updated from the code as read, without the one added above. Using the raised code
        // would move k at the limits, such as code 2 at k = 0.
        k = next_k(code, k);
        // When the sample above to the right ended with a k more than one larger, this k goes up
        // by one more. For example, 2 becomes 3 when the line above has 4. The raised value is
        // also what gets stored for the next line.
        if (i > 0 && j + 1 < w && prev_k[j + 1] > k + 1) k = std::min(k + 1, 20u);
        ks[uint64_t{i} * w + j] = k;
      } else {
        // The prediction is the median of left, above and left + above − above-left. With l = 10
        // and a = 20, al = 12 gives 18, al = 5 gives 20 and al = 25 gives 10. It is worked out in
        // 64 bits because the sum can leave the 32-bit range. At j = 0 al equals a, so the left
        // value is predicted.
        const int64_t al = j > 0 ? prev[j - 1] : a, l = left;
        int64_t pred = l + a - al;
        if (al >= std::max<int64_t>(l, a)) pred = std::min<int64_t>(l, a);
        if (al <= std::min<int64_t>(l, a)) pred = std::max<int64_t>(l, a);
        // After a run the sample above is the prediction. This must come after the median, which
        // it replaces.
        if (after_run) pred = a;
        // The addition is done on unsigned values, so it wraps at 32 bits and never becomes a
        // signed overflow, even with damaged data.
        cur[j] =
            static_cast<int32_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(zz(code)));
        // The step between the two samples above can be as large as 2^32 − 1, which is why it is
        // taken in 64 bits. Half the code is added to its size to drive k: code 6 and a step of −5
        // give 3 + 5 = 8. The first line and the last column use the code alone.
        const int64_t d = int64_t{ar} - a;
        k = next_k(
            i == 0 || j + 1 == w ? code : (code >> 1) + static_cast<uint64_t>(d < 0 ? -d : d), k);
      }
      left = cur[j];
      ++j;
    }
    // The overrun is looked at once a line, after its last sample. A code that cannot be read at
    // all fails earlier, inside the line, so its message comes first.
    if (r.overrun())
      return corrupt(subband ? "CRX subband past its data" : "CRX plane past its data");
  }
  return out;
}

// A result becomes a short text: the message of an error, or the count and a hash of the values
// that depends on their order. Two outcomes can then be compared in one check, and a mismatch
// prints one line instead of a whole band. The kind of an error is not part of the text.
std::string outcome(const RawResult<std::vector<int32_t>>& r) {
  if (!r) return "error: " + r.error().message;
  uint64_t h = 1469598103934665603ull;
  for (int32_t v : *r) h = (h ^ static_cast<uint32_t>(v)) * 1099511628211ull;
  return "values " + std::to_string(r->size()) + " " + std::to_string(h);
}

TEST(CrxEntropy, LineDecodersEqualTheBitByBitReadingOnWholeAndDamagedBands) {
  std::mt19937 rng(11);
  int damaged_failures = 0;
  // The widths include the smallest ones, where neighbours are missing: at 1 no sample can have a
  // run flag, at 2 only the first of a row can.
  for (const auto& [w, h] : {std::pair{1u, 7u}, std::pair{2u, 5u}, std::pair{3u, 9u},
                             std::pair{17u, 12u}, std::pair{64u, 40u}, std::pair{301u, 20u}}) {
    // Noise with flat stretches (runs), zeros and the odd large value (long codes).
    std::vector<int32_t> band(uint64_t{w} * h);
    for (uint64_t n = 0; n < band.size(); ++n) {
      const uint32_t kind = rng() % 10;
      // About four values in ten are zero, four lie between −30 and 30, and two between −500000
      // and 500000. The jumps between them make k climb and fall again.
      band[n] = kind < 4   ? 0
                : kind < 8 ? static_cast<int32_t>(rng() % 61) - 30
                           : static_cast<int32_t>(rng() % 1000001) - 500000;
      // Nine of every 36 values, such as 9 to 17 and 45 to 53, become 5. This gives level
      // stretches that are not zero, which a plane can turn into runs and a subband cannot.
      if ((n / 9) % 4 == 1) band[n] = 5;
    }
    for (const bool subband : {false, true}) {
      const std::vector<uint8_t> coded = subband ? testing::crx_encode_subband(band, w, h)
                                                 : testing::crx_encode_plane_band(band, w, h);
      auto decode = [&](const std::vector<uint8_t>& bytes) {
        return subband ? decode_crx_subband(view_of(bytes), w, h, nullptr)
                       : decode_crx_plane(view_of(bytes), w, h, nullptr);
      };
      // The undamaged band has to decode to the very values that were coded. Without this, a fault
      // shared by the decoder and the reference below would pass unseen.
      ASSERT_EQ(outcome(decode(coded)), outcome(RawResult<std::vector<int32_t>>(band)));
      // Cut at every length up to 40 bytes and at random ones, bytes changed, ends zeroed or set
      // to ones, and plain noise.
      std::vector<std::vector<uint8_t>> variants;
      // The first cut leaves no bytes at all. Up to 40 the length grows by one byte at a time,
      // then by about a 23rd of the band, and the full length is not among the cuts.
      for (std::size_t n = 0; n < coded.size(); n += n < 40 ? 1 : 1 + coded.size() / 23) {
        variants.emplace_back(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(n));
      }
      for (int t = 0; t < 40; ++t) {
        auto v = coded;
        for (int e = 0; e < 1 + t % 3; ++e)
          v[rng() % v.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        variants.push_back(std::move(v));
      }
      for (const uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
        auto v = coded;
        // Only the second half is overwritten, so the decoders come to the fault with k, p and the
        // line above already in use. Zeros lead to codes that are too long, ones to the shortest
        // codes and to runs.
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end(), fill);
        variants.push_back(std::move(v));
      }
      std::vector<uint8_t> noise(coded.size());
      for (auto& b : noise) b = static_cast<uint8_t>(rng());
      variants.push_back(std::move(noise));
      for (const auto& v : variants) {
        // Damaged bytes may still decode to some values. No particular values are expected, only
        // that both decoders give the same ones or the same message.
        const std::string want = outcome(reference_band(v, w, h, subband));
        ASSERT_EQ(outcome(decode(v)), want)
            << (subband ? "subband " : "plane ") << w << " x " << h << ", " << v.size() << " bytes";
        damaged_failures += want.starts_with("error") ? 1 : 0;
      }
    }
  }
  EXPECT_GT(damaged_failures, 100);  // the damaged copies do reach the error paths
}

// Lines that climb through the 32-bit range and wrap round it (a step of more than 32 bits
// between two neighbours): the predictor takes the steps of the line above in 64 bits below
// such a line (in 32 bits below the zeros above the first), and the band equals the bit-by-bit
// reading.
TEST(CrxEntropy, LinesWhoseStepsPass32BitsPredictAsTheBitByBitReading) {
  const uint32_t w = 4200, h = 4;
  std::vector<int32_t> band(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The line rises by 2^19 a sample and passes 2^31 at x = 4096, where the cast turns it
      // negative. The step there is 2^19 − 2^32, which does not fit in 32 bits. The 977 added per
      // line makes the lines differ without moving that place.
      band[uint64_t{y} * w + x] = static_cast<int32_t>(x * (uint32_t{1} << 19) + y * 977u);
    }
  }
  const std::vector<uint8_t> coded = testing::crx_encode_plane_band(band, w, h);
  const std::string want = outcome(reference_band(coded, w, h, false));
  EXPECT_EQ(outcome(decode_crx_plane(view_of(coded), w, h, nullptr)), want);
  // The reference itself is held against the original values, so the equality above cannot come
  // from two readings that are wrong in the same way.
  EXPECT_EQ(want, outcome(RawResult<std::vector<int32_t>>(band)));
}

// The 5/3 lifting of one row sample by sample, its ends clamped, as the format defines it.
std::vector<int32_t> reference_lifting(const std::vector<int32_t>& low,
                                       const std::vector<int32_t>& high, uint64_t n, bool left,
                                       bool right) {
  // Sums wrap at 32 bits through unsigned arithmetic, as the decoder's must. Ordinary signed
  // addition would overflow on the extreme coefficients used in the tests.
  const auto add = [](int64_t a, int64_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  };
  const int64_t nl = static_cast<int64_t>(low.size()), nh = static_cast<int64_t>(high.size());
  // With a tile on the left, the high row begins with one coefficient that belongs before the
  // first sample, so the row's own coefficients start at index 1.
  const int64_t a = left ? 1 : 0;
  auto l = [&](int64_t i) { return low[static_cast<std::size_t>(std::min(i, nl - 1))]; };
  // Clamping repeats the first or last high coefficient where a neighbour is missing: with no tile
  // on the left, even(0) asks for index −1 and gets index 0. The row must not be empty, as there
  // would be nothing to clamp to.
  auto h = [&](int64_t i) {
    return high[static_cast<std::size_t>(std::clamp<int64_t>(i, 0, nh - 1))];
  };
  // An even sample is its low coefficient less a rounded quarter of the two high ones beside it.
  // With l = 10 and highs of 3 and 4 it is 10 − ((7 + 2) >> 2) = 8. After the shift the value is
  // small enough to be negated without overflow.
  auto even = [&](int64_t i) { return add(l(i), -(add(add(h(a + i - 1), h(a + i)), 2) >> 2)); };
  std::vector<int32_t> out(n);
  for (uint64_t x = 0; x < n; ++x) {
    const auto i = static_cast<int64_t>(x / 2);
    if (x % 2 == 0) {
      out[x] = even(i);
    } else {
      // An odd sample needs the even one after it. At the end of the row this can be worked out
      // when a right neighbour has supplied an extra low coefficient; otherwise the even sample
      // before it is used twice.
      const int32_t next = x + 1 < n ? even(i + 1) : right ? even(i + 1) : even(i);
      // The odd sample is the mean of the even ones beside it, rounded down, plus its high
      // coefficient: 8 and 11 with 3 give (19 >> 1) + 3 = 12.
      out[x] = add(add(even(i), next) >> 1, h(a + i));
    }
  }
  return out;
}

TEST(CrxLifting, VectorRowsEqualTheSampleBySampleLiftingAtEveryLengthAndEdge) {
  std::mt19937 rng(3);
  for (uint64_t n = 1; n <= 70; ++n) {
    for (const bool left : {false, true}) {
      for (const bool right : {false, true}) {
        // The coefficient counts a level gives a row of n samples (a neighbour adds one).
        const uint64_t nl = right ? n / 2 + 1 : (n + 1) / 2;
        // For n = 5 alone there are 3 low and 2 high coefficients, and a left tile makes the high
        // count 3. For n = 4 with a right tile both counts are 3, with or without a left one.
        const uint64_t nh = right ? n / 2 + 1 : n / 2 + (left ? 1 : 0);
        // This happens only for a single sample without neighbours, where the reference would have
        // no high coefficient to read. OneSampleLineCopiesItsLowCoefficient covers that row.
        if (nh == 0) continue;
        std::vector<int32_t> low(nl), high(nh);
        for (auto* band : {&low, &high}) {
          for (auto& v : *band) {
            // One coefficient in five may be any 32-bit value, so the sums in the lifting wrap in
            // many rows. The others stay small and show errors of rounding.
            v = rng() % 5 == 0 ? static_cast<int32_t>(rng())
                               : static_cast<int32_t>(rng() % 2001) - 1000;
          }
        }
        std::vector<int32_t> out(n);
        crx_inverse_lifting(low.data(), nl, high.data(), nh, out.data(), n, left, right);
        ASSERT_EQ(out, reference_lifting(low, high, n, left, right))
            << n << " samples, left " << left << ", right " << right;
      }
    }
  }
}

// The terms a band decoder takes from the line above, on vectors, against their definitions at
// every length, with values at both ends of the 32-bit range (whose differences pass it).
TEST(CrxLanes, LineTermsEqualTheirDefinitionsAtEveryLengthAndAtTheRangesEnds) {
  std::mt19937 rng(5);
  for (std::size_t n = 1; n <= 45; ++n) {
    std::vector<int32_t> line(n);
    for (auto& v : line) {
      const uint32_t kind = rng() % 4;
      // Half the values are one of the two ends of the range, so neighbours often differ by the
      // full 2^32 − 1. The small ones around zero give equal neighbours and steps of either sign.
      v = kind == 0   ? INT32_MIN
          : kind == 1 ? INT32_MAX
          : kind == 2 ? static_cast<int32_t>(rng())
                      : static_cast<int32_t>(rng() % 7) - 3;
    }
    // The cells start with fixed contents that rarely match a right result, so one that the vector
    // code leaves unwritten at the end of a line is likely to be noticed.
    std::vector<CrxAbove> above(n, CrxAbove{-1, 7});
    std::vector<CrxSlopes> slopes(n, CrxSlopes{-1, 7});
    std::vector<CrxSubbandAbove> ors(n, CrxSubbandAbove{-1, 0});
    // k_right is filled beforehand with a value that differs from cell to cell. The call below
    // fills in the other field and must leave this one as it is.
    for (std::size_t j = 0; j < n; ++j) ors[j].k_right = static_cast<uint32_t>(j + 3);
    crx_line_above(line.data(), n, above.data());
    crx_line_slopes(line.data(), n, slopes.data());
    std::vector<CrxSlopes32> narrow(n, CrxSlopes32{-1, 7});
    // The 32-bit variant reports whether the steps fitted. Where they did not, its results are
    // trusted only up to the first step out of range, which is how the loop below checks them.
    const bool fits = crx_line_slopes32(line.data(), n, narrow.data());
    bool steps_fit = true;
    crx_line_neighbours_or(line.data(), n, ors.data());
    for (std::size_t j = 0; j < n; ++j) {
      // The last value has no right neighbour and counts as its own, so its difference is 0. In
      // the same way the first value has a step of 0.
      const int64_t next = j + 1 < n ? line[j + 1] : line[j];
      const int64_t step = j > 0 ? int64_t{line[j]} - line[j - 1] : 0;
      ASSERT_EQ(above[j].value, line[j]) << n << " values, at " << j;
      ASSERT_EQ(above[j].diff, static_cast<uint32_t>(std::abs(next - line[j]))) << n << ", " << j;
      // A step is split by its sign: −5 gives low −5 and high 0, while 5 gives low 0 and high 5.
      // One of the two is therefore always 0.
      ASSERT_EQ(slopes[j].low, std::min<int64_t>(step, 0)) << n << " values, at " << j;
      ASSERT_EQ(slopes[j].high, std::max<int64_t>(step, 0)) << n << " values, at " << j;
      // Once a step has left the range this stays false for the rest of the line, so the narrow
      // cells from there on are not compared.
      steps_fit = steps_fit && step >= INT32_MIN && step <= INT32_MAX;
      if (steps_fit) {
        ASSERT_EQ(narrow[j].low, slopes[j].low) << n << " values, at " << j;
        ASSERT_EQ(narrow[j].high, slopes[j].high) << n << " values, at " << j;
      }
      ASSERT_EQ(ors[j].any, j + 1 < n ? line[j] | line[j + 1] : line[j]) << n << ", " << j;
      ASSERT_EQ(ors[j].k_right, j + 3) << n << " values, at " << j;
    }
    ASSERT_EQ(fits, steps_fit) << n << " values";
    // Two planes' samples into the cells of one row, the sample after the row left alone.
    std::vector<uint16_t> even(n), odd(n), row(2 * n + 1, 0xABCD);
    for (std::size_t j = 0; j < n; ++j) {
      // Casting keeps the low 16 bits of the value, so the ends of the range give 0 and 0xFFFF.
      even[j] = static_cast<uint16_t>(line[j]);
      odd[j] = static_cast<uint16_t>(rng());
    }
    crx_interleave_lines(even.data(), odd.data(), n, row.data());
    for (std::size_t j = 0; j < n; ++j) {
      ASSERT_EQ(row[2 * j], even[j]) << n << " values, at " << j;
      ASSERT_EQ(row[2 * j + 1], odd[j]) << n << " values, at " << j;
    }
    // The row was made one sample longer than needed. This last one would change if a vector store
    // ran past the 2n samples of the line.
    ASSERT_EQ(row[2 * n], 0xABCD) << n << " values";
    // One plane's samples merged into such a row: the other plane's cells and the sample after
    // the row kept.
    for (const bool into_odd : {false, true}) {
      // Both passes start from a fresh copy of the interleaved row. Merging into the result of the
      // first pass would leave neither plane's original cells to compare with.
      std::vector<uint16_t> merged = row;
      std::vector<uint16_t> mine(n);
      for (auto& v : mine) v = static_cast<uint16_t>(rng());
      crx_merge_cells(merged.data(), mine.data(), n, into_odd);
      for (std::size_t j = 0; j < n; ++j) {
        ASSERT_EQ(merged[2 * j], into_odd ? even[j] : mine[j]) << n << " values, at " << j;
        ASSERT_EQ(merged[2 * j + 1], into_odd ? mine[j] : odd[j]) << n << " values, at " << j;
      }
      ASSERT_EQ(merged[2 * n], 0xABCD) << n << " values";
    }
  }
}

TEST(CrxLifting, ScaledCoefficientsSaturateExactlyWhereTheProductLeavesThe32BitRange) {
  std::mt19937 rng(9);
  for (const int32_t step : {2, 3, 40, 1000, 65537, 0x7FFFFFFF}) {
    std::vector<int32_t> values(37);
    // Shifting by 0 to 31 bits gives values of all magnitudes, so the same list has products that
    // fit and products that do not, for small and large steps alike.
    for (auto& v : values) v = static_cast<int32_t>(rng()) >> (rng() % 32);
    // The first four values sit on both sides of the limits. With step 3, 715827882 gives
    // 2147483646, which fits, and 715827883 gives 2147483649, which must saturate; the negative
    // pair does the same at the lower end.
    values[0] = INT32_MAX / step;
    values[1] = INT32_MAX / step + 1;
    values[2] = INT32_MIN / step;
    values[3] = INT32_MIN / step - 1;
    std::vector<int32_t> scaled = values;
    // The line is scaled in place, so the untouched copy in values is what the 64-bit products
    // below are taken from.
    crx_scale_line(scaled.data(), scaled.size(), step);
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(scaled[i], std::clamp<int64_t>(int64_t{values[i]} * step, INT32_MIN, INT32_MAX))
          << values[i] << " x " << step;
    }
  }
}

TEST(CrxLifting, OneSampleLineCopiesItsLowCoefficient) {
  const int32_t low = -77;
  int32_t out = 0;
  // A single sample has no high coefficient, so the pointer is null with a count of zero and must
  // not be read.
  crx_inverse_lifting(&low, 1, nullptr, 0, &out, 1, false, false);
  EXPECT_EQ(out, -77);
  // Extreme coefficients wrap instead of overflowing.
  const std::array<int32_t, 2> lows{INT32_MAX, INT32_MIN};
  const std::array<int32_t, 2> highs{INT32_MIN, INT32_MAX};
  std::array<int32_t, 4> wide{};
  // For the first even sample the row's start is clamped, which adds INT32_MIN to itself and wraps
  // to 0. Other sums here pass the range as well.
  crx_inverse_lifting(lows.data(), 2, highs.data(), 2, wide.data(), 4, false, false);
  // The step for 149 is still computed and comes to 18874368, while 150 already gives the largest
  // 32-bit value. Parameter 0 gives 1, so multiplying by the step leaves a coefficient unchanged.
  EXPECT_EQ(crx_step_for_parameter(149), (int64_t{72} << 24) / 64);
  EXPECT_EQ(crx_step_for_parameter(150), 0x7FFFFFFF);
  EXPECT_EQ(crx_step_for_parameter(0), 1);
}

// The image is four tiles wide. Two of them are damaged in different ways, so the message tells
// which tile's error was returned.
TEST(CrxDecode, TheLowestFailingTileIsReportedAndCancelStops) {
  const auto image = random_image(128, 32, 14, 8);
  CrxEncodeOptions o{.width = 128, .height = 32, .tile_width = 32, .tile_height = 32};
  auto enc = crx_encode(image, o);
  ASSERT_TRUE(enc.has_value());
  const CrxHeader h = header_of(o, enc->header_size);
  auto opened = open_crx(view_of(enc->data), h);
  ASSERT_TRUE(opened.has_value());
  // The faults are put into a copy, as the intact description is needed again for the cancelled
  // decode at the end.
  CrxImage broken = *opened;
  // Tile 1: its third plane's data turned into zeros (a code too long); tile 3: a subband
  // reaching past the data.
  const CrxSubband& s = broken.tiles[1].planes[2].subbands[0];
  std::vector<uint8_t> data = enc->data;
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(s.start),
            data.begin() + static_cast<std::ptrdiff_t>(s.end), 0);
  broken.tiles[3].planes[0].subbands[0].end = data.size() + 1;
  // Tiles may finish in a different order from run to run. Twenty runs give tile 3, whose fault
  // can be seen without decoding anything, the chance to fail first; the error of tile 1 has to
  // win all the same.
  for (int run = 0; run < 20; ++run) {
    auto out = testing::plane_of(128, 32);
    auto r = crx_decode(broken, view_of(data), out.view(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "CRX code too long");
  }
  CancelFlag cancel;
  // The flag is set before the decode starts and the data is intact, so cancelling is the only
  // thing that can make this call fail.
  cancel.cancel();
  auto out = testing::plane_of(128, 32);
  auto r = crx_decode(*opened, view_of(enc->data), out.view(), &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RawErrorKind::kCancelled);
}

// The whole-band rebuild of every tile's planes (crx_decode_tile) placed as crx_decode places
// them, or the error of the lowest failing tile.
RawResult<std::vector<uint16_t>> decode_by_whole_planes(const std::vector<uint8_t>& data,
                                                        const CrxHeader& h) {
  // This is the simple way to decode: a tile's planes are rebuilt completely in memory and then
  // placed sample by sample. Tiles are taken in order and the first error returns at once, which
  // makes it the error of the lowest failing tile.
  TREVANOKE_ASSIGN_OR_RETURN(const CrxImage image, open_crx(view_of(data), h));
  std::vector<uint16_t> out(uint64_t{h.width} * h.height, 0);
  // The planes hold values around zero. At 14 bits 8192 is added and the result is kept between 0
  // and 16383.
  const int64_t centre = int64_t{1} << (h.bits - 1), top = (int64_t{1} << h.bits) - 1;
  for (const CrxTile& tile : image.tiles) {
    TREVANOKE_ASSIGN_OR_RETURN(const auto planes, crx_decode_tile(view_of(data), h, tile, nullptr));
    const uint64_t pw = tile.width / 2;
    for (uint32_t p = 0; p < 4; ++p) {
      for (uint64_t i = 0; i < planes[p].size(); ++i) {
        // Bit 1 of the plane number picks the row of the 2 × 2 cell and bit 0 the column. With pw
        // = 32, sample 33 of plane 3 goes to row 2 × 1 + 1 = 3 and column 2 × 1 + 1 = 3 of its
        // tile.
        const uint64_t y = tile.y + 2 * (i / pw) + (p >> 1), x = tile.x + 2 * (i % pw) + (p & 1);
        out[y * h.width + x] =
            static_cast<uint16_t>(std::clamp<int64_t>(planes[p][i] + centre, 0, top));
      }
    }
  }
  return out;
}

// crx_decode rebuilds wavelet planes a few rows at a time: its samples are those of the
// whole-band rebuild for odd and even plane sizes, tiles with a neighbour on either side, steps
// and maps; on damaged data it fails with the error the whole-band rebuild meets first.
TEST(CrxDecode, RowByRowWaveletEqualsTheWholeBandRebuild) {
  auto map = [](uint32_t tile, uint32_t x, uint32_t y) {
    return static_cast<int32_t>(130 + (tile + x * 3 + y * 5) % 40);
  };
  // The sides of 118 × 54 give planes of 59 × 27, odd in both directions, and the two-tile case
  // splits 136 into 72 and 64. Several cases have steps above 1, so the results are compared with
  // the whole-band rebuild and not with the image.
  const std::vector<RoundTripCase> cases{
      {"one tile", {.width = 64, .height = 48, .tile_width = 64, .tile_height = 48, .levels = 3}},
      {"odd plane sides",
       {.width = 118, .height = 54, .tile_width = 118, .tile_height = 54, .levels = 3, .q = 14}},
      {"two tiles",
       {.width = 136, .height = 42, .tile_width = 72, .tile_height = 42, .levels = 3, .q = 20}},
      {"three tiles' two edges",
       {.width = 200, .height = 34, .tile_width = 100, .tile_height = 34, .levels = 3, .q = 9}},
      {"map steps",
       {.width = 96,
        .height = 66,
        .tile_width = 96,
        .tile_height = 66,
        .levels = 3,
        .version = 0x200,
        .base_quantizer = 2,
        .multiplier = 5,
        .map_value = map}},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = random_image(c.options.width, c.options.height, c.options.bits, 17);
    std::string why;
    auto enc = crx_encode(image, c.options, &why);
    ASSERT_TRUE(enc.has_value()) << why;
    const CrxHeader h = header_of(c.options, enc->header_size);
    auto want = decode_by_whole_planes(enc->data, h);
    ASSERT_TRUE(want.has_value()) << want.error().display();
    auto got = decode(enc->data, h);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(*got == *want);
    // Damage: noise at a few places of the tiles' data, and a cut.
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 12; ++trial) {
      auto bad = enc->data;
      const uint64_t body = bad.size() - enc->header_size;
      // Trials 0 to 10 overwrite four bytes at random places, and the last one cuts the body in
      // half. The header block stays intact, so the damage is met in the bands or as missing data.
      if (trial == 11) {
        bad.resize(enc->header_size + body / 2);
      } else {
        for (int k = 0; k < 4; ++k) {
          bad[enc->header_size + rng() % body] = static_cast<uint8_t>(rng());
        }
      }
      auto w = decode_by_whole_planes(bad, h);
      auto g = decode(bad, h);
      // Both must succeed or both fail before either result is opened. Damaged bands may still
      // decode, and then the samples have to agree too.
      ASSERT_EQ(g.has_value(), w.has_value()) << "trial " << trial;
      if (g) {
        EXPECT_TRUE(*g == *w) << "trial " << trial;
      } else {
        EXPECT_EQ(g.error(), w.error()) << "trial " << trial;
      }
    }
  }
}

// Work beside the planes on other threads: C-RAW bands decoded ahead through rings of a few
// dozen lines, lossless lines stored into the mosaic from a ring of their own, the mosaic's
// pages mapped in. On a crop of the real EOS 30D's samples large enough for the rings to turn
// over many times, a decode on 16 threads (whatever the machine has) gives the samples of a
// one-thread decode, which does all of it itself, run after run; damaged data the same errors.
TEST(CrxDecode, WorkBesideThePlanesGivesTheOneThreadDecodeOnARealPhoto) {
  auto raw = decode_eos30d();
  if (!raw) GTEST_SKIP() << "rawtran-doc is not installed, or its raw did not decode";
  const uint32_t cw = 1536, ch = 1024;
  // The crop starts at column 200 and row 100, so the raw has to be larger than the crop by these
  // amounts or the copies below would read past it.
  ASSERT_GE(raw->width, cw + 200);
  ASSERT_GE(raw->height, ch + 100);
  std::vector<uint16_t> crop(uint64_t{cw} * ch);
  for (uint32_t y = 0; y < ch; ++y) {
    std::copy_n(raw->samples.row(y + 100) + 200, cw, crop.begin() + uint64_t{y} * cw);
  }
  for (const uint8_t levels : {uint8_t{3}, uint8_t{0}}) {
    SCOPED_TRACE(levels == 3 ? "C-RAW" : "lossless");
    // The tiles are 776 and 760 samples wide, so in the wavelet case each has one neighbour.
    const CrxEncodeOptions o{.width = cw,
                             .height = ch,
                             .tile_width = 776,
                             .tile_height = ch,
                             .bits = 12,
                             .levels = levels,
                             .q = levels == 3 ? 6u : 0u};
    std::string why;
    auto enc = crx_encode(crop, o, &why);
    ASSERT_TRUE(enc.has_value()) << why;
    const CrxHeader h = header_of(o, enc->header_size);
    auto on_threads = [&](int threads, const std::vector<uint8_t>& data) {
      // The result starts as an error that the decode replaces, so a task that never ran would be
      // reported and not pass for an empty image.
      RawResult<std::vector<uint16_t>> r = corrupt("not run");
      // The arena limits how many threads may take part. execute returns only after the lambda has
      // finished, so r and the other captures can safely be held by reference.
      tbb::task_arena(threads).execute([&] { r = decode(data, h); });
      return r;
    };
    const auto want = on_threads(1, enc->data);
    ASSERT_TRUE(want.has_value()) << want.error().display();
    if (levels == 0) {
      EXPECT_TRUE(*want == crop);
    } else {
      // The wavelet result is also held against the whole-band rebuild, so the one-thread decode
      // is itself checked before it serves as the measure for the others.
      auto whole = decode_by_whole_planes(enc->data, h);
      ASSERT_TRUE(whole.has_value()) << whole.error().display();
      EXPECT_TRUE(*whole == *want);
    }
    // The timing between threads differs from run to run, so several runs give an error in their
    // order more chances to show.
    for (int run = 0; run < 6; ++run) {
      auto got = on_threads(16, enc->data);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_TRUE(*got == *want) << "run " << run;
    }
    std::mt19937_64 rng(11);
    const uint64_t body = enc->data.size() - enc->header_size;
    for (int trial = 0; trial < 6; ++trial) {
      auto bad = enc->data;
      if (trial == 5) {
        bad.resize(enc->header_size + body * 3 / 4);
      } else {
        for (int k = 0; k < 3; ++k) {
          bad[enc->header_size + rng() % body] = static_cast<uint8_t>(rng());
        }
      }
      // The one-thread decode of the same damaged bytes sets what is expected, be it samples or an
      // error. The error is compared whole, not just its message.
      auto w = on_threads(1, bad);
      auto g = on_threads(16, bad);
      ASSERT_EQ(g.has_value(), w.has_value()) << "trial " << trial;
      if (g) {
        EXPECT_TRUE(*g == *w) << "trial " << trial;
      } else {
        EXPECT_EQ(g.error(), w.error()) << "trial " << trial;
      }
    }
  }
}

TEST(CrxDecode, WaveletFaults) {
  const auto image = random_image(96, 32, 14, 4);
  // Three tiles side by side: the middle one has two neighbours.
  CrxEncodeOptions o{.width = 96, .height = 32, .tile_width = 32, .tile_height = 32, .levels = 3};
  // The encoder cannot build the middle tile either way; encode as one wide tile, then describe
  // the data as three tiles through the header fields.
  CrxEncodeOptions one = o;
  // One tile of 96 lets the encoder produce valid data, whose entries are then parsed with a
  // matching header before the tile is described differently.
  one.tile_width = 96;
  auto enc = crx_encode(image, one);
  ASSERT_TRUE(enc.has_value());
  // The tile list is left empty because only the header of this image is used. It states tiles 32
  // wide in an image of 96.
  CrxImage img{header_of(o, enc->header_size), {}};
  auto tiles = parse_crx_header_block(base::ByteView(enc->data.data(), enc->header_size),
                                      header_of(one, enc->header_size), enc->data.size());
  ASSERT_TRUE(tiles.has_value());
  CrxTile middle = (*tiles)[0];
  // A tile at x = 32 with a width of 32 ends at 64, so the image goes on at both sides of it. It
  // keeps the subbands of the wide tile, yet the error has to name its position.
  middle.x = 32;
  middle.width = 32;
  auto r = crx_decode_tile(view_of(enc->data), img.header, middle, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "C-RAW tiles between two neighbours");

  // A version 0x200 subband with a multiplier and no map.
  CrxTile no_map = (*tiles)[0];
  // The subbands are marked as having quantiser fields and a multiplier, while the tile was
  // encoded without a map. Their steps would need values that are not there, so the decode has to
  // stop with an error.
  for (auto& plane : no_map.planes) {
    for (auto& band : plane.subbands) {
      band.has_quantizer_fields = true;
      band.multiplier = 3;
    }
  }
  CrxHeader v2 = header_of(one, enc->header_size);
  v2.version = 0x200;
  r = crx_decode_tile(view_of(enc->data), v2, no_map, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "CRX quantization map missing");
}

}  // namespace
}  // namespace trevanoke::raw
