// The image type: row layout, views, explicit copies and size checks.
#include "trevanoke/base/image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace trevanoke::base {
namespace {

// Checks the memory layout and ownership rules of the planar image types. Row sizes are computed
// first, then a filled plane is read back through views and sub-views to show that both address
// the same samples. Copies must be requested by name and own separate memory, for single planes
// and for three-channel images alike. Creation yields a plane, possibly empty, or an error of kind
// kTooLarge.
TEST(ImageTest, RowsAreAlignedPaddedAndOffTwoKibMultiples) {
  struct Case {
    std::size_t width;
    std::size_t sample_size;
  };
  for (const Case c : {Case{1, 2}, Case{991, 2}, Case{992, 2}, Case{1024, 2}, Case{4000, 4},
                       Case{6000, 2}, Case{496, 4}, Case{3, 12}, Case{1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.sample_size);
    const std::size_t bytes = image_row_bytes(c.width, c.sample_size);
    EXPECT_EQ(bytes % kImageAlignment, 0u);
    // A width of 1024 two-byte samples is 2048 bytes before padding, the plainest way to land on a
    // multiple this must avoid.
    EXPECT_NE(bytes % 2048, 0u);
    EXPECT_EQ(bytes % c.sample_size, 0u);
    EXPECT_GE(bytes, c.width * c.sample_size + kImageRowPadding);
  }
  // The product overflows size_t, and zero is how the function reports it.
  EXPECT_EQ(image_row_bytes(SIZE_MAX / 2, 4), 0u);
}

TEST(ImageTest, PlaneRowsStartAlignedAndViewsAddressTheSameSamples) {
  auto plane = Plane<std::uint16_t>::create(1000, 7);
  ASSERT_TRUE(plane.has_value());
  for (std::size_t y = 0; y < plane->height(); ++y) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane->row(y)) % kImageAlignment, 0u);
    // Each sample gets its own value, at most 999 + 6000 = 6999, which fits 16 bits. The view from
    // (10, 2) therefore starts at 10 + 2000 = 2010.
    for (std::size_t x = 0; x < plane->width(); ++x) (*plane)(x, y) = uint16_t(x + 1000 * y);
  }
  PlaneView<const std::uint16_t> sub = plane->const_view().sub(10, 2, 5, 3);
  EXPECT_EQ(sub.width(), 5u);
  EXPECT_EQ(sub.height(), 3u);
  EXPECT_EQ(sub.pitch(), plane->pitch());
  EXPECT_EQ(sub(0, 0), 2010);
  EXPECT_EQ(sub(4, 2), 4014);
  // An origin just past the last row and column is allowed when the size is zero.
  EXPECT_TRUE(plane->view().sub(1000, 7, 0, 0).empty());
}

TEST(ImageTest, CopyIsExplicitAndDeep) {
  static_assert(!std::is_copy_constructible_v<Plane<float>>);
  static_assert(!std::is_copy_constructible_v<Image3<float>>);
  static_assert(std::is_nothrow_move_constructible_v<Plane<float>>);
  auto plane = Plane<float>::filled(3, 2, 1.5f);
  ASSERT_TRUE(plane.has_value());
  auto copy = plane->copy();
  ASSERT_TRUE(copy.has_value());
  (*plane)(1, 1) = 9.0f;
  EXPECT_EQ((*copy)(1, 1), 1.5f);
  EXPECT_NE(copy->row(0), plane->row(0));
}

TEST(ImageTest, ThreeChannelImagesArePlanarAndCopyEveryPlane) {
  auto image = Image3F::create(4, 3);
  ASSERT_TRUE(image.has_value());
  for (std::size_t c = 0; c < 3; ++c) image->plane(c).fill(float(c));
  auto copy = image->copy();
  ASSERT_TRUE(copy.has_value());
  ImageView3<const float> view = copy->view();
  EXPECT_EQ(view.width(), 4u);
  EXPECT_EQ(view.plane(2)(3, 2), 2.0f);
  EXPECT_NE(view.plane(0).data(), view.plane(1).data());
  // Sample (1, 1) of this sub-view is sample (2, 2) of the image.
  EXPECT_EQ(view.sub(1, 1, 2, 2).plane(1)(1, 1), 1.0f);
}

TEST(ImageTest, EmptyAndImpossibleSizes) {
  auto empty = Plane<std::uint16_t>::create(0, 100);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->view().data(), nullptr);

  // A size read from a damaged file must fail cleanly, never allocate or wrap around.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{SIZE_MAX, 1},
                      {1u << 20, 1u << 20},
                      {SIZE_MAX / 64, SIZE_MAX / 64}}) {
    // The middle size needs 2^41 bytes, which does not overflow a 64-bit size, so an overflow
    // check alone would let it through.
    auto r = Plane<std::uint16_t>::create(w, h);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kTooLarge);
  }
}

}  // namespace
}  // namespace trevanoke::base
