// Pairing a preview with the photo: the detail map, the box resampling and its footprint rules,
// and the refusals of a real photo paired with previews that cannot serve (a render too small to
// hold a cell, a preview of the wrong shape, a flat or non-finite preview).
#include "trevanoke/core/camera_look/preview_pairs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/core/camera_look/reference_preview.h"

namespace trevanoke::core::look {
namespace {

const std::filesystem::path kCanon30D = "/usr/share/doc/rawtran/IMG_5952.CR2";

TEST(PreviewPairs, DetailMapOfSmallAndFlatGrids) {
  const std::vector<float> four(4 * 9, 0.5f);
  for (float v : log_detail_map(four, 4, 9)) EXPECT_TRUE(std::isnan(v));
  // A negative value counts as 0; a NaN value is a gap that spreads over its neighbourhood
  // instead of a step down to ln(0.001).
  std::vector<float> grid(9 * 6, 0.2f);
  grid[2 * 9 + 2] = -1.0f;
  grid[3 * 9 + 8] = NAN;
  const std::vector<float> map = log_detail_map(grid, 9, 6);
  EXPECT_TRUE(std::isnan(map[0]));
  EXPECT_TRUE(std::isnan(map[1 * 9 + 3]));
  const float l = std::log(0.201f), z = std::log(0.001f);
  EXPECT_NEAR(map[2 * 9 + 2], z - (24 * l + z) / 25.0f, 1e-5f);
  EXPECT_NEAR(map[3 * 9 + 3], l - (24 * l + z) / 25.0f, 1e-5f);
  EXPECT_TRUE(std::isnan(map[2 * 9 + 6]));
  EXPECT_TRUE(std::isnan(map[3 * 9 + 6]));
  EXPECT_FALSE(std::isnan(map[3 * 9 + 5]));
}

TEST(PreviewPairs, BoxResamplingAtTheIdentityAlignment) {
  // An 8 × 4 preview over a 2 × 1 grid: each cell is the mean of a 4 × 4 block.
  std::vector<Rgb> pixels(8 * 4);
  std::vector<std::uint8_t> flags(8 * 4, 0);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      pixels[y * 8 + x] = {static_cast<float>(x), static_cast<float>(y), x < 4 ? 0.0f : 1.0f};
  flags[7] = 1;
  const PreviewTable table = preview_table(pixels, flags, 8, 4);
  const Resampled r = resample_preview_box(table, 2, 1, 1.0f, {0.0f, 0.0f}, {0.0f, 0.0f});
  EXPECT_EQ(r.colours[0], (Rgb{1.5f, 1.5f, 0.0f}));
  EXPECT_EQ(r.colours[1], (Rgb{5.5f, 1.5f, 1.0f}));
  EXPECT_EQ(r.flagged, (std::vector<std::uint8_t>{0, 1}));
  // Shifted by a whole cell the right-hand footprint leaves the preview: NaN and flagged.
  const Resampled shifted = resample_preview_box(table, 2, 1, 1.0f, {0.0f, 0.0f}, {-1.0f, 0.0f});
  EXPECT_TRUE(std::isnan(shifted.colours[1][0]));
  EXPECT_EQ(shifted.flagged[1], 1);
  EXPECT_TRUE(resample_preview_box(table, 0, 0, 1.0f, {}, {}).colours.empty());
}

TEST(PreviewPairs, ThePreviewSpansTheWholeRenderNotOnlyItsWholeCells) {
  // A 4 × 10 preview whose rows are numbered, over a render 4 × 5 pixels: one whole cell column
  // and one whole cell row, the render's last pixel row left out of the grid. Spread over the
  // render's 1.25 cell rows the cell takes the preview's first 8 rows (mean row 3.5); spread over
  // the one whole cell it would take all 10.
  std::vector<Rgb> pixels(4 * 10);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) pixels[y * 4 + x] = {static_cast<float>(y), 0.0f, 0.0f};
  const PreviewTable table = preview_table(pixels, std::vector<std::uint8_t>(4 * 10, 0), 4, 10);
  EXPECT_EQ(resample_preview_box(table, 1, 1, 1.0f, {}, {}, {1.0f, 1.25f}).colours[0][0], 3.5f);
  EXPECT_EQ(resample_preview_box(table, 1, 1, 1.0f, {}, {}).colours[0][0], 4.5f);
}

TEST(PreviewPairs, SelectByMaskWalksTheShorterList) {
  const std::vector<Rgb> colours{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  const std::vector<std::uint8_t> mask{0, 1};
  EXPECT_EQ(select_by_mask(colours, mask), (std::vector<Rgb>{{2, 2, 2}}));
}

class PreviewPairsPhoto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kCanon30D)) return;
    auto opened = open_fit_photo(kCanon30D, nullptr);
    if (opened) photo_ = new FitPhoto(std::move(*opened));
  }
  static void TearDownTestSuite() {
    delete photo_;
    photo_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists(kCanon30D)) GTEST_SKIP() << "rawtran-doc is not installed";
    ASSERT_NE(photo_, nullptr);
  }
  static ReferencePreview uniform(std::uint32_t w, std::uint32_t h, Rgb colour) {
    ReferencePreview p;
    p.width = w;
    p.height = h;
    p.pixels.assign(std::size_t{w} * h, colour);
    p.flags.assign(std::size_t{w} * h, 0);
    return p;
  }
  static FitPhoto* photo_;
};
FitPhoto* PreviewPairsPhoto::photo_ = nullptr;

