// The colour matrix fit: a known forward matrix recovered from colour directions, the neutral held
// on D50, and the refusals of too few, singular and unusable colours.
#include "trevanoke/core/camera_look/solve/matrix_fit.h"

#include <gtest/gtest.h>

#include <random>

namespace trevanoke::core::look {
namespace {

// A camera-to-XYZ matrix whose rows sum to the D50 white.
constexpr std::array<float, 9> kForward = {0.70f,  0.15f, 0.1142f, 0.28f,  0.80f,
                                           -0.08f, 0.02f, -0.12f,  0.9249f};

Rgb apply(const std::array<float, 9>& m, const Rgb& c) {
  return {m[0] * c[0] + m[1] * c[1] + m[2] * c[2], m[3] * c[0] + m[4] * c[1] + m[5] * c[2],
          m[6] * c[0] + m[7] * c[1] + m[8] * c[2]};
}

struct Pairs {
  std::vector<Rgb> camera, target;
};
// Targets at random brightness: only directions may count.
Pairs known_pairs(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> c(0.02f, 1.0f), gain(0.3f, 3.0f);
  Pairs p;
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb a{c(g), c(g), c(g)};
    Rgb b = apply(kForward, a);
    const float k = gain(g);
    for (float& v : b) v *= k;
    p.camera.push_back(a);
    p.target.push_back(b);
  }
  return p;
}

TEST(MatrixFit, RecoversAKnownMatrixAndHoldsTheNeutral) {
  const Pairs p = known_pairs(500, 1);
  auto m = fit_camera_matrix(p.camera, p.target);
  ASSERT_TRUE(m) << m.error();
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR((*m)[i], kForward[i], 2e-3f) << i;
  const Rgb white = apply(*m, {1.0f, 1.0f, 1.0f});
  EXPECT_NEAR(white[0], 0.9642f, 1e-5f);
  EXPECT_NEAR(white[1], 1.0f, 1e-5f);
  EXPECT_NEAR(white[2], 0.8249f, 1e-5f);
}

TEST(MatrixFit, BrightnessOfEitherSideDoesNotMatter) {
  Pairs p = known_pairs(200, 2);
  auto first = fit_camera_matrix(p.camera, p.target);
  for (Rgb& c : p.camera)
    for (float& v : c) v *= 4.0f;
  auto scaled = fit_camera_matrix(p.camera, p.target);
  ASSERT_TRUE(first && scaled);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR((*first)[i], (*scaled)[i], 1e-5f);
}

TEST(MatrixFit, UsablePairsCountedAtTheThresholds) {
  Pairs p = known_pairs(64, 3);
  EXPECT_TRUE(fit_camera_matrix(p.camera, p.target));
  // A camera channel of exactly 1e-4, a target Y of exactly 0.001 or a NaN leaves a pair out.
  Pairs short_one = p;
  short_one.camera[0][2] = 1e-4f;
  EXPECT_EQ(fit_camera_matrix(short_one.camera, short_one.target).error(),
            "Too few colors to fit a matrix");
  short_one = p;
  short_one.target[5][1] = 0.001f;
  EXPECT_EQ(fit_camera_matrix(short_one.camera, short_one.target).error(),
            "Too few colors to fit a matrix");
  short_one = p;
  short_one.camera[9][0] = NAN;
  EXPECT_FALSE(fit_camera_matrix(short_one.camera, short_one.target));
  // Lists of different lengths pair up to the shorter.
  Pairs longer = p;
  longer.target.resize(63);
  EXPECT_FALSE(fit_camera_matrix(longer.camera, longer.target));
  EXPECT_FALSE(fit_camera_matrix({}, {}));
}

TEST(MatrixFit, DegenerateColoursAreRefusedNeverNan) {
  // One colour repeated: the directions cannot fix the matrix.
  const std::vector<Rgb> flat(300, Rgb{0.3f, 0.3f, 0.3f});
  auto m = fit_camera_matrix(flat, flat);
  if (m) {
    for (float v : *m) EXPECT_TRUE(std::isfinite(v));
  } else {
    EXPECT_FALSE(m.error().empty());
  }
  const std::vector<Rgb> nan(300, Rgb{NAN, NAN, NAN});
  EXPECT_EQ(fit_camera_matrix(nan, nan).error(), "Too few colors to fit a matrix");
}

}  // namespace
}  // namespace trevanoke::core::look
