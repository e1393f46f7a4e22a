/*
 * Checks that photos of one scene are pulled towards a shared value while separate scenes keep
 * their own predictions. Entries form runs by capture time, flash and look, and each slider is
 * blended with the median of its run. Results come back in the order of the input, whatever order
 * the runs were built in.
 */
#include "extensions/ai_adjust/prediction_smoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelquora::ai_adjust {
namespace {

const std::vector<float> kLookA(96, 0.5f);
const std::vector<float> kLookB(96, 1.5f);  // mean squared difference 1: another scene

// Only exposure varies between entries; temperature is always neutral and the other sliders are 0.
// An empty time stands for a photo without a capture time.
SmoothingEntry entry(float exposure, std::optional<int64_t> t,
                     FlashFact flash = FlashFact::kUnknown,
                     const std::vector<float>& look = kLookA) {
  SmoothingEntry e;
  e.features = look;
  e.capture_unix = t;
  e.flash = flash;
  e.predicted[0] = exposure;
  e.predicted[11] = kNeutralTemperatureMired;
  return e;
}

// 9.0 lies far above exposure's limit of 3.0, so getting it back shows that the early return skips
// the clamp too. A strength of 0.001 counts as none.
TEST(SmoothPredictions, OneEntryOrNoStrengthChangesNothing) {
  std::vector<SmoothingEntry> one{entry(9.0f, 0)};
  EXPECT_EQ(smooth_predictions(one, 0.55f)[0][0], 9.0f);  // not even clamped
  std::vector<SmoothingEntry> two{entry(9.0f, 0), entry(0.0f, 1)};
  EXPECT_EQ(smooth_predictions(two, 0.001f)[0][0], 9.0f);
}

TEST(SmoothPredictions, BurstsPullHarderThanSeriesAndScenesStayApart) {
  struct Case {
    int64_t gap;
    float weight;
  };
  // The median of 1 and 0 is 0.5. Three seconds apart the weight is 0.35 * 0.55 * 1.15 = 0.2214,
  // which gives 0.8893 and 0.1107; at 40 seconds it is 0.1925, giving 0.9038 and 0.0963; at 46 the
  // photos no longer share a run.
  for (const Case c : {Case{3, 0.35f * 0.55f * 1.15f}, Case{40, 0.35f * 0.55f}, Case{46, 0.0f}}) {
    std::vector<SmoothingEntry> set{entry(1.0f, 100), entry(0.0f, 100 + c.gap)};
    const auto out = smooth_predictions(set, kDefaultSmoothingStrength);
    EXPECT_FLOAT_EQ(out[0][0], 1.0f * (1.0f - c.weight) + c.weight * 0.5f) << c.gap;
    EXPECT_FLOAT_EQ(out[1][0], c.weight * 0.5f) << c.gap;
  }
  // One second apart would be a burst, so only the different look keeps these two separate.
  std::vector<SmoothingEntry> scenes{entry(1.0f, 100),
                                     entry(0.0f, 101, FlashFact::kUnknown, kLookB)};
  EXPECT_EQ(smooth_predictions(scenes, 0.55f)[0][0], 1.0f);
}

TEST(SmoothPredictions, FlashFactsSplitRunsButAnUnknownOneJoinsEither) {
  std::vector<SmoothingEntry> split{entry(1.0f, 10, FlashFact::kFired),
                                    entry(0.0f, 10, FlashFact::kNotFired)};
  EXPECT_EQ(smooth_predictions(split, 0.55f)[0][0], 1.0f);
  // The unknown photo in the middle links to the fired one, which is enough to pull the first
  // exposure below 1.
  std::vector<SmoothingEntry> chain{entry(1.0f, 10, FlashFact::kFired),
                                    entry(0.0f, 11, FlashFact::kUnknown),
                                    entry(0.0f, 12, FlashFact::kNotFired)};
  EXPECT_LT(smooth_predictions(chain, 0.55f)[0][0], 1.0f);
}

TEST(SmoothPredictions, UntimedPhotosSortLastAndNonFiniteBlendsGetStandIns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<SmoothingEntry> set{entry(nan, std::nullopt), entry(2.0f, 50), entry(2.0f, 51)};
  set[0].predicted[11] = nan;
  const auto out = smooth_predictions(set, 0.55f);
  // The untimed entry sorts last but its result stays at index 0. Its NaN is replaced because it
  // was blended.
  EXPECT_EQ(out[0][0], 0.0f);
  EXPECT_EQ(out[0][11], kNeutralTemperatureMired);
  // The untimed photo joined the timed run on its look: the other two share the same median.
  EXPECT_FLOAT_EQ(out[1][0], out[2][0]);
  // All members predicting one value keep it.
  EXPECT_EQ(out[1][11], kNeutralTemperatureMired);
  // 1000 seconds apart each photo is its own run. Nothing is blended, so the NaN passes through
  // unchanged.
  std::vector<SmoothingEntry> alone{entry(nan, 0), entry(0.0f, 1000)};
  EXPECT_TRUE(std::isnan(smooth_predictions(alone, 0.55f)[0][0]));
}

}  // namespace
}  // namespace pelquora::ai_adjust