// A photo whose render is under 4 pixels on a side holds no cell: refused, never divided by 0.
TEST_F(PreviewPairsPhoto, ARenderBelowFourPixelsIsRefused) {
  for (auto [w, h] : {std::pair{3u, 2u}, std::pair{40u, 3u}}) {
    auto image = base::Image3F::create(w, h);
    ASSERT_TRUE(image);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) image->row(c, y)[x] = 0.2f;
    auto tiny = fit_photo_with_pixels(*photo_, decode::PixelStore(std::move(*image)));
    ASSERT_TRUE(tiny);
    auto pairs = prepare_preview_pairs(*tiny, uniform(600, 400, {0.2f, 0.2f, 0.2f}), true, nullptr);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().text.rfind("The photo renders at only ", 0), 0u) << pairs.error().text;
    EXPECT_FALSE(pairs.error().transient);
  }
}

TEST_F(PreviewPairsPhoto, PreviewsThatCannotServeAreRefused) {
  struct Case {
    ReferencePreview preview;
    std::string refusal;
  };
  ReferencePreview nan = uniform(600, 400, {NAN, NAN, NAN});
  const Case cases[] = {
      // A 1 × 1000 strip crops to 1 × 1: a third off the photo's 3 : 2.
      {uniform(1, 1000, {0.2f, 0.2f, 0.2f}),
       "The preview's aspect ratio differs from the photo's by 33.3%"},
      // Flat and non-finite previews carry no detail to line up.
      {uniform(600, 400, {0.2f, 0.2f, 0.2f}),
       "The preview does not line up with the photo (detail correlation 0.00)"},
      {nan, "The preview does not line up with the photo (detail correlation 0.00)"},
  };
  for (const Case& c : cases) {
    auto pairs = prepare_preview_pairs(*photo_, c.preview, true, nullptr);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().text, c.refusal);
    EXPECT_FALSE(pairs.error().transient);
  }
}

// A flat photo, or one whose pixels are not finite, has no detail to line up with a real preview:
// refused, with no NaN reaching a fit.
TEST_F(PreviewPairsPhoto, FlatAndNonFinitePhotosAreRefused) {
  ReferencePreview busy = uniform(600, 400, {0.0f, 0.0f, 0.0f});
  for (std::size_t i = 0; i < busy.pixels.size(); ++i) {
    const float v = 0.05f + 0.9f * static_cast<float>((i * 7919) % 101) / 100.0f;
    busy.pixels[i] = {v, v * 0.8f, v * 0.6f};
  }
  for (float value : {0.2f, NAN}) {
    const decode::PixelStore& store = photo_->developed->image.pixels;
    auto image = base::Image3F::create(store.width(), store.height());
    ASSERT_TRUE(image);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < image->height(); ++y)
        std::fill(image->row(c, y), image->row(c, y) + image->width(), value);
    auto flat = fit_photo_with_pixels(*photo_, decode::PixelStore(std::move(*image)));
    ASSERT_TRUE(flat);
    auto pairs = prepare_preview_pairs(*flat, busy, true, nullptr);
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().text,
              "The preview does not line up with the photo (detail correlation 0.00)");
  }
}

TEST_F(PreviewPairsPhoto, CancellationIsTransient) {
  base::CancelFlag cancel;
  cancel.cancel();
  auto pairs = prepare_preview_pairs(*photo_, uniform(600, 400, {0.2f, 0.2f, 0.2f}), true, &cancel);
  ASSERT_FALSE(pairs);
  EXPECT_TRUE(pairs.error().transient);
}

}  // namespace
}  // namespace trevanoke::core::look
