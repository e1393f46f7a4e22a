// Canon CR3: the real EOS M50 file of the shared samples (its boxes, CMT blocks and previews are
// real, its image data was cut) identified against raw-identify -v (LibRaw 0.20.2) and exiftool
// 12.57, its previews against exiftool's extraction, and the same file carrying test-encoded CRX
// data decoded end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "trevanoke/decode/tests/peer_tools.h"
#include "trevanoke/raw/containers/canon_maker_note.h"
#include "trevanoke/raw/containers/cr3.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/crx_encoder.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"
#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw {
namespace {

constexpr const char* kM50 = "../shared/rawsamples/metadata-only/exiftool_CanonRaw.cr3";

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// The file with every occurrence of a box name renamed.
std::vector<uint8_t> without_box(std::vector<uint8_t> file, std::string_view name) {
  for (std::size_t i = 0; i + name.size() <= file.size(); ++i) {
    if (std::equal(name.begin(), name.end(), file.begin() + static_cast<std::ptrdiff_t>(i))) {
      file[i] = 'X';
    }
  }
  return file;
}

// The file with its timed metadata track's sample entry renamed, so that no maker note with
// colour data is found.
std::vector<uint8_t> without_colour_data(std::vector<uint8_t> file) {
  return without_box(std::move(file), "CTMD");
}

class CanonM50 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kM50)) GTEST_SKIP() << "the shared raw samples are not there";
    bytes_ = testing::read_file(kM50);
  }
  base::ByteView file() const { return view(bytes_); }
  std::vector<uint8_t> bytes_;
};

