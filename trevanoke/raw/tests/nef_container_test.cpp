// The NEF parser: the real Nikon D7100 file of the sample folder (image data cut) against
// LibRaw's raw-identify -v and exiftool, and small built files for the plan rules, the levels,
// the crop and the refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/raw/containers/nef.h"
#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

// The view points into the vector, so the vector must outlive it and must not be resized while the
// view is in use.
base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// std::get throws if the payload holds another alternative, so call this only on the result of a
// successful NEF parse. The reference points into the object held by the shared pointer; keep the
// RawInfo alive while using it.
const NefLayout& nef_layout(const RawInfo& info) {
  return *std::get<std::shared_ptr<const NefLayout>>(info.layout.payload);
}

constexpr const char* kD7100 =
    "../shared/rawsamples/metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef";

class NikonD7100 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is relative to the working directory. A skip in SetUp also keeps the test body from
    // running, so no test sees an empty bytes_.
    if (!std::filesystem::exists(kD7100)) GTEST_SKIP() << "../shared/rawsamples is not there";
    bytes_ = testing::read_file(kD7100);
  }
  std::vector<uint8_t> bytes_;
};

TEST_F(NikonD7100, IdentifiesAsLibRawDoes) {
  auto info = read_raw_info(view(bytes_));
  ASSERT_TRUE(info) << info.error().display();
  // raw-identify -v: Nikon D7100, 6036 x 4020, flip 0, RGGB, ISO 100, 1/30 s, f/8, 50 mm,
  // as shot 2.38672 1 1.59766 1, colour space sRGB.
  EXPECT_EQ(info->make, "Nikon");
  EXPECT_EQ(info->model, "D7100");
  EXPECT_EQ(info->make_as_written, "NIKON CORPORATION");
  EXPECT_EQ(info->model_as_written, "NIKON D7100");
  EXPECT_EQ(info->plan, DecodePlan::kNefHuffman);
  EXPECT_EQ(info->sensor_width, 6036u);
  EXPECT_EQ(info->sensor_height, 4020u);
  EXPECT_EQ(info->visible_width, 6036u);
  EXPECT_EQ(info->visible_height, 4020u);
  EXPECT_EQ(info->flip, 0u);
  ASSERT_TRUE(info->cfa);
  // The second green has an index of its own, 3, and blue is 2, so RGGB reads 0, 1, 3, 2. The
  // balance below uses the same indices: element 2 is the blue gain and element 3 the second
  // green.
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_FLOAT_EQ(info->iso, 100.0f);
  EXPECT_NEAR(info->exposure_time, 1.0 / 30, 1e-6);
  EXPECT_FLOAT_EQ(info->f_number, 8.0f);
  EXPECT_FLOAT_EQ(info->focal_length, 50.0f);
  // These gains are exact fractions: 611 / 256 = 2.38671875 for red and 409 / 256 = 1.59765625 for
  // blue.
  EXPECT_FLOAT_EQ(info->as_shot_wb[0], 2.38671875f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[1], 1.0f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[2], 1.59765625f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[3], 1.0f);
  EXPECT_EQ(info->color_space, 0u);
  // exiftool: CropHiSpeed Off (6036x4020 cropped to 6036x4020 at pixel 0,0).
  EXPECT_EQ(info->default_crop, (Rect{0, 0, 6036, 4020}));
  // exiftool: PictureControlName Vivid.
  ASSERT_TRUE(info->look_name);
  EXPECT_EQ(*info->look_name, "VIVID");
  // Black 0 and the full 14-bit scale: the file records no black level, the facts no D7100 row.
  const NefLayout& l = nef_layout(*info);
  EXPECT_EQ(l.black, (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(l.white, 16383u);
  EXPECT_EQ(l.bits, 14u);
  EXPECT_EQ(l.packing, 2u);
  EXPECT_TRUE(l.little_endian);
  // exiftool: StripOffsets 3477504, StripByteCounts 25365397; NEFCompression Lossless.
  ASSERT_EQ(l.strips.size(), 1u);
  // The strip is recorded as the file declares it, even though its image data has been cut.
  // Parsing therefore succeeds, and the shortage shows up only when the pixels are decoded.
  EXPECT_EQ(l.strips[0], (StripRange{3477504, 25365397}));
  ASSERT_TRUE(l.compression);
  EXPECT_EQ(l.compression->version[0], 0x46);
}

TEST_F(NikonD7100, PreviewsAreTheBytesExiftoolExtracts) {
  auto info = read_raw_info(view(bytes_));
  ASSERT_TRUE(info);
  // exiftool -b: ThumbnailTIFF's strip (160 x 120 RGB), JpgFromRaw 6000 x 4000, OtherImage
  // 1620 x 1080 and the maker note's PreviewImage 570 x 375; the raw strip is no preview.
  struct Expected {
    // For the JPEG previews, width holds the pixel count and not a side: 6000 x 4000 gives
    // 24000000. The uncompressed thumbnail has its true width of 160, and its length is 160 * 120
    // * 3 = 57600 bytes.
    uint64_t offset, length, width;
  };
  const Expected expected[] = {{125952, 57600, 160},
                               {1189376, 2287892, 6000ull * 4000},
                               {184320, 1004813, 1620ull * 1080},
                               {27136, 98230, 570ull * 375}};
  ASSERT_EQ(info->previews.size(), 4u);
  for (const Expected& e : expected) {
    // Previews are looked up by offset, so their order does not matter here; only the last place
    // is checked, further down.
    auto it = std::find_if(info->previews.begin(), info->previews.end(),
                           [&](const EmbeddedPreview& p) { return p.offset == e.offset; });
    ASSERT_NE(it, info->previews.end()) << e.offset;
    EXPECT_EQ(it->length, e.length);
    EXPECT_EQ(it->width, e.width);
  }
  // The maker-note preview is the last, as its JPEG begins.
  EXPECT_EQ(info->previews.back().offset, 27136u);
  EXPECT_EQ(bytes_[27136], 0xFF);
  EXPECT_EQ(bytes_[27137], 0xD8);
  EXPECT_TRUE(info->has_uncompressed_preview);
}

TEST_F(NikonD7100, TheCutImageDataIsRefusedCleanly) {
  auto info = read_raw_info(view(bytes_));
  ASSERT_TRUE(info);
  auto image = decode_raw_pixels(view(bytes_), *info, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, RawErrorKind::kCorrupt);
}

// ---------------------------------------------------------------------------------------------
// Built files

std::vector<uint8_t> nikon_note(const std::vector<Entry>& entries, bool little = true) {
  // The note carries a complete TIFF block of its own behind a 10-byte header, so the offsets
  // inside it count from the start of that block and not from the file. The byte order given here
  // must match the builder that made the entries.
  TiffBuilder n(little);
  n.set_first(n.add_ifd(entries));
  std::vector<uint8_t> out = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x11, 0, 0};
  out.insert(out.end(), n.data().begin(), n.data().end());
  return out;
}

// Describes one test file; the defaults are two rows of 4000 12-bit samples. An unset optional
// leaves its tag out of the file, which is different from writing a zero. strip_bytes starts at 0,
// so each test that needs a usable strip sets it.
struct NefSpec {
  uint32_t width = 4000, height = 2;
  std::optional<uint32_t> bits = 12;
  std::optional<uint32_t> compression;
  uint64_t strip_bytes = 0;
  std::vector<uint8_t> head;  // the strip's first bytes
  std::vector<uint8_t> note;  // the maker note's bytes, none when empty
  std::optional<std::vector<uint8_t>> cfa;
  std::string model = "NIKON D90";
  bool little = true;
};

std::vector<uint8_t> nef_file(const NefSpec& s) {
  TiffBuilder b(s.little);
  std::vector<uint8_t> strip(s.strip_bytes, 0);
  // head must not be longer than strip_bytes, because the copy writes into a strip of exactly that
  // size. Whatever head does not cover stays zero.
  std::copy(s.head.begin(), s.head.end(), strip.begin());
  const uint32_t strip_at = b.append(strip);
  std::vector<Entry> raw = {
      b.longs(254, {0}),        b.longs(256, {s.width}),
      b.longs(257, {s.height}), b.shorts(262, {32803}),
      b.longs(273, {strip_at}), b.longs(279, {static_cast<uint32_t>(s.strip_bytes)})};
  if (s.bits) raw.push_back(b.shorts(258, {static_cast<uint16_t>(*s.bits)}));
  if (s.compression) raw.push_back(b.shorts(259, {static_cast<uint16_t>(*s.compression)}));
  if (s.cfa) raw.push_back(b.bytes(33422, 1, *s.cfa));
  // TIFF wants the entries of an IFD in ascending tag order, and the optional ones were appended
  // at the end.
  std::sort(raw.begin(), raw.end(), [](const Entry& a, const Entry& c) { return a.tag < c.tag; });
  const uint32_t raw_at = b.add_ifd(raw);
  // Directories are written from the inside out, since a parent needs the offset of its child: the
  // raw IFD hangs on tag 330, and the maker note sits in the Exif IFD behind tag 34665.
  std::vector<Entry> ifd0 = {b.ascii(271, "NIKON CORPORATION"), b.ascii(272, s.model),
                             b.longs(330, {raw_at})};
  if (!s.note.empty()) {
    const uint32_t exif_at = b.add_ifd({b.bytes(37500, 7, s.note)});
    ifd0.push_back(b.longs(34665, {exif_at}));
  }
  b.set_first(b.add_ifd(ifd0));
  return b.data();
}

RawResult<RawInfo> parse(const NefSpec& s) {
  // The file bytes live only until this function returns. A test that goes on to decode pixels
  // must build the file again from the same spec, as the plan test does.
  const auto bytes = nef_file(s);
  auto reader = tiff::open_tiff_block(view(bytes), 0);
  if (!reader) return corrupt("no TIFF");
  return parse_nef(view(bytes), *reader);
}

TEST(ParseNef, PlanRowBytesAndPackingFollowTheStripSizes) {
  struct Case {
    const char* what;
    uint32_t width;
    uint32_t bits;
    std::optional<uint32_t> compression;
    uint64_t row_bytes_in_file;  // per row; the strip holds 2 rows
    DecodePlan plan;
    uint64_t row_bytes;
    NefPacking packing;
    uint32_t layout_width;
  };
  // Sizes per row decide the plan. 4000 samples of 12 bits take 6000 bytes; 4001 take 6001.5,
  // stored as 6002 or padded to 6016 = 376 * 16. Width 4005 fills 401 groups of 10 samples, so the
  // layout widens to 4010. 14-bit rows need 7000 bytes, padded to 7008 = 438 * 16. Compression
  // 34713 does not settle the plan by itself: 8000 bytes are still plain words, 12000 are three
  // bytes per pixel, and 3000 fit no plain size, so Huffman remains.
  const Case cases[] = {
      {"12-bit rows of 6000 bytes", 4000, 12, std::nullopt, 6000, DecodePlan::kNefPacked, 6000, 6,
       4000},
      {"12-bit odd width", 4001, 12, std::nullopt, 6002, DecodePlan::kNefPacked, 6002, 6, 4001},
      {"12-bit rows padded to 16", 4001, 12, std::nullopt, 6016, DecodePlan::kNefPacked, 6016, 6,
       4001},
      {"12-bit groups of 10 in 16 bytes", 4005, 12, std::nullopt, 401 * 16, DecodePlan::kNefPacked,
       401 * 16, 8, 4010},
      {"14-bit rows", 4000, 14, std::nullopt, 7008, DecodePlan::kNefPacked14, 7008, 6, 4000},
      {"16-bit words", 4000, 14, std::nullopt, 8000, DecodePlan::kNefUnpacked, 8000, 3, 4000},
      {"compressed words", 4000, 12, 34713, 8000, DecodePlan::kNefUnpacked, 8000, 3, 4000},
      {"small raw", 4000, 12, 34713, 12000, DecodePlan::kNefSmallRaw, 0, 2, 4000},
      {"compressed data of no plain size", 4000, 12, 34713, 3000, DecodePlan::kNefHuffman, 0, 2,
       4000},
  };
  for (const Case& c : cases) {
    NefSpec s;
    s.width = c.width;
    s.bits = c.bits;
    s.compression = c.compression;
    s.strip_bytes = 2 * c.row_bytes_in_file;
    // Varied bytes for every sample, which the strip's declared data alone must give back.
    s.head.resize(s.strip_bytes);
    // 37 is odd, so the byte values run through all 256 before they repeat: 11, 48, 85 and so on.
    // A shifted or misplaced read then gives different samples, which a constant fill would hide.
    for (std::size_t i = 0; i < s.head.size(); ++i) s.head[i] = static_cast<uint8_t>(i * 37 + 11);
    auto info = parse(s);
    ASSERT_TRUE(info) << c.what << ": " << info.error().display();
    EXPECT_EQ(info->plan, c.plan) << c.what;
    const NefLayout& l = nef_layout(*info);
    EXPECT_EQ(l.row_bytes, c.row_bytes) << c.what;
    EXPECT_EQ(l.packing, c.packing) << c.what;
    EXPECT_EQ(l.width, c.layout_width) << c.what;
    EXPECT_EQ(info->sensor_width, c.layout_width) << c.what;
    EXPECT_EQ(info->visible_width, c.layout_width) << c.what;
    testing::expect_decodes_from_sensor_ranges(view(nef_file(s)), *info);
  }
}

TEST(ParseNef, HighEfficiencyDataIsKnownByItsFirstBytes) {
  NefSpec s;
  s.strip_bytes = 100;
  // These four bytes select the plan although the strip is far too short for two plain rows of
  // 4000 samples and the compression tag says 1.
  s.head = {0xFF, 0x10, 0xFF, 0x50};
  s.compression = 1;
  auto info = parse(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->plan, DecodePlan::kNefHighEfficiency);
  EXPECT_EQ(nef_layout(*info).packing, 2u);
}

TEST(ParseNef, RefusalsNameWhatIsWrong) {
  NefSpec s;
  s.strip_bytes = 3000;
  // Two rows of 4000 12-bit samples need 12000 bytes. With no compression tag, 3000 bytes have no
  // explanation and are refused, whereas compression 34713 turns an odd size into the Huffman
  // plan.
  EXPECT_EQ(parse(s).error().display(),
            "Unsupported RAW variant: NEF of 12-bit samples in 3000 bytes");
  // The strip still has the wrong size, yet the message names the bit depth, so the depth is
  // checked first. The spec carries over from step to step, and each step must repair what the
  // last one broke.
  s.bits = 7;
  EXPECT_EQ(parse(s).error().display(), "Unsupported RAW variant: NEF of 7-bit samples");
  s.bits = 17;
  EXPECT_EQ(parse(s).error().display(), "Unsupported RAW variant: NEF of 17-bit samples");
  s.bits = 12;
  s.strip_bytes = 12000;
  // A file pattern may use colours 0 to 2 only and needs four cells: index 3 and a two-cell
  // pattern get the same refusal. The usual form repeats green as 1, and the parser renumbers the
  // second one, so 1, 0, 2, 1 becomes 1, 0, 2, 3.
  s.cfa = std::vector<uint8_t>{0, 1, 3, 2};
  EXPECT_EQ(parse(s).error().display(), "Unsupported RAW variant: NEF with a four-color CFA");
  s.cfa = std::vector<uint8_t>{0, 1};
  EXPECT_EQ(parse(s).error().display(), "Unsupported RAW variant: NEF with a four-color CFA");
  s.cfa = std::vector<uint8_t>{1, 0, 2, 1};
  auto info = parse(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{1, 0, 2, 3}));
  s.cfa.reset();
  s.width = 70000;
  EXPECT_EQ(parse(s).error().display(), "RAW too large: image side");
  s.width = 0;
  EXPECT_EQ(parse(s).error().display(), "Corrupt RAW data: empty image");

  TiffBuilder b;
  // The only raw IFD is marked as a reduced image by tag 254 = 1, so it does not count as the raw.
  b.set_first(b.add_ifd({b.ascii(271, "NIKON CORPORATION"), b.longs(254, {1}),
                         b.shorts(262, {32803}), b.longs(273, {8})}));
  auto reader = tiff::open_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(parse_nef(view(b.data()), *reader).error().display(),
            "Unsupported RAW variant: NEF without a raw image");
}

