// The quick (half-size) development of real Bayer raws, made in one pass over the samples, against
// the plain steps one after the other: the samples as levels, the count of those at the white
// level, the gains and the half-size blocks. The Canon EOS 30D raw of rawtran-doc is developed
// whole and through visible windows of odd sizes and origins; the camera files beside the project
// where they are present.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "trevanoke/decode/demosaic.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/decode/tests/bit_compare.h"

namespace trevanoke::decode {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCanon = "/usr/share/doc/rawtran/IMG_5952.CR2";

// The plain steps: every sample's level, counted at the white level, times its colour's gain,
// then the half-size blocks.
template <class T>
std::pair<base::Image3F, uint32_t> plain_quick(base::PlaneView<const T> samples,
                                               const raw::RawImage& image,
                                               const raw::CfaLayout& cfa, const Rgb& gains) {
  const std::size_t w = image.visible_width, h = image.visible_height;
  const CfaPattern pattern = CfaPattern::repeat(cfa.pattern.data(), cfa.rows, cfa.columns);
  base::PlaneF levels = base::PlaneF::create(w, h).value();
  const bool table = image.black_rows != 0 && image.black_columns != 0;
  uint32_t clipped = 0;
  for (std::size_t y = 0; y < h; ++y) {
    const T* in = samples.row(image.visible_top + y) + image.visible_left;
    for (std::size_t x = 0; x < w; ++x) {
      const uint8_t colour = cfa.pattern[(y % cfa.rows) * cfa.columns + (x % cfa.columns)];
      float black = static_cast<float>(image.black[std::min<uint8_t>(colour, 3)]);
      if (table) {
        const std::size_t i =
            (y % image.black_rows) * image.black_columns + (x % image.black_columns);
        if (i < image.black_table.size()) black += image.black_table[i];
      }
      const float white = static_cast<float>(image.white);
      const float level = (static_cast<float>(in[x]) - black) / std::max(white - black, 1.0f);
      clipped += level >= 0.999f;
      levels.view().row(y)[x] = level * gains[pattern.at(y, x)];
    }
  }
  return {half_size_bayer(Mosaic{levels.const_view(), &pattern, gains}).value(), clipped};
}

// The raw opened, its visible window moved and cut by the given amounts; with `low_white` its
// white level an eighth of the file's, so that many samples reach it (the Canon raw's brightest
// are at a third of its white level, in the sky at the top).
OpenedPhoto opened(const fs::path& path, uint32_t left, uint32_t top, uint32_t cut_w,
                   uint32_t cut_h, bool low_white) {
  OpenedPhoto photo = open_raw_photo(path).value();
  raw::RawInfo& info = photo.sensor.file.info;
  if (low_white && info.white) info.white = *info.white / 8;
  info.visible_left += left;
  info.visible_top += top;
  info.visible_width -= left + cut_w;
  info.visible_height -= top + cut_h;
  return photo;
}

void expect_quick_equals_plain(const fs::path& path, uint32_t left, uint32_t top, uint32_t cut_w,
                               uint32_t cut_h, bool low_white = false) {
  SCOPED_TRACE(path.filename().string() + " window " + std::to_string(left) + "," +
               std::to_string(top) + " less " + std::to_string(cut_w) + "×" +
               std::to_string(cut_h) + (low_white ? ", low white" : ""));
  OpenedPhoto source = opened(path, left, top, cut_w, cut_h, low_white);
  ASSERT_TRUE(source.sensor.file.info.cfa.has_value());
  const raw::CfaLayout cfa = *source.sensor.file.info.cfa;
  const Rgb gains = source.description.gains;
  auto decoded = decode_raw_samples(source.sensor.file, nullptr);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  const raw::RawImage& image = *decoded;
  const auto [want, want_clipped] =
      image.sample_kind == raw::SampleKind::kF32
          ? plain_quick<float>(raw_float_sample_view(image), image, cfa, gains)
          : plain_quick<uint16_t>(raw_sample_view(image), image, cfa, gains);

  auto developed =
      develop_raw_photo(opened(path, left, top, cut_w, cut_h, low_white), false, nullptr);
  ASSERT_TRUE(developed.has_value()) << developed.error().message;
  const DevelopedPhoto& quick = *developed;
  EXPECT_TRUE(quick.image.fast);
  EXPECT_EQ(quick.image.scale_clipped, want_clipped);
  if (low_white) {
    EXPECT_GT(want_clipped, 0u);
  }
  const base::ImageView3<const float> got = quick.image.pixels.base_view();
  ASSERT_EQ(got.width(), want.width());
  ASSERT_EQ(got.height(), want.height());
  EXPECT_EQ(rows_unlike(got, want.view()), 0u) << "rows differ";
}

TEST(QuickDevelop, OnePassEqualsThePlainStepsOnTheCanonRaw) {
  if (!fs::exists(kCanon)) GTEST_SKIP() << "rawtran-doc is not installed";
  expect_quick_equals_plain(kCanon, 0, 0, 0, 0);
  // Odd widths and heights reuse the last column and row of blocks; odd origins move the colour
  // pattern against the window.
  expect_quick_equals_plain(kCanon, 1, 0, 2, 1);
  expect_quick_equals_plain(kCanon, 0, 3, 1, 2);
  const raw::RawInfo info = open_raw_photo(kCanon).value().sensor.file.info;
  const uint32_t w = info.visible_width, h = info.visible_height;
  // Samples at the white level (in the sky at the top) in the row that two rows of blocks
  // share, and in the column that two columns of blocks share.
  expect_quick_equals_plain(kCanon, 0, 0, 0, h - 5, true);
  expect_quick_equals_plain(kCanon, 1, 2, 2, h - 11, true);
  // A window of 3 × 2 pixels: one block and one reused column.
  expect_quick_equals_plain(kCanon, 5, 7, w - 8, h - 9);
}

TEST(QuickDevelop, OnePassEqualsThePlainStepsOnOtherBayerRaws) {
  const fs::path samples = fs::path(TREVANOKE_SOURCE_DIR) / ".." / "shared" / "rawsamples";
  int seen = 0;
  for (const char* name : {"Canon_EOS-D30.CRW", "Blackmagic_PocketCinema4K_12bit.dng"}) {
    const fs::path path = samples / name;
    if (!fs::exists(path)) continue;
    auto probe = open_raw_photo(path);
    if (!probe || !probe->sensor.file.info.cfa) continue;
    ++seen;
    expect_quick_equals_plain(path, 0, 0, 0, 0);
    expect_quick_equals_plain(path, 1, 1, 0, 0);
  }
  if (seen == 0) GTEST_SKIP() << "no camera files beside the project";
}

}  // namespace
}  // namespace trevanoke::decode
