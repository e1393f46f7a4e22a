// Straighten angle estimation on a real photo turned by netpbm's pnmrotate, the rotation that
// levels it again, and the edge cases of the estimate and of rotate_to_fill.
#include <gtest/gtest.h>

#include "trevanoke/cull/straighten.h"
#include "trevanoke/cull/tests/photo_fixtures.h"

namespace trevanoke::cull {
namespace {

using testing::kMatePhotos;

// The photo at 640 pixels turned by `degrees` (counter-clockwise) with pnmrotate, its centre cut
// out so that no filled corner remains.
RgbImage turned_photo(const char* name, float degrees) {
  const std::string command = "djpeg -ppm " + testing::quoted(kMatePhotos / name) +
                              " | pamscale -xyfit 640 640 | pnmrotate " + std::to_string(degrees) +
                              " | pamtopnm 2>/dev/null";
  auto turned = testing::read_ppm_from(command);
  if (!turned) return {};
  const uint32_t w = turned->width * 6 / 10;
  const uint32_t h = turned->height * 6 / 10;
  return copy_region(turned->view(), (turned->width - w) / 2, (turned->height - h) / 2, w, h);
}

TEST(StraightenOnPhotos, RecoversAKnownRotation) {
  TREVANOKE_NEED_PHOTOS();
  // The photo's own horizon leans by about 1.3°: every turn is measured from that.
  const RgbImage level = turned_photo("Storm.jpg", 0.0f);
  ASSERT_GT(level.width, 0u);
  const float own = estimate_straighten_angle(level.view());
  EXPECT_NEAR(own, -1.3f, 0.2f);
  for (float degrees : {3.0f, -3.0f, 6.5f, -6.5f}) {
    const RgbImage tilted = turned_photo("Storm.jpg", degrees);
    const float angle = estimate_straighten_angle(tilted.view());
    EXPECT_NEAR(angle - own, degrees, 0.2f) << degrees;
    EXPECT_EQ(std::round(angle * 100) / 100, angle);  // two decimals
    // Turning by the estimate levels the photo again: under half a degree is left (the other
    // direction would have doubled the tilt).
    const RgbImage straightened = rotate_to_fill(tilted.view(), angle);
    EXPECT_LT(std::fabs(estimate_straighten_angle(straightened.view())), 0.5f) << degrees;
  }
  // A tilt of about 9.2° is reported as 9; one of about 12° is beyond 9.5 and reported as 0.
  EXPECT_EQ(estimate_straighten_angle(turned_photo("Storm.jpg", 10.5f).view()), 9.0f);
  EXPECT_EQ(estimate_straighten_angle(turned_photo("Storm.jpg", 13.3f).view()), 0.0f);
}

TEST(Straighten, SmallImagesThinningAndCopies) {
  RgbImage low{200, 47, std::vector<uint8_t>(200 * 47 * 3, 0)};
  for (std::size_t i = 0; i < low.bytes.size(); i += 7) low.bytes[i] = 255;
  EXPECT_EQ(estimate_straighten_angle(low.view()), 0.0f);
  RgbImage flat{300, 200, std::vector<uint8_t>(300 * 200 * 3, 90)};
  EXPECT_EQ(estimate_straighten_angle(flat.view()), 0.0f);

  std::vector<EdgePoint> points(6001, EdgePoint{1, 2, 0.5f});
  for (std::size_t i = 0; i < points.size(); ++i) points[i].x = static_cast<float>(i);
  thin_edge_points(points);
  ASSERT_EQ(points.size(), 2001u);
  EXPECT_EQ(points[1].x, 3.0f);
  EXPECT_EQ(points[1].weight, 1.5f);
  std::vector<EdgePoint> few(3000, EdgePoint{0, 0, 1});
  thin_edge_points(few);
  EXPECT_EQ(few.size(), 3000u);

  // Projection: points on one row fill one bin; below v = 2 a bin does not count.
  const std::vector<EdgePoint> row(10, EdgePoint{0, 4, 1});
  const ProjectionScore on_row = projection_score(row, {}, {.count = 40, .offset = 20}, 0.0f);
  EXPECT_EQ(on_row.score, 100.0);
  EXPECT_EQ(on_row.peak, 10.0f);
  EXPECT_EQ(projection_score(std::span(row).first(2), {}, {.count = 40, .offset = 20}, 0.0f).score,
            0.0);

  // Under 0.001° or under 8 pixels: a copy. A turn keeps the size and fills every pixel.
  RgbImage small{7, 20, std::vector<uint8_t>(7 * 20 * 3, 3)};
  EXPECT_EQ(rotate_to_fill(small.view(), 10).bytes, small.bytes);
  EXPECT_EQ(rotate_to_fill(flat.view(), 0.0005f).bytes, flat.bytes);
  const RgbImage turned = rotate_to_fill(flat.view(), 5);
  EXPECT_EQ(turned.width, 300u);
  EXPECT_EQ(turned.bytes, flat.bytes);  // a flat image stays flat: no empty corner
}

}  // namespace
}  // namespace trevanoke::cull
