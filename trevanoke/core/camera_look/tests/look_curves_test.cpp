// The look curve: the inverse of sampled curves and of the default tone curve, curves from
// control points, the quantile first guesses and the refit recovering a known curve.
#include "trevanoke/core/camera_look/solve/look_curves.h"

#include <gtest/gtest.h>

#include "trevanoke/core/camera_look/solve/look_solver.h"
#include "trevanoke/core/camera_look/tests/look_fixture.h"

namespace trevanoke::core::look {
namespace {

using testing::base_profile;

bool never_falls_within_unit(const model::SampledCurve& c) {
  if (c.size() != model::kSampledCurveSize) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!std::isfinite(c[i]) || c[i] < 0.0f || c[i] > 1.0f) return false;
    if (i > 0 && c[i] < c[i - 1]) return false;
  }
  return true;
}

TEST(LookCurves, InverseOfIdentityAndOfAFlatStep) {
  std::vector<float> identity(4097);
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<float>(i) / 4096.0f;
  const CurveTable inverse = invert_sampled_curve(identity);
  for (std::size_t j = 0; j < inverse.size(); j += 256) {
    EXPECT_NEAR(inverse[j], static_cast<float>(j) / 4096.0f, 1e-6f);
  }
  // Samples 0..2047 at 0, the rest at 1: the target 0.5 lies on the flat step from 2047 to 2048.
  std::vector<float> step(4097, 1.0f);
  std::fill(step.begin(), step.begin() + 2048, 0.0f);
  EXPECT_NEAR(invert_sampled_curve(step)[2048], (2047.0f + 0.5f) / 4096.0f, 1e-6f);
}

TEST(LookCurves, DefaultCurveInverseEndsAtOneAndUndoesTheCurve) {
  const CurveTable& inverse = inverse_default_curve_table();
  EXPECT_EQ(inverse[4096], 1.0f);
  for (float x : {0.1f, 0.3f, 0.6f, 0.9f}) {
    const float y = engine::tone_curve_value(model::default_tone_curve(), x);
    EXPECT_NEAR(curve_table_value(inverse, y), x, 2e-3f) << x;
  }
  const std::vector<ControlPoint> ends{{0.0f, 0.0f}, {1.0f, 1.0f}};
  const model::SampledCurve undo = curve_from_control_points(ends);
  EXPECT_EQ(undo.front(), 0.0f);
  EXPECT_NEAR(undo.back(), 1.0f, 1e-6f);
  EXPECT_TRUE(never_falls_within_unit(undo));
}

TEST(LookCurves, ControlPointValueBetweenAndBeyondThePoints) {
  const std::vector<ControlPoint> p{{0.0f, 0.0f}, {0.5f, 0.8f}, {1.0f, 1.0f}};
  EXPECT_FLOAT_EQ(control_point_value(p, 0.25f), 0.4f);
  EXPECT_FLOAT_EQ(control_point_value(p, 0.75f), 0.9f);
  EXPECT_FLOAT_EQ(control_point_value(p, -1.0f), 0.0f);
  EXPECT_FLOAT_EQ(control_point_value(p, 2.0f), 1.0f);
}

TEST(LookCurves, QuantileGuessOfDegenerateInputsStaysARisingCurve) {
  // A flat photo, a photo of NaN and lists of different lengths all give a usable curve.
  const std::vector<Rgb> flat(300, Rgb{0.3f, 0.3f, 0.3f});
  const std::vector<Rgb> nan(300, Rgb{NAN, NAN, NAN});
  const std::vector<Rgb> spread = testing::photo_colours(257, 3);
  EXPECT_TRUE(never_falls_within_unit(initial_look_curve(flat, spread)));
  EXPECT_TRUE(never_falls_within_unit(initial_look_curve(nan, nan)));
  EXPECT_TRUE(never_falls_within_unit(initial_luminance_curve(spread, flat)));
  EXPECT_TRUE(never_falls_within_unit(initial_look_curve(spread, testing::photo_colours(1000, 4))));
}

// Pairs rendered through a neutral table and a known curve: the refit recovers the curve.
TEST(LookCurves, RefitRecoversAKnownCurve) {
  const interop::CameraLookFit neutral = neutral_look_fit();
  const model::Table table{{72, 8, 8}, neutral.table, true};
  const model::SampledCurve truth = testing::lifted_curve();
  const std::vector<Rgb> photo = testing::photo_colours(3000, 7);
  const std::vector<Rgb> preview = testing::render_all(table, truth, photo);
  auto curve = refit_look_curve(base_profile(), neutral, photo, preview);
  ASSERT_TRUE(curve) << curve.error().message;
  EXPECT_TRUE(never_falls_within_unit(*curve));
  for (float x : {0.2f, 0.4f, 0.6f, 0.8f}) {
    EXPECT_NEAR(curve_table_value(*curve, x), curve_table_value(truth, x), 0.02f) << x;
  }
}

TEST(LookCurves, RefitOnAProfileThatHasALookIsRefused) {
  model::CameraProfile with_look = base_profile();
  with_look.enhanced = model::Enhanced{};
  const std::vector<Rgb> photo = testing::photo_colours(300, 1);
  EXPECT_FALSE(refit_look_curve(with_look, neutral_look_fit(), photo, photo));
}

}  // namespace
}  // namespace trevanoke::core::look
