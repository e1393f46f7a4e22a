// Canon CRW on the real EOS D30 file of ../shared/rawsamples, read as raw-identify and exiftool
// read it (the samples themselves are compared with LibRaw's unprocessed_raw by the rawinfo
// CTest), and damaged copies of it refused cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "trevanoke/raw/containers/crw.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

constexpr const char* kD30 = "../shared/rawsamples/Canon_EOS-D30.CRW";

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// raw-identify -v: Canon EOS D30, full size 2224 × 1456, image 2176 × 1448, RGGB; LibRaw's
// black 127 with offsets 0, 1, 1, 1; exiftool: JpgFromRaw of 281610 bytes at 0x326e5e. The white
// level is not LibRaw's nominal 4095 (the full 12-bit scale) but 3790, where the body's camera
// facts put it: the file's saturated samples (unprocessed_raw) lie between 3790 and 3850.
TEST(CrwContainer, RealEosD30ReadsAsLibRawAndExiftoolSay) {
  if (!std::filesystem::exists(kD30)) GTEST_SKIP() << kD30 << " is not there";
  const auto bytes = testing::read_file(kD30);
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->make, "Canon");
  EXPECT_EQ(info->model, "EOS D30");
  EXPECT_EQ(info->plan, DecodePlan::kCrw);
  EXPECT_EQ(info->sensor_width, 2224u);
  EXPECT_EQ(info->sensor_height, 1456u);
  EXPECT_EQ(
      (Rect{info->visible_left, info->visible_top, info->visible_width, info->visible_height}),
      (Rect{48, 6, 2176, 1448}));
  EXPECT_EQ(info->cfa->pattern, (std::vector<uint8_t>{0, 1, 3, 2}));
  EXPECT_EQ(info->white, 3790u);
  ASSERT_EQ(info->previews.size(), 1u);
  EXPECT_EQ(info->previews[0].offset, 0x326e5eu);
  EXPECT_EQ(info->previews[0].length, 281610u);
  auto image = decode_raw_pixels(view(bytes), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(bytes), *info);
  EXPECT_EQ(image->black, (std::array<uint32_t, 4>{127, 128, 128, 128}));
  EXPECT_EQ(image->white, 3790u);
}

// The EOS D30 keeps the levels of its white-balance preset as reciprocals (× 1024) at word 36 of
// its colour record; this file was shot on Auto, so it records no as-shot balance (LibRaw finds
// none either and falls back on its own Auto) and no colour space (the D30 renders in sRGB alone).
// The daylight multipliers come from the camera's matrix as LibRaw derives them ("Derived D65
// multipliers: 1.924172 0.915231 0.967089" from raw-identify -v, here divided by green; its matrix
// is an older Adobe one than ours, so the two agree within 1 %).
TEST(CrwContainer, NoAsShotWhiteBalanceOfTheEosD30OnAuto) {
  if (!std::filesystem::exists(kD30)) GTEST_SKIP() << kD30 << " is not there";
  const auto bytes = testing::read_file(kD30);
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{}));
  EXPECT_EQ(info->color_space, 0);
  EXPECT_NEAR(info->daylight_wb[0], 1.924172 / 0.915231, 0.01 * 2.1);
  EXPECT_EQ(info->daylight_wb[1], 1.0f);
  EXPECT_NEAR(info->daylight_wb[2], 0.967089 / 0.915231, 0.01 * 1.06);
}

