// Panasonic RW2: the real DMC-LX3 file (identification against LibRaw's raw-identify, the
// preview against exiftool, the clean refusal of its cut image data), round trips of every
// block kind and of the strips through the test encoders (random pictures and the real CR2's
// samples), files made here for the dispatcher's checks, and the decoders' errors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "trevanoke/raw/containers/rw2.h"
#include "trevanoke/raw/decompressors/panasonic.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/cr2_fixture.h"
#include "trevanoke/raw/tests/makers/panasonic_encoder.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using testing::PanaKind;
using tiff::testing::TiffBuilder;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Makes a repeatable picture with sharp edges: 13 × 7 blocks alternate between a fifth and half of
// the maximum, 819 and 2047 at 12 bits. Up to 39 of noise is added, and 0, 90 or 180 by the parity
// of column and row, which imitates the steps between neighbouring filter colours. About one
// sample in 40 takes any value in the range.
std::vector<uint16_t> picture(uint32_t w, uint32_t h, uint32_t bits, uint32_t seed) {
  std::mt19937 rng(seed);
  const int max = (1 << bits) - 1;
  std::vector<uint16_t> v(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int s = (x / 13 + y / 7) % 2 ? max / 5 : max / 2;
      s += static_cast<int>(rng() % 40) + ((x & 1) + (y & 1)) * 90;
      if (rng() % 40 == 0) s = static_cast<int>(rng() % (max + 1));
      v[uint64_t{y} * w + x] = static_cast<uint16_t>(std::clamp(s, 0, max));
    }
  }
  return v;
}

// Copies by rows through the plane's own width, so the result is contiguous and can be compared
// directly with the sample vectors.
std::vector<uint16_t> plane_samples(const base::Plane<uint16_t>& p) {
  std::vector<uint16_t> out;
  for (std::size_t y = 0; y < p.height(); ++y)
    out.insert(out.end(), p.row(y), p.row(y) + p.width());
  return out;
}

// Allocates the plane and decodes into it. Errors from either step are returned and not asserted,
// so callers decide whether a refusal is expected.
RawResult<std::vector<uint16_t>> decode_blocks(const std::vector<uint8_t>& stream,
                                               PanasonicBlockParams params, uint32_t w,
                                               uint32_t h) {
  TREVANOKE_ASSIGN_OR_RETURN(auto plane, allocate_samples(w, h));
  TREVANOKE_TRY(panasonic_decode_blocks(view(stream), params, plane.view(), nullptr));
  return plane_samples(plane);
}

TEST(PanasonicBlocks, EveryKindRoundTrips) {
  struct Case {
    PanaKind kind;
    PanasonicBlockKind decoder;
    uint32_t bits;
    bool rotated;
  };
  const Case cases[] = {
      {PanaKind::kPacked, PanasonicBlockKind::kPacked, 12, false},
      {PanaKind::kPacked, PanasonicBlockKind::kPacked, 14, true},
      {PanaKind::kPacked, PanasonicBlockKind::kPacked, 16, false},
      {PanaKind::kDelta, PanasonicBlockKind::kDelta, 12, true},
      {PanaKind::kDelta, PanasonicBlockKind::kDelta, 12, false},
      {PanaKind::kSeeded, PanasonicBlockKind::kSeeded, 14, false},
      {PanaKind::kSeeded, PanasonicBlockKind::kSeeded, 12, false},
  };
  // 300 × 70: more than one block of units for every kind, and a partial last unit.
  const uint32_t w = 300, h = 70;
  // Each case gets its own seed and so its own picture.
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << int(c.kind) << " bits " << c.bits << (c.rotated ? " rotated" : ""));
    const auto samples = picture(w, h, c.bits, seed++);
    const auto enc = testing::panasonic_encode_blocks(samples, c.kind, c.bits, c.rotated);
    const PanasonicBlockParams params{c.decoder, c.bits, c.rotated};
    // The stream length is the number of units rounded up, times 16. For 14-bit packed data, 21000
    // samples at 9 per unit need 2334 units, or 37344 bytes.
    EXPECT_EQ(panasonic_stream_bytes(params, uint64_t{w} * h),
              16 * ((uint64_t{w} * h + panasonic_unit_samples(params) - 1) /
                    panasonic_unit_samples(params)));
    auto got = decode_blocks(enc.stream, params, w, h);
    ASSERT_TRUE(got) << got.error().display();
    // The delta and seeded kinds may not hold a sample exactly, so the expected output is the
    // encoder's reconstruction. Packed data loses nothing and is compared with the input as well.
    EXPECT_EQ(*got, enc.reconstruction);
    if (c.kind == PanaKind::kPacked) {
      EXPECT_EQ(*got, samples);
    }
  }
  // A unit has 128 bits: ten 12-bit samples use 120 and nine 14-bit samples use 126, with the rest
  // unused. The seeded kind fits eleven 14-bit samples by not storing all of them in full.
  EXPECT_EQ(panasonic_unit_samples({PanasonicBlockKind::kPacked, 12, false}), 10u);
  EXPECT_EQ(panasonic_unit_samples({PanasonicBlockKind::kPacked, 14, false}), 9u);
  EXPECT_EQ(panasonic_unit_samples({PanasonicBlockKind::kSeeded, 14, false}), 11u);
}

