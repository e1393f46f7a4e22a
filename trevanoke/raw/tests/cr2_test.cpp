// The Canon EOS 30D raw file from rawtran-doc, identified and decoded end to end, against
// LibRaw 0.20.2 (raw-identify -v, and its unpacked samples) and exiftool.
#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/raw/containers/cr2.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/plane_samples.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {
namespace {

using testing::kCanon30dCr2;
using testing::read_file;

class Canon30d : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kCanon30dCr2)) GTEST_SKIP() << "rawtran-doc is not installed";
    bytes_ = read_file(kCanon30dCr2);
  }
  base::ByteView file() const { return base::ByteView(bytes_.data(), bytes_.size()); }
  std::vector<uint8_t> bytes_;
};

TEST_F(Canon30d, TiffReaderWalksEveryIfd) {
  auto reader = tiff::open_tiff_block(file(), 0);
  ASSERT_TRUE(reader);
  // exiftool -v: IFD0 (14 entries), IFD1 (2), IFD2 (11), IFD3 (6), and the EXIF IFD (28).
  ASSERT_EQ(reader->ifds.size(), 4u);
  EXPECT_EQ(reader->ifds[0].entries.size(), 14u);
  EXPECT_EQ(reader->ifds[1].entries.size(), 2u);
  EXPECT_EQ(reader->ifds[2].entries.size(), 11u);
  EXPECT_EQ(reader->ifds[3].entries.size(), 6u);
  ASSERT_TRUE(reader->exif);
  EXPECT_EQ(reader->exif->entries.size(), 28u);
  EXPECT_EQ(tiff::tiff_read_uint_tag(*reader, reader->ifds[3], tiff::kTagStripOffsets), 751441u);
  EXPECT_EQ(tiff::tiff_read_uint_tag(*reader, reader->ifds[3], tiff::kTagStripByteCounts),
            6771845u);
  EXPECT_EQ(tiff::tiff_read_uint_tag(*reader, reader->ifds[2], tiff::kTagStripOffsets), 456529u);
}

TEST_F(Canon30d, IdentifiesAsLibRawAndExiftoolDo) {
  auto info = read_raw_info(file());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->make, "Canon");
  EXPECT_EQ(info->model, "EOS 30D");
  EXPECT_EQ(info->make_as_written, "Canon");
  EXPECT_EQ(info->model_as_written, "Canon EOS 30D");
  EXPECT_EQ(info->canonical_make, "Canon");
  EXPECT_EQ(info->canonical_model, "EOS 30D");
  EXPECT_EQ(info->plan, DecodePlan::kCr2Ljpeg);
  EXPECT_EQ(info->layout.kind(), ContainerKind::kCr2);
  // raw-identify -v: full size 3596 x 2360, image 3522 x 2348 at 74, 12; flip 0.
  EXPECT_EQ(info->sensor_width, 3596u);
  EXPECT_EQ(info->sensor_height, 2360u);
  EXPECT_EQ(info->visible_left, 74u);
  EXPECT_EQ(info->visible_top, 12u);
  EXPECT_EQ(info->visible_width, 3522u);
  EXPECT_EQ(info->visible_height, 2348u);
  EXPECT_EQ(info->flip, 0u);
  EXPECT_EQ(info->bits, 12u);
  // exiftool: ISO 640, 1/400 s, f/22, 22 mm, EF-S18-55mm f/3.5-5.6, 3504 x 2336.
  EXPECT_FLOAT_EQ(info->iso, 640.0f);
  EXPECT_FLOAT_EQ(info->exposure_time, 1.0f / 400.0f);
  EXPECT_FLOAT_EQ(info->f_number, 22.0f);
  EXPECT_FLOAT_EQ(info->focal_length, 22.0f);
  // The EXIF IFD has no LensModel: the name is the maker note's (exiftool: Canon LensModel
  // "EF-S18-55mm f/3.5-5.6", LensType 65535, which is no lens number).
  EXPECT_EQ(info->lens_model, "EF-S18-55mm f/3.5-5.6");
  EXPECT_EQ(info->lens_code, 0u);
  // exiftool -v: the maker note's ProcessingInfo records PictureStyle 129, "Standard".
  EXPECT_EQ(info->look_name, "Standard");
  ASSERT_TRUE(info->exif_pixel_size);
  EXPECT_EQ(info->exif_pixel_size->first, 3504u);
  EXPECT_EQ(info->exif_pixel_size->second, 2336u);
  // The maker note's ColorData3 (796 values, version 1): raw-identify's as-shot coefficients
  // 2226 1024 1485 1024 (red, green, blue, green), and exiftool's daylight, shade, cloudy and
  // tungsten levels (red, the greens' mean, blue).
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{2226.0f / 1024, 1.0f, 1485.0f / 1024, 1.0f}));
  EXPECT_EQ(info->wb_presets,
            (std::array<std::array<float, 3>, 4>{
                {{2052, 1024, 1574}, {2378, 1024, 1309}, {2217, 1024, 1431}, {1520, 1089, 2635}}}));
  // CR2CFAPattern [Red,Green][Green,Blue], with the blue row's green relabelled.
  ASSERT_TRUE(info->cfa);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  // raw-identify's XYZ->CamRGB matrix: 0.6257 -0.0303 -0.1000 ...
  EXPECT_FLOAT_EQ(info->xyz_to_camera[0], 0.6257f);
  EXPECT_FLOAT_EQ(info->xyz_to_camera[1], -0.0303f);
  EXPECT_FLOAT_EQ(info->xyz_to_camera[8], 0.7046f);
  EXPECT_EQ(info->matrix_origin, 1);
  // exiftool: PreviewImageStart 83355 (373174 bytes, 1728 wide), ThumbnailOffset 76800 (6555),
  // IFD2's 384-wide RGB strip at 456529 (294912); the raw strip is not a preview.
  EXPECT_EQ(info->previews, (std::vector<EmbeddedPreview>{
                                {83355, 373174, 1728}, {76800, 6555, 0}, {456529, 294912, 384}}));
}

