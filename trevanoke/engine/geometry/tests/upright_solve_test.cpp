/*
 * Checks the Upright solver end to end and in its small operations. The façade tests draw a photo
 * with a known camera tilt, let resolve_upright fill the recipe, then trace points of the rendered
 * output back through build_geometry to the façade, where leftover lean or tilt is read in
 * degrees. The ResolveUpright tests turn to when stored corrections are recomputed, which entries
 * survive, and what photos without lines give; marker matrices and stray lightroom entries show
 * there whether an analysis ran. The remaining tests cover the fit of a homography to the frame,
 * the frame's orientation, the rotation between directions and the focal length.
 */
#include "trevanoke/engine/geometry/upright_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/tests/upright_test_support.h"
#include "trevanoke/engine/geometry/upright_guided.h"

namespace trevanoke::engine {
namespace {

using colour::Matrix3;
using testing::camera_tilt;
using testing::radians;

constexpr float kDeg = 57.29578f;
constexpr std::uint32_t kWidth = 768, kHeight = 512;

model::Recipe recipe_in(model::UprightMode mode) {
  model::Recipe r;
  r.upright.mode = mode;
  return r;
}

// Where the rendered output's points (u, v) come from on the façade, through the recipe's real
// render geometry and the photo's camera model.
std::array<float, 2> facade_point(const model::Recipe& recipe, const Matrix3& to_facade, float u,
                                  float v) {
  DefaultCropFrame frame;
  frame.size = {kWidth, kHeight};
  const Geometry g = build_geometry(frame, {kWidth, kHeight}, recipe, 0);
  const auto p = g.source(u, v);
  // Both axes are divided by the longer side, as draw_photo does; a different unit would put the
  // points elsewhere on the façade. Source position (383.5, 255.5) becomes (0, 0), the half pixel
  // turning an index into a pixel centre.
  const float side = static_cast<float>(kWidth);
  const std::array<float, 2> centred{(p[0] + 0.5f - kWidth / 2.0f) / side,
                                     (p[1] + 0.5f - kHeight / 2.0f) / side};
  return apply_homography(to_facade, centred);
}

// The largest angle (degrees) by which a vertical line of the rendered output leans on the
// façade, over three columns: 0 when the render shows the façade's verticals upright.
float worst_vertical_lean(const model::Recipe& recipe, const Matrix3& to_facade) {
  float worst = 0.0f;
  for (const float u : {0.2f, 0.5f, 0.8f}) {
    const auto top = facade_point(recipe, to_facade, u, 0.15f);
    const auto bottom = facade_point(recipe, to_facade, u, 0.85f);
    // Taking both differences as absolute values makes the lean unsigned, so columns leaning to
    // opposite sides, as converging verticals do, cannot cancel.
    worst = std::max(
        worst, std::atan2(std::fabs(bottom[0] - top[0]), std::fabs(bottom[1] - top[1])) * kDeg);
  }
  return worst;
}

// How far the output's top edge tilts on the façade (degrees): 0 when the horizon is level.
float top_edge_tilt(const model::Recipe& recipe, const Matrix3& to_facade) {
  // Both points lie on the output's middle row (v = 0.5). The resulting angle is signed, so a
  // caller that wants its size has to take the absolute value.
  const auto left = facade_point(recipe, to_facade, 0.2f, 0.5f);
  const auto right = facade_point(recipe, to_facade, 0.8f, 0.5f);
  return std::atan2(right[1] - left[1], right[0] - left[0]) * kDeg;
}

// The photo is drawn once and shared by the tests of this suite, so a test may change its own
// recipe but must leave photo_ as it found it.
class KeystonedFacade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tilt_ = camera_tilt(8.0f, 3.0f);
    // The raw pointer takes ownership from the unique_ptr; TearDownTestSuite deletes it.
    photo_ = testing::tilted_facade(kWidth, kHeight, tilt_).release();
    // A rotation's transpose is its inverse, so this undoes the camera tilt. The focal length has
    // to equal tilted_facade's default of 28, or the measurements would use another camera than
    // the drawing did.
    to_facade_ = testing::rotation_homography(testing::transposed(tilt_), 28.0f / 36.0f);
  }
  static void TearDownTestSuite() { delete photo_; }
  static inline Matrix3 tilt_;
  static inline Matrix3 to_facade_;
  static inline testing::SyntheticPhoto* photo_ = nullptr;
};