TEST(PanasonicBlocks, RotatedBlocksStartAtTheStoredByte0x1FF8) {
  // Ten samples need a single unit, but a whole block of 0x4000 bytes is given, because the first
  // unit is stored in the middle of the block and not at its start.
  std::vector<uint8_t> stream(0x4000, 0);
  stream[0x1FF8] = 0xAB;  // the first byte of the first unit: sample 0's low 8 bits
  stream[0x1FF9] = 0x0C;
  auto got = decode_blocks(stream, {PanasonicBlockKind::kPacked, 12, true}, 10, 1);
  ASSERT_TRUE(got);
  // Samples are filled from the low bits up: 0xAB gives the low eight and the C of the next byte
  // the high four.
  EXPECT_EQ((*got)[0], 0xCAB);
}

TEST(PanasonicStrips, RoundTripAndTheCodeTable) {
  const uint32_t w = 37, h = 9;  // odd sizes: the last cells' outside samples are discarded
  const auto samples = picture(w, h, 14, 7);
  const auto codes = testing::panasonic_test_codes();
  auto table = build_panasonic_code_table(codes);
  ASSERT_TRUE(table) << table.error().display();
  std::vector<testing::PanaStrip> coded;
  std::vector<PanasonicStrip> strips;
  // The widths add up to 37. The last strip is odd, so its right-hand cells reach one column past
  // the picture, as the bottom cells do by one row.
  const uint32_t widths[] = {16, 16, 5};
  uint32_t x = 0;
  for (uint32_t sw : widths) {
    coded.push_back(testing::panasonic_encode_strip(samples, w, h, x, sw));
    x += sw;
  }
  // The strips only view the coded bytes, so they are made in a second loop, once the vector of
  // strips they point into has stopped growing.
  x = 0;
  for (std::size_t i = 0; i < coded.size(); ++i) {
    strips.push_back({view(coded[i].bytes), x, widths[i]});
    x += widths[i];
  }
  auto plane = allocate_samples(w, h);
  ASSERT_TRUE(panasonic_decode_strips(strips, *table, plane->view(), nullptr));
  EXPECT_EQ(plane_samples(*plane), samples);

  auto bad = codes;
  bad[3] = {2, 7};  // 7 does not fit in 2 bits
  EXPECT_EQ(build_panasonic_code_table(bad).error().display(),
            "Corrupt RAW data: Panasonic prefix code");
  bad = codes;
  // A length of 17 is more than the 16 bits the table is indexed by.
  bad[16] = {17, 0};
  EXPECT_EQ(build_panasonic_code_table(bad).error().display(),
            "Corrupt RAW data: Panasonic prefix code");
  // There must be exactly one entry per difference size; 16 of the 17 are not enough.
  EXPECT_EQ(build_panasonic_code_table(std::span(codes).first(16)).error().display(),
            "Corrupt RAW data: Panasonic code table size");
  // Two symbols sharing a prefix: the shorter code keeps the entries.
  std::array<std::array<uint32_t, 2>, 17> shared{};
  // Code 0 of length 1 covers all indexes that begin with a 0 bit, including those that begin with
  // 00, which the second symbol also claims. The other symbols have length 0 and take no entries.
  shared[0] = {1, 0};
  shared[1] = {2, 0};
  auto t = build_panasonic_code_table(shared);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->length_at(0), 1);
  EXPECT_EQ(t->length_at(0x8000), 0);  // no code begins with 1
  // A stream of ones meets the empty entries.
  std::vector<uint8_t> ones(64, 0xFF);
  std::vector<PanasonicStrip> one{{view(ones), 0, 4}};
  auto small = allocate_samples(4, 4);
  // An empty entry must end the decode with an error, since a length of 0 would consume no bits.
  EXPECT_EQ(panasonic_decode_strips(one, *t, small->view(), nullptr).error().display(),
            "Corrupt RAW data: invalid Panasonic prefix code");
  // Strips must tile the width; none may be longer or shorter than its samples allow.
  std::vector<PanasonicStrip> gap{{view(coded[0].bytes), 0, 16}, {view(coded[2].bytes), 20, 5}};
  EXPECT_EQ(check_panasonic_strips(gap, 21, h).error().display(),
            "Corrupt RAW data: Panasonic strips do not cover the image");
  // Nine rows round up to five rows of cells, and 16 columns make eight cells in each. The buffer
  // is 17 bytes longer than 16 bytes for each of these 40 cells, 657 in all.
  std::vector<uint8_t> huge(16 * 8 * 5 + 17, 0);
  std::vector<PanasonicStrip> longer{{view(huge), 0, 16}};
  EXPECT_EQ(check_panasonic_strips(longer, 16, h).error().display(),
            "Corrupt RAW data: Panasonic strip longer than its samples");
  // Two bytes are 16 bits, far too few for 144 samples that each need at least one bit.
  std::vector<PanasonicStrip> shorter{{view(ones).sub(0, 2).value(), 0, 16}};
  EXPECT_EQ(check_panasonic_strips(shorter, 16, h).error().display(),
            "Corrupt RAW data: Panasonic strip shorter than its samples");
}