TEST_F(Canon30d, SensorInfoBordersBeforeTheFacts) {
  // Without the facts geometry: Canon's sensor-information borders, as exiftool reads them
  // (SensorLeftBorder 84, Top 19, Right 3587, Bottom 2354) and raw-identify's raw inset.
  auto info = parse_raw_container(file());
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->visible_left, 84u);
  EXPECT_EQ(info->visible_top, 19u);
  EXPECT_EQ(info->visible_width, 3504u);
  EXPECT_EQ(info->visible_height, 2336u);
  // Row 19 of the sensor is a green-blue row.
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{3, 2, 0, 1}));
}

TEST_F(Canon30d, DecodesTheSensorSamplesAsLibRaw) {
  auto info = read_raw_info(file());
  ASSERT_TRUE(info) << info.error().display();
  auto image = decode_raw_pixels(file(), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(file(), *info);
  ASSERT_EQ(image->width, 3596u);
  ASSERT_EQ(image->height, 2360u);
  // LibRaw's raw_image: [0] 137, [1] 132, [raw_width] 139, [1000 * raw_width + 1000] 358, and
  // the largest sample 1487; its maximum 4095 and black 127 (ChannelBlackLevel 127 128 128 127).
  EXPECT_EQ(testing::sample_at(image->samples.view(), 0), 137);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 1), 132);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 3596), 139);
  EXPECT_EQ(testing::sample_at(image->samples.view(), 1000 * 3596 + 1000), 358);
  const std::vector<uint16_t> all = testing::samples_of(image->samples.view());
  EXPECT_EQ(*std::max_element(all.begin(), all.end()), 1487);
  EXPECT_EQ(image->white, 4095u);
  for (uint32_t b : image->black) {
    EXPECT_GE(b, 120u);
    EXPECT_LE(b, 135u);
  }
  EXPECT_EQ(image->visible_left, 74u);
  EXPECT_EQ(image->visible_width, 3522u);
}

