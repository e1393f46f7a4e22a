// Canon CRW on the real EOS D30 file of ../shared/rawsamples, read as raw-identify and exiftool
// read it (the samples themselves are compared with LibRaw's unprocessed_raw by the rawinfo
// CTest), and damaged copies of it refused cleanly.
#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/raw/containers/crw.h"
#include "trevanoke/raw/dispatch.h"
#include "trevanoke/raw/tests/test_files.h"

namespace trevanoke::raw {
namespace {

constexpr const char* kD30 = "../shared/rawsamples/Canon_EOS-D30.CRW";

base::ByteView view(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// raw-identify -v: Canon EOS D30, full size 2224 × 1456, image 2176 × 1448, RGGB; LibRaw's
// black 127 with offsets 0, 1, 1, 1 and maximum 4095; exiftool: JpgFromRaw of 281610 bytes at
// 0x326e5e.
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
  EXPECT_EQ(info->white, 4095u);
  ASSERT_EQ(info->previews.size(), 1u);
  EXPECT_EQ(info->previews[0].offset, 0x326e5eu);
  EXPECT_EQ(info->previews[0].length, 281610u);
  auto image = decode_raw_pixels(view(bytes), *info, nullptr);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->black, (std::array<uint32_t, 4>{127, 128, 128, 128}));
  EXPECT_EQ(image->white, 4095u);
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