TEST(PanasonicRoundTrips, TheRealCr2Samples) {
  auto file = load_eos30d();
  if (!file) GTEST_SKIP() << kEos30dPath << " is not installed";
  const base::ByteView bytes(file->data(), file->size());
  auto info = read_raw_info(bytes);
  ASSERT_TRUE(info) << info.error().display();
  auto image = decode_raw_pixels(bytes, *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  const uint32_t w = 1200, h = 400;
  std::vector<uint16_t> crop;
  for (uint32_t y = 0; y < h; ++y) {
    // Values are capped at 4095 because both encoders below are run at 12 bits.
    for (uint32_t x = 0; x < w; ++x) crop.push_back(std::min<uint16_t>(image->samples(x, y), 4095));
  }
  for (auto [kind, decoder] : {std::pair{PanaKind::kDelta, PanasonicBlockKind::kDelta},
                               std::pair{PanaKind::kSeeded, PanasonicBlockKind::kSeeded}}) {
    // Only the delta data is stored rotated, and the decoder must be given the same setting as the
    // encoder.
    const auto enc = testing::panasonic_encode_blocks(crop, kind, 12, kind == PanaKind::kDelta);
    auto got = decode_blocks(enc.stream, {decoder, 12, kind == PanaKind::kDelta}, w, h);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, enc.reconstruction);
  }
  // The full width is coded as a single strip. Prefix coding keeps the samples exactly, so the
  // result is compared with the crop itself and not with a reconstruction.
  const auto strip = testing::panasonic_encode_strip(crop, w, h, 0, w);
  auto table = build_panasonic_code_table(testing::panasonic_test_codes());
  auto plane = allocate_samples(w, h);
  std::vector<PanasonicStrip> strips{{view(strip.bytes), 0, w}};
  ASSERT_TRUE(panasonic_decode_strips(strips, *table, plane->view(), nullptr));
  EXPECT_EQ(plane_samples(*plane), crop);
}