TEST_F(KeystonedFacade, TheShotLeansAndConverges) {
  // The fixture itself: uncorrected, the verticals lean by several degrees.
  EXPECT_GT(worst_vertical_lean(model::Recipe{}, to_facade_), 3.0f);
}

TEST_F(KeystonedFacade, VerticalAndFullModesBringVerticalsUpright) {
  for (const auto mode : {model::UprightMode::kVertical, model::UprightMode::kFull}) {
    model::Recipe r = recipe_in(mode);
    EXPECT_EQ(resolve_upright(r, photo_->photo), kUprightNothingToReport);
    ASSERT_EQ(r.upright.corrections.size(), 5u);
    // Entry 0 stays the identity whichever mode asked for the analysis; the measured corrections
    // follow it.
    EXPECT_EQ(r.upright.corrections[0], colour::kIdentity3);
    EXPECT_LT(worst_vertical_lean(r, to_facade_), 0.3f) << static_cast<int>(mode);
    EXPECT_TRUE(model::validate_upright(r.upright));
  }
}

TEST_F(KeystonedFacade, FullModeAlsoSquaresTheHorizontals) {
  model::Recipe r = recipe_in(model::UprightMode::kFull);
  resolve_upright(r, photo_->photo);
  // The 3° roll and the pitch both have to be undone for this to hold, since uprighting the
  // verticals alone does not fix the direction of the horizontals.
  EXPECT_LT(std::fabs(top_edge_tilt(r, to_facade_)), 0.3f);
}

TEST_F(KeystonedFacade, LevelModeOnlyTakesOutTheRoll) {
  model::Recipe r = recipe_in(model::UprightMode::kLevel);
  resolve_upright(r, photo_->photo);
  // Level mode's correction is entry 3. Elements 6 and 7 are the x and y terms of the homography's
  // divisor; with both at zero the divisor is the same at every point, so parallel lines stay
  // parallel.
  const Matrix3& c = r.upright.corrections[3];
  // No perspective part, and the centre column upright on the façade.
  EXPECT_NEAR(c[6], 0.0f, 1e-4f);
  EXPECT_NEAR(c[7], 0.0f, 1e-4f);
  const auto top = facade_point(r, to_facade_, 0.5f, 0.2f);
  const auto bottom = facade_point(r, to_facade_, 0.5f, 0.8f);
  // The vertical difference keeps its sign here: if the output were upside down on the façade it
  // would be negative, the angle would exceed 90° and the check would fail.
  EXPECT_LT(std::atan2(std::fabs(bottom[0] - top[0]), bottom[1] - top[1]) * kDeg, 0.3f);
  // The converging verticals stay converging.
  EXPECT_GT(worst_vertical_lean(r, to_facade_), 1.0f);
}

TEST_F(KeystonedFacade, AutoModeCorrectsPartOfThePitch) {
  model::Recipe r = recipe_in(model::UprightMode::kAuto);
  resolve_upright(r, photo_->photo);
  // The uncorrected lean is the yardstick, so the upper bound below follows the fixture's tilt
  // rather than a fixed number of degrees.
  const float before = worst_vertical_lean(model::Recipe{}, to_facade_);
  const float after = worst_vertical_lean(r, to_facade_);
  // An 8° pitch is damped to about a quarter of it: the lean shrinks, but does not vanish.
  EXPECT_LT(after, 0.6f * before);
  EXPECT_GT(after, 0.3f);
}

TEST_F(KeystonedFacade, OneAnalysisServesEveryAutomaticMode) {
  model::Recipe r = recipe_in(model::UprightMode::kVertical);
  resolve_upright(r, photo_->photo);
  const auto stored = r.upright.corrections;
  for (const auto mode : {model::UprightMode::kAuto, model::UprightMode::kFull,
                          model::UprightMode::kLevel, model::UprightMode::kVertical}) {
    r.upright.mode = mode;
    // This entry is a probe. An analysis empties the lightroom map, so finding the entry still
    // there after resolve_upright shows that the stored corrections were reused.
    r.upright.lightroom["crs:UprightVersion"] = "151388160";
    EXPECT_EQ(resolve_upright(r, photo_->photo), kUprightNothingToReport);
    EXPECT_EQ(r.upright.corrections, stored);
    EXPECT_EQ(r.upright.lightroom.size(), 1u);  // no re-analysis
  }
}