TEST_F(CanonM50, IdentifiesAsLibRawAndExiftoolDo) {
  auto info = read_raw_info(file());
  ASSERT_TRUE(info) << info.error().display();
  // raw-identify -v: Canon EOS M50, full size 6288 x 4056, raw inset 6000 x 4000 at 276, 48,
  // filter pattern RGGB, flip 0.
  EXPECT_EQ(info->make, "Canon");
  EXPECT_EQ(info->model, "EOS M50");
  EXPECT_EQ(info->model_as_written, "Canon EOS M50");
  EXPECT_EQ(info->sensor_width, 6288u);
  EXPECT_EQ(info->sensor_height, 4056u);
  EXPECT_EQ(info->visible_left, 276u);
  EXPECT_EQ(info->visible_top, 48u);
  EXPECT_EQ(info->visible_width, 6000u);
  EXPECT_EQ(info->visible_height, 4000u);
  ASSERT_TRUE(info->cfa);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_EQ(info->flip, 0u);
  EXPECT_EQ(info->bits, 14u);
  EXPECT_EQ(info->plan, DecodePlan::kCr3Lossless);
  // The colour data of the maker note in the timed metadata track (exiftool: Track4 ColorData9;
  // CMT3 holds the sensor borders but no colour data): raw-identify -v ChannelBlackLevel 2049
  // 2045 2050 2045 (red, green, blue, second green), highlight linearity limit 14338, as-shot
  // coefficients 1104 1024 1789 1024.
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{2049, 2045, 2050, 2045}));
  EXPECT_EQ(info->white, 14338u);
  EXPECT_EQ(info->canon_levels.normal_white, 13035u);
  EXPECT_FLOAT_EQ(info->as_shot_wb[0], 1104.0f / 1024.0f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[1], 1.0f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[2], 1789.0f / 1024.0f);
  EXPECT_FLOAT_EQ(info->as_shot_wb[3], 1.0f);
  // exiftool's WB_RGGBLevels of the presets: daylight 1549 1024 1024 1316, shade 1792 1024 1024
  // 1147, cloudy 1670 1024 1024 1229, tungsten 1104 1024 1024 1879.
  EXPECT_EQ(info->wb_presets,
            (std::array<std::array<float, 3>, 4>{
                {{1549, 1024, 1316}, {1792, 1024, 1147}, {1670, 1024, 1229}, {1104, 1024, 1879}}}));
  // exiftool: ISO 12800, 1/80 s, f/3.5, 15 mm, EF-M15-45mm f/3.5-6.3 IS STM, 6000 x 4000.
  EXPECT_FLOAT_EQ(info->iso, 12800.0f);
  EXPECT_FLOAT_EQ(info->exposure_time, 1.0f / 80.0f);
  EXPECT_FLOAT_EQ(info->f_number, 3.5f);
  EXPECT_FLOAT_EQ(info->focal_length, 15.0f);
  EXPECT_EQ(info->lens_model, "EF-M15-45mm f/3.5-6.3 IS STM");
  // exiftool -n: the camera settings' LensType 4153 (LensID "Canon EF-M 15-45mm f/3.5-6.3 IS STM").
  EXPECT_EQ(info->lens_code, 4153u);
  // exiftool: PictureStyle "Auto" (135) in the ProcessingInfo of CMT3's maker note and of the
  // timed metadata track's; without the track, CMT3's alone gives it.
  EXPECT_EQ(info->look_name, "Auto");
  const std::vector<uint8_t> cut = without_colour_data(bytes_);
  auto without_track = read_raw_info(view(cut));
  ASSERT_TRUE(without_track) << without_track.error().display();
  EXPECT_EQ(without_track->look_name, "Auto");
  ASSERT_TRUE(info->exif_pixel_size);
  EXPECT_EQ(info->exif_pixel_size->first, 6000u);

  // The raw track (exiftool: track 3, CMP1 of 6288 x 4056 in tiles 3144 wide, co64 0x2cca,
  // sample size 0x1ed4d00) and the recorded black levels and white.
  ASSERT_EQ(info->layout.kind(), ContainerKind::kCr3);
  const auto& l = std::get<Cr3Layout>(info->layout.payload);
  EXPECT_EQ(l.offset, 0x2CCAu);
  EXPECT_EQ(l.length, 0x1ED4D00u);
  EXPECT_EQ(l.tile_width, 3144u);
  EXPECT_EQ(l.tile_height, 4056u);
  EXPECT_EQ(l.header_size, 216u);
  EXPECT_EQ(l.version, 0x100);
  EXPECT_EQ(l.planes, 4);
  EXPECT_EQ(l.levels, 0);
  EXPECT_EQ(l.black_kind, 0u);
  EXPECT_EQ(l.black_words, (std::array<uint32_t, 4>{2049, 2045, 2050, 2045}));
  EXPECT_EQ(l.white, 14338u);
}

// Without the IAD1 image area record the visible area comes from the SensorInfo of the maker
// note in CMT3 (exiftool: SensorLeftBorder 276, SensorTopBorder 48, SensorRightBorder 6275,
// SensorBottomBorder 4047).
TEST_F(CanonM50, WithoutTheImageAreaRecordTheMakerNoteGivesTheVisibleArea) {
  auto info = read_raw_info(view(without_box(bytes_, "IAD1")));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->visible_left, 276u);
  EXPECT_EQ(info->visible_top, 48u);
  EXPECT_EQ(info->visible_width, 6000u);
  EXPECT_EQ(info->visible_height, 4000u);
}

// Damaged records of the timed metadata sample (at 0x2cca, its first record 24 bytes long)
// are skipped: the parse succeeds without the colour data.
TEST_F(CanonM50, DamagedTimedMetadataRecordsAreSkipped) {
  for (const uint32_t size : {0u, 11u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> damaged = bytes_;
    for (int i = 0; i < 4; ++i) damaged[0x2CCA + i] = static_cast<uint8_t>(size >> (8 * i));
    auto info = read_raw_info(view(damaged));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{}));
    EXPECT_EQ(std::get<Cr3Layout>(info->layout.payload).black_kind, 1u);
  }
}

