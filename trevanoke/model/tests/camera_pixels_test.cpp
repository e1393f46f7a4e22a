/*
 * Checks the storage forms of CameraPixels: owned samples, a shared buffer, and a shared buffer
 * with recovered samples laid over it. camera_pixel_at reads one sample, while camera_pixels_slice
 * gives one contiguous run, which for recovered pixels is merged once and shared by copies. Both
 * must give the same sample for an index.
 */
#include "trevanoke/model/camera_pixels.h"

#include <gtest/gtest.h>

#include <thread>

namespace trevanoke::model {
namespace {

// Samples differ by index and channel, so a wrong index or a swapped channel shows: index 7 holds
// {7, 7.5, -7}.
SharedSamples ramp(std::size_t n) {
  std::vector<CameraSample> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = {float(i), float(i) + 0.5f, -float(i)};
  return std::make_shared<const std::vector<CameraSample>>(std::move(s));
}

TEST(CameraPixels, OwnedAndShared) {
  const SharedSamples base = ramp(10);
  const CameraPixels owned = CameraPixels::owned(*base);
  const CameraPixels shared = CameraPixels::shared(base);
  for (const CameraPixels* p : {&owned, &shared}) {
    EXPECT_EQ(p->size(), 10u);
    EXPECT_EQ(camera_pixel_at(*p, 7), (CameraSample{7.0f, 7.5f, -7.0f}));
    EXPECT_EQ(camera_pixels_slice(*p).size(), 10u);
    // An index outside the image is refused, not read.
    EXPECT_FALSE(camera_pixel_at(*p, 10));
  }
  EXPECT_EQ(camera_pixels_slice(shared).data(), base->data());  // no copy
  EXPECT_FALSE(camera_pixel_at(CameraPixels(), 0));
  EXPECT_TRUE(camera_pixels_slice(CameraPixels::shared(nullptr)).empty());
}

TEST(CameraPixels, RecoveredLookupAndMergedRun) {
  const SharedSamples base = ramp(130);
  const CameraSample a{100, 100, 100};
  const CameraSample b{200, 200, 200};
  std::vector<std::uint64_t> words(3, 0);
  // Pixel i is bit i % 64 of word i / 64, so pixel 70 is bit 6 of word 1. The values follow the
  // set bits in ascending order: a belongs to pixel 3, b to pixel 70.
  words[0] = std::uint64_t{1} << 3;
  words[1] = std::uint64_t{1} << (70 - 64);
  auto p = CameraPixels::recovered(base, words, {a, b});
  ASSERT_TRUE(p);
  EXPECT_EQ(camera_pixel_at(*p, 3), a);
  EXPECT_EQ(camera_pixel_at(*p, 70), b);
  EXPECT_EQ(camera_pixel_at(*p, 69), (*base)[69]);
  EXPECT_EQ(camera_pixel_at(*p, 129), (*base)[129]);
  EXPECT_FALSE(camera_pixel_at(*p, 130));

  // No slice has been asked for yet, so the four threads compete to build the run; equal data
  // pointers show that they were handed the same buffer.
  std::vector<std::span<const CameraSample>> runs(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { runs[t] = camera_pixels_slice(*p); });
  for (auto& th : threads) th.join();
  for (const auto& run : runs) EXPECT_EQ(run.data(), runs[0].data());  // built once
  ASSERT_EQ(runs[0].size(), 130u);
  for (std::size_t i = 0; i < 130; ++i) {
    EXPECT_EQ(runs[0][i], *camera_pixel_at(*p, i)) << i;
  }
  EXPECT_EQ(runs[0][3], a);
  EXPECT_EQ(runs[0][70], b);
  // Copies share the recovered data and its merged run.
  const CameraPixels copy = *p;
  EXPECT_EQ(camera_pixels_slice(copy).data(), runs[0].data());
}

TEST(CameraPixels, RecoveredWithoutBitsAndWithFewWords) {
  const SharedSamples base = ramp(200);
  auto none = CameraPixels::recovered(base, {0, 0}, {});
  ASSERT_TRUE(none);
  for (std::size_t i : {0u, 63u, 64u, 199u}) EXPECT_EQ(camera_pixel_at(*none, i), (*base)[i]);
  // Pixels beyond the bit set's words are never replaced.
  auto short_set = CameraPixels::recovered(base, {std::uint64_t{1}}, {CameraSample{9, 9, 9}});
  ASSERT_TRUE(short_set);
  EXPECT_EQ(camera_pixel_at(*short_set, 0), (CameraSample{9, 9, 9}));
  EXPECT_EQ(camera_pixel_at(*short_set, 150), (*base)[150]);
}

TEST(CameraPixels, RecoveredInvariantsAreChecked) {
  const SharedSamples base = ramp(70);
  // The number of set bits must equal the number of values, so two bits or none with one value are
  // refused. Bits must also lie inside the image: with 70 pixels, bit 6 of word 1 is pixel 70, one
  // past the end, while bit 5 is the last pixel, 69.
  EXPECT_FALSE(CameraPixels::recovered(base, {0b11}, {CameraSample{}}));
  EXPECT_FALSE(CameraPixels::recovered(base, {0}, {CameraSample{}}));
  EXPECT_FALSE(CameraPixels::recovered(base, {0, std::uint64_t{1} << 6}, {CameraSample{}}));
  EXPECT_TRUE(CameraPixels::recovered(base, {0, std::uint64_t{1} << 5}, {CameraSample{}}));
}

}  // namespace
}  // namespace trevanoke::model
