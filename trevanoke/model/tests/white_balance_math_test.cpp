#include "trevanoke/model/white_balance_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::model {
namespace {

// A camera whose matrix is not the identity, with a per-channel scale.
PhotoColorData camera() {
  PhotoColorData p;
  p.camera_matrix = {1.6f, -0.5f, -0.1f, -0.2f, 1.5f, -0.3f, 0.05f, -0.45f, 1.4f};
  p.scale = {2.0f, 1.0f, 1.6f};
  return p;
}

TEST(KelvinMultipliers, ClampsTheTemperature) {
  const PhotoColorData p = camera();
  EXPECT_EQ(kelvin_multipliers(1500.0f, p), kelvin_multipliers(2000.0f, p));
  EXPECT_EQ(kelvin_multipliers(20000.0f, p), kelvin_multipliers(15000.0f, p));
  EXPECT_NE(kelvin_multipliers(5000.0f, p), kelvin_multipliers(5050.0f, p));
}

TEST(KelvinMultipliers, IdentityCameraGivesTheWhitesSrgb) {
  // With the identity camera the response is the white's linear sRGB: a 6500 K white is close
  // to neutral, a 3000 K white is strongly red.
  const PhotoColorData p;
  const Vec3 d65 = kelvin_multipliers(6500.0f, p);
  EXPECT_NEAR(d65[0] / d65[1], 1.0f, 0.1f);
  EXPECT_NEAR(d65[2] / d65[1], 1.0f, 0.1f);
  const Vec3 warm = kelvin_multipliers(3000.0f, p);
  EXPECT_GT(warm[0] / warm[1], 1.3f);
  EXPECT_LT(warm[2] / warm[1], 0.6f);
  // A singular camera matrix is taken as the identity.
  PhotoColorData singular;
  singular.camera_matrix = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  EXPECT_EQ(kelvin_multipliers(4200.0f, singular), kelvin_multipliers(4200.0f, p));
  // A channel scale of 0 (or not a number) is taken as 1.
  PhotoColorData zero_scale;
  zero_scale.scale = {0.0f, NAN, -1.0f};
  EXPECT_EQ(kelvin_multipliers(4200.0f, zero_scale), kelvin_multipliers(4200.0f, p));
}

TEST(AsShotTemperature, FindsTheTemperatureOfItsMultipliers) {
  for (float kelvin : {2000.0f, 3200.0f, 5500.0f, 9000.0f, 15000.0f}) {
    PhotoColorData p = camera();
    const Vec3 w = kelvin_multipliers(kelvin, p);
    p.as_shot = {w[1] / w[0], 1.0f, w[1] / w[2]};
    EXPECT_EQ(as_shot_temperature(p), std::make_pair(kelvin, 0.0f)) << kelvin;
  }
  // All temperatures tie (as-shot multipliers that are not numbers): the lowest wins.
  PhotoColorData nan_shot = camera();
  nan_shot.as_shot = {NAN, NAN, NAN};
  EXPECT_EQ(as_shot_temperature(nan_shot).first, 2000.0f);
}

}  // namespace
}  // namespace trevanoke::model
