// Fujifilm RAF: the real S5Pro file (identification against LibRaw's raw-identify, previews
// against exiftool, the clean refusal of its cut image data), and files made here for the TIFF-
// and directory-described raw parts, the plain and compressed decodes, and the parser's errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "trevanoke/raw/containers/raf.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/makers/fuji_encoder.h"
#include "trevanoke/raw/tests/makers/raf_builder.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

using testing::append_be16;
using testing::DirRecord;
using testing::RafFile;
using testing::tiff_part;
using tiff::testing::TiffBuilder;

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// Returns the whole file, or nullopt when it cannot be opened, which lets the caller skip the test
// instead of failing where the samples are not installed.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(RafRealFile, S5ProIdentifiesAsLibRawAndExiftoolSeeIt) {
  const std::string path = "../shared/rawsamples/metadata-only/exiftool_FujiFilm.raf";
  auto bytes = read_file(path);
  if (!bytes) GTEST_SKIP() << path << " is not there";
  auto info = read_raw_info(view(*bytes));
  ASSERT_TRUE(info) << info.error().display();
  // raw-identify -v: "Fujifilm S5Pro", full size 4352 x 1444, ISO 100, 1/250 s, f/8, 70 mm,
  // as-shot coefficients 601 384 515 384 and an image of 3584 x 3583 from the Super CCD grid.
  EXPECT_EQ(info->make, "Fujifilm");
  EXPECT_EQ(info->model, "S5Pro");
  EXPECT_EQ(info->plan, DecodePlan::kRafUnpacked);
  EXPECT_EQ(info->sensor_width, 4352u);
  EXPECT_EQ(info->sensor_height, 1444u);
  EXPECT_FLOAT_EQ(info->iso, 100.0f);
  EXPECT_FLOAT_EQ(info->exposure_time, 1.0f / 250.0f);
  EXPECT_FLOAT_EQ(info->f_number, 8.0f);
  EXPECT_FLOAT_EQ(info->focal_length, 70.0f);
  // As-shot values are stored relative to green: 601 / 384 is about 1.565. The presets checked
  // below keep their raw numbers.
  EXPECT_FLOAT_EQ(info->as_shot_wb[0], 601.0f / 384.0f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[2], 515.0f / 384.0f);
  EXPECT_EQ(info->wb_presets[0][0], 601.0f);  // "Fine Weather" 601 384 515
  EXPECT_EQ(info->wb_presets[1][2], 438.0f);  // "Shade" 679 384 438
  ASSERT_TRUE(info->super_ccd_size);
  const auto [w, h] = *info->super_ccd_size;
  // Half the longer side plus the shorter one gives the width of the image on the rotated grid.
  // The minimum and maximum make the check independent of which side comes first.
  EXPECT_EQ(std::min(w, h) + std::max(w, h) / 2, 3584u);
  EXPECT_EQ(info->fuji_layout, 0);
  ASSERT_TRUE(info->fuji_frame);  // exiftool: RawImageCropTopLeft 10 48, size 4256x1424
  // The quoted crop lists top before left, while Rect takes left first, so 10 and 48 change
  // places.
  EXPECT_EQ(*info->fuji_frame, (Rect{48, 10, 4256, 1424}));
  EXPECT_EQ(info->white, 16383u);
  // exiftool -b -PreviewImage is the whole JPEG (12167 bytes at 148), -ThumbnailImage the EXIF
  // thumbnail (9362 bytes at 2704).
  ASSERT_EQ(info->previews.size(), 2u);
  EXPECT_EQ(info->previews[0].offset, 148u);
  EXPECT_EQ(info->previews[0].length, 12167u);
  EXPECT_EQ(info->previews[1].offset, 2704u);
  EXPECT_EQ(info->previews[1].length, 9362u);
  // The image data was cut to a 22-byte placeholder.
  auto image = decode_raw_pixels(view(*bytes), *info, nullptr);
  // Identification succeeds on the cut file; only the pixel decode needs the missing data and must
  // fail with an error.
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(), "Corrupt RAW data: RAF data ends early");
}