// An RW2 file: the "IIU" header, IFD0 with Panasonic's tags, the data after it.
std::vector<uint8_t> rw2_file(uint32_t w, uint32_t h, uint32_t bits, uint32_t compression,
                              uint32_t raw_format, const std::vector<uint8_t>& data) {
  // The data goes in first, so its offset is known for tag 0x118. The entries are listed by
  // ascending tag, as nothing sorts them here. The tags also set a border of 4 columns and 2 rows,
  // black levels 10, 11 and 12, and white balance values 500, 250 and 375, which the tests check.
  TiffBuilder b(true);
  const uint32_t at = b.append(data);
  b.set_first(b.add_ifd({b.shorts(0x02, {static_cast<uint16_t>(w)}),
                         b.shorts(0x03, {static_cast<uint16_t>(h)}),
                         b.shorts(0x04, {2}),
                         b.shorts(0x05, {4}),
                         b.shorts(0x06, {static_cast<uint16_t>(h)}),
                         b.shorts(0x07, {static_cast<uint16_t>(w)}),
                         b.shorts(0x09, {2}),
                         b.shorts(0x0A, {static_cast<uint16_t>(bits)}),
                         b.shorts(0x0B, {static_cast<uint16_t>(compression)}),
                         b.shorts(0x17, {200}),
                         b.shorts(0x1C, {10}),
                         b.shorts(0x1D, {11}),
                         b.shorts(0x1E, {12}),
                         b.shorts(0x24, {500}),
                         b.shorts(0x25, {250}),
                         b.shorts(0x26, {375}),
                         b.shorts(0x2D, {static_cast<uint16_t>(raw_format)}),
                         b.ascii(271, "Panasonic"),
                         b.ascii(272, "DC-TEST"),
                         b.longs(0x118, {at})}));
  // The builder writes an ordinary TIFF header, and its magic number is then replaced by the RW2
  // one. This must follow the last builder call, and the reference changes the builder's own bytes
  // before they are copied out.
  auto& f = b.data();
  f[2] = 'U';
  f[3] = 0;
  return f;
}