TEST_F(KeystonedFacade, AutomaticStraightenMeasuresTheRoll) {
  model::Recipe r;
  r.straighten = 1.5f;
  // The pending request carries the angle that was set when it was made. It is carried out here
  // because the recipe's angle is still that same 1.5.
  r.straighten_auto = model::AutoStraighten::pending(1.5f);
  EXPECT_EQ(resolve_upright(r, photo_->photo), kUprightNothingToReport);
  ASSERT_TRUE(r.straighten_auto.has_value());
  EXPECT_EQ(r.straighten_auto->state(), model::AutoStraighten::State::kMeasured);
  EXPECT_EQ(r.straighten_auto->angle(), r.straighten);
  // The size matches the fixture's 3° roll; the sign is left open. The old 1.5 is replaced, not
  // added to.
  EXPECT_NEAR(std::fabs(r.straighten), 3.0f, 0.3f);
  EXPECT_TRUE(r.upright.corrections.empty());  // mode off: no Upright analysis

  // A pending request the user has since overridden stays as it is.
  model::Recipe moved;
  // The recipe's 2.0 no longer equals the 1.5 in the request, which is how an override is
  // recognised.
  moved.straighten = 2.0f;
  moved.straighten_auto = model::AutoStraighten::pending(1.5f);
  resolve_upright(moved, photo_->photo);
  EXPECT_EQ(moved.straighten, 2.0f);
  EXPECT_EQ(moved.straighten_auto->state(), model::AutoStraighten::State::kPending);
}

// ---- when the analysis runs, and what it keeps

Matrix3 marker(float v) {
  // The identity with a shift of v in x. The blank photo's analysis gives identities, so a marker
  // that is still in place was not recomputed.
  return {1, 0, v, 0, 1, 0, 0, 0, 1};
}

// Runs each mode with a given number of stored corrections and checks three signs of an analysis
// together: the returned status, the replaced entries and the emptied lightroom map.
TEST(ResolveUpright, AnalysesOnlyWhileTheModesCorrectionIsMissing) {
  const auto blank = testing::draw_photo(
      64, 48, colour::kIdentity3, [](float, float) { return 0.5f; }, 28.0f);
  struct Case {
    model::UprightMode mode;
    std::size_t stored;
    bool guides;
    bool analysed;
  };
  // A mode's correction counts as present once the list reaches its entry: Auto needs 2 entries,
  // Vertical 5 and Guided 6. So Auto with 1 stored is analysed and with 2 it is not. Guided also
  // needs guides to have anything to solve.
  const Case cases[] = {
      {model::UprightMode::kOff, 0, false, false},
      {model::UprightMode::kVertical, 5, false, false},
      {model::UprightMode::kVertical, 4, false, true},
      {model::UprightMode::kAuto, 1, false, true},
      {model::UprightMode::kAuto, 2, false, false},
      {model::UprightMode::kGuided, 5, false, false},  // no guides
      {model::UprightMode::kGuided, 6, true, false},   // already solved
      {model::UprightMode::kGuided, 3, true, true},
  };
  for (const Case& c : cases) {
    model::Recipe r = recipe_in(c.mode);
    for (std::size_t i = 0; i < c.stored; ++i) r.upright.corrections.push_back(marker(0.01f));
    if (c.guides) r.upright.guides.push_back({{0.5f, 0.1f}, {0.52f, 0.9f}});
    r.upright.lightroom["crs:UprightFourSegments_0"] = "x";
    // Only the last case solves guides. Its single, nearly upright guide fixes one plane but no
    // rotation, so the status is 0; the other cases have nothing to report and give 255.
    EXPECT_EQ(resolve_upright(r, blank->photo), c.guides && c.analysed ? 0 : 255);
    // The size test comes first because the Off case stores nothing and has no entry 1 to read.
    // Entry 1 is compared because an analysis rewrites it in any mode.
    const bool replaced =
        r.upright.corrections.size() >= 2 && r.upright.corrections[1] != marker(0.01f);
    EXPECT_EQ(replaced, c.analysed) << static_cast<int>(c.mode) << " " << c.stored;
    EXPECT_EQ(r.upright.lightroom.empty(), c.analysed);
  }
}