TEST_F(Canon30d, CancelledDecodeStops) {
  auto info = read_raw_info(file());
  ASSERT_TRUE(info);
  CancelFlag flag;
  flag.cancel();
  auto image = decode_raw_pixels(file(), *info, &flag);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, RawErrorKind::kCancelled);
  EXPECT_EQ(image.error().display(), "Decoding cancelled");
}

TEST_F(Canon30d, TruncatedFileIsRefusedNotDecoded) {
  // The raw strip reaches past the end of a file cut in its middle.
  const base::ByteView cut(bytes_.data(), 2'000'000);
  auto info = read_raw_info(cut);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, RawErrorKind::kCorrupt);
  EXPECT_EQ(info.error().message, "6771845 bytes at 751441 past the end of the file");
}

// Where a height is stored in the 30D file, found with our TIFF reader: the lossless JPEG frame
// header of the raw strip (IFD3), or the maker note's SensorInfo (tag 0x00E0, value 2).
enum class HeightField { kJpegFrame, kSensorInfo };

std::size_t height_field_offset(base::ByteView file, HeightField field) {
  auto reader = tiff::open_tiff_block(file, 0);
  if (!reader || reader->ifds.size() < 4 || !reader->exif) return 0;
  if (field == HeightField::kJpegFrame) {
    const auto strip = tiff::tiff_read_uint_tag(*reader, reader->ifds[3], tiff::kTagStripOffsets);
    // The SOF3 marker, then its length, precision and the height.
    for (std::size_t at = strip.value_or(0); at + 1 < file.size(); ++at) {
      if (file[at] == 0xFF && file[at + 1] == 0xC3) return at + 5;
    }
    return 0;
  }
  const tiff::TiffEntry* note = reader->exif->find(tiff::kTagMakerNote);
  if (note == nullptr) return 0;
  auto ifd = tiff::tiff_read_ifd_of(*reader, note->offset(reader->order));
  if (!ifd) return 0;
  const tiff::TiffEntry* info = ifd->find(0x00E0);
  return info == nullptr ? 0 : info->offset(reader->order) + 2 * 2;
}

// A damaged copy of the 30D whose stored image height reads 18232 in place of 2360 (one flipped
// byte) would decode "successfully" into a mostly empty image with the wrong facts: the frame's
// size is checked against what the strip can hold and what the camera describes.
TEST_F(Canon30d, ADamagedHeightIsCorruptNotAnEmptyImage) {
  struct Case {
    HeightField field;
    bool big_endian;
    const char* message;
  };
  const Case cases[] = {
      {HeightField::kJpegFrame, true,
       "CR2 stream of 6771845 bytes for a frame of 3596 × 18232 samples"},
      {HeightField::kSensorInfo, false, "CR2 sensor of 3596 × 18232 for a frame of 3596 × 2360"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> damaged = bytes_;
    const std::size_t at = height_field_offset(file(), c.field);
    ASSERT_NE(at, 0u);
    const std::size_t high = c.big_endian ? at : at + 1;
    ASSERT_EQ(damaged[high], 0x09) << "the height 2360 is not where it was looked for";
    ASSERT_EQ(damaged[c.big_endian ? at + 1 : at], 0x38);
    damaged[high] = 0x47;  // 0x4738 = 18232
    auto info = read_raw_info(base::ByteView(damaged.data(), damaged.size()));
    ASSERT_FALSE(info) << c.message;
    EXPECT_EQ(info.error().kind, RawErrorKind::kCorrupt);
    EXPECT_EQ(info.error().message, c.message);
  }
}

}  // namespace
}  // namespace trevanoke::raw