TEST(RafTiffPart, PlainLayoutsDecodeAndPickTheirPlans) {
  const uint32_t w = 8, h = 4;
  // With 32 samples the values run from 0 to 3007 in steps of 97, so no two are equal and a
  // misplaced sample is noticed.
  std::vector<uint16_t> samples(w * h);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<uint16_t>(i * 97 % 4096);
  TiffBuilder t(true);
  // 16-bit little-endian rows.
  std::vector<uint8_t> words;
  for (uint16_t s : samples) {
    words.push_back(static_cast<uint8_t>(s));
    words.push_back(static_cast<uint8_t>(s >> 8));
  }
  // 12-bit packed rows, first bit most significant.
  std::vector<uint8_t> packed;
  // Two samples share three bytes, so the count must be even: 0x0C2 and 0x123 become 0C 21 23.
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    packed.push_back(static_cast<uint8_t>(samples[i] >> 4));
    packed.push_back(static_cast<uint8_t>((samples[i] & 15) << 4 | samples[i + 1] >> 8));
    packed.push_back(static_cast<uint8_t>(samples[i + 1]));
  }
  struct Case {
    std::vector<uint8_t> data;
    DecodePlan plan;
  };
  // Both files declare 12-bit samples with the same tags. Only the size of the data tells them
  // apart: 64 bytes for 32 words, 48 when packed.
  const Case cases[] = {{words, DecodePlan::kRafUnpacked}, {packed, DecodePlan::kRafPacked}};
  for (const Case& c : cases) {
    RafFile f;
    // The entries come from the separate builder t, which writes no file itself; tiff_part adds
    // the data's offset and length, then sorts them by tag.
    f.raw = tiff_part({t.longs(0xF001, {w}), t.longs(0xF002, {h}), t.longs(0xF003, {12}),
                       t.longs(0xF00A, {64}), t.longs(0xF00E, {300, 600, 450})},
                      c.data);
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, c.plan);
    // The orientation comes from the EXIF block of the embedded JPEG, not from the raw part.
    EXPECT_EQ(info->flip, 6u);  // EXIF orientation 6
    // The white balance tag lists green first: 300, 600, 450 gives red 600 / 300 = 2 and blue 450
    // / 300 = 1.5.
    EXPECT_FLOAT_EQ(info->as_shot_wb[0], 2.0f);
    EXPECT_FLOAT_EQ(info->as_shot_wb[2], 1.5f);
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    // The white level follows from the declared depth, 2^12 − 1, although one of the two layouts
    // stores 16-bit words.
    EXPECT_EQ(image->white, 4095u);
    EXPECT_EQ(image->black_table, std::vector<float>(4, 64.0f));  // one value for every cell
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(image->samples(x, y), samples[y * w + x]);
    }
  }
}

TEST(RafTiffPart, CompressedXtransDecodesThroughTheDispatcher) {
  const uint32_t w = 800, h = 12;
  std::mt19937 rng(5);
  std::vector<uint16_t> samples(w * h);
  // Values stay between 2000 and 2299, so neighbouring samples differ little compared with the
  // 14-bit range.
  for (auto& s : samples) s = static_cast<uint16_t>(2000 + rng() % 300);
  const auto enc =
      testing::fuji_encode(samples, {.width = w, .height = h, .bits = 14, .xtrans = true});
  TiffBuilder t(true);
  std::vector<uint8_t> xtrans(36);
  // As 7 leaves remainder 1 when divided by 3, the cells simply repeat 0, 1, 2. It is not a real
  // sensor pattern, but the test checks only that the layout has six rows.
  for (int i = 0; i < 36; ++i) xtrans[i] = static_cast<uint8_t>((i * 7) % 3);
  RafFile f;
  f.compression = 3;  // compressed, whatever 0xF006 says
  // The 6 × 6 filter pattern travels in the raw directory, while the sizes and samples are in the
  // TIFF block, so this file needs both parts to be read together.
  f.directory = {{0x0131, xtrans}};
  f.raw = tiff_part(
      {t.longs(0xF001, {w}), t.longs(0xF002, {h}), t.longs(0xF003, {14}), t.longs(0xF006, {1})},
      enc.block);
  const auto file = f.build();
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kRafCompressed);
  ASSERT_TRUE(info->cfa);
  EXPECT_EQ(info->cfa->rows, 6u);
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), *info);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The comparison is with the encoder's reconstruction, not with the input samples.
      ASSERT_EQ(image->samples(x, y), enc.reconstruction[y * w + x]) << x << "," << y;
    }
  }
  // The same file cut short: the stripes no longer fit, and nothing is allocated for them.
  f.raw = tiff_part({t.longs(0xF001, {w}), t.longs(0xF002, {h}), t.longs(0xF003, {14})},
                    std::vector<uint8_t>(enc.block.begin(), enc.block.end() - 1500));
  const auto cut = f.build();
  auto info_cut = read_raw_info(view(cut));
  // Parsing still succeeds, because tiff_part records the shortened length and the tags agree with
  // the bytes. The missing 1500 bytes are found only when the decoder places the stripes.
  ASSERT_TRUE(info_cut) << info_cut.error().display();
  EXPECT_EQ(decode_raw_pixels(view(cut), *info_cut, nullptr).error().display(),
            "Corrupt RAW data: Fujifilm stripe past the end of the data");
}