// A small CIFF file: "II", the header length, "HEAPCCDR", then one heap of the given records
// (tag, data) and its table, with a sensor record of the given size and borders, a decoder table
// and a few bytes of raw data.
struct CiffRecord {
  uint16_t tag;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> u16s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    out.push_back(static_cast<uint8_t>(w & 0xFF));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

std::vector<uint8_t> words_at(std::size_t size_bytes, std::size_t word,
                              std::initializer_list<uint32_t> values, uint32_t first = 0) {
  std::vector<uint8_t> out(size_bytes, 0);
  out[0] = static_cast<uint8_t>(first & 0xFF);
  out[1] = static_cast<uint8_t>(first >> 8);
  const std::vector<uint8_t> v = u16s(values);
  std::memcpy(out.data() + 2 * word, v.data(), v.size());
  return out;
}

std::vector<uint8_t> ciff_file(const std::string& model, uint32_t width, uint32_t height,
                               std::array<uint32_t, 4> borders, std::vector<CiffRecord> records) {
  const std::string names =
      "Canon" + std::string(1, '\0') + "Canon " + model + std::string(1, '\0');
  records.push_back({0x080A, std::vector<uint8_t>(names.begin(), names.end())});
  records.push_back({0x1031, u16s({34, width, height, 1, 0, borders[0], borders[1], borders[2],
                                   borders[3], 0, 0, 0, 0, 0, 0, 0, 0})});
  records.push_back({0x1835, std::vector<uint8_t>(12, 0)});
  records.push_back({0x2005, std::vector<uint8_t>(1024, 0)});
  std::vector<uint8_t> file = {'I', 'I', 26, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
  file.resize(26, 0);
  std::vector<uint8_t> heap, table = u16s({static_cast<uint32_t>(records.size())});
  for (const CiffRecord& r : records) {
    const auto at = static_cast<uint32_t>(heap.size());
    heap.insert(heap.end(), r.data.begin(), r.data.end());
    const auto size = static_cast<uint32_t>(r.data.size());
    table.insert(table.end(),
                 {static_cast<uint8_t>(r.tag & 0xFF), static_cast<uint8_t>(r.tag >> 8)});
    for (uint32_t v : {size, at}) {
      for (int k = 0; k < 4; ++k) table.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
  }
  const auto table_at = static_cast<uint32_t>(heap.size());
  heap.insert(heap.end(), table.begin(), table.end());
  for (int k = 0; k < 4; ++k) heap.push_back(static_cast<uint8_t>(table_at >> (8 * k)));
  file.insert(file.end(), heap.begin(), heap.end());
  return file;
}

// The shot information with the white-balance setting in its eighth word.
CiffRecord shot_info(uint32_t setting) {
  return {0x102A, words_at(50, 7, {setting})};
}

// The as-shot levels of each body family, from the record and at the place its white-balance
// setting chooses; levels are red, green, blue, second green.
TEST(CrwContainer, AsShotLevelsOfEachBodyFamily) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<CiffRecord> records;
    std::array<float, 4> as_shot;
  };
  const Case cases[] = {
      {"G2: second colour record, G R B G2 at word 50",
       "PowerShot G2",
       {{0x102C, words_at(140, 50, {1000, 2000, 1500, 1001}, 276)}},
       {2000, 1000, 1500, 1001}},
      {"G1: second colour record, B G2 R G at word 60",
       "PowerShot G1",
       {{0x102C, words_at(140, 60, {1500, 1001, 2000, 1000}, 600)}},
       {2000, 1000, 1500, 1001}},
      {"S45 set to daylight: third entry of the first colour record",
       "PowerShot S45",
       {shot_info(1), {0x0032, words_at(512, 48, {1000, 2100, 1400, 1002})}},
       {2100, 1000, 1400, 1002}},
      {"G6 on auto: the coded entries, two further on",
       "PowerShot G6",
       {shot_info(0),
        {0x0032,
         words_at(512, 48, {1000 ^ 0x0410, 1900 ^ 0x45F3, 1600 ^ 0x0410, 1003 ^ 0x45F3}, 0x0410)}},
       {1900, 1000, 1600, 1003}},
      {"D30 set to tungsten: the reciprocals of the preset's levels at word 36",
       "EOS D30",
       {shot_info(3), {0x0032, words_at(768, 36, {512, 1024, 2048, 256})}},
       {2, 1, 4, 0.5}},
      {"D30 on auto: the preset's levels are no as-shot balance",
       "EOS D30",
       {shot_info(0), {0x0032, words_at(768, 36, {512, 1024, 2048, 256})}},
       {}},
      {"10D set to cloudy: the long colour-balance table's fourth entry",
       "EOS 10D",
       {shot_info(2), {0x10A9, words_at(82, 13, {2200, 1004, 1005, 1300})}},
       {2200, 1004, 1300, 1005}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = ciff_file(c.model, 2376, 1728, {12, 6, 2323, 1725}, c.records);
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->as_shot_wb, c.as_shot);
  }
}

// The colour space of the camera's JPEG: the record's sRGB and Adobe RGB, an uncalibrated one as
// not stated, and sRGB for a body that keeps no record.
TEST(CrwContainer, ColourSpaceOfTheCamerasJpeg) {
  const std::pair<std::vector<CiffRecord>, uint8_t> cases[] = {
      {{{0x10B4, u16s({1})}}, 0},
      {{{0x10B4, u16s({2})}}, 1},
      {{{0x10B4, u16s({0xFFFF})}}, 2},
      {{}, 0},
  };
  for (const auto& [records, space] : cases) {
    const auto file = ciff_file("EOS 10D", 2376, 1728, {12, 6, 2323, 1725}, records);
    auto info = read_raw_info(view(file));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->color_space, space);
  }
}

// A PowerShot G2 whose sensor record puts the image's left edge at column 32 (as a real
// PowerShot's does, with picture in columns 12 to 31): the visible area, and so the columns
// whose samples make the black level, come from the camera facts and are LibRaw's frame
// (raw-identify -u -f: F=12x6x52x2 at 2376 × 1728); without a white-balance record its gains
// are the daylight multipliers of the camera's matrix, never zero.
TEST(CrwContainer, PowerShotVisibleAreaAndBalanceComeFromTheCameraFacts) {
  const auto file = ciff_file("PowerShot G2", 2376, 1728, {32, 14, 2343, 1725}, {});
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->model, "PowerShot G2");
  EXPECT_EQ(
      (Rect{info->visible_left, info->visible_top, info->visible_width, info->visible_height}),
      (Rect{12, 6, 2312, 1720}));
  EXPECT_EQ(info->as_shot_wb, (std::array<float, 4>{}));
  for (const float g : info->daylight_wb) EXPECT_GT(g, 0.1f);
  EXPECT_EQ(info->daylight_wb[1], 1.0f);
}

TEST(CrwContainer, DamagedCopiesAreRefusedNotRead) {
  if (!std::filesystem::exists(kD30)) GTEST_SKIP() << kD30 << " is not there";
  const auto bytes = testing::read_file(kD30);
  // Cut inside the raw data: the heap's table at the end is gone.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 1'000'000);
  auto info = read_raw_info(view(cut));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, RawErrorKind::kCorrupt) << info.error().display();
  // The heap's table offset pointing past the end.
  std::vector<uint8_t> lost = bytes;
  for (std::size_t i = 0; i < 4; ++i) lost[lost.size() - 4 + i] = 0xFF;
  EXPECT_EQ(read_raw_info(view(lost)).error().display(), "Corrupt RAW data: CRW heap");
  // Big-endian CIFF is not written by any camera this version knows.
  std::vector<uint8_t> big = bytes;
  big[0] = big[1] = 'M';
  EXPECT_EQ(read_raw_info(view(big)).error().kind, RawErrorKind::kUnsupported);
}

}  // namespace
}  // namespace trevanoke::raw