namespace trevanoke::raw {
namespace {

// A tiny CR2 of our own (fuzz/facts/make_seeds.py): a 16 × 8 two-component stream cut into one
// slice of 8 columns and a last slice of 8.
TEST(Cr2Slices, SamplesGoBackToTheirColumns) {
  auto bytes = testing::read_file("trevanoke/raw/fuzz/facts/corpus/container/cr2_sliced");
  ASSERT_FALSE(bytes.empty());
  const base::ByteView file(bytes.data(), bytes.size());
  auto info = read_raw_info(file);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->sensor_width, 16u);
  EXPECT_EQ(info->sensor_height, 8u);
  const auto& layout = std::get<Cr2Layout>(info->layout.payload);
  EXPECT_EQ(layout.slice_count, 1u);
  EXPECT_EQ(layout.slice_width, 8u);
  EXPECT_EQ(layout.last_slice_width, 8u);
  auto image = decode_raw_pixels(file, *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(file, *info);

  // Decode the stream without slices: its samples in stream order fill slice 0 (columns 0-7)
  // top to bottom, then slice 1 (columns 8-15).
  RawInfo flat = *info;
  Cr2Layout plain = layout;
  plain.slice_count = plain.slice_width = plain.last_slice_width = 0;
  flat.layout.payload = plain;
  auto stream = decode_raw_pixels(file, flat, nullptr);
  ASSERT_TRUE(stream);
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t slice = i / 64, row = (i % 64) / 8, col = slice * 8 + i % 8;
    EXPECT_EQ(testing::sample_at(image->samples.view(), row * 16 + col),
              testing::sample_at(stream->samples.view(), i))
        << i;
  }
}

// Other cuts of the same stream (the layout set by hand): more slices than two, one slice
// only, and slices that stop short of the right edge, whose columns stay 0.
TEST(Cr2Slices, AnyCutPutsEverySampleInItsColumn) {
  auto bytes = testing::read_file("trevanoke/raw/fuzz/facts/corpus/container/cr2_sliced");
  ASSERT_FALSE(bytes.empty());
  const base::ByteView file(bytes.data(), bytes.size());
  auto info = read_raw_info(file);
  ASSERT_TRUE(info) << info.error().display();
  RawInfo flat = *info;
  Cr2Layout plain = std::get<Cr2Layout>(info->layout.payload);
  plain.slice_count = plain.slice_width = plain.last_slice_width = 0;
  flat.layout.payload = plain;
  auto stream = decode_raw_pixels(file, flat, nullptr);
  ASSERT_TRUE(stream);
  struct Cut {
    uint32_t count, width, last;
  };
  for (const Cut cut : {Cut{3, 4, 4}, Cut{2, 6, 4}, Cut{0, 0, 16}, Cut{1, 4, 6}, Cut{2, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << cut.count << " × " << cut.width << " + " << cut.last);
    RawInfo cut_info = *info;
    Cr2Layout layout = std::get<Cr2Layout>(info->layout.payload);
    layout.slice_count = cut.count;
    layout.slice_width = cut.width;
    layout.last_slice_width = cut.last;
    cut_info.layout.payload = layout;
    auto image = decode_raw_pixels(file, cut_info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    std::vector<uint16_t> want(128, 0);
    uint32_t i = 0;
    for (uint32_t s = 0; s <= cut.count; ++s) {
      const uint32_t slice_w = s < cut.count ? cut.width : cut.last;
      for (uint32_t row = 0; row < 8; ++row) {
        for (uint32_t c = 0; c < slice_w; ++c) {
          want[row * 16 + s * cut.width + c] = testing::sample_at(stream->samples.view(), i++);
        }
      }
    }
    for (uint32_t k = 0; k < 128; ++k) {
      EXPECT_EQ(testing::sample_at(image->samples.view(), k), want[k]) << k;
    }
  }
}

TEST(Cr2Slices, SlicesThatDoNotAddUpAreCorrupt) {
  auto bytes = testing::read_file("trevanoke/raw/fuzz/facts/corpus/container/cr2_sliced");
  ASSERT_FALSE(bytes.empty());
  // Tag 0xC640's last slice width (the third SHORT) becomes 9: 8 + 9 columns for 16.
  for (std::size_t i = 600; i + 12 < 800; ++i) {
    if (bytes[i] == 0x40 && bytes[i + 1] == 0xC6) {
      const uint32_t at = bytes[i + 8] | bytes[i + 9] << 8;
      bytes[at + 4] = 9;
      break;
    }
  }
  auto info = read_raw_info(base::ByteView(bytes.data(), bytes.size()));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().display(),
            "Corrupt RAW data: CR2 slices of 17 columns for an image of 16");
}

}  // namespace
}  // namespace trevanoke::raw