// Without the timed metadata's colour data the levels fall back: the black to the left masked
// area of the IAD1 record (measured when decoding), the white to the sample range.
TEST_F(CanonM50, WithoutColourDataTheLevelsFallBack) {
  auto info = read_raw_info(view(without_colour_data(bytes_)));
  ASSERT_TRUE(info) << info.error().display();
  const auto& l = std::get<Cr3Layout>(info->layout.payload);
  EXPECT_EQ(l.black_kind, 1u);
  EXPECT_EQ(l.black_words, (std::array<uint32_t, 4>{0, 0, 264, 4056}));
  EXPECT_EQ(l.white, 16383u);
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{}));
}

// The previews are the bytes exiftool extracts as ThumbnailImage (THMB), PreviewImage (PRVW)
// and JpgFromRaw (the JPEG track); this cut file holds placeholders of 28, 26 and 29 bytes.
TEST_F(CanonM50, PreviewsAreTheBytesExiftoolExtracts) {
  auto info = parse_raw_container(file());
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_EQ(info->previews.size(), 3u);
  EXPECT_EQ(info->previews[0].width, 160u);
  EXPECT_EQ(info->previews[1].width, 1620u);
  EXPECT_EQ(info->previews[2].width, 6000u);
  if (!decode::testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const auto out = std::filesystem::temp_directory_path() /
                   ("trevanoke-cr3-preview-" + std::to_string(getpid()));
  const char* tags[] = {"-ThumbnailImage", "-PreviewImage", "-JpgFromRaw"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(tags[i]);
    ASSERT_EQ(decode::testing::run_tool({"exiftool", "-m", "-b", tags[i], kM50}, out.string()), 0);
    const auto theirs = decode::testing::read_file(out);
    const EmbeddedPreview& p = info->previews[i];
    ASSERT_FALSE(theirs.empty());
    ASSERT_LE(p.offset + p.length, bytes_.size());
    EXPECT_EQ(
        std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(p.offset),
                             bytes_.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length)),
        theirs);
  }
  std::filesystem::remove(out);
}

TEST_F(CanonM50, MissingImageDataIsRefusedAsCorrupt) {
  auto info = read_raw_info(file());
  ASSERT_TRUE(info);
  auto image = decode_raw_pixels(file(), *info, nullptr);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().display(),
            "Corrupt RAW data: 32328960 bytes at 11466 past the end of the file");
}

TEST_F(CanonM50, CutFilesNeverCrashTheParser) {
  for (std::size_t n = 0; n < bytes_.size(); n += 37) {
    auto info = parse_raw_container(base::ByteView(bytes_.data(), n));
    if (!info) {
      EXPECT_NE(info.error().kind, RawErrorKind::kUnsupported) << n;
    }
  }
  // The movie box past the end of the file.
  auto cut = parse_raw_container(base::ByteView(bytes_.data(), 9000));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "Corrupt RAW data: 10980 bytes at 24 past the end of the file");
}

TEST_F(CanonM50, BoxesAreBoundedByTheirParentsAndTheLimits) {
  // The first track's size made larger than the movie box holding it.
  std::vector<uint8_t> grown = bytes_;
  ASSERT_EQ(std::string(grown.begin() + 8900, grown.begin() + 8904), "trak");
  grown[8896] = 0x7F;
  EXPECT_EQ(parse_raw_container(view(grown)).error().display(),
            "Corrupt RAW data: CR3 box trak past its parent");
  // A box smaller than its own header.
  std::vector<uint8_t> tiny = bytes_;
  tiny[8896] = tiny[8897] = tiny[8898] = 0;
  tiny[8899] = 4;
  EXPECT_EQ(parse_raw_container(view(tiny)).error().display(),
            "Corrupt RAW data: CR3 box trak of 4 bytes");

  auto deep = parse_cr3(file(), Cr3Limits{.max_depth = 3});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "CR3 boxes nested too deep");
  auto many = parse_cr3(file(), Cr3Limits{.max_boxes = 20});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, RawErrorKind::kTooLarge);
}