TEST(Rw2Container, FilesOfEachFormatDecodeThroughTheDispatcher) {
  const uint32_t w = 64, h = 20;
  struct Case {
    uint32_t bits, compression, raw_format;
    DecodePlan plan;
    PanaKind kind;
    uint32_t black;  // of red
  };
  // The three cases share one compression value, so the raw format alone selects the plan. The
  // delta format reports a red black level of 25, which is the tag's 10 plus 15; the others keep
  // 10.
  const Case cases[] = {
      {12, 34316, 4, DecodePlan::kRw2Delta, PanaKind::kDelta, 25},
      {12, 34316, 5, DecodePlan::kRw2PackedRotated, PanaKind::kPacked, 10},
      {14, 34316, 6, DecodePlan::kRw2Seeded, PanaKind::kSeeded, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(decode_plan_name(c.plan));
    const auto samples = picture(w, h, c.bits, c.raw_format);
    const auto enc =
        testing::panasonic_encode_blocks(samples, c.kind, c.bits, c.kind != PanaKind::kSeeded);
    const auto file = rw2_file(w, h, c.bits, c.compression, c.raw_format, enc.stream);
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, c.plan);
    EXPECT_EQ(info->make, "Panasonic");
    EXPECT_FLOAT_EQ(info->iso, 200.0f);
    // The values are relative to green: 500 / 250 = 2 and 375 / 250 = 1.5.
    EXPECT_FLOAT_EQ(info->as_shot_wb[0], 2.0f);
    EXPECT_FLOAT_EQ(info->as_shot_wb[2], 1.5f);
    EXPECT_EQ(info->visible_left, 4u);
    EXPECT_EQ(info->visible_top, 2u);
    EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{1, 0, 2, 3}));
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    EXPECT_EQ(image->black[0], c.black);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint16_t want = enc.reconstruction[y * w + x];
        // For the seeded kind the dispatcher takes 15 off each decoded sample and stops at 0, so
        // 20 becomes 5 and 9 becomes 0. The encoder's reconstruction is from before that step.
        const uint16_t expected = c.kind == PanaKind::kSeeded ? (want > 15 ? want - 15 : 0) : want;
        ASSERT_EQ(image->samples(x, y), expected) << x << "," << y;
      }
    }
    // The stream cut to 1000 bytes: refused before anything is allocated.
    const auto cut = rw2_file(w, h, c.bits, c.compression, c.raw_format,
                              std::vector<uint8_t>(enc.stream.begin(), enc.stream.begin() + 1000));
    auto cut_info = read_raw_info(view(cut));
    // Parsing accepts the shortened file; the missing data is noticed only when pixels are
    // requested.
    ASSERT_TRUE(cut_info);
    auto refused = decode_raw_pixels(view(cut), *cut_info, nullptr);
    ASSERT_FALSE(refused);
    // Only the start of the message is compared, because the required size in it depends on the
    // kind.
    EXPECT_TRUE(refused.error().message.starts_with("Panasonic RAW data ends after"))
        << refused.error().display();
  }
  // 16-bit words, shifted right by 4.
  std::vector<uint8_t> words(2 * w * h, 0);
  // Little-endian 0x1230, which becomes 0x123 once the four low bits are shifted out.
  words[0] = 0x30;
  words[1] = 0x12;
  const auto file = rw2_file(w, h, 12, 1, 0, words);
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->plan, DecodePlan::kRw2Unpacked);
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), *info);
  EXPECT_EQ(image->samples(0, 0), 0x123);
  // The file has none of the strip tags, and format 8 is refused. The next test therefore fills in
  // the strip layout by hand.
  EXPECT_EQ(read_raw_info(view(rw2_file(w, h, 12, 34316, 8, words))).error().display(),
            "Unsupported RAW variant: RW2 of raw format 8");
}

TEST(Rw2Container, StripLayoutsAreCollectedCheckedAndDecoded) {
  const uint32_t w = 32, h = 6;
  const auto samples = picture(w, h, 12, 3);
  const auto a = testing::panasonic_encode_strip(samples, w, h, 0, 16);
  const auto b = testing::panasonic_encode_strip(samples, w, h, 16, 16);
  // This buffer has no header or directory. The layout below gives the decoder all the positions
  // it needs, so eight filler bytes in front of the strips are enough.
  std::vector<uint8_t> file(8, 0);
  const uint32_t at_a = static_cast<uint32_t>(file.size());
  file.insert(file.end(), a.bytes.begin(), a.bytes.end());
  const uint32_t at_b = static_cast<uint32_t>(file.size());
  file.insert(file.end(), b.bytes.begin(), b.bytes.end());
  RawInfo info;
  Rw2Layout l;
  l.format = 8;
  l.bits = 12;
  l.width = w;
  l.height = h;
  l.strip_offsets = {at_a, at_b};
  l.strip_x = {0, 16};
  l.strip_y = {0, 0};
  // Strip lengths are given in bits, not bytes, and are rounded up when the data is cut out.
  l.strip_bits = {a.coded_bits, b.coded_bits};
  l.strip_width = {16, 16};
  l.strip_height = {h, h};
  const auto codes = testing::panasonic_test_codes();
  std::copy(codes.begin(), codes.end(), l.codes.begin());
  // The payload gets a copy of the layout, so the later edits to l change only the direct calls of
  // rw2_strip_records.
  info.layout.payload = l;
  info.plan = DecodePlan::kRw2Huffman;
  auto image = decode_raw_pixels(view(file), info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), info);
  EXPECT_EQ(plane_samples(image->samples), samples);
  // The last strip ending exactly at the end of the file is accepted; one byte more is not.
  auto records = rw2_strip_records(view(file), l);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
  // Eight more bits ask for exactly one more byte. Rounding up gives (bits + 8 + 7) / 8, which is
  // the (bits + 15) / 8 in the expected message.
  l.strip_bits[1] += 8;
  EXPECT_EQ(rw2_strip_records(view(file), l).error().display(),
            fmt::format("Corrupt RAW data: {} bytes at {} past the end of the file",
                        (b.coded_bits + 15) / 8, at_b));
  // A single bit still takes a whole byte, and a strip of 0 bits gives an empty record without an
  // error at this stage.
  l.strip_bits = {1, 0};
  records = rw2_strip_records(view(file), l);
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)[0].data.size(), 1u);
  EXPECT_EQ((*records)[1].data.size(), 0u);
}

