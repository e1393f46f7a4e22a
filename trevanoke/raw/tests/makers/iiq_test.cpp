// Phase One IIQ: the real Leaf Credo 40 file of ../shared/rawsamples (its data cut by its
// authors) read as raw-identify and exiftool read it, and a small Sv2 file made here decoded
// through the dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/decompress/msb_bit_sink.h"
#include "trevanoke/raw/tests/sensor_ranges.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

constexpr const char* kCredo = "../shared/rawsamples/metadata-only/exiftool_PhaseOne.iiq";

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// raw-identify -v: full size 7372 × 5536, image 7320 × 5484, RGGB, as shot 1.30548 1 1.41912;
// exiftool: Make Leaf, Model Credo 40, RawFormat 3, BlackLevel 1024, LensModel "Mamiya LS 80mm
// f/2.8 D".
TEST(IiqContainer, RealCredo40ReadsAsLibRawAndExiftoolSay) {
  if (!std::filesystem::exists(kCredo)) GTEST_SKIP() << kCredo << " is not there";
  const auto bytes = testing::read_file(kCredo);
  auto info = read_raw_info(view(bytes));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->make, "Leaf");
  EXPECT_EQ(info->model, "Credo 40");
  EXPECT_EQ(info->plan, DecodePlan::kIiqL);
  EXPECT_EQ(info->sensor_width, 7372u);
  EXPECT_EQ(info->sensor_height, 5536u);
  EXPECT_EQ(
      (Rect{info->visible_left, info->visible_top, info->visible_width, info->visible_height}),
      (Rect{36, 6, 7320, 5484}));
  EXPECT_NEAR(info->as_shot_wb[0], 1.30548f, 1e-5f);
  EXPECT_NEAR(info->as_shot_wb[2], 1.41912f, 1e-5f);
  EXPECT_EQ(info->black, (std::array<uint32_t, 4>{1024, 1024, 1024, 1024}));
  EXPECT_EQ(info->lens_model, "Mamiya LS 80mm f/2.8 D");
  EXPECT_FLOAT_EQ(info->iso, 100);
  // The L form's data is decoded by a path this version does not have (and the file's is cut).
  EXPECT_EQ(decode_raw_pixels(view(bytes), *info, nullptr).error().kind,
            RawErrorKind::kUnsupported);
}

void put32(std::vector<uint8_t>& out, uint64_t at, uint32_t v) {
  if (out.size() < at + 4) out.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An IIQ of raw format 6 (Sv2), 12 samples wide (no coded span: every sample a raw 14-bit value).
TEST(IiqContainer, Sv2FilesDecodeThroughTheDispatcher) {
  const uint32_t w = 12, h = 3;
  std::vector<uint8_t> file(16, 0);
  std::memcpy(file.data(), "II*\0", 4);
  std::memcpy(file.data() + 8, "IIII", 4);
  std::memcpy(file.data() + 12, "\0waR", 4);
  // Rows: 4 skipped bytes, one skipped bit, twelve 14-bit samples, as little-endian words.
  std::vector<uint8_t> data;
  std::vector<uint32_t> offsets;
  for (uint32_t y = 0; y < h; ++y) {
    offsets.push_back(static_cast<uint32_t>(data.size()));
    testing::MsbBitSink sink;
    sink.bit(0);
    for (uint32_t x = 0; x < w; ++x) sink.put(100 * y + x, 14);
    auto body = sink.bytes();
    while (body.size() % 4 != 0) body.push_back(0);
    data.insert(data.end(), 4, 0);
    for (std::size_t i = 0; i < body.size(); i += 4) {
      for (int k = 3; k >= 0; --k) data.push_back(body[i + static_cast<std::size_t>(k)]);
    }
  }
  const uint64_t data_at = 64, table_at = data_at + data.size(), dir_at = table_at + 4 * h;
  file.resize(data_at, 0);
  file.insert(file.end(), data.begin(), data.end());
  for (uint32_t y = 0; y < h; ++y) put32(file, table_at + 4 * y, offsets[y]);
  put32(file, 16, static_cast<uint32_t>(dir_at - 8));
  const std::vector<std::array<uint32_t, 4>> entries{
      {0x108, 4, 4, w},
      {0x109, 4, 4, h},
      {0x10E, 4, 4, 6},
      {0x10F, 7, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data_at - 8)},
      {0x21C, 4, 4 * h, static_cast<uint32_t>(table_at - 8)}};
  put32(file, dir_at, static_cast<uint32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t k = 0; k < 4; ++k) put32(file, dir_at + 8 + 16 * i + 4 * k, entries[i][k]);
  }
  auto info = read_raw_info(view(file));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->plan, DecodePlan::kIiqSv2);
  auto image = decode_raw_pixels(view(file), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  testing::expect_decodes_from_sensor_ranges(view(file), *info);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(image->samples(x, y), (100 * y + x) * 4);
  }
  // Another raw format is named.
  put32(file, dir_at + 8 + 16 * 2 + 12, 9);
  EXPECT_EQ(read_raw_info(view(file)).error().display(),
            "Unsupported RAW variant: IIQ raw format 9");
}

}  // namespace
}  // namespace trevanoke::raw
