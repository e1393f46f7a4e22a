#include "trevanoke/model/profile_matrix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::model {
namespace {

using colour::mat3_inverse;
using colour::mat3_mul;

// A Canon-like XYZ-to-camera pair of colour matrices (illuminant A and D65).
constexpr Matrix3 kColorA = {0.6847f, -0.0614f, -0.1014f, -0.4669f, 1.2737f,
                             0.2139f, -0.1197f, 0.2488f,  0.6846f};
constexpr Matrix3 kColorD65 = {0.7391f, -0.1300f, -0.0990f, -0.4400f, 1.2300f,
                               0.2400f, -0.0500f, 0.1500f,  0.6400f};

CameraProfile two_illuminant_profile() {
  CameraProfile p;
  p.name = "Test";
  p.camera = "Test Camera";
  p.color1 = kColorA;
  p.color2 = kColorD65;
  p.kelvin1 = 2856.0f;
  p.kelvin2 = 6504.0f;
  p.forward1 = {0.7f, 0.2f, 0.06f, 0.3f, 0.7f, 0.0f, 0.0f, 0.1f, 0.72f};
  p.forward2 = {0.75f, 0.15f, 0.06f, 0.3f, 0.8f, -0.1f, 0.0f, 0.0f, 0.82f};
  return p;
}

TEST(ProfileMatrix, RobertsonTableIsThePublishedOne) {
  const auto& t = robertson_table();
  // Robertson's 1968 rows: the ends, and rows between them that a derived table misses.
  struct Row {
    std::size_t index;
    double r, u, v, t;
  };
  for (const Row& row :
       {Row{0, 0, 0.18006, 0.26352, -0.24341}, Row{1, 10, 0.18066, 0.26589, -0.25479},
        Row{14, 200, 0.21142, 0.32312, -1.0182}, Row{19, 325, 0.24792, 0.34655, -2.4681},
        Row{29, 575, 0.32931, 0.36038, -40.770}, Row{30, 600, 0.33724, 0.36051, -116.45}}) {
    SCOPED_TRACE(row.r);
    EXPECT_EQ(t[row.index].r, row.r);
    EXPECT_EQ(t[row.index].u, row.u);
    EXPECT_EQ(t[row.index].v, row.v);
    EXPECT_EQ(t[row.index].t, row.t);
  }
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_GT(t[i].r, t[i - 1].r);
    EXPECT_GT(t[i].u, t[i - 1].u);  // the locus runs toward red as the temperature falls
    EXPECT_LT(t[i].t, t[i - 1].t);
  }
}

TEST(ProfileMatrix, TemperatureTintAndChromaticity) {
  struct Case {
    float kelvin, tint, x, y;
  };
  for (const Case& c : {Case{5000, 0, 0.345104f, 0.351623f}, Case{6500, 0, 0.313528f, 0.323534f},
                        Case{5000, 10, 0.345750f, 0.358837f}}) {
    const auto [x, y] = temperature_tint_to_xy(1e6 / static_cast<double>(c.kelvin), c.tint);
    // To the sixth decimal, as the published table gives them.
    EXPECT_NEAR(x, c.x, 5e-7f) << c.kelvin;
    EXPECT_NEAR(y, c.y, 5e-7f) << c.kelvin;
  }
  const auto [k, tint] = xy_to_temperature_tint(0.3457f, 0.3585f);
  EXPECT_NEAR(k, 5000.7f, 1.0f);
  EXPECT_NEAR(tint, 9.56f, 0.05f);
  // Round trips across the table, tint included.
  for (float kelvin : {1800.0f, 2856.0f, 4000.0f, 5000.0f, 6504.0f, 9000.0f, 20000.0f}) {
    for (float g : {-60.0f, 0.0f, 10.0f, 80.0f}) {
      const auto [x, y] = temperature_tint_to_xy(1e6 / static_cast<double>(kelvin), g);
      const auto [k2, g2] = xy_to_temperature_tint(x, y);
      EXPECT_NEAR(k2 / kelvin, 1.0f, 2e-4f) << kelvin << " " << g;
      EXPECT_NEAR(g2, g, 0.02f) << kelvin << " " << g;
    }
  }
}

