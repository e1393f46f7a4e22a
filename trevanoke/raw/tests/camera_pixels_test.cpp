/*
 * Checks that CameraPixels gives the same samples whether it owns an image, shares one, or
 * overlays replacement values on a base. The inputs are ramps whose values encode the pixel index,
 * so a sample read from the wrong place shows at once. Replacements come as a bit set, 64 pixels
 * to a word from the lowest bit, and a list with one value per set bit in ascending order.
 * Lookups, whole slices, ranges and taken values are compared with the ramp, and pointer
 * comparisons tell borrowed or moved storage from copies.
 */
#include "trevanoke/raw/camera_pixels.h"

#include <gtest/gtest.h>

#include <thread>

namespace trevanoke::raw {
namespace {

// An image of width × height pixels; pixel i holds i, i + 0.5 and -i.
CameraImage ramp_image(std::size_t width, std::size_t height) {
  auto image = CameraImage::create(width, height);
  // EXPECT, because ASSERT compiles only in functions that return void.
  EXPECT_TRUE(image);
  for (std::size_t i = 0; i < width * height; ++i) {
    (*image)(i % width, i / width) = {float(i), float(i) + 0.5f, -float(i)};
  }
  // The dereferenced image is an lvalue, so without the move the return would ask for a copy.
  return std::move(*image);
}
SharedSamples ramp(std::size_t width, std::size_t height) {
  return std::make_shared<const CameraImage>(ramp_image(width, height));
}
// Turns a row-major index into column and row: index 70 of a 13-wide image is column 5, row 5. It
// checks no bounds, so the index must lie below width × height.
CameraSample at(const SharedSamples& image, std::size_t index) {
  return (*image)(index % image->width(), index / image->width());
}

TEST(CameraPixels, OwnedAndShared) {
  const SharedSamples base = ramp(5, 2);
  const CameraPixels owned = CameraPixels::owned(ramp_image(5, 2));
  const CameraPixels shared = CameraPixels::shared(base);
  for (const CameraPixels* p : {&owned, &shared}) {
    EXPECT_EQ(p->size(), 10u);
    EXPECT_EQ(p->width(), 5u);
    EXPECT_EQ(camera_pixel_at(*p, 7), (CameraSample{7.0f, 7.5f, -7.0f}));
    // Column 2 of row 1 is index 1 × 5 + 2 = 7, so both lookups must agree.
    EXPECT_EQ(camera_pixel_at(*p, 2, 1), (CameraSample{7.0f, 7.5f, -7.0f}));
    auto slice = camera_pixels_slice(*p);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->width(), 5u);
    EXPECT_EQ(slice->height(), 2u);
    // An index outside the image is refused, not read.
    EXPECT_FALSE(camera_pixel_at(*p, 10));
    // Column 5 of row 0 would flatten to index 5, a valid pixel of the next row, so the column has
    // to be checked by itself.
    EXPECT_FALSE(camera_pixel_at(*p, 5, 0));
  }
  EXPECT_EQ(camera_pixels_slice(shared)->data(), base->const_view().data());  // no copy
  EXPECT_FALSE(camera_pixel_at(CameraPixels(), 0));
  // A null image still yields a slice, an empty one, and not an error.
  EXPECT_TRUE(camera_pixels_slice(CameraPixels::shared(nullptr))->empty());
}

TEST(CameraPixels, RecoveredLookupAndMergedImage) {
  const SharedSamples base = ramp(13, 10);
  const CameraSample a{100, 100, 100};
  const CameraSample b{200, 200, 200};
  // 130 pixels need three words, as two cover only 128.
  std::vector<std::uint64_t> words(3, 0);
  words[0] = std::uint64_t{1} << 3;
  words[1] = std::uint64_t{1} << (70 - 64);
  auto p = CameraPixels::recovered(base, words, {a, b});
  ASSERT_TRUE(p);
  EXPECT_EQ(camera_pixel_at(*p, 3), a);
  EXPECT_EQ(camera_pixel_at(*p, 70), b);
  EXPECT_EQ(camera_pixel_at(*p, 5, 5), b);  // 70 = 5 × 13 + 5
  // The neighbour just before a replaced pixel catches a bit position that is off by one.
  EXPECT_EQ(camera_pixel_at(*p, 69), at(base, 69));
  EXPECT_EQ(camera_pixel_at(*p, 129), at(base, 129));
  EXPECT_FALSE(camera_pixel_at(*p, 130));

  std::vector<base::PlaneView<const CameraSample>> runs(4);
  std::vector<std::thread> threads;
  // The threads ask for the merged image at once. Each writes its own slot of the presized vector,
  // so the slots need no lock, and t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { runs[t] = camera_pixels_slice(*p).value(); });
  }
  // The joins must come before the slots are read.
  for (auto& th : threads) th.join();
  for (const auto& run : runs) EXPECT_EQ(run.data(), runs[0].data());  // built once
  ASSERT_EQ(runs[0].width(), 13u);
  ASSERT_EQ(runs[0].height(), 10u);
  for (std::size_t i = 0; i < 130; ++i) {
    EXPECT_EQ(runs[0](i % 13, i / 13), *camera_pixel_at(*p, i)) << i;
  }
  EXPECT_EQ(runs[0](3, 0), a);
  EXPECT_EQ(runs[0](5, 5), b);
  EXPECT_EQ(at(base, 70), (CameraSample{70, 70.5f, -70}));  // the base is left as decoded
  // Copies share the recovered data and its merged image.
  const CameraPixels copy = *p;
  EXPECT_EQ(camera_pixels_slice(copy)->data(), runs[0].data());
}