// The M50 file with its raw track pointed at CRX data of our test encoder, appended in a new
// media data box: the CMP1 and IAD1 records patched to the encoded size, and the small raw
// track's CMP1 made smaller still (the parser takes the largest CRX image as the raw one).
struct PatchedCr3 {
  std::vector<uint8_t> file;
  std::vector<uint16_t> samples;
};

void put_be(std::vector<uint8_t>& f, std::size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

PatchedCr3 patched_m50(const std::vector<uint8_t>& m50, uint32_t w, uint32_t h, uint32_t tile_w,
                       uint8_t levels) {
  constexpr std::size_t kSmallCmp1 = 9739;
  constexpr std::size_t kCmp1 = 10323, kIad1 = 10395, kStsz = 10513, kCo64 = 10548;
  PatchedCr3 out;
  out.file = m50;
  EXPECT_EQ(std::string(m50.begin() + kSmallCmp1 - 4, m50.begin() + kSmallCmp1), "CMP1");
  EXPECT_EQ(std::string(m50.begin() + kCmp1 - 4, m50.begin() + kCmp1), "CMP1");
  EXPECT_EQ(std::string(m50.begin() + kIad1 - 4, m50.begin() + kIad1), "IAD1");
  EXPECT_EQ(std::string(m50.begin() + kStsz - 4, m50.begin() + kStsz), "stsz");
  EXPECT_EQ(std::string(m50.begin() + kCo64 - 4, m50.begin() + kCo64), "co64");
  // Samples: columns 0 to 5 masked (about 2048, by colour), the rest random.
  std::mt19937 rng(w * 31 + levels);
  out.samples.resize(uint64_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      out.samples[uint64_t{y} * w + x] =
          x < 6 ? static_cast<uint16_t>(2040 + (y % 2) * 4 + (x % 2) * 2 + rng() % 3)
                : static_cast<uint16_t>(rng() % 16384);
    }
  }
  testing::CrxEncodeOptions o{.width = w,
                              .height = h,
                              .tile_width = tile_w,
                              .tile_height = h,
                              .bits = 14,
                              .levels = levels};
  auto enc = testing::crx_encode(out.samples, o);
  EXPECT_TRUE(enc.has_value());
  if (!enc) return out;
  std::vector<uint8_t>& f = out.file;
  put_be(f, kSmallCmp1 + 8, 16, 4);
  put_be(f, kSmallCmp1 + 12, 16, 4);
  put_be(f, kCmp1 + 8, w, 4);
  put_be(f, kCmp1 + 12, h, 4);
  put_be(f, kCmp1 + 16, tile_w, 4);
  put_be(f, kCmp1 + 20, h, 4);
  f[kCmp1 + 26] = levels;
  put_be(f, kCmp1 + 28, enc->header_size, 4);
  // Crop (8, 2) to (w − 1, h − 1); left masked area (0, 0) to (5, h − 1).
  const std::array<uint32_t, 8> area{8, 2, w - 1, h - 1, 0, 0, 5, h - 1};
  for (std::size_t i = 0; i < area.size(); ++i) put_be(f, kIad1 + 16 + 2 * i, area[i], 2);
  put_be(f, kStsz + 4, enc->data.size(), 4);
  put_be(f, kCo64 + 8, f.size() + 8, 8);
  const std::size_t box = f.size();
  f.resize(box + 8);
  put_be(f, box, enc->data.size() + 8, 4);
  std::copy_n("mdat", 4, f.begin() + static_cast<std::ptrdiff_t>(box) + 4);
  f.insert(f.end(), enc->data.begin(), enc->data.end());
  return out;
}