TEST(ProfileMatrix, MiredMixAndSingularMatrices) {
  CameraProfile p = two_illuminant_profile();
  EXPECT_EQ(*interpolate_profile_matrix(p, 2856.0f), kColorA);
  EXPECT_EQ(*interpolate_profile_matrix(p, 1000.0f), kColorA);
  EXPECT_EQ(*interpolate_profile_matrix(p, 6504.0f), kColorD65);
  EXPECT_TRUE(std::isnan(profile_mired_weight(2856.0f, 6504.0f, std::nanf(""))));
  p.kelvin2 = p.kelvin1;
  EXPECT_EQ(*interpolate_profile_matrix(p, 6504.0f), kColorA);
  p.color1.reset();
  EXPECT_FALSE(interpolate_profile_matrix(p, 5000.0f).has_value());

  const Matrix3 singular = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  EXPECT_FALSE(colour::mat3_try_inverse(singular).has_value());
  EXPECT_FALSE(normalize_matrix_to_white(singular, kD65WhiteXyz).has_value());
  const Matrix3 negative = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(normalize_matrix_to_white(negative, kD65WhiteXyz).has_value());
  const auto n = normalize_matrix_to_white(kColorD65, kD65WhiteXyz);
  ASSERT_TRUE(n.has_value());
  const Vec3f white = colour::mat3_mul_vec(*n, {1, 1, 1});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(white[i], kD65WhiteXyz[i], 1e-5f);

  // A profile whose colour matrix cannot be inverted has no as-shot white.
  CameraProfile flat = two_illuminant_profile();
  flat.color1 = singular;
  flat.color2.reset();
  PhotoDetails photo;
  EXPECT_FALSE(neutral_to_white_xy(flat, photo).has_value());
}

TEST(ProfileMatrix, BradfordAdaptationClampsItsConeRatios) {
  const Matrix3 same = bradford_white_adaptation(kD50WhiteXyz, kD50WhiteXyz);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(same[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
  // A destination with a negative cone response gives that cone the ratio 0.1; a source whose
  // cone response is not positive gives 10.
  const Vec3f odd = {-1.0f, 1.0f, 0.8f};  // rho = 0.8951 * -1 + 0.2664 - 0.1614 * 0.8 < 0
  constexpr Matrix3 mb = {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f,
                          0.0367f, 0.0389f, -0.0685f, 1.0296f};
  const Matrix3 d1 =
      mat3_mul(mat3_mul(mb, bradford_white_adaptation(kD50WhiteXyz, odd)), mat3_inverse(mb));
  const Matrix3 d2 =
      mat3_mul(mat3_mul(mb, bradford_white_adaptation(odd, kD50WhiteXyz)), mat3_inverse(mb));
  EXPECT_NEAR(d1[0], 0.1f, 1e-5f);
  EXPECT_NEAR(d2[0], 10.0f, 1e-4f);
}

TEST(ProfileMatrix, PlanckianChromaticities) {
  // 5000 K on the locus: x 0.3451, y 0.3516; 2856 K (illuminant A): 0.4476, 0.4074.
  const auto [x5, y5] = temperature_tint_to_xy(200.0, 0.0f);
  EXPECT_NEAR(x5, 0.3451f, 0.0005f);
  EXPECT_NEAR(y5, 0.3516f, 0.0005f);
  const auto [xa, ya] = temperature_tint_to_xy(1e6 / 2856.0, 0.0f);
  EXPECT_NEAR(xa, 0.4476f, 0.0008f);
  EXPECT_NEAR(ya, 0.4074f, 0.0008f);
  // A positive tint names a greener light (higher y), the one that a magenta correction fixes.
  EXPECT_GT(temperature_tint_to_xy(200.0, 20.0f).second, y5);
  EXPECT_LT(temperature_tint_to_xy(200.0, -20.0f).second, y5);
  // Below the second row and beyond the last, the first and last pairs extrapolate.
  EXPECT_TRUE(std::isfinite(temperature_tint_to_xy(5.0, 0.0f).first));
  EXPECT_TRUE(std::isfinite(temperature_tint_to_xy(600.0, 0.0f).first));
}

TEST(ProfileMatrix, MatrixOnlyProfilesFollowTheWhite) {
  CameraProfile p = two_illuminant_profile();
  p.color2.reset();
  p.color1 = kColorD65;
  p.kelvin1 = p.kelvin2 = 6504.0f;
  const Matrix3 implied =
      mat3_mul(kBradfordD65ToD50, *normalize_matrix_to_white(kColorD65, kD65WhiteXyz));
  p.forward1 = p.forward2 = implied;
  const auto x = fitted_matrix_profile_data(p);
  ASSERT_TRUE(x.has_value());
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR((*x)[i], colour::kIdentity3[i], 1e-4f);
  const auto [wx, wy] = temperature_tint_to_xy(1e6 / 6504.0, 0.0f);
  const Vec3f w = {wx / wy, 1.0f, (1.0f - wx - wy) / wy};
  const Matrix3 want = mat3_mul(
      mat3_mul(mat3_mul(kXyzD50ToProPhoto, *x), bradford_white_adaptation(w, kD50WhiteXyz)),
      *normalize_matrix_to_white(kColorD65, w));
  EXPECT_EQ(profile_matrix_for_white(p, 6504.0f, 0.0f), want);

  // The fitted matrix profile and a forward matrix 1 % away take the forward-matrix route.
  CameraProfile fitted = p;
  fitted.name = "Camera Matrix (fitted)";
  EXPECT_FALSE(fitted_matrix_profile_data(fitted).has_value());
  EXPECT_EQ(profile_matrix_for_white(fitted, 5000.0f, 5.0f),
            profile_matrix_combination(p, 5000.0f));
  CameraProfile off = p;
  off.forward1[1] *= 1.01f;
  off.forward2 = off.forward1;
  EXPECT_FALSE(fitted_matrix_profile_data(off).has_value());
}

TEST(ProfileMatrix, AsShotWhiteGivesUnitMultipliers) {
  const CameraProfile p = two_illuminant_profile();
  PhotoDetails photo;
  for (const Vec3f as_shot : {Vec3f{2.1f, 1.0f, 1.6f}, Vec3f{1.5f, 1.0f, 2.4f}}) {
    photo.color.as_shot = as_shot;
    const auto white = neutral_to_white_xy(p, photo);
    ASSERT_TRUE(white.has_value());
    const auto m = white_balance_from_temperature(p, white->first, white->second, photo);
    ASSERT_TRUE(m.has_value());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*m)[i], 1.0f, 2e-3f) << white->first;
  }
  // A higher temperature than the as-shot white warms the picture: red gains on blue.
  photo.color.as_shot = {2.1f, 1.0f, 1.6f};
  const auto white = *neutral_to_white_xy(p, photo);
  const auto warm = *white_balance_from_temperature(p, white.first + 1500.0f, white.second, photo);
  EXPECT_LT(warm[2] / warm[0], 1.0f);
  // Beyond the bounds the white stops at 2000 and 50000 K.
  EXPECT_EQ(*white_balance_from_temperature(p, 80000.0f, 0, photo),
            *white_balance_from_temperature(p, 50000.0f, 0, photo) /* same matrix: weight at 1 */);
  // A white beyond the bounds is clamped to them; the multipliers stay within 0.01..100.
  const auto extreme = white_balance_from_temperature(p, 1000.0f, 40.0f, photo);
  ASSERT_TRUE(extreme.has_value());
  for (float v : *extreme) {
    EXPECT_GE(v, 0.01f);
    EXPECT_LE(v, 100.0f);
  }
}

