/*
 * Turns calibration rows into the correction for one photo. Rows are first interpolated to the
 * photo's focal length, aperture and distance, and the results are then laid out as tables over
 * the radius from the optical centre. The outcome carries issues beside the correction, so a photo
 * can lose one part, such as vignetting, and still keep the others. Exact comparisons are used
 * where a row must pass through unchanged.
 */
#include "trevanoke/lens/lensfun_correction.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::lens {
namespace {

using model::DistortionModelKind;

model::DistortionRow poly3(float focal, float k1) {
  return {focal, {DistortionModelKind::kPoly3, k1, 0, 0}};
}
model::DistortionRow ptlens(float focal, float a, float b, float c) {
  return {focal, {DistortionModelKind::kPtlens, a, b, c}};
}

model::LensfunCalibration zoom() {
  model::LensfunCalibration c;
  c.crop = 1.5f;
  c.aspect = 1.5f;
  c.focal = {24, 70};
  return c;
}

// The crop fills the whole 6000 x 4000 image from its origin, and its 3:2 aspect and default crop
// factor equal those of zoom(). A test therefore sees only the effect of what it changes.
LensfunFrame frame(float crop = 1.5f) {
  return {0, 0, 6000, 4000, 6000, 4000, crop};
}

std::vector<std::string> messages(const LensfunOutcome& o) {
  std::vector<std::string> out;
  for (const auto& i : o.issues) out.push_back(lensfun_issue_message(i));
  return out;
}

TEST(InterpolateDistortion, EndsAndModelChoice) {
  model::LensfunCalibration c = zoom();
  c.distortion = {poly3(50, 0.01f)};
  // A photo outside the calibrated rows takes the nearest row as it stands; nothing is
  // extrapolated.
  EXPECT_EQ(interpolate_distortion(c, 18)->c1, 0.01f);
  EXPECT_EQ(interpolate_distortion(c, 200)->c1, 0.01f);
  // Coefficients of different models can't be blended, so the nearest row picks the model. At 28
  // that is the row at 24 (4 away against 7), at 30 the one at 35 (5 against 6). Since 30 lies
  // below the first ptlens row, that row's 0.02 is used unchanged.
  c.distortion = {poly3(24, 0.01f), ptlens(35, 0.02f, 0, 0), ptlens(50, 0.03f, 0, 0)};
  EXPECT_EQ(interpolate_distortion(c, 28)->kind, DistortionModelKind::kPoly3);
  auto at30 = interpolate_distortion(c, 30);
  EXPECT_EQ(at30->kind, DistortionModelKind::kPtlens);
  EXPECT_EQ(at30->c1, 0.02f);
  c.distortion = {ptlens(35, 0.5f, 0.25f, 0.25f)};  // central term 0: unusable
  EXPECT_FALSE(interpolate_distortion(c, 35));
  // Of two rows at the same focal length the first one counts, even with a later row to blend
  // towards.
  c.distortion = {poly3(24, 0.01f), poly3(24, 0.05f), poly3(70, 0.03f)};
  EXPECT_EQ(interpolate_distortion(c, 24)->c1, 0.01f);
  // Inside: a uniform Catmull-Rom over c x focal, divided by the photo's focal.
  c.distortion = {poly3(24, 0.01f), poly3(70, 0.03f)};
  const float t = (40.0f - 24.0f) / 46.0f;
  // With just two rows both tangents are p2 - p1, and the cubic runs along a straight line: 0.24 +
  // 1.86 * 0.348 = 0.887, and divided by 40 this is about 0.0222. Blending the coefficients
  // directly would give 0.0170. The cubic stays written out because the comparison is exact and a
  // shorter form could round differently.
  const double p1 = 0.01f * 24.0f, p2 = 0.03f * 70.0f, m = p2 - p1;
  const double tt = t;
  const double v = (2 * tt * tt * tt - 3 * tt * tt + 1) * p1 +
                   (tt * tt * tt - 2 * tt * tt + tt) * m + (-2 * tt * tt * tt + 3 * tt * tt) * p2 +
                   (tt * tt * tt - tt * tt) * m;
  EXPECT_EQ(interpolate_distortion(c, 40)->c1, static_cast<float>(v) / 40.0f);
}

TEST(InterpolateVignetting, NearestRowsOnly) {
  model::LensfunCalibration c = zoom();
  c.vignetting = {{24, 8, 1000, -0.3f, 0, 0}, {24, 16, 1000, -0.1f, 0, 0}};
  // f/2.8 is still close enough to the f/8 row to use it, f/1.4 is not. Too far from the rows, a
  // photo gets no vignetting data, and an aperture of 0 gives none either.
  EXPECT_TRUE(interpolate_vignetting(c, 24, 2.8f, 1000));
  EXPECT_FALSE(interpolate_vignetting(c, 24, 1.4f, 1000));
  EXPECT_EQ(interpolate_vignetting(c, 24, 16, 1000)->k1, -0.1f);
  EXPECT_FALSE(interpolate_vignetting(c, 24, 0, 1000));
}

TEST(LensfunCorrection, FatalIssues) {
  model::LensfunCalibration c = zoom();
  c.distortion = {poly3(24, 0.01f)};
  c.type = model::LensProjection::kFisheyeThoby;
  EXPECT_EQ(messages(build_lensfun_correction(c, frame(), 30, 4, 1000, "L")),
            (std::vector<std::string>{"is for a fisheye (Thoby) lens, which isn't supported"}));
  // The type holds either a known projection or free text, and free text is repeated in the
  // message as it was written.
  c.type = std::string("Fisheye");
  EXPECT_EQ(messages(build_lensfun_correction(c, frame(), 30, 4, 1000, "L")),
            (std::vector<std::string>{"is for a Fisheye lens, which isn't supported"}));
  c.type = model::LensProjection::kRectilinear;
  // A larger crop factor means a smaller calibrated image circle, so data taken at 1.6 doesn't
  // reach the corners of a photo at 1.5. The match needn't be exact, though: 1.55 still passes.
  c.crop = 1.6f;
  EXPECT_EQ(build_lensfun_correction(c, frame(1.5f), 30, 4, 1000, "L").issues[0].kind,
            LensfunIssue::Kind::kLargerCropFactor);
  EXPECT_TRUE(build_lensfun_correction(c, frame(1.55f), 30, 4, 1000, "L").correction);
  // A range of 24 to 70 can't stand in for a missing focal length, unlike that of a prime lens.
  EXPECT_EQ(messages(build_lensfun_correction(c, frame(1.6f), 0, 4, 1000, "L")),
            (std::vector<std::string>{"needs the focal length, which this photo doesn't record"}));
  // A frame without area, or an optical centre outside the image, has its own message.
  auto empty = build_lensfun_correction(c, {0, 0, 0, 1000, 6000, 1000, 1.6f}, 30, 4, 1000, "L");
  ASSERT_EQ(empty.issues.size(), 1u);
  EXPECT_EQ(empty.issues[0].kind, LensfunIssue::Kind::kOutsideImage);
  c.centre = {1.5f, 0.0f};
  auto outside =
      build_lensfun_correction(c, {5000, 0, 1000, 1000, 6000, 1000, 1.6f}, 30, 4, 1000, "L");
  EXPECT_EQ(messages(outside),
            (std::vector<std::string>{"puts the lens's optical centre outside this photo"}));
  // The boundary itself still counts as inside. Other issues may arise for this frame, so only the
  // one kind is ruled out.
  c.centre = {1.0f, 0.0f};
  auto edge =
      build_lensfun_correction(c, {5000, 0, 1000, 1000, 6000, 1000, 1.6f}, 30, 4, 1000, "L");
  for (const LensfunIssue& i : edge.issues) EXPECT_NE(i.kind, LensfunIssue::Kind::kOutsideImage);
}

TEST(LensfunCorrection, NonFatalIssuesDropOnlyTheirPart) {
  model::LensfunCalibration c = zoom();
  c.focal = {50, 50};
  c.distortion = {poly3(50, 0.01f)};
  c.vignetting = {{50, 4, 1000, -0.3f, 0, 0}};
  auto o = build_lensfun_correction(c, frame(), 0, 0, 1000, "L");  // a prime: F = 50
  ASSERT_TRUE(o.correction);
  EXPECT_TRUE(o.correction->distortion);
  EXPECT_FALSE(o.correction->vignetting);
  EXPECT_EQ(messages(o),
            (std::vector<std::string>{"can't correct vignetting without the photo's aperture"}));
  // The vignetting row from above is still in place, so all three parts fail, and they are
  // reported in a fixed order: distortion, lateral CA, vignetting. With no part left there is no
  // correction.
  c.distortion = {poly3(50, 2.0f)};  // values far outside 0.2..5
  c.tca = {{50, {model::TcaModelKind::kLinear, 9.0f, 9.0f, 0, 0, 0, 0}}};
  o = build_lensfun_correction(c, frame(), 50, 0, 1000, "L");
  EXPECT_EQ(messages(o),
            (std::vector<std::string>{"gives an unusable distortion correction here",
                                      "gives an unusable lateral CA correction here",
                                      "can't correct vignetting without the photo's aperture"}));
  EXPECT_FALSE(o.correction);
  // A calibration without rows has nothing to apply, which isn't an issue. Callers must allow for
  // an outcome that holds neither a correction nor a message.
  model::LensfunCalibration empty = zoom();
  o = build_lensfun_correction(empty, frame(), 30, 4, 1000, "L");
  EXPECT_TRUE(o.issues.empty());
  EXPECT_FALSE(o.correction);
}

TEST(LensfunCorrection, CentreAndFlags) {
  model::LensfunCalibration c = zoom();
  c.tca = {{30, {model::TcaModelKind::kLinear, 1.0005f, 0.9995f, 0, 0, 0, 0}}};
  auto o = build_lensfun_correction(c, frame(), 30, 4, 1000, "Lensfun: L");
  ASSERT_TRUE(o.correction);
  EXPECT_EQ(o.correction->name, "Lensfun: L");
  EXPECT_EQ(o.correction->centre_x, 0.5f);
  EXPECT_TRUE(o.correction->ca_at_distorted_radius);
  // A freshly built correction is switched off; whoever uses it has to enable it.
  EXPECT_FALSE(o.correction->enabled);
  // Centre at the image centre: the tables reach 1.02 (CA range with no distortion).
  EXPECT_FLOAT_EQ(o.correction->ca_red->radii.back(), 1.02f);
}

}  // namespace
}  // namespace trevanoke::lens