TEST(ParseNef, TheLargestRawIfdWinsAndTheLaterOfEqualOnes) {
  TiffBuilder b;
  // The three IFDs share one strip start. The 18000 bytes cover the declared lengths of both
  // full-size candidates, 12000 and 16000.
  std::vector<uint8_t> strip(2 * 6000 + 2 * 3000, 0);
  const uint32_t at = b.append(strip);
  auto raw_ifd = [&](uint32_t width, uint32_t bytes, uint32_t subfile) {
    return b.add_ifd({b.longs(254, {subfile}), b.longs(256, {width}), b.longs(257, {2}),
                      b.shorts(258, {12}), b.shorts(262, {32803}), b.longs(273, {at}),
                      b.longs(279, {bytes})});
  };
  const uint32_t thumb = raw_ifd(8000, 24000, 1);  // largest, but a reduced image
  const uint32_t first = raw_ifd(4000, 12000, 0);
  const uint32_t later = raw_ifd(4000, 16000, 0);  // same size, 16-bit words
  b.set_first(
      b.add_ifd({b.ascii(271, "NIKON"), b.ascii(272, "D1"), b.longs(330, {thumb, first, later})}));
  auto reader = tiff::open_tiff_block(view(b.data()), 0);
  ASSERT_TRUE(reader);
  auto info = parse_nef(view(b.data()), *reader);
  ASSERT_TRUE(info) << info.error().display();
  // Each candidate would leave its own trace: the first has 12000 / 2 = 6000 bytes per row and
  // would be packed, while the later one has 8000, which is 4000 words of two bytes.
  EXPECT_EQ(info->plan, DecodePlan::kNefUnpacked);
  EXPECT_EQ(nef_layout(*info).strips[0].length, 16000u);
  EXPECT_EQ(nef_layout(*info).row_bytes, 8000u);
}

