/*
 * Tests the ridge solvers one at a time and then the model built on them, mostly with data whose
 * answer is known beforehand. Solver tests use small systems worked by hand or a linear relation
 * without noise. Model tests train on one seeded draw of a formula and measure the error on a
 * second draw of it. The rest pin the guards: refused input, clamping, replaced NaN values, and
 * white balance that stays unlearned when too few samples are flagged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "extensions/ai_adjust/ridge_model.h"
#include "extensions/ai_adjust/ridge_solvers.h"

namespace pelquora::ai_adjust {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Both ends are included: 4 of 10 indices lie 9 / 3 = 3 apart. Asking for more than there are
// gives each index once, without repeats.
TEST(RidgeSolvers, EvenlySpacedIndices) {
  EXPECT_EQ(evenly_spaced_indices(10, 4), (std::vector<std::size_t>{0, 3, 6, 9}));
  EXPECT_EQ(evenly_spaced_indices(3, 5), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(evenly_spaced_indices(5000, 4000).back(), 4999u);
}

TEST(RidgeSolvers, CholeskySolvesAndRefusesWhatIsNotPositiveDefinite) {
  // A = [[4, 2], [2, 3]], B = A * [[1, -1], [2, 0.5]].
  const std::vector<double> a{4, 2, 2, 3};
  // Two right-hand sides are solved together, stored row by row: 4*1 + 2*2 = 8 and 4*(-1) + 2*0.5
  // = -3 make the first row.
  const std::vector<double> b{8, -3, 8, -0.5};
  const auto x = cholesky_solve(a, 2, b, 2);
  ASSERT_TRUE(x);
  const double expected[] = {1, -1, 2, 0.5};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR((*x)[static_cast<std::size_t>(i)], expected[i], 1e-12);
  // Eliminating the first column leaves 1 - 2*2 = -3 as the second pivot, which has no real square
  // root.
  EXPECT_FALSE(cholesky_solve(std::vector<double>{1, 2, 2, 1}, 2, b, 2));
  // NaN compares false with 0 in either direction, yet it must count as a failed pivot, or it
  // would spread through the solution.
  EXPECT_FALSE(cholesky_solve(std::vector<double>{std::nan(""), 0, 0, 1}, 2, b, 2));
}

TEST(RidgeSolvers, FarthestPointsStartNearTheMeanAndSpreadOut) {
  std::vector<std::vector<float>> points;
  // The values -5 to 5 sit at indices 0 to 10, so the point at the mean has index 5. The result is
  // in ascending order of index, not in the order of picking.
  for (int i = -5; i <= 5; ++i) points.push_back({static_cast<float>(i)});
  // The origin first, then an end (the earlier, -5), then the other end.
  EXPECT_EQ(farthest_point_subset(points, 3), (std::vector<std::size_t>{0, 5, 10}));
  EXPECT_EQ(farthest_point_subset(points, 20).size(), points.size());
}

// Samples of a known linear relation: slider 0 = 2 z0 - z1 + 0.5, slider 11 = z0 on the flagged.
struct Made {
  std::vector<std::vector<float>> z;
  std::vector<SliderValues> y;
  std::vector<uint8_t> flags;
  std::vector<float> w;
  RidgeSamples samples() const { return {z, y, flags, w}; }
};

Made linear_samples(std::size_t n, uint8_t flag) {
  Made m;
  // The seed fixes the generator, but the standard leaves the normal distribution's algorithm
  // open. Values may differ between libraries, so tests compare within a tolerance.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float z0 = normal(rng);
    const float z1 = normal(rng);
    SliderValues y{};
    y[0] = 2 * z0 - z1 + 0.5f;
    // Unflagged rows keep a temperature target of 0; a test that wants something else there sets
    // it itself.
    y[kTemperatureSlider] = flag ? z0 : 0.0f;
    m.z.push_back({z0, z1});
    m.y.push_back(y);
    m.flags.push_back(flag);
    m.w.push_back(1.0f);
  }
  return m;
}

TEST(RidgeSolvers, LinearRidgeRecoversAKnownRelation) {
  const Made m = linear_samples(200, 1);
  // A penalty of 0 means no shrinkage, so a relation without noise comes back exact but for
  // rounding.
  const LinearCoefficients c = fit_linear_ridge(m.samples(), true, 0.0f);
  EXPECT_NEAR(c.weights[0][0], 2.0f, 1e-3);
  EXPECT_NEAR(c.weights[0][1], -1.0f, 1e-3);
  EXPECT_NEAR(c.bias[0], 0.5f, 1e-3);
  EXPECT_NEAR(c.weights[kTemperatureSlider][0], 1.0f, 1e-3);
  // Without white balance to learn, its outputs are 0.
  const LinearCoefficients no_wb = fit_linear_ridge(m.samples(), false, 0.0f);
  EXPECT_EQ(no_wb.weights[kTemperatureSlider][0], 0.0f);
  // NaN in the data: the matrix is not positive definite, every coefficient is 0.
  Made broken = m;
  // One bad value is enough, since it enters the sums over all samples; the penalty of 1 below
  // cannot repair them.
  broken.z[3][0] = kNan;
  const LinearCoefficients zero = fit_linear_ridge(broken.samples(), true, 1.0f);
  EXPECT_EQ(zero.weights[0][0], 0.0f);
  EXPECT_EQ(zero.bias[0], 0.0f);
}

TEST(RidgeSolvers, OneFlaggedSampleLearnsNoWhiteBalanceInAnyFit) {
  Made m = linear_samples(30, 0);
  m.flags[4] = 1;
  // The lone flagged sample has a target far from 0, so a fit that used it would show a non-zero
  // bias.
  m.y[4][kTemperatureSlider] = 50.0f;
  const LinearCoefficients linear = fit_linear_ridge(m.samples(), true, 1.0f);
  EXPECT_EQ(linear.bias[kTemperatureSlider], 0.0f);
  // Another slider still gets a bias, so the 0 above comes from withheld white balance and not
  // from a failed solve.
  EXPECT_NE(linear.bias[0], 0.0f);
  for (const auto& alpha :
       {fit_exact_kernel_ridge(m.samples(), true, 0.5f, 1.0f),
        fit_landmark_kernel_ridge(m.samples(), std::span(m.z).first(5), true, 0.5f, 1.0f)}) {
    // An empty result would let the row loop pass without checking anything.
    ASSERT_FALSE(alpha.empty());
    for (const auto& row : alpha) {
      EXPECT_EQ(row[kTemperatureSlider], 0.0f);
      EXPECT_EQ(row[kTintSlider], 0.0f);
    }
  }
}

TEST(RidgeSolvers, IdenticalVectorsKeepTheExactKernelSolvable) {
  Made m = linear_samples(6, 1);
  // Two equal vectors give two equal rows in the kernel matrix, which makes it singular. With a
  // penalty of 0 the caller adds nothing to the diagonal, and still one row per sample must come
  // back.
  m.z[1] = m.z[0];
  EXPECT_EQ(fit_exact_kernel_ridge(m.samples(), true, 0.5f, 0.0f).size(), 6u);
}

TEST(RidgeModel, RefusesUnusableInput) {
  const std::vector<std::vector<float>> three{{1}, {2}, {3}};
  const std::vector<SliderValues> two(2);
  const std::vector<uint8_t> flags(3);
  const std::vector<float> weights(3, 1.0f);
  // Three feature vectors against two targets get the same message as no samples at all.
  EXPECT_EQ(fit_ridge_model({three, two, flags, weights}).error(),
            "at least one training sample is required");
  EXPECT_EQ(fit_ridge_model({}).error(), "at least one training sample is required");
  // These lengths agree with each other, but at zero, which is refused too.
  const std::vector<std::vector<float>> empty{{}, {}, {}};
  const std::vector<SliderValues> targets(3);
  EXPECT_EQ(fit_ridge_model({empty, targets, flags, weights}).error(),
            "all training feature vectors must have the same non-zero length");
}

TEST(RidgeModel, FewSamplesGiveTheClampedBaseline) {
  const std::vector<std::vector<float>> features{{1, 0}, {2, 5}, {3, -1}};
  std::vector<SliderValues> targets(3);
  targets[0][0] = 4.0f;
  targets[1][0] = 5.0f;
  targets[2][0] = 6.0f;
  const std::vector<uint8_t> flags{1, 1, 0};
  // Weights that are zero or not finite count as 1, so the three samples weigh the same and the
  // median of 4, 5 and 6 is 5. Taken as they stand, they would leave only the last sample to
  // decide.
  const std::vector<float> weights{0.0f, kNan, 1.0f};
  const auto model = fit_ridge_model({features, targets, flags, weights});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->lambda, 10.0f);
  EXPECT_FALSE(model->trained_raw_wb);
  // The baseline is stored as learned; clamping to 3 happens when predicting.
  EXPECT_EQ(model->baseline[0], 5.0f);
  EXPECT_EQ(model->baseline[kTemperatureSlider], kNeutralTemperatureMired);
  // The input lies far outside the training data, but with so few samples it has no influence on
  // the result.
  const SliderValues p = predict_ridge(*model, std::vector<float>{100, 100});
  EXPECT_EQ(p[0], 3.0f);  // 5 clamped to the exposure range
  EXPECT_EQ(p[kTemperatureSlider], kNeutralTemperatureMired);
  // The residual leaves out the baseline, so untrained temperature is 0 here and the neutral value
  // in the prediction.
  EXPECT_EQ(predict_residual(*model, std::vector<float>{0, 0})[kTemperatureSlider], 0.0f);
  // The error is taken against the unclamped 5: (1 + 0 + 1) / 3. Against the clamped 3 it would be
  // 2.
  EXPECT_NEAR(model->val_mae[0], 2.0f / 3.0f, 1e-6);
}

// Real edits are noisy functions of the photo: a made relation with noise, half of it held out.
struct Relation {
  std::vector<std::vector<float>> features;
  std::vector<SliderValues> targets;
  std::vector<uint8_t> flags;
  std::vector<float> weights;
};

// Before noise, slider 0 stays within 0.6*2 + 0.3*2 = 1.8, or 1.5 for the curved form. Both are
// well inside the limit of 3, so clamping hardly touches the comparison.
Relation made_relation(std::size_t n, bool nonlinear, uint32_t seed) {
  Relation r;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    // A braced list is evaluated from left to right, so the four draws always land in the same
    // places.
    std::vector<float> x{u(rng), u(rng), u(rng), u(rng)};
    SliderValues t{};
    t[0] = nonlinear ? std::sin(2.0f * x[0]) * std::cos(x[1]) * 1.5f : 0.6f * x[0] - 0.3f * x[1];
    t[0] += noise(rng);
    t[1] = 20.0f * x[2] + 100.0f * noise(rng);
    t[kTemperatureSlider] = 200.0f + 30.0f * x[3];
    r.features.push_back(std::move(x));
    r.targets.push_back(t);
    r.flags.push_back(1);
    r.weights.push_back(1.0f);
  }
  return r;
}

double held_out_error(const RidgeModel& model, const Relation& test, std::size_t slider) {
  double sum = 0.0;
  for (std::size_t i = 0; i < test.features.size(); ++i) {
    sum += std::fabs(predict_ridge(model, test.features[i])[slider] - test.targets[i][slider]);
  }
  return sum / static_cast<double>(test.features.size());
}

// Mean distance from the mean, which is the error of a model that answers every photo with the
// average. It gives held_out_error a yardstick in the slider's own units.
double spread(const Relation& test, std::size_t slider) {
  double mean = 0.0;
  for (const auto& t : test.targets) mean += t[slider];
  mean /= static_cast<double>(test.targets.size());
  double sum = 0.0;
  for (const auto& t : test.targets) sum += std::fabs(t[slider] - mean);
  return sum / static_cast<double>(test.targets.size());
}

TEST(RidgeModel, LearnsAKnownRelationAndPredictsHeldOutPhotos) {
  const Relation train = made_relation(300, false, 1);
  // Another seed gives new photos and new noise under the same formula.
  const Relation test = made_relation(200, false, 2);
  const auto model = fit_ridge_model({train.features, train.targets, train.flags, train.weights});
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->trained_raw_wb);
  for (std::size_t slider : {std::size_t{0}, std::size_t{1}, kTemperatureSlider}) {
    // The model has to remove more than three quarters of the error that answering with the
    // average would leave.
    EXPECT_LT(held_out_error(*model, test, slider), 0.25 * spread(test, slider)) << slider;
  }
}

TEST(RidgeModel, KernelPartServesANonLinearRelation) {
  const Relation train = made_relation(400, true, 3);
  const Relation test = made_relation(200, true, 4);
  const auto model = fit_ridge_model({train.features, train.targets, train.flags, train.weights});
  ASSERT_TRUE(model);
  // With a blend of 0 the two models compared below would be the same, so the test stops here.
  ASSERT_GT(model->kernel_blend, 0.0f);
  // At 400 samples the whole training set serves as support vectors, with one row of coefficients
  // for each.
  EXPECT_EQ(model->support_vectors.size(), 400u);
  EXPECT_EQ(model->kernel_alpha.size(), 400u);
  // Copying the model and switching off only the blend isolates what the kernel adds; slider 0 is
  // the one with the curved relation.
  RidgeModel linear_only = *model;
  linear_only.kernel_blend = 0.0f;
  EXPECT_LT(held_out_error(*model, test, 0), 0.8 * held_out_error(linear_only, test, 0));

  // A stored blend above 1 predicts with the kernel alone; inconsistent kernel fields leave the
  // linear part alone.
  RidgeModel whole_kernel = *model;
  whole_kernel.kernel_blend = 2.0f;
  RidgeModel one = *model;
  one.kernel_blend = 1.0f;
  EXPECT_EQ(predict_ridge(whole_kernel, test.features[0]), predict_ridge(one, test.features[0]));
  RidgeModel inconsistent = *model;
  // This leaves 399 rows for 400 support vectors. Exact equality with the linear copy shows that
  // no part of the kernel is used then.
  inconsistent.kernel_alpha.pop_back();
  EXPECT_EQ(predict_ridge(inconsistent, test.features[0]),
            predict_ridge(linear_only, test.features[0]));
}

TEST(RidgeModel, FewerThan24SamplesHaveNoKernelPart) {
  // 23 is the largest count without a kernel part; the related fields then stay at zero or empty.
  const Relation train = made_relation(23, true, 5);
  const auto model = fit_ridge_model({train.features, train.targets, train.flags, train.weights});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->kernel_blend, 0.0f);
  EXPECT_EQ(model->kernel_gamma, 0.0f);
  EXPECT_TRUE(model->support_vectors.empty());
}

TEST(RidgeModel, PredictionsAreClampedAndNeverNonFinite) {
  RidgeModel model;
  model.scaler = {{0.0f}, {1.0f}};
  // Zero weights make the prediction equal to the baseline, so the checks below see only the
  // clamping and the replacement of NaN.
  model.linear_weights.assign(kSliderCount, std::vector<float>{0.0f});
  model.baseline[0] = 4.2f;
  model.baseline[1] = kNan;
  model.baseline[kTemperatureSlider] = kNan;
  const SliderValues p = predict_ridge(model, std::vector<float>{1.0f});
  EXPECT_EQ(p[0], 3.0f);
  // Clamping cannot catch NaN, which compares false with both bounds, so it is replaced: by 0
  // here, by the neutral value for temperature.
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_EQ(p[kTemperatureSlider], kNeutralTemperatureMired);
  EXPECT_EQ(predict_residual(model, std::vector<float>{1.0f})[1], 0.0f);
}

TEST(RidgeModel, WeightedMedianOrdersLikeIeeeTotalOrder) {
  // In total order a negative NaN comes before and a positive NaN after every number: -NaN, 1, 2,
  // 3, NaN. With equal weights the middle one is 2.
  const std::vector<float> values{3.0f, -kNan, 1.0f, kNan, 2.0f};
  EXPECT_EQ(weighted_median(values, std::vector<float>{1, 1, 1, 1, 1}), 2.0f);
  EXPECT_EQ(weighted_median(values, std::vector<float>{0, 0, 0, 0, 0}), 2.0f);
  EXPECT_EQ(weighted_median(values, std::vector<float>{0, 0, 0, 0, 1}), 2.0f);
  // The 3 carries more than half of the total weight, so it wins although it stands fourth in
  // order.
  EXPECT_EQ(weighted_median(values, std::vector<float>{10, 0, 0, 0, 0}), 3.0f);
  const std::vector<float> w =
      normalize_sample_weights(std::vector<float>{0.0f, -1.0f, kNan, 5.0f});
  // Unusable weights become 1, giving 1, 1, 1 and 5 with a mean of 2. Dividing by it makes the
  // average weight 1, hence 0.5 and 2.5.
  EXPECT_FLOAT_EQ(w[0], 0.5f);
  EXPECT_FLOAT_EQ(w[3], 2.5f);
}

}  // namespace
}  // namespace pelquora::ai_adjust