TEST(ResolveUpright, GuidedModeWithFiveCorrectionsSolvesOnlyTheGuides) {
  const auto blank = testing::draw_photo(
      64, 48, colour::kIdentity3, [](float, float) { return 0.5f; }, 28.0f);
  model::Recipe r = recipe_in(model::UprightMode::kGuided);
  r.upright.corrections.assign(5, marker(0.01f));
  // Both guides run mostly downwards and so count as verticals. One leans by +0.02 and the other
  // by -0.03, so they converge and call for a real rotation.
  r.upright.guides = {{{0.3f, 0.1f}, {0.32f, 0.9f}}, {{0.7f, 0.1f}, {0.67f, 0.9f}}};
  EXPECT_EQ(resolve_upright(r, blank->photo), kUprightNothingToReport);
  ASSERT_EQ(r.upright.corrections.size(), 6u);
  // The automatic entries come through unchanged: with five present, only the sixth is missing and
  // no line analysis is due.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.upright.corrections[i], marker(0.01f));
  EXPECT_NE(r.upright.corrections[5], colour::kIdentity3);
}

TEST(ResolveUpright, AGuidedCorrectionWithoutGuidesSurvivesAReanalysis) {
  model::Recipe r = recipe_in(model::UprightMode::kVertical);
  r.upright.corrections.assign(6, marker(0.01f));
  r.upright.corrections[5] = marker(0.05f);
  // No photo is passed. Without guides the sixth entry is carried over rather than solved, while
  // the first five are replaced.
  EXPECT_EQ(store_upright_corrections(r, std::vector<Matrix3>(5, colour::kIdentity3), nullptr),
            kUprightNothingToReport);
  ASSERT_EQ(r.upright.corrections.size(), 6u);
  EXPECT_EQ(r.upright.corrections[4], colour::kIdentity3);
  EXPECT_EQ(r.upright.corrections[5], marker(0.05f));

  // With guides, the stored entry is not kept: guided Upright recomputes it.
  r.upright.guides = {{{0.3f, 0.1f}, {0.32f, 0.9f}}, {{0.7f, 0.1f}, {0.67f, 0.9f}}};
  const auto blank = testing::draw_photo(
      64, 48, colour::kIdentity3, [](float, float) { return 0.5f; }, 28.0f);
  // The photo is needed this time, as the guides are solved again in its frame.
  store_upright_corrections(r, std::vector<Matrix3>(5, colour::kIdentity3), &blank->photo);
  ASSERT_EQ(r.upright.corrections.size(), 6u);
  EXPECT_NE(r.upright.corrections[5], marker(0.05f));
}

TEST(ResolveUpright, PhotosWithoutLinesGiveIdentityCorrections) {
  const auto flat = testing::draw_photo(
      300, 200, colour::kIdentity3, [](float, float) { return 0.4f; }, 28.0f);
  // Scattered damaged pixels (not numbers, infinities) on a flat wall.
  auto damaged = testing::draw_photo(
      300, 200, colour::kIdentity3, [](float, float) { return 0.3f; }, 28.0f);
  base::Image3F& pixels = *damaged->pixels.dense();
  // Rows are 7 apart and columns 13 apart. The odd column step makes x alternate between even and
  // odd, so a row holds both NaN and infinity, and y % 3 spreads the damage over the three colour
  // planes.
  for (std::size_t y = 0; y < 200; y += 7) {
    for (std::size_t x = y % 5; x < 300; x += 13) {
      pixels.plane(y % 3)(x, y) = (x % 2 == 0) ? std::numeric_limits<float>::quiet_NaN()
                                               : std::numeric_limits<float>::infinity();
    }
  }
  // Two further extremes: an image of 2 × 2 pixels, and a photo description that was never given
  // any pixels.
  const testing::SyntheticPhoto tiny(base::Image3F::create(2, 2).value());
  const UprightPhoto without_pixels;
  for (const UprightPhoto* photo : std::initializer_list<const UprightPhoto*>{
           &flat->photo, &damaged->photo, &tiny.photo, &without_pixels}) {
    model::Recipe r = recipe_in(model::UprightMode::kAuto);
    // The request matches the recipe's angle of 0, so it is live; it is dropped because no roll
    // could be measured, not because it was overridden.
    r.straighten_auto = model::AutoStraighten::pending(0.0f);
    EXPECT_EQ(resolve_upright(r, *photo), kUprightNothingToReport);
    // Nothing to measure: the request is dropped and the angle kept.
    EXPECT_FALSE(r.straighten_auto.has_value());
    EXPECT_EQ(r.straighten, 0.0f);
    ASSERT_EQ(r.upright.corrections.size(), 5u);
    EXPECT_TRUE(model::validate_upright(r.upright));
    for (const Matrix3& c : r.upright.corrections) {
      for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(c[i], colour::kIdentity3[i], 1e-4f);
    }
  }
}