TEST(ParseNef, MakerNoteBlacksCropAndLevels) {
  TiffBuilder n;
  NefSpec s;
  s.width = 6048;
  s.height = 4032;
  s.bits = 12;
  s.compression = 34713;
  s.strip_bytes = 5000;
  s.note = nikon_note({n.shorts(0x001B, {0, 6048, 4032, 6000, 4000, 7, 4}),
                       n.shorts(0x003D, {600, 604, 608, 612})});
  auto info = parse(s);
  ASSERT_TRUE(info) << info.error().display();
  // The odd left edge 7 moves to 8 while the right edge stays at 7 + 6000 = 6007, so the width
  // shrinks to 5999. Top 4 and height 4000 are kept.
  EXPECT_EQ(info->default_crop, (Rect{8, 4, 5999, 4000}));
  // Black levels on the 14-bit scale, stored red, green, green, blue; kept by colour index.
  EXPECT_EQ(nef_layout(*info).black, (std::array<uint32_t, 4>{150, 151, 153, 152}));
  EXPECT_EQ(nef_layout(*info).white, 4095u);

  // A crop that leaves the sensor gives none.
  s.note = nikon_note({n.shorts(0x001B, {0, 6048, 4032, 6048, 4000, 2, 0})});
  info = parse(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->default_crop, kNoCrop);

  // The small raw: no filter layout, black 0, white 16383, the small-raw flags.
  s.width = 40;
  s.height = 2;
  // Three bytes per pixel over 40 x 2 pixels, 240 in all, is the size that marks the small raw;
  // the compression tag from above is still set.
  s.strip_bytes = 3 * 40 * 2;
  info = parse(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->plan, DecodePlan::kNefSmallRaw);
  EXPECT_FALSE(info->cfa);
  EXPECT_TRUE(info->small_raw_three_channel);
  EXPECT_TRUE(info->small_raw_neutral_wb);
  EXPECT_EQ(nef_layout(*info).black, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(nef_layout(*info).white, 16383u);
}

// The colour-balance block of the later Coolpix NRW files ("NRW " and a version after 0100):
// the as-shot balance at byte 56, one black level at byte 32 for all four cells (unscaled, as
// the single-value form is), and the presets daylight, cloudy, shade, tungsten at bytes 76, 96,
// 116, 136 as red, green, green, blue; the table keeps daylight, shade, cloudy, tungsten. The
// four-value form of note tag 0x3D comes first; the 0100 block carries neither.
TEST(ParseNef, NrwBalanceBlockGivesTheSingleBlackAndThePresets) {
  TiffBuilder n;
  const auto block = [&](const char* version) {
    std::vector<uint8_t> b(160, 0);
    std::memcpy(b.data(), "NRW ", 4);
    std::memcpy(b.data() + 4, version, 4);
    base::store<uint16_t>(b.data() + 32, 200, n.order());
    // Each call writes 16 bytes, so the last group at 136 ends at 152, inside the 160-byte block.
    // Values are stored in the byte order of the builder that also makes the note's entries.
    const auto put = [&](std::size_t at, std::array<uint32_t, 4> v) {
      for (std::size_t k = 0; k < 4; ++k)
        base::store<uint32_t>(b.data() + at + 4 * k, v[k], n.order());
    };
    put(56, {512, 256, 256, 384});
    put(76, {500, 256, 258, 400});   // daylight
    put(96, {520, 256, 256, 380});   // cloudy
    put(116, {540, 256, 256, 360});  // shade
    put(136, {300, 0, 256, 700});    // tungsten, a green of 0: none
    return b;
  };
  NefSpec s;
  s.width = 40;
  s.height = 2;
  s.compression = 34713;
  s.strip_bytes = 2 * 40 * 2;
  s.model = "COOLPIX P7000";
  s.note = nikon_note({n.bytes(0x0014, 7, block("0101"))});
  auto info = parse(s);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kNefUnpacked);
  EXPECT_EQ(nef_layout(*info).black, (std::array<uint32_t, 4>{200, 200, 200, 200}));
  // Each preset keeps the stored red and blue and averages the two greens: (256 + 258) / 2 = 257
  // for daylight. A zero green empties the whole tungsten row rather than halving its average.
  EXPECT_EQ(info->wb_presets, (std::array<std::array<float, 3>, 4>{
                                  {{500, 257, 400}, {540, 256, 360}, {520, 256, 380}, {}}}));
  // Unlike the presets, the as-shot gains are scaled to a green of 1, with red and blue at twice
  // the plain ratio: 2 * 512 / 256 = 4 and 2 * 384 / 256 = 3.
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{4.0f, 1.0f, 3.0f, 1.0f}));

  s.note = nikon_note({n.bytes(0x0014, 7, block("0101")), n.shorts(0x003D, {600, 604, 608, 612})});
  info = parse(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(nef_layout(*info).black, (std::array<uint32_t, 4>{150, 151, 153, 152}));

  std::vector<uint8_t> first = block("0100");
  // The bytes at 32 and from 76 on are still filled in, so the zero black and empty presets show
  // that the version decides, not missing data.
  first.resize(1600, 0);
  s.note = nikon_note({n.bytes(0x0014, 7, first)});
  info = parse(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(nef_layout(*info).black, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(info->wb_presets, (std::array<std::array<float, 3>, 4>{}));
}

TEST(ParseNef, TheFactsWhiteAndTheCompressionTableReachTheLayout) {
  // Nikon D3: the facts give white 3972 at 12 bits.
  TiffBuilder n(false);
  std::vector<uint8_t> table = {0x44, 0x20};
  // After two version bytes come big-endian words: four predictors, the curve length 3, then the
  // curve 0, 100, 4095.
  for (uint16_t v : {2048, 2049, 2050, 2051, 3, 0, 100, 4095}) {
    table.push_back(static_cast<uint8_t>(v >> 8));
    table.push_back(static_cast<uint8_t>(v));
  }
  // Padding to 600 bytes makes room for the split row at bytes 562 and 563. Its two bytes differ
  // on purpose: 0x0102 is 258, while a little-endian read would give 513.
  table.resize(600, 0);
  table[562] = 0x01;
  table[563] = 0x02;
  NefSpec s;
  s.model = "NIKON D3";
  s.compression = 34713;
  s.strip_bytes = 5000;
  // Big-endian has to be set in three places that must agree: the builder of the entries, the file
  // and the note.
  s.little = false;
  s.note = nikon_note({n.bytes(0x0096, 7, table)}, false);
  auto info = parse(s);
  ASSERT_TRUE(info) << info.error().display();
  const NefLayout& l = nef_layout(*info);
  EXPECT_EQ(l.white, 3972u);
  EXPECT_FALSE(l.little_endian);
  ASSERT_TRUE(l.compression);
  EXPECT_EQ(l.compression->predictors, (std::array<uint16_t, 4>{2048, 2049, 2050, 2051}));
  EXPECT_EQ(l.compression->curve_size, 3u);
  EXPECT_EQ(l.compression->curve, (std::vector<uint16_t>{0, 100, 4095}));
  EXPECT_EQ(l.compression->split_row, 0x0102u);
}

TEST(NefJpegPixelCount, FindsTheFrameHeaderPastLongSegments) {
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1};
  const uint16_t app = 20000;
  jpeg.push_back(app >> 8);
  jpeg.push_back(app & 0xFF);
  // The segment length counts its own two bytes, so only app - 2 = 19998 bytes follow it and the
  // frame header starts at 20004.
  jpeg.resize(jpeg.size() + app - 2, 0);
  const std::size_t frame = jpeg.size();
  // The size bytes store height before width: 0x0FA0 is 4000 and 0x1770 is 6000.
  jpeg.insert(jpeg.end(), {0xFF, 0xC0, 0, 17, 8, 0x0F, 0xA0, 0x17, 0x70, 3});
  jpeg.resize(jpeg.size() + 20, 0);
  // The 100 leading bytes make the offset argument matter; the length argument counts from the
  // start of the JPEG.
  std::vector<uint8_t> file(100, 0);
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  EXPECT_EQ(nef_jpeg_pixel_count(view(file), 100, jpeg.size()), 4000u * 6000u);
  // Cut before the frame header's size bytes.
  EXPECT_EQ(nef_jpeg_pixel_count(view(file), 100, frame + 6), 0u);
  EXPECT_EQ(nef_jpeg_pixel_count(view(file), 100, 5), 0u);
  // The offset lies far past the end of the 20134-byte file and must give 0, not a read outside
  // it.
  EXPECT_EQ(nef_jpeg_pixel_count(view(file), 5000000, 100), 0u);
  // A start of scan before any frame header.
  std::vector<uint8_t> scan = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0, 0};
  EXPECT_EQ(nef_jpeg_pixel_count(view(scan), 0, scan.size()), 0u);
}

}  // namespace
}  // namespace trevanoke::raw