TEST(CameraPixels, RecoveredWithoutBitsAndWithFewWords) {
  const SharedSamples base = ramp(20, 10);
  // Two words cover pixels 0 to 127 of 200, so 63 and 64 straddle the word boundary and 199 lies
  // past the set.
  auto none = CameraPixels::recovered(base, {0, 0}, {});
  ASSERT_TRUE(none);
  for (std::size_t i : {0u, 63u, 64u, 199u}) EXPECT_EQ(camera_pixel_at(*none, i), at(base, i));
  // Pixels beyond the bit set's words are never replaced.
  auto short_set = CameraPixels::recovered(base, {std::uint64_t{1}}, {CameraSample{9, 9, 9}});
  ASSERT_TRUE(short_set);
  EXPECT_EQ(camera_pixel_at(*short_set, 0), (CameraSample{9, 9, 9}));
  // Pixel 150 would need word 2, and this set has only word 0.
  EXPECT_EQ(camera_pixel_at(*short_set, 150), at(base, 150));
}

// On 70 pixels, the number of set bits must equal the number of values, and no bit may lie past
// the image. Two bits with one value fail, as does no bit with one value. Bit 64 + 6 = 70 is the
// first outside, and bit 69 is the last allowed.
TEST(CameraPixels, RecoveredInvariantsAreChecked) {
  const SharedSamples base = ramp(7, 10);
  EXPECT_FALSE(CameraPixels::recovered(base, {0b11}, {CameraSample{}}));
  EXPECT_FALSE(CameraPixels::recovered(base, {0}, {CameraSample{}}));
  EXPECT_FALSE(CameraPixels::recovered(base, {0, std::uint64_t{1} << 6}, {CameraSample{}}));
  EXPECT_TRUE(CameraPixels::recovered(base, {0, std::uint64_t{1} << 5}, {CameraSample{}}));
}

