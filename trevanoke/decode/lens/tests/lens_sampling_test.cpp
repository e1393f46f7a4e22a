// The shared sampling of maker lens models: the corner grid, the spline, the odd-polynomial fit
// and the 4 × 4 solver, on known polynomials and on inputs they must refuse.
#include "trevanoke/decode/lens/lens_sampling.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::decode::lens {
namespace {

TEST(LensSampling, CornerRadiusAndCropCentre) {
  EXPECT_NEAR(corner_radius(0.5f, 0.5f, 6000, 4000), 1.0f, 1e-6f);
  EXPECT_NEAR(corner_radius(0.25f, 0.5f, 4000, 3000), std::sqrt(3000.0 * 3000 + 1500 * 1500) / 2500,
              1e-5);
  EXPECT_EQ(corner_radius(0.3f, 0.5f, 0, 4000), 1.0f);

  LensPhoto p{6000, 4000, 5980, 3980, 10, 10};
  EXPECT_EQ(photo_crop_centre(p), (std::array<float, 2>{0.5f, 0.5f}));
  p.crop_left = 20;
  EXPECT_NEAR(photo_crop_centre(p)[0], 0.501667f, 1e-5f);
  // A crop whose position the file does not give is centred, not pushed 65535 pixels away.
  p.crop_left = p.crop_top = 0xFFFF;
  EXPECT_EQ(photo_crop_centre(p), (std::array<float, 2>{0.5f, 0.5f}));
  p.crop_width = 0;
  EXPECT_EQ(photo_crop_centre(p), (std::array<float, 2>{0.5f, 0.5f}));
}

TEST(LensSampling, SplineThroughItsKnotsAndRecoveringLines) {
  auto flat = natural_cubic_spline({1, 1, 1});
  ASSERT_TRUE(flat);
  for (double x : {0.0, 0.3, 0.77, 1.0}) EXPECT_DOUBLE_EQ(spline_value(*flat, x), 1.0);
  auto line = natural_cubic_spline({1, 2});
  ASSERT_TRUE(line);
  EXPECT_DOUBLE_EQ(spline_value(*line, 0.25), 1.25);
  EXPECT_DOUBLE_EQ(spline_value(*line, 2.0), 3.0);  // extrapolated
  // A natural spline recovers any straight line exactly, and passes through every knot of a
  // curved table.
  auto ramp = natural_cubic_spline({0.5, 0.75, 1.0, 1.25, 1.5, 1.75});
  ASSERT_TRUE(ramp);
  for (int i = 0; i <= 50; ++i)
    EXPECT_NEAR(spline_value(*ramp, i / 50.0), 0.5 + 1.25 * i / 50.0, 1e-12);
  std::vector<double> y;
  for (int i = 0; i <= 16; ++i) y.push_back(1 + 0.03 * std::pow(i / 16.0, 3) - 0.01 * i / 16.0);
  auto curve = natural_cubic_spline(y);
  ASSERT_TRUE(curve);
  for (int i = 0; i <= 16; ++i) EXPECT_NEAR(spline_value(*curve, i / 16.0), y[i], 1e-12) << i;
  EXPECT_EQ(spline_value(*curve, 1.0), y.back());
  curve->divisor = 2;
  EXPECT_NEAR(scaled_spline_value(*curve, 0.5), spline_value(*curve, 0.5) / 2, 1e-15);
  // Degenerate tables are refused rather than evaluated.
  EXPECT_FALSE(natural_cubic_spline({}));
  EXPECT_FALSE(natural_cubic_spline({1.0}));
  EXPECT_FALSE(natural_cubic_spline({1.0, NAN, 1.0}));
  EXPECT_FALSE(natural_cubic_spline({1.0, INFINITY}));
}

TEST(LensSampling, SolverRecoversKnownUnknownsAndRefusesSingularSystems) {
  const std::array<double, 4> x{1.5, -2.0, 0.25, 3.0};
  const std::array<std::array<double, 4>, 4> a{
      {{2, 1, 0, 1}, {1, 3, 1, 0}, {0, 1, 4, 1}, {1, 0, 1, 5}}};
  Matrix4x5 m{};
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) m[r][c] = a[r][c], m[r][4] += a[r][c] * x[c];
  }
  auto solved = solve_linear4(m);
  ASSERT_TRUE(solved);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR((*solved)[i], x[i], 1e-12);

  Matrix4x5 equal_rows = m;
  equal_rows[2] = equal_rows[1];
  EXPECT_FALSE(solve_linear4(equal_rows));
  // Rows equal but for rounding noise: numerically singular, refused rather than answered with
  // enormous coefficients.
  Matrix4x5 nearly = m;
  nearly[2] = nearly[1];
  nearly[2][0] += 1e-15;
  EXPECT_FALSE(solve_linear4(nearly));
  EXPECT_FALSE(solve_linear4(Matrix4x5{}));
  Matrix4x5 nan = m;
  nan[3][4] = NAN;
  EXPECT_FALSE(solve_linear4(nan));
  Matrix4x5 huge = m;
  huge[0][4] = 1e308, huge[1][4] = -1e308;
  auto overflow = solve_linear4(huge);
  if (overflow) {
    for (double v : *overflow) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(LensSampling, OddPolynomialFitsRecoverStraightProfilesAndRefuseBadBreakpoints) {
  // All breakpoints beyond x: the fit sees only the segment from the origin to (b0, t0).
  auto beyond = fit_odd_polynomial({200, 300, 400, 500}, {2, 3, 5, 8}, 100);
  ASSERT_TRUE(beyond);
  EXPECT_NEAR(beyond->c[0], 2.0 / 200, 1e-12);
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(beyond->c[i], 0, 1e-10);
  EXPECT_EQ(beyond->x, 100);
  // A profile that is the odd polynomial itself at the breakpoints fits close to it.
  const auto odd = [](double w) { return 0.01 * w + 0.002 * w * w * w; };
  std::array<double, 4> b{}, t{};
  for (int k = 0; k < 4; ++k) b[k] = 250.0 * (k + 1), t[k] = 1000 * odd(b[k] / 1000);
  auto fitted = fit_odd_polynomial(b, t, 1000);
  ASSERT_TRUE(fitted);
  for (double w : {0.25, 0.5, 0.75, 1.0}) {
    const double c = fitted->c[0] * w + fitted->c[1] * w * w * w + fitted->c[2] * std::pow(w, 5) +
                     fitted->c[3] * std::pow(w, 7);
    EXPECT_NEAR(c, odd(w), 2e-4) << w;
  }
  EXPECT_FALSE(fit_odd_polynomial({100, 100, 300, 400}, t, 1000));
  EXPECT_FALSE(fit_odd_polynomial({100, 200, 150, 400}, t, 1000));
  EXPECT_FALSE(fit_odd_polynomial(b, {1, NAN, 1, 1}, 1000));
  EXPECT_FALSE(fit_odd_polynomial(b, t, 0));
  EXPECT_FALSE(fit_odd_polynomial(b, t, NAN));
}

TEST(LensSampling, MakerModelTablesSampleTheModelOrRefuseIt) {
  const LensPhoto photo{4000, 3000};
  const double h = half_diagonal(4000, 3000);
  LensNotes notes;
  // r → r (1 + 0.05 r²) in a unit of the half diagonal: the factor at each knot is the model's.
  auto t = maker_model_tables(
      photo, h, {0.5f, 0.5f},
      [](double r) -> std::optional<double> { return r * (1 + 0.05 * r * r); },
      AberrationModels{[](double) { return 1.001; }, [](double r) { return 1 - 0.001 * r; }},
      "Test built-in", notes);
  ASSERT_TRUE(t.distortion);
  ASSERT_TRUE(t.aberration);
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(t.distortion->radii.size(), 33u);
  for (std::size_t j = 0; j < 33; ++j) {
    const double r = std::max(double(t.distortion->radii[j]), 1e-4);
    EXPECT_NEAR(t.distortion->values[j], 1 + 0.05 * r * r, 1e-6) << j;
    EXPECT_NEAR(t.aberration->second.values[j], 1 - 0.001 * r * (1 + 0.05 * r * r), 1e-6);
  }
  // The identity makes no distortion table; the aberration is kept.
  notes.clear();
  auto id = maker_model_tables(
      photo, 1.0, {0.5f, 0.5f}, [](double r) -> std::optional<double> { return r; },
      AberrationModels{[](double) { return 1.001; }, [](double) { return 1.0; }}, "T", notes);
  EXPECT_FALSE(id.distortion);
  EXPECT_TRUE(id.aberration);
  // A model that folds back, fails, or gives NaN: neither table, and a note says why.
  for (DistortionModel bad : std::vector<DistortionModel>{
           [](double r) -> std::optional<double> { return r < 1000 ? r : 2000 - r; },
           [](double r) -> std::optional<double> {
             if (r > 1500) return std::nullopt;
             return r;
           },
           [](double r) -> std::optional<double> { return r > 100 ? NAN : r; }}) {
    notes.clear();
    auto none = maker_model_tables(
        photo, 1.0, {0.5f, 0.5f}, bad,
        AberrationModels{[](double) { return 1.01; }, [](double) { return 1.01; }}, "T", notes);
    EXPECT_FALSE(none.distortion);
    EXPECT_FALSE(none.aberration);
    EXPECT_EQ(notes.size(), 1u);
  }
  EXPECT_FALSE(maker_model_tables(
                   LensPhoto{}, 1.0, {0.5f, 0.5f},
                   [](double r) -> std::optional<double> { return 2 * r; }, std::nullopt, "T",
                   notes)
                   .distortion);
}

}  // namespace
}  // namespace trevanoke::decode::lens