TEST_F(CanonM50, TestEncodedDataDecodesThroughTheContainer) {
  struct Case {
    uint32_t w, h, tile_w;
    uint8_t levels;
    DecodePlan plan;
  };
  for (const Case& c : {Case{200, 64, 104, 0, DecodePlan::kCr3Lossless},
                        Case{256, 48, 128, 3, DecodePlan::kCr3Craw}}) {
    SCOPED_TRACE(c.levels);
    // Without the colour data, so that the black is measured over the masked columns.
    const PatchedCr3 p = patched_m50(without_colour_data(bytes_), c.w, c.h, c.tile_w, c.levels);
    auto info = read_raw_info(view(p.file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, c.plan);
    EXPECT_EQ(info->visible_left, 8u);
    EXPECT_EQ(info->visible_top, 2u);
    auto image = decode_raw_pixels(view(p.file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(p.file), *info);
    EXPECT_EQ(image->width, c.w);
    EXPECT_EQ(image->visible_left, 8u);
    EXPECT_EQ(image->white, 16383u);
    EXPECT_TRUE(testing::samples_of(image->samples.const_view()) == p.samples);
    // Black per colour over the masked columns, cells counted from the visible corner (8, 2):
    // red at even rows and columns, green, second green, blue.
    std::array<uint64_t, 4> sum{}, n{};
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < 6; ++x) {
        const int colour = (y % 2) == 0 ? ((x % 2) == 0 ? 0 : 1) : ((x % 2) == 0 ? 3 : 2);
        sum[colour] += p.samples[uint64_t{y} * c.w + x];
        ++n[colour];
      }
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(image->black[k], sum[k] / n[k]) << k;
  }
}

// The CMT blocks the EXIF reader takes: each a TIFF structure whose first IFD is IFD0 (Make
// "Canon"), the EXIF IFD (ISO 12800) and the GPS IFD (exiftool: GPSVersionID 2.3.0.0).
TEST_F(CanonM50, TheExifBlocksAreTheCmtBoxes) {
  auto blocks = cr3_exif_blocks(file());
  ASSERT_TRUE(blocks) << blocks.error().display();
  ASSERT_TRUE(blocks->main && blocks->exif && blocks->gps);
  const auto first_ifd = [&](const StripRange& r) {
    auto reader = tiff::open_tiff_block(*file().sub(r.offset, r.length), 0);
    EXPECT_TRUE(reader);
    return std::move(*reader);
  };
  const auto main = first_ifd(*blocks->main);
  EXPECT_EQ(tiff::tiff_read_ascii(main, main.ifd0(), tiff::kTagMake, 64), "Canon");
  const auto exif = first_ifd(*blocks->exif);
  EXPECT_EQ(tiff::tiff_read_uint_tag(exif, exif.ifd0(), 0x8827), 12800u);
  const auto gps = first_ifd(*blocks->gps);
  auto version = tiff::tiff_tag_bytes(gps, gps.ifd0(), 0x0000);
  ASSERT_TRUE(version);
  EXPECT_EQ(std::vector<uint8_t>(version->data(), version->data() + version->size()),
            (std::vector<uint8_t>{2, 3, 0, 0}));

  // Without CMT4 the GPS block is absent; a file of another kind is not raw.
  auto without_gps = cr3_exif_blocks(view(without_box(bytes_, "CMT4")));
  ASSERT_TRUE(without_gps);
  EXPECT_TRUE(without_gps->main && !without_gps->gps);
  const std::vector<uint8_t> tiff_file{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto other = cr3_exif_blocks(view(tiff_file));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, RawErrorKind::kNotRaw);
}

// The colour-data forms, told by the record's value count and version: each form's as-shot
// balance, presets, black levels and whites are read at its own positions; a preset with a value
// that is not positive stays zero, and a count or version of no known form gives nothing.
TEST(CanonColorData, EachFormIsReadAtItsOwnPositions) {
  struct Form {
    uint32_t count, version, as_shot, daylight, tungsten, black, normal_white, specular;
  };
  for (const Form f : {Form{1816, 16, 0x47, 0x88, 0x97, 0x149, 0x31C, 0x31D},
                       Form{1824, 19, 0x47, 0x88, 0x97, 0x149, 0x31C, 0x31D},
                       Form{2024, 32, 0x55, 0x96, 0xA5, 0x157, 0x32A, 0x32B},
                       Form{3656, 33, 0x55, 0x96, 0xA5, 0x157, 0x32A, 0x32B},
                       Form{3778, 48, 0x69, 0xCD, 0xDC, 0x16B, 0x280, 0x281},
                       Form{3973, 34, 0x69, 0xCD, 0xDC, 0x16B, 0x280, 0x281}}) {
    SCOPED_TRACE(f.count);
    std::vector<uint16_t> v(f.count, 7);
    v[0] = static_cast<uint16_t>(f.version);
    const auto put = [&](uint32_t at, std::initializer_list<uint16_t> values) {
      std::copy(values.begin(), values.end(), v.begin() + at);
    };
    put(f.as_shot, {2048, 1024, 1024, 1536});
    put(f.daylight, {2000, 1024, 1026, 1500});
    put(f.tungsten, {1100, 0x8000, 1024, 1900});  // a negative green: unusable
    put(f.black, {511, 512, 513, 514});
    v[f.normal_white] = 13000;
    v[f.specular] = 15000;
    tiff::testing::TiffBuilder b;
    std::vector<uint8_t> bytes(2 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      base::store<uint16_t>(bytes.data() + 2 * i, v[i], b.order());
    b.set_first(b.add_ifd({{0x4001, 3, f.count, bytes}}));
    auto reader = tiff::open_tiff_block(view(b.data()), 0);
    ASSERT_TRUE(reader);
    auto color = canon_color_data(*reader, reader->ifd0());
    ASSERT_TRUE(color);
    EXPECT_EQ(color->as_shot, (std::array<float, 4>{2.0f, 1.0f, 1.5f, 1.0f}));
    EXPECT_EQ(color->presets[0], (std::array<float, 3>{2000, 1025, 1500}));
    EXPECT_EQ(color->presets[3], (std::array<float, 3>{}));
    EXPECT_EQ(color->black, (std::array<uint32_t, 4>{511, 512, 514, 513}));
    EXPECT_EQ(color->normal_white, 13000u);
    EXPECT_EQ(color->white, 15000u);

    // The record under another form's version is not read at this form's positions.
    {
      std::vector<uint8_t> other_version = bytes;
      base::store<uint16_t>(other_version.data(), f.version >= 34 ? 16 : 48, b.order());
      tiff::testing::TiffBuilder other;
      other.set_first(other.add_ifd({{0x4001, 3, f.count, other_version}}));
      auto r = tiff::open_tiff_block(view(other.data()), 0);
      ASSERT_TRUE(r);
      EXPECT_FALSE(canon_color_data(*r, r->ifd0()));
    }
    // The same values under counts of no known form.
    for (const uint32_t count : {f.count - 2, 1234u}) {
      tiff::testing::TiffBuilder other;
      const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + 2 * std::min(count, f.count));
      other.set_first(other.add_ifd({{0x4001, 3, count, part}}));
      auto r = tiff::open_tiff_block(view(other.data()), 0);
      ASSERT_TRUE(r);
      EXPECT_FALSE(canon_color_data(*r, r->ifd0())) << count;
    }
  }
}

// The CR2 generation's forms give the as-shot balance at their own position (the 30D's form is
// checked on the real file in cr2_test.cpp); the versioned ones only under their versions, the
// two oldest, which have none, under any first value.
TEST(CanonColorData, Cr2FormsGiveTheAsShotBalance) {
  struct Form {
    uint32_t count, version, as_shot;  // version 0: the form has none
  };
  for (const Form f :
       {Form{582, 0, 0x19}, Form{653, 0, 0x18}, Form{796, 1, 0x3F}, Form{692, 3, 0x3F},
        Form{1346, 9, 0x3F}, Form{1273, 10, 0x3F}, Form{1316, 11, 0x3F}, Form{1506, 10, 0x3F},
        Form{1592, 14, 0x3F}, Form{1353, 12, 0x3F}}) {
    SCOPED_TRACE(f.count);
    const auto record = [&](uint16_t first) {
      std::vector<uint16_t> v(f.count, 0);
      v[0] = first;
      const uint16_t levels[] = {2226, 1024, 1024, 1485};
      std::copy(std::begin(levels), std::end(levels), v.begin() + f.as_shot);
      tiff::testing::TiffBuilder b;
      std::vector<uint8_t> bytes(2 * v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        base::store<uint16_t>(bytes.data() + 2 * i, v[i], b.order());
      b.set_first(b.add_ifd({{0x4001, 3, f.count, bytes}}));
      return b.data();
    };
    const auto file = record(static_cast<uint16_t>(f.version == 0 ? 500 : f.version));
    auto reader = tiff::open_tiff_block(view(file), 0);
    ASSERT_TRUE(reader);
    auto color = canon_color_data(*reader, reader->ifd0());
    ASSERT_TRUE(color);
    EXPECT_EQ(color->as_shot, (std::array<float, 4>{2226.0f / 1024, 1.0f, 1485.0f / 1024, 1.0f}));
    EXPECT_EQ(color->black, (std::array<uint32_t, 4>{}));
    EXPECT_FALSE(color->white);
    EXPECT_FALSE(color->normal_white);
    if (f.version != 0) {
      const auto other = record(static_cast<uint16_t>(f.version + 20));
      auto r = tiff::open_tiff_block(view(other), 0);
      ASSERT_TRUE(r);
      EXPECT_FALSE(canon_color_data(*r, r->ifd0()));
    }
  }
}

TEST(Cr3MaskedBlack, ColoursWithoutSamplesAndRectanglesPastTheImage) {
  auto plane = testing::plane_of(8, 4, 100);
  const CfaLayout rggb{{0, 1, 3, 2}, 2, 2};
  // One column: only red and second green have samples.
  auto one = cr3_masked_black(plane.const_view(), {0, 0, 1, 4}, rggb, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::array<uint32_t, 4>{100, 0, 0, 100}));
  auto past = cr3_masked_black(plane.const_view(), {4, 2, 4, 3}, rggb, 0, 0);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "CR3 black area");
  // Each colour's mean over the area, counted sample by sample in reading order (an area wider
  // than the image runs on into the next row), for areas at odd offsets.
  auto ramp = testing::plane_of(9, 6, 0);
  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t x = 0; x < 9; ++x)
      ramp.view()(x, y) = static_cast<uint16_t>(1000 + 37 * x + 311 * y);
  }
  const CfaLayout gbrg{{1, 2, 0, 1}, 2, 2};
  for (const std::array<uint32_t, 4> rect :
       {std::array<uint32_t, 4>{1, 1, 5, 3}, {2, 0, 7, 6}, {3, 1, 8, 2}, {0, 5, 9, 1}}) {
    std::array<uint64_t, 4> sum{}, n{};
    for (uint64_t row = rect[1]; row < rect[1] + rect[3]; ++row) {
      for (uint64_t column = rect[0]; column < rect[0] + rect[2]; ++column) {
        const uint64_t index = row * 9 + column;
        const uint8_t colour = gbrg.pattern[((row - 1) & 1) * 2 + ((column - 1) & 1)];
        sum[colour] += ramp.const_view()(index % 9, index / 9);
        ++n[colour];
      }
    }
    std::array<uint32_t, 4> want{};
    for (std::size_t c = 0; c < 4; ++c) want[c] = n[c] ? static_cast<uint32_t>(sum[c] / n[c]) : 0;
    auto got = cr3_masked_black(ramp.const_view(), rect, gbrg, 1, 1);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want) << rect[0] << "," << rect[1] << " " << rect[2] << " x " << rect[3];
  }
}

}  // namespace
}  // namespace trevanoke::raw
