/*
 * Checks the solver that straightens a photo from guides drawn along lines that should be upright
 * or level. Guides are made by projecting façade lines through a known camera tilt, solved, and
 * then measured for the angle left to their axis. The frame's two matrices link the coordinates: a
 * leads from centred display coordinates to photo unit positions, b leads back. Guides and
 * corrections are in unit positions, so angles are measured only after b has been applied. The
 * last tests cover storing the result in a recipe and finding the direction of a single group.
 */
#include "trevanoke/engine/geometry/upright_guided.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "trevanoke/engine/geometry/tests/upright_test_support.h"

namespace trevanoke::engine {
namespace {

using colour::Matrix3;
using testing::camera_tilt;

constexpr float kF = 0.8f;
constexpr float kDeg = 57.29578f;
using Point = std::array<float, 2>;

UprightFrame test_frame() {
  UprightFrame frame = upright_frame(3.0f, 2.0f, 0, false, false);
  // Set after the frame is made, so that solver and projected guides share one f. With different
  // values the tilt could not be undone exactly.
  frame.f = kF;
  return frame;
}

// A guide along the façade from a to b (centred façade coordinates), as drawn on the photo of
// a camera tilted by `tilt`, in photo unit positions.
model::UprightGuide guide_on(const Matrix3& tilt, Point a, Point b) {
  // The order matters: the tilt acts in centred coordinates, and only its result is turned into
  // unit positions.
  const Matrix3 to_photo = testing::rotation_homography(tilt, kF);
  const UprightFrame frame = test_frame();
  return {apply_homography(frame.a, apply_homography(to_photo, a)),
          apply_homography(frame.a, apply_homography(to_photo, b))};
}

model::UprightGuide vertical(const Matrix3& tilt, float x) {
  // With the width as 1, a 3:2 frame reaches about 0.333 up and down, so ends at ±0.25 leave room
  // for the tilt.
  return guide_on(tilt, {x, -0.25f}, {x, 0.25f});
}
model::UprightGuide horizontal(const Matrix3& tilt, float y) {
  return guide_on(tilt, {-0.35f, y}, {0.35f, y});
}

// How far a guide still deviates from its axis (degrees) once corrected.
float deviation(const Matrix3& correction, const model::UprightGuide& g, bool is_vertical) {
  const UprightFrame frame = test_frame();
  const auto a = apply_homography(frame.b, apply_homography(correction, g.a));
  const auto b = apply_homography(frame.b, apply_homography(correction, g.b));
  // Absolute differences make the result independent of which end was drawn first. atan2 also
  // copes with a guide exactly on its axis, where one difference is 0.
  const float dx = std::fabs(b[0] - a[0]), dy = std::fabs(b[1] - a[1]);
  return (is_vertical ? std::atan2(dx, dy) : std::atan2(dy, dx)) * kDeg;
}

TEST(GuidedUpright, FourGuidesUndoATiltedCamera) {
  const Matrix3 tilt = camera_tilt(8.0f, 3.0f);
  // Verticals and horizontals alternate, and the i % 2 test below relies on that order.
  const std::vector<model::UprightGuide> guides{vertical(tilt, -0.3f), horizontal(tilt, -0.2f),
                                                vertical(tilt, 0.3f), horizontal(tilt, 0.2f)};
  const GuidedSolve solved = solve_guided_upright(guides, test_frame());
  EXPECT_EQ(solved.status, kUprightNothingToReport);
  for (std::size_t i = 0; i < guides.size(); ++i) {
    EXPECT_LT(deviation(solved.correction, guides[i], i % 2 == 0), 0.02f) << i;
  }
  // In display terms the correction is the camera's rotation undone, up to the zoom and shift
  // that fit it to the frame: its perspective row is that of K · Tᵀ · K⁻¹.
  const UprightFrame frame = test_frame();
  // Read from the right: a to unit positions, then the correction, then b back to display
  // coordinates.
  const Matrix3 shown = colour::mat3_mul(colour::mat3_mul(frame.b, solved.correction), frame.a);
  const Matrix3 expected = testing::rotation_homography(testing::transposed(tilt), kF);
  // A homography is defined only up to a factor, so the entries are divided by the last one. A
  // zoom or shift applied afterwards leaves these two ratios unchanged.
  EXPECT_NEAR(shown[6] / shown[8], expected[6] / expected[8], 1e-4f);
  EXPECT_NEAR(shown[7] / shown[8], expected[7] / expected[8], 1e-4f);
}

TEST(GuidedUpright, GroupsOfGuidesStraightenWhatTheyCan) {
  const Matrix3 tilt = camera_tilt(6.0f, -4.0f);
  struct Case {
    const char* name;
    std::vector<model::UprightGuide> guides;
    // Runs parallel to guides: entry i says against which axis guide i is measured.
    std::vector<bool> vertical;
  };
  const Case cases[] = {
      {"two verticals", {vertical(tilt, -0.3f), vertical(tilt, 0.25f)}, {true, true}},
      {"two horizontals", {horizontal(tilt, -0.2f), horizontal(tilt, 0.22f)}, {false, false}},
      {"one of each", {vertical(tilt, 0.1f), horizontal(tilt, 0.15f)}, {true, false}},
      {"three and one",
       {vertical(tilt, -0.3f), vertical(tilt, 0.0f), vertical(tilt, 0.3f), horizontal(tilt, 0.2f)},
       {true, true, true, false}},
  };
  for (const Case& c : cases) {
    const GuidedSolve solved = solve_guided_upright(c.guides, test_frame());
    EXPECT_EQ(solved.status, kUprightNothingToReport) << c.name;
    // Identity is what the solver returns when it gives up, so even two guides of one kind have to
    // lead to a real correction.
    EXPECT_NE(solved.correction, colour::kIdentity3) << c.name;
    for (std::size_t i = 0; i < c.guides.size(); ++i) {
      EXPECT_LT(deviation(solved.correction, c.guides[i], c.vertical[i]), 0.05f) << c.name;
    }
  }
}

TEST(GuidedUpright, StatusBytesSayHowTheGuidesWereUsed) {
  const Matrix3 tilt = camera_tilt(6.0f, 2.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const model::UprightGuide v1 = vertical(tilt, -0.3f), v2 = vertical(tilt, 0.3f);
  const model::UprightGuide h1 = horizontal(tilt, -0.2f);
  // Its ends are only 0.01 of the photo's height apart, too close to give a usable direction.
  const model::UprightGuide short_guide{{0.5f, 0.5f}, {0.5f, 0.51f}};
  const model::UprightGuide broken{{nan, 0.2f}, {0.5f, 0.8f}};
  // Infinity is handled differently from NaN: a guide with a NaN is left out and the others still
  // solve, while this one makes the solver reject the result.
  const model::UprightGuide endless{{-std::numeric_limits<float>::infinity(), 0.5f}, {0.5f, 0.5f}};
  // A horizontal 2° off the others' vanishing direction.
  model::UprightGuide off = horizontal(tilt, 0.25f);
  // The guide is 0.7 long in façade coordinates, so 2° lifts its end by 0.7 × tan 2°, about 0.024;
  // divided by 2/3 that is about 0.037 in unit y.
  off.b[1] += 0.7f * std::tan(2.0f / kDeg) / (2.0f / 3.0f);  // display y is unit y · ay
  const Matrix3 steep = camera_tilt(70.0f, 0.0f);
  struct Case {
    const char* name;
    std::vector<model::UprightGuide> guides;
    std::uint8_t status;
    bool identity;
  };
  // A status other than nothing to report does not imply identity: a repeated vertical plus a
  // horizontal still yields a correction, as does the guide that stays 2° off.
  const Case cases[] = {
      {"no guide", {}, kGuidesDetermineNothing, true},
      {"one vertical", {v1}, kGuidesDetermineNothing, true},
      {"one horizontal", {h1}, kGuidesDetermineNothing, true},
      {"a short guide is ignored", {v1, short_guide, v2}, kGuideTooShort, false},
      {"a broken guide is ignored", {broken, v1, v2}, kGuideTooShort, false},
      {"an endless guide spoils the solve", {v1, v2, endless}, kGuidedRejected, true},
      {"the same guide twice", {v1, v1}, kGuidesOnOnePlane, true},
      {"on one plane, with a horizontal", {v1, v1, h1}, kGuidesOnOnePlane, false},
      {"a 70 degree tilt", {vertical(steep, -0.3f), vertical(steep, 0.3f)}, kGuidedRejected, true},
      {"a horizontal off by 2 degrees",
       {v1, v2, horizontal(tilt, -0.2f), off},
       kGuideStillOff,
       false},
  };
  for (const Case& c : cases) {
    const GuidedSolve solved = solve_guided_upright(c.guides, test_frame());
    EXPECT_EQ(solved.status, c.status) << c.name;
    EXPECT_EQ(solved.correction == colour::kIdentity3, c.identity) << c.name;
    // Holds for the NaN and infinite guides too: bad input must not leak into the matrix.
    for (const float v : solved.correction) EXPECT_TRUE(std::isfinite(v)) << c.name;
  }
  // Only the first four guides count: a fifth changes nothing.
  const std::vector<model::UprightGuide> four{v1, v2, h1, horizontal(tilt, 0.2f)};
  std::vector<model::UprightGuide> five = four;
  // A slanted guide that would visibly pull the solution if it were used.
  five.push_back({{0.1f, 0.1f}, {0.9f, 0.3f}});
  EXPECT_EQ(solve_guided_upright(five, test_frame()).correction,
            solve_guided_upright(four, test_frame()).correction);
  // And the short guide's neighbours solve as they would alone.
  EXPECT_EQ(solve_guided_upright(std::vector{v1, short_guide, v2}, test_frame()).correction,
            solve_guided_upright(std::vector{v1, v2}, test_frame()).correction);
}

TEST(GuidedUpright, StoresTheCorrectionAsTheGuidedEntry) {
  // The size has the 3:2 shape of test_frame, and the last argument must lead guided_upright to
  // the same f, because the stored matrix is compared exactly with a solve over test_frame.
  auto photo = testing::draw_photo(
      300, 200, colour::kIdentity3, [](float, float) { return 0.5f; }, kF * 36.0f);
  const Matrix3 tilt = camera_tilt(5.0f, 0.0f);
  model::Recipe r;
  r.upright.mode = model::UprightMode::kGuided;
  r.upright.guides = {vertical(tilt, -0.3f), vertical(tilt, 0.3f)};
  // The first three keys have to disappear with the new solution. "UprightFourSegment", without
  // the final s, is a near miss that must survive.
  r.upright.lightroom = {{"UprightGuidedDependentDigest", "a"},
                         {"UprightFourSegments", "b"},
                         {"UprightFourSegments_2", "c"},
                         {"UprightFourSegment", "d"},
                         {"UprightVersion", "e"}};

  // Fewer than five stored corrections: nothing changes.
  r.upright.corrections.assign(4, colour::kIdentity3);
  const model::Recipe before = r;
  EXPECT_EQ(guided_upright(r, photo->photo), kUprightNothingToReport);
  EXPECT_EQ(r, before);

  // The guided result belongs at index 5, so six entries let it be replaced in place without
  // changing the size.
  r.upright.corrections.assign(6, colour::kIdentity3);
  EXPECT_EQ(guided_upright(r, photo->photo), kUprightNothingToReport);
  ASSERT_EQ(r.upright.corrections.size(), 6u);
  EXPECT_EQ(r.upright.corrections[5],
            solve_guided_upright(r.upright.guides, test_frame()).correction);
  EXPECT_EQ(r.upright.lightroom.size(), 2u);
  EXPECT_TRUE(r.upright.lightroom.contains("UprightFourSegment"));
  EXPECT_TRUE(r.upright.lightroom.contains("UprightVersion"));
  EXPECT_TRUE(model::validate_upright(r.upright));
}

TEST(GuidedUpright, GroupDirectionOfOneGroup) {
  // Two guides along the image's own verticals meet straight down.
  const std::vector<LineSegment> straight{{-0.2f, -0.2f, -0.2f, 0.2f}, {0.3f, -0.1f, 0.3f, 0.3f}};
  // Lines parallel in the image meet at infinity, so their common direction has no depth part. Its
  // sign is arbitrary, hence the absolute value below.
  const GuideDirection d = guide_group_direction(straight, kF);
  EXPECT_EQ(d.kind, 2);
  EXPECT_EQ(d.status, kUprightNothingToReport);
  EXPECT_NEAR(std::fabs(d.direction[1]), 1.0f, 1e-6f);
  // The kind tells how much is known: 0 without guides, 1 when they share one plane through the
  // camera, 2 when two planes cut in a direction.
  EXPECT_EQ(guide_group_direction({}, kF).kind, 0);
  const GuideDirection same =
      guide_group_direction(std::vector<LineSegment>{straight[0], straight[0]}, kF);
  EXPECT_EQ(same.kind, 1);
  EXPECT_EQ(same.status, kGuidesOnOnePlane);
  // The fitted perpendicular of the straight-down direction lies level.
  const colour::Vec3 h = fit_perpendicular_direction(
      {0.0f, 1.0f, 0.0f}, std::vector<LineSegment>{{-0.3f, 0.1f, 0.3f, 0.1f}}, kF);
  EXPECT_NEAR(h[1], 0.0f, 1e-6f);
  EXPECT_NEAR(std::fabs(h[0]), 1.0f, 1e-6f);
}

}  // namespace
}  // namespace trevanoke::engine