// A DNG's camera calibration scales the profile's response only for a profile signed as the
// file's calibration; the file's white stays the as-shot white either way.
TEST(ProfileMatrix, TheFilesCalibrationAppliesToAProfileWithItsSignature) {
  CameraProfile p = two_illuminant_profile();
  p.calibration_signature = "com.example.body";
  PhotoDetails photo;
  photo.make = "Canon";
  photo.model = "EOS 5D";
  photo.exposure.file_baseline_exposure = 0.0f;  // a DNG
  const Vec3f gains{1.2f, 1.0f, 0.8f};
  struct Case {
    std::optional<std::string> photo_signature;  // none: the file has no calibration
    std::optional<std::string> matrix_signature;
    Vec3f expected;
  };
  for (const Case& c : {Case{"com.example.body", std::nullopt, gains},
                        Case{"com.example.other", std::nullopt, Vec3f{1, 1, 1}},
                        Case{"", std::nullopt, Vec3f{1, 1, 1}},
                        Case{"com.example.matrix", "com.example.matrix", gains},
                        Case{"com.example.body", "com.example.matrix", Vec3f{1, 1, 1}},
                        Case{std::nullopt, std::nullopt, Vec3f{1, 1, 1}}}) {
    CameraProfile q = p;
    q.matrix_calibration_signature = c.matrix_signature;
    photo.color.calibration.reset();
    if (c.photo_signature) photo.color.calibration = CameraCalibration{gains, *c.photo_signature};
    EXPECT_EQ(profile_calibration_scale(q, photo), c.expected)
        << c.photo_signature.value_or("(none)") << " " << c.matrix_signature.value_or("(none)");
  }
  // With the calibration applied the as-shot white still gives unit multipliers, and another
  // white gives other multipliers than without it.
  photo.color.as_shot = {2.1f, 1.0f, 1.6f};
  photo.color.calibration = CameraCalibration{gains, "com.example.body"};
  const auto white = *neutral_to_white_xy(p, photo);
  const auto at_shot = white_balance_from_temperature(p, white.first, white.second, photo);
  ASSERT_TRUE(at_shot);
  for (float v : *at_shot) EXPECT_NEAR(v, 1.0f, 2e-3f);
  const auto with = *white_balance_from_temperature(p, 5000.0f, 0.0f, photo);
  photo.color.calibration.reset();
  const auto without = *white_balance_from_temperature(p, 5000.0f, 0.0f, photo);
  EXPECT_NE(with, without);
}

}  // namespace
}  // namespace trevanoke::model