TEST(RafTiffPart, ParserRefusalsInTheirOrder) {
  TiffBuilder t(true);
  struct Case {
    std::vector<tiff::testing::Entry> entries;
    std::size_t data_bytes;
    const char* error;
  };
  // Each case keeps the fields before the tested one valid, so the expected message belongs to
  // that check. In the 56-byte case 8 × 4 × 14 / 8 is exactly 56: the size fits packed 14-bit
  // samples, yet the file is refused without the 0xF006 tag. The last case has a valid first black
  // value and a second one above 16 bits.
  const Case cases[] = {
      {{t.longs(0xF002, {4})}, 64, "Corrupt RAW data: RAF width"},
      {{t.longs(0xF001, {4})}, 64, "Corrupt RAW data: RAF height"},
      {{t.longs(0xF001, {0}), t.longs(0xF002, {4})}, 64, "Corrupt RAW data: empty image"},
      {{t.longs(0xF001, {70000}), t.longs(0xF002, {4})}, 64, "RAW too large: image side"},
      {{t.longs(0xF001, {4}), t.longs(0xF002, {4}), t.longs(0xF003, {18})},
       64,
       "Unsupported RAW variant: RAF of 18-bit samples"},
      {{t.longs(0xF001, {8}), t.longs(0xF002, {4}), t.longs(0xF003, {14})},
       56,
       "Unsupported RAW variant: RAF of 14-bit samples in 56 bytes"},
      {{t.longs(0xF001, {2}), t.longs(0xF002, {2}), t.longs(0xF00A, {1, 70000})},
       64,
       "Corrupt RAW data: RAF black level"},
  };
  for (const Case& c : cases) {
    RafFile f;
    f.raw = tiff_part(c.entries, std::vector<uint8_t>(c.data_bytes, 0));
    EXPECT_EQ(read_raw_info(view(f.build())).error().display(), c.error);
  }
  // A valid TIFF block that lacks tag 0xF000, so there is no raw IFD to follow.
  RafFile no_sub;
  TiffBuilder b(true);
  b.set_first(b.add_ifd({b.longs(256, {4})}));
  no_sub.raw = b.data();
  EXPECT_EQ(read_raw_info(view(no_sub.build())).error().display(),
            "Corrupt RAW data: RAF raw directory");
}

TEST(RafTiffPart, PackedRowBytesTakeTheStrideTag) {
  TiffBuilder t(true);
  RafFile f;
  f.raw = tiff_part({t.longs(0xF001, {6000}), t.longs(0xF002, {2}), t.longs(0xF003, {14}),
                     t.longs(0xF005, {2000}), t.longs(0xF006, {1})},
                    std::vector<uint8_t>(64, 0));
  // The file is a temporary that is gone after this statement, so nothing that views its bytes may
  // be used from info later. Only 64 bytes of data are given for two rows of 6000 samples, which
  // is enough because no pixels are decoded.
  auto info = read_raw_info(view(f.build()));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kRafPackedWords);
  // The payload holds a shared pointer to the layout, so it is dereferenced twice: once for the
  // variant's pointer and once for the pointer itself.
  const auto& layout = *std::get<std::shared_ptr<const RafLayout>>(info->layout.payload);
  EXPECT_EQ(layout.row_bytes, 10500u);  // max(ceil(6000 × 14 / 8), 4 × 2000)
}