// ---- the fit of a homography to the frame

TEST(CorrectionFromHomography, TheIdentityNeedsNoZoomAndNoShift) {
  const UprightFrame frame = upright_frame(3.0f, 2.0f, 0, false, false);
  const float hx = frame.ax / 2.0f, hy = frame.ay / 2.0f;
  const std::array<std::array<float, 2>, 4> corners{{{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}}};
  const auto t = find_covering_offset(corners, corners, 1.0f);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)[0], 0.0f);
  EXPECT_EQ((*t)[1], 0.0f);
  // With the same corners on both sides, scale 1 fits exactly. At 0.99 no offset can make up for
  // the missing size, so the search must report failure instead of a near miss.
  EXPECT_FALSE(find_covering_offset(corners, corners, 0.99f).has_value());
  const Matrix3 c = correction_from_homography(frame, colour::kIdentity3, 4);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(c[i], colour::kIdentity3[i], 1e-5f);
}

TEST(CorrectionFromHomography, ATenDegreeRollIsNotZoomedInLevelModeButFitInAutoMode) {
  const UprightFrame frame = upright_frame(3.0f, 2.0f, 0, false, false);
  const float a = radians(10.0f);
  const Matrix3 roll{std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
  // In display terms: B · C · A, the correction seen in centred coordinates.
  const auto displayed = [&](const Matrix3& c) {
    // A takes centred display positions to photo unit positions and B goes the other way, so this
    // product shows the stored correction in the coordinates in which the roll was written.
    return colour::mat3_mul(colour::mat3_mul(frame.b, c), frame.a);
  };
  const Matrix3 level = displayed(correction_from_homography(frame, roll, 3));
  EXPECT_NEAR(level[0], std::cos(a), 1e-5f);  // scale 1: a pure rotation
  EXPECT_NEAR(level[3], std::sin(a), 1e-5f);
  EXPECT_NEAR(level[2], 0.0f, 1e-6f);
  const Matrix3 fitted = displayed(correction_from_homography(frame, roll, 1));
  // The rotated picture shown whole: its width scaled to the frame's.
  const float hx = frame.ax / 2.0f, hy = frame.ay / 2.0f;
  // Width of the box around the turned frame. For a 3:2 frame at 10° it is cos 10° + 2/3 · sin 10°
  // ≈ 1.10 times the frame's width, so the expected scale is about 0.91.
  const float extent = 2.0f * (hx * std::cos(a) + hy * std::sin(a));
  EXPECT_NEAR(fitted[0], std::cos(a) * frame.ax / extent, 1e-5f);
}

TEST(CorrectionFromHomography, AFoldedHomographyGivesTheIdentityRatherThanAnInvalidRecipe) {
  const UprightFrame frame = upright_frame(3.0f, 2.0f, 0, false, false);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The inputs are an all-zero matrix, one with a NaN, and one whose divisor 40x - 1 changes sign
  // at x = 0.025, inside the frame, so that the picture folds over.
  for (const Matrix3& h : {Matrix3{0, 0, 0, 0, 0, 0, 0, 0, 0}, Matrix3{1, 0, 0, 0, 1, 0, 0, 0, nan},
                           Matrix3{1, 0, 0, 0, 1, 0, 40, 0, -1}}) {
    model::StoredUpright u;
    u.corrections = {colour::kIdentity3, correction_from_homography(frame, h, 2)};
    EXPECT_TRUE(model::validate_upright(u));
  }
}

// ---- the small operations

TEST(UprightFrame, MatchesTheRenderGeometrysOrientation) {
  // A maps centred display positions to photo unit positions exactly as the render geometry's
  // flips and turns do.
  for (std::uint8_t turns = 0; turns < 4; ++turns) {
    for (const bool flip : {false, true}) {
      Geometry g;
      g.oriented = {300.0f, 200.0f};
      g.turns = turns;
      g.flip_x = flip;
      // Turns and the horizontal flip are tried in all eight combinations, since the order in
      // which they are applied matters once both are present.
      const UprightFrame frame = upright_frame(300.0f, 200.0f, turns, flip, false);
      for (const auto& p : {std::array<float, 2>{0.1f, 0.2f}, std::array<float, 2>{0.9f, 0.6f}}) {
        const auto expected = g.orient(p[0], p[1]);
        const auto got =
            apply_homography(frame.a, {(p[0] - 0.5f) * frame.ax, (p[1] - 0.5f) * frame.ay});
        EXPECT_NEAR(got[0], expected[0], 1e-6f) << int{turns} << flip;
        EXPECT_NEAR(got[1], expected[1], 1e-6f) << int{turns} << flip;
      }
    }
  }
  // A frame without size falls back to the identity and an extent of 1, even though a turn and a
  // flip are requested.
  const UprightFrame degenerate = upright_frame(0.0f, 0.0f, 1, true, false);
  EXPECT_EQ(degenerate.a, colour::kIdentity3);
  EXPECT_EQ(degenerate.ax, 1.0f);
}

TEST(RotationBetween, TurnsOneDirectionOntoAnother) {
  const colour::Vec3 a{0.1f, 0.9f, -0.2f};
  const colour::Vec3 b{0.0f, 1.0f, 0.0f};
  const colour::Vec3 turned = colour::mat3_mul_vec(rotation_between(a, b), a);
  // A rotation keeps lengths, so the result must lie on the y axis at a's own length, √0.86 ≈
  // 0.927, not at 1.
  const float n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  EXPECT_NEAR(turned[0], 0.0f, 1e-6f);
  EXPECT_NEAR(turned[1], n, 1e-6f);
  EXPECT_NEAR(turned[2], 0.0f, 1e-6f);
  EXPECT_EQ(rotation_between(b, b), colour::kIdentity3);
  // Opposite directions have no unique axis to turn about, so the identity is returned. The second
  // vector has length 2: inputs need not be unit vectors.
  EXPECT_EQ(rotation_between(b, {0.0f, -2.0f, 0.0f}), colour::kIdentity3);
}

TEST(NormalisedFocalLength, UsesTheBestFocalDataAndTheCropFactor) {
  struct Case {
    float focal, focal35;
    std::string_view make, model;
    float expected;
  };
  // A positive 35 mm value wins: 75 / 36 ≈ 2.08. Otherwise the focal length is multiplied by
  // 1.5226, or by 0.79 for a Fujifilm GFX, and without either length 35 / 36 is used. Zero and
  // negative lengths count as missing. The make is matched in any letter case but not with a
  // trailing space, and the model's "GFX" is case-sensitive.
  const Case cases[] = {
      {50, 75, "Canon", "EOS", 75.0f / 36.0f},
      {50, 0, "Canon", "EOS", 50.0f * 1.5226f / 36.0f},
      {50, 0, "FUJIFILM", "GFX 50S", 50.0f * 0.79f / 36.0f},
      {50, 0, "fujiFilm", "GFX100", 50.0f * 0.79f / 36.0f},
      {50, 0, "FUJIFILM", "X-T3", 50.0f * 1.5226f / 36.0f},
      {50, 0, "FUJIFILM", "gfx 50S", 50.0f * 1.5226f / 36.0f},
      {50, 0, "FUJIFILM ", "GFX 50S", 50.0f * 1.5226f / 36.0f},
      {0, 0, "Canon", "EOS", 35.0f / 36.0f},
      {-1, -1, "", "", 35.0f / 36.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(normalised_focal_length(c.focal, c.focal35, c.make, c.model), c.expected)
        << c.make << " " << c.model;
  }
}

}  // namespace
}  // namespace trevanoke::engine
