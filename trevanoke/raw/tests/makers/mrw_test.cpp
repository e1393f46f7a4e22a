// Minolta MRW: the block directory's rules on small files made here, and the real DiMAGE A2 file
// of ../shared/rawsamples (its sensor data cut by its authors) read as raw-identify and exiftool
// read it.
#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/raw/containers/mrw.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

constexpr const char* kDimageA2 = "../shared/rawsamples/metadata-only/exiftool_Minolta.mrw";

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

struct Block {
  std::string name;  // three letters
  std::vector<uint8_t> payload;
  std::optional<uint32_t> length;  // the stored length, when it differs from the payload's
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The header, the blocks, then `data` at the data offset.
std::vector<uint8_t> mrw(const std::vector<Block>& blocks, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> area;
  for (const Block& b : blocks) {
    area.push_back(0);
    area.insert(area.end(), b.name.begin(), b.name.end());
    put32(area, b.length.value_or(static_cast<uint32_t>(b.payload.size())));
    area.insert(area.end(), b.payload.begin(), b.payload.end());
  }
  std::vector<uint8_t> out{0, 'M', 'R', 'M'};
  put32(out, static_cast<uint32_t>(area.size()));
  out.insert(out.end(), area.begin(), area.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> prd(uint16_t width, uint16_t height, uint8_t storage, uint16_t pattern) {
  std::vector<uint8_t> p(24, 0);
  p[8] = static_cast<uint8_t>(height >> 8), p[9] = static_cast<uint8_t>(height);
  p[10] = static_cast<uint8_t>(width >> 8), p[11] = static_cast<uint8_t>(width);
  p[16] = 12, p[17] = 12, p[18] = storage;
  p[22] = static_cast<uint8_t>(pattern >> 8), p[23] = static_cast<uint8_t>(pattern);
  return p;
}

TEST(MrwBlocks, DirectoryRules) {
  // Seven bytes: the length field cannot be read.
  const std::vector<uint8_t> seven{0, 'M', 'R', 'M', 0, 0, 0};
  EXPECT_EQ(mrw_blocks(view(seven)).error().display(),
            "Corrupt RAW data: 4 bytes at 4 past the end of the file");
  // A short PRD is skipped; of two WBG blocks the second wins.
  std::vector<uint8_t> wbg1(12, 1), wbg2(12, 2);
  // The blocks are views into the file: it is kept.
  const auto two_wbg = mrw({{"PRD", std::vector<uint8_t>(20, 0)}, {"WBG", wbg1}, {"WBG", wbg2}});
  auto blocks = mrw_blocks(view(two_wbg));
  ASSERT_TRUE(blocks);
  EXPECT_FALSE(blocks->prd);
  ASSERT_TRUE(blocks->wbg);
  EXPECT_EQ(blocks->wbg->data()[0], 2);
  // A PRD whose payload the file cuts.
  auto cut = mrw({{"PRD", std::vector<uint8_t>(24, 0)}});
  cut.resize(cut.size() - 1);
  EXPECT_EQ(mrw_blocks(view(cut)).error().display(),
            "Corrupt RAW data: 24 bytes at 16 past the end of the file");
  // Only the first 64 blocks are read.
  std::vector<Block> many(70, Block{"XYZ", {}, std::nullopt});
  many.push_back({"WBG", wbg1, std::nullopt});
  const auto seventy = mrw(many);
  blocks = mrw_blocks(view(seventy));
  ASSERT_TRUE(blocks);
  EXPECT_FALSE(blocks->wbg);
}

TEST(MrwContainer, PackedAndWordDataDecode) {
  const uint16_t w = 6, h = 4;
  std::vector<uint16_t> samples(w * h);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<uint16_t>(i * 97 % 4096);
  for (bool packed : {true, false}) {
    std::vector<uint8_t> data;
    if (packed) {
      for (std::size_t i = 0; i < samples.size(); i += 2) {
        data.push_back(static_cast<uint8_t>(samples[i] >> 4));
        data.push_back(static_cast<uint8_t>((samples[i] & 15) << 4 | samples[i + 1] >> 8));
        data.push_back(static_cast<uint8_t>(samples[i + 1]));
      }
    } else {
      for (uint16_t s : samples)
        data.push_back(static_cast<uint8_t>(s >> 8)), data.push_back(static_cast<uint8_t>(s));
    }
    const std::vector<uint8_t> wbg{2, 2, 2, 2, 1, 0xB6, 1, 0, 1, 0, 1, 0xFD};
    const auto file = mrw({{"PRD", prd(w, h, packed ? 0x59 : 0x52, 0x0004)}, {"WBG", wbg}}, data);
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->plan, packed ? DecodePlan::kMrwPacked : DecodePlan::kMrwUnpacked);
    EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{3, 2, 0, 1}));  // GBRG
    EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{438, 256, 509, 256}));
    auto image = decode_raw_pixels(view(file), *info, nullptr);
    ASSERT_TRUE(image) << image.error().display();
    testing::expect_decodes_from_sensor_ranges(view(file), *info);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(image->samples(x, y), samples[y * w + x]);
    }
  }
  EXPECT_EQ(read_raw_info(view(mrw({{"PRD", prd(w, h, 0x33, 1)}}))).error().display(),
            "Unsupported RAW variant: MRW storage 0x33 of 12 bits");
  EXPECT_EQ(read_raw_info(view(mrw({{"WBG", std::vector<uint8_t>(12, 0)}}))).error().display(),
            "Corrupt RAW data: MRW without its sensor description");
}

// raw-identify -v: Minolta DiMAGE A2, 3272 x 2456, RGGB, as shot 438 256 509 256, ISO 64,
// 1/5 s, f/2.8, 7.2 mm; exiftool: PreviewImageStart 2082 (from the TIFF block),
// PreviewImageLength 26.
TEST(MrwContainer, RealDimageA2ReadsAsLibRawAndExiftoolSay) {
  if (!std::filesystem::exists(kDimageA2)) GTEST_SKIP() << kDimageA2 << " is not there";
  const auto bytes = testing::read_file(kDimageA2);
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->make, "Minolta");
  EXPECT_EQ(info->model, "DiMAGE A2");
  EXPECT_EQ(info->sensor_width, 3272u);
  EXPECT_EQ(info->sensor_height, 2456u);
  EXPECT_EQ(info->plan, DecodePlan::kMrwPacked);
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{438, 256, 509, 256}));
  EXPECT_FLOAT_EQ(info->iso, 64);
  EXPECT_FLOAT_EQ(info->exposure_time, 0.2f);
  EXPECT_FLOAT_EQ(info->f_number, 2.8f);
  EXPECT_NEAR(info->focal_length, 7.2f, 0.01f);
  // exiftool prints the stored offset, counted from the TIFF block at 48; its -b PreviewImage
  // bytes ("<Dummy preview image data>") lie at 48 + 2082.
  const EmbeddedPreview preview{48 + 2082, 26, 0};
  ASSERT_NE(std::find(info->previews.begin(), info->previews.end(), preview), info->previews.end());
  EXPECT_EQ(std::string(bytes.begin() + 2130, bytes.begin() + 2156), "<Dummy preview image data>");
  // The authors cut the sensor data.
  EXPECT_EQ(decode_raw_pixels(view(bytes), *info, nullptr).error().display(),
            "Corrupt RAW data: MRW data ends early");
}

}  // namespace
}  // namespace trevanoke::raw