TEST(Rw2RealFile, DmcLx3IdentifiesAsLibRawAndExiftoolSeeIt) {
  const std::string path = "../shared/rawsamples/metadata-only/exiftool_Panasonic.rw2";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " is not there";
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  // raw-identify -v: Panasonic DMC-LX3, full size 3724 x 2754, raw inset 3648 x 2736 at left 8,
  // top 6, filter BGGR, black 15, linearity limits 4095, ISO 80, 1/250 s, f/4, 5.1 mm, as-shot
  // 570 263 438 and "Fine Weather" 573 256 416.
  EXPECT_EQ(info->make, "Panasonic");
  EXPECT_EQ(info->model, "DMC-LX3");
  EXPECT_EQ(info->plan, DecodePlan::kRw2Delta);
  EXPECT_EQ(info->sensor_width, 3724u);
  EXPECT_EQ(info->sensor_height, 2754u);
  EXPECT_EQ(info->visible_left, 8u);
  EXPECT_EQ(info->visible_top, 6u);
  EXPECT_EQ(info->visible_width, 3648u);
  EXPECT_EQ(info->visible_height, 2736u);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{2, 3, 1, 0}));
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{15, 15, 15, 15}));
  EXPECT_EQ(info->white, 4095u);
  EXPECT_FLOAT_EQ(info->iso, 80.0f);
  EXPECT_FLOAT_EQ(info->exposure_time, 1.0f / 250.0f);
  EXPECT_FLOAT_EQ(info->f_number, 4.0f);
  // Compared with a tolerance because 5.1 has no exact binary form.
  EXPECT_NEAR(info->focal_length, 5.1f, 1e-5);
  // The as-shot values are divided by green, 570 / 263, while the preset below keeps its three raw
  // numbers.
  EXPECT_FLOAT_EQ(info->as_shot_wb[0], 570.0f / 263.0f);
  EXPECT_EQ(info->wb_presets[0], (std::array<float, 3>{573, 256, 416}));
  // exiftool -b -JpgFromRaw: 10785 bytes at 1536.
  ASSERT_EQ(info->previews.size(), 1u);
  EXPECT_EQ(info->previews[0].offset, 1536u);
  EXPECT_EQ(info->previews[0].length, 10785u);
  auto image = decode_raw_pixels(view(bytes), *info, nullptr);
  ASSERT_FALSE(image);
  // The required size can be checked by hand: 3724 × 2754 is 10,255,896 samples, and at 14 per
  // unit that is 732,564 units of 16 bytes, or 11,721,024.
  EXPECT_EQ(image.error().display(),
            "Corrupt RAW data: Panasonic RAW data ends after 22 of 11721024 bytes");
}

}  // namespace
}  // namespace trevanoke::raw