TEST(RafDirectoryPart, TilesSuperCcdAndBigEndianSamples) {
  // The size record stores height before width, both as big-endian 16-bit values.
  auto size_record = [](uint32_t height, uint32_t width) {
    std::vector<uint8_t> d;
    append_be16(d, height);
    append_be16(d, width);
    return DirRecord{0x0100, d};
  };
  // Only the first of the four values is set, and it is expected for all four positions below.
  std::vector<uint8_t> black{0x01, 0x00, 0, 0, 0, 0, 0, 0};  // black 256
  {
    RafFile f;
    // The row field is in bytes: 2 × 1024 against a width of 4096 means tiles of 1024 columns.
    f.row_field = 2 * 1024;
    f.directory = {size_record(2, 4096), {0x4000, black}};
    f.raw.assign(2 * 4096 * 2, 0);
    // Tile 1 (columns 1024 to 2047), row 1, column 0 holds 7.
    f.raw[2 * (1024 * 2 + 1024)] = 7;
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, DecodePlan::kRafTiled);
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    EXPECT_EQ(image->samples(1024, 1), 7);
    EXPECT_EQ(image->black, (std::array<uint32_t, 4>{256, 256, 256, 256}));
    EXPECT_EQ(image->white, 16383u);
  }
  {
    RafFile f;
    // The row field now equals the full row of 16 samples, and the raw part holds 128 bytes, twice
    // the 64 that a 16 × 2 image needs. Together these select the Super CCD SR plan.
    f.row_field = 2 * 16;
    f.directory = {size_record(2, 16)};
    f.raw.assign(4 * 16 * 2, 0);
    f.raw[2 * 32] = 9;  // row 1 starts 2 × width samples in
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, DecodePlan::kRafSuperCcdSr);
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    EXPECT_EQ(image->samples(0, 1), 9);
  }
  {
    RafFile f;
    // Sizes and row field repeat the block above; only the version differs, and it changes both
    // the plan and the byte order.
    f.version = "0200";
    f.row_field = 2 * 16;  // never tiles or Super CCD for this version
    f.directory = {size_record(2, 16)};
    f.raw.assign(4 * 16 * 2, 0);
    f.raw[1] = 5;  // big-endian: 0x0005
    const auto file = f.build();
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, DecodePlan::kRafUnpacked);
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    EXPECT_EQ(image->samples(0, 0), 5);
  }
  RafFile none;
  // Thirty-two zero bytes are no TIFF block, and the directory is empty, so no size can be found
  // anywhere.
  none.raw.assign(32, 0);
  EXPECT_EQ(read_raw_info(view(none.build())).error().display(), "Corrupt RAW data: RAF raw size");
}

TEST(RafHelpers, BlackPatternAndFilterLayouts) {
  const std::vector<uint32_t> p{10, 11, 12, 13};
  // An offset of one column swaps the values within each row. In the second call both axes are
  // shifted by an odd amount, which swaps the rows too and reverses the pattern.
  EXPECT_EQ(raf_black_pattern(2, 2, p, 1, 0, 0, 0), (std::vector<uint32_t>{11, 10, 13, 12}));
  EXPECT_EQ(raf_black_pattern(2, 2, p, 3, 3, 2, 2), (std::vector<uint32_t>{13, 12, 11, 10}));
  // A pattern with fewer values than cells is filled up with zeros; the single value is not spread
  // over the other cells.
  EXPECT_EQ(raf_black_pattern(2, 2, std::vector<uint32_t>{10}, 0, 0, 0, 0),
            (std::vector<uint32_t>{10, 0, 0, 0}));
  EXPECT_EQ(raf_cfa_layout({}, 0).pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_EQ(raf_cfa_layout({}, 3).pattern, (std::vector<uint8_t>{2, 3, 1, 0}));
  std::vector<uint8_t> cells(36);
  for (int i = 0; i < 36; ++i) cells[i] = static_cast<uint8_t>(i % 3);
  // The entry only views the cells, so the vector must outlive the call below.
  const RafEntry entry{0x0131, base::ByteView(cells.data(), cells.size())};
  const CfaLayout six = raf_cfa_layout(std::span(&entry, 1), 0);
  EXPECT_EQ(six.rows, 6u);
  // The stored pattern is reversed. The last cell is 35 % 3 = 2 and the first is 0, so an
  // unreversed layout would fail here.
  EXPECT_EQ(six.pattern.front(), cells.back());
  // Field 1 lies at 84 + 4 × 1 = 88 and needs bytes up to 92, two more than the 90 given.
  EXPECT_EQ(raf_header_u32(view(std::vector<uint8_t>(90)), 1).error().display(),
            "Corrupt RAW data: 4 bytes at 88 past the end of the file");
}

}  // namespace
}  // namespace trevanoke::raw