TEST(CameraPixels, BitRankIndexNeedsWordsThatFitTheImage) {
  const CameraSample a{7, 7, 7};
  // 100 pixels: two words; bit 99 is the last pixel, bit 100 lies beyond it.
  auto built = CameraPixels::bit_rank_index(ramp_image(10, 10), {0, std::uint64_t{1} << 35}, {a});
  ASSERT_TRUE(built);
  EXPECT_EQ(camera_pixel_at(built->first, 99), a);
  // The second result keeps the image's own sample where the first gives the replacement.
  EXPECT_EQ(camera_pixel_at(built->second, 99), (CameraSample{99.0f, 99.5f, -99.0f}));
  EXPECT_FALSE(CameraPixels::bit_rank_index(ramp_image(10, 10), {0, std::uint64_t{1} << 36}, {a}));
  // The word count must be exactly two here: one word is refused, though recovered accepts a short
  // set, and so is a third word. The last case has three bits for two values.
  EXPECT_FALSE(CameraPixels::bit_rank_index(ramp_image(10, 10), {0}, {a}));
  EXPECT_FALSE(CameraPixels::bit_rank_index(ramp_image(10, 10), {0, 0, 1}, {a}));
  EXPECT_FALSE(CameraPixels::bit_rank_index(ramp_image(10, 10), {0b111, 0}, {a, a}));
  // No bit set: both results are the image alone.
  auto plain = CameraPixels::bit_rank_index(ramp_image(8, 8), {0}, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(camera_pixel_at(plain->first, 5), (CameraSample{5.0f, 5.5f, -5.0f}));
}

TEST(CameraPixels, RangesBorrowUntouchedRowsAndMergeTheRest) {
  const CameraSample a{100, 100, 100}, b{200, 200, 200};
  // A 90 × 2 image with pixels 1 and 70 replaced.
  auto p =
      CameraPixels::recovered(ramp(90, 2), {std::uint64_t{1} << 1, std::uint64_t{1} << 6}, {a, b});
  ASSERT_TRUE(p);
  EXPECT_EQ(camera_pixel_at(*p, 70), b);
  EXPECT_EQ(camera_pixel_at(*p, 1), a);
  // The end is exclusive: 2 to 70 stops just short of replaced pixel 70 and starts just after
  // replaced pixel 1, which leaves 68 samples and nothing to merge.
  auto untouched = recovered_range(*p, 2, 70);
  ASSERT_TRUE(untouched);
  EXPECT_TRUE(untouched->copy.empty());  // borrowed from the image
  EXPECT_EQ(untouched->samples.size(), 68u);
  EXPECT_EQ(untouched->samples[0], (CameraSample{2.0f, 2.5f, -2.0f}));
  auto touched = recovered_range(*p, 0, 71);
  ASSERT_TRUE(touched);
  ASSERT_EQ(touched->samples.size(), 71u);
  EXPECT_EQ(touched->samples[1], a);
  EXPECT_EQ(touched->samples[70], b);
  // Across rows the run is a copy; out of range is refused.
  auto across = recovered_range(*p, 85, 95);
  ASSERT_TRUE(across);
  // Row 0 ends at pixel 89, so sample 5 of a run from 85 is pixel 90, the first of row 1.
  EXPECT_EQ(across->samples[5], (CameraSample{90.0f, 90.5f, -90.0f}));
  // The image has 180 pixels, so an end of 181 is one too far. The next case has its start after
  // its end.
  EXPECT_FALSE(recovered_range(*p, 5, 181));
  EXPECT_FALSE(copy_recovered_range(*p, 6, 5));
  // Once merged, a touched row is borrowed from the merged image.
  ASSERT_TRUE(dense_recovered_pixels(*p));
  auto merged = recovered_range(*p, 0, 71);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->copy.empty());
  EXPECT_EQ(merged->samples[70], b);
}

TEST(CameraPixels, TakeRecoveredValuesMovesOnlyWhatNobodyElseHolds) {
  // Handed over and held once: moved out.
  CameraImage image = ramp_image(4, 3);
  // The address is noted before the move, so that an equal address afterwards proves the samples
  // were not copied.
  const CameraSample* where = image.row(0);
  CameraPixels alone = CameraPixels::owned(std::move(image));
  auto taken = take_recovered_values(std::move(alone));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->row(0), where);
  // Shared twice: a copy, and the other holder's samples stay.
  CameraPixels first = CameraPixels::owned(ramp_image(4, 3));
  const CameraPixels second = first;
  // Passed as an lvalue, first keeps its hold beside second, so the samples cannot be moved out.
  auto copied = take_recovered_values(first);
  ASSERT_TRUE(copied);
  (*copied)(0, 0) = {9, 9, 9};
  EXPECT_EQ(camera_pixel_at(second, 0), (CameraSample{0.0f, 0.5f, -0.0f}));
  // Recovered pixels come with their replacements.
  const CameraSample a{5, 5, 5};
  auto recovered = CameraPixels::recovered(ramp(4, 3), {std::uint64_t{1} << 7}, {a});
  ASSERT_TRUE(recovered);
  auto values = take_recovered_values(*recovered);
  ASSERT_TRUE(values);
  // Bit 7 in a 4-wide image is column 3 of row 1, and its left neighbour, pixel 6, keeps the base
  // value.
  EXPECT_EQ((*values)(3, 1), a);
  EXPECT_EQ((*values)(2, 1), (CameraSample{6.0f, 6.5f, -6.0f}));
}

TEST(CameraPixels, U16PlaneSizes) {
  // A zero width is refused even though the empty list matches 0 × 5 samples.
  EXPECT_FALSE(make_u16_plane(0, 5, {}));
  EXPECT_FALSE(make_u16_plane(4, 4, std::vector<std::uint16_t>(15)));
  auto plane = make_u16_plane(4, 4, std::vector<std::uint16_t>(16, 3));
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->width, 4u);
  EXPECT_EQ(plane->height, 4u);
  EXPECT_EQ(plane->count, 16u);
  EXPECT_EQ((*plane->samples)[15], 3);
}

}  // namespace
}  // namespace trevanoke::raw
