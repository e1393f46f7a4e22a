// What one vision review does to a verdict: the low-quality bar from the quality threshold, the
// blur and blink tests, the reasons with the score text, burst demotion and the eye double-check.
#include "app/cull/vision_verdicts.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelquora::app::cull {
namespace {

// Maps a score of 1 to quality 0 and a score of 10 to quality 1, so 7 gives 6/9, about 0.667. With
// blur set, the flag and its tag go in together, so a test can see whether a verdict takes the tag
// over or drops it.
VlmCullReview review(float score, bool blur = false) {
  VlmCullReview r;
  r.score = score;
  r.quality = (score - 1.0f) / 9.0f;
  r.missed_focus = blur;
  if (blur) r.tags = {"Missed Focus / Blur"};
  return r;
}

// The inverse of review(): quality 0.4 gives a score of 4.6, which the reason texts show as 5/10.
// Both fields are filled so that they agree, whichever of them a verdict reads.
VlmCullReview with_quality(float quality) {
  VlmCullReview r;
  r.quality = quality;
  r.score = quality * 9.0f + 1.0f;
  return r;
}

TEST(VisionReview, LowQualityBarFollowsTheThresholdAndTheFlaws) {
  // Quality threshold 0.36 gives a cut of 0.5304.
  struct Case {
    float quality;
    bool expression, lighting, framing;
    CullStatus want;
  };
  // The rows bracket the bar from both sides. Without flaws it lies between 0.5 and 0.6. Bad
  // lighting lifts it past 0.6 but not past 0.65, and an awkward expression past 0.65 but not past
  // 0.68. All three flaws together still let 0.68 through.
  const Case cases[] = {
      {0.5f, false, false, false, CullStatus::kLowQuality},
      {0.6f, false, false, false, CullStatus::kKeep},
      {0.6f, true, false, false, CullStatus::kLowQuality},
      {0.6f, false, true, false, CullStatus::kLowQuality},
      {0.6f, false, false, true, CullStatus::kLowQuality},
      {0.65f, true, false, false, CullStatus::kLowQuality},
      {0.65f, false, true, false, CullStatus::kKeep},
      {0.68f, true, true, true, CullStatus::kKeep},
  };
  for (const Case& c : cases) {
    VlmCullReview r = with_quality(c.quality);
    r.awkward_expression = c.expression;
    r.bad_lighting = c.lighting;
    r.bad_framing = c.framing;
    CullResult result;
    apply_vision_review(result, r, CullOptions{});
    EXPECT_EQ(result.status, c.want) << c.quality << c.expression << c.lighting << c.framing;
    ASSERT_TRUE(result.vlm_quality_score);
    EXPECT_FLOAT_EQ(*result.vlm_quality_score, c.quality);
  }
  CullOptions off;
  // A threshold this close to zero lets 0.05 pass, far under the 0.5304 cut of the rows above.
  off.quality_threshold = 0.01f;
  CullResult result;
  apply_vision_review(result, with_quality(0.05f), off);
  EXPECT_EQ(result.status, CullStatus::kKeep);
}

TEST(VisionReview, BlurNeedsAScoreOfSevenOrLessAndDemotesABurstsBest) {
  CullResult best;
  best.burst_group_id = 3;
  best.burst_best = true;
  // The returned id is that of the burst whose best photo was just demoted; the same call clears
  // burst_best. A score of 7 still lets the blur flag count.
  EXPECT_EQ(apply_vision_review(best, review(7, true), CullOptions{}), std::optional<uint32_t>(3));
  EXPECT_EQ(best.status, CullStatus::kBlurry);
  EXPECT_FALSE(best.burst_best);
  EXPECT_EQ(best.reason, "Vision AI: Missed focus / motion blur (7/10)");
  EXPECT_EQ(best.quality_tags, std::vector<std::string>{"Missed Focus / Blur"});

  CullResult sharp;
  sharp.burst_group_id = 3;
  sharp.burst_best = true;
  // One point higher, the same flag and tag no longer count: the photo keeps its place in the
  // burst, so no id comes back, and the blur tag is not taken over.
  VlmCullReview r = review(8, true);
  r.reason = "Lovely light";
  EXPECT_EQ(apply_vision_review(sharp, r, CullOptions{}), std::nullopt);
  EXPECT_EQ(sharp.status, CullStatus::kKeep);
  EXPECT_TRUE(sharp.burst_best);
  EXPECT_EQ(sharp.reason, "Keeper · Vision 8/10 (Lovely light)");
  EXPECT_TRUE(sharp.quality_tags.empty());
}

TEST(VisionReview, AnIgnoredBlinkKeepsThePhotoUnlessTheFramingIsPoor) {
  CullOptions no_eyes;
  // With a threshold of 0 a blink is not held against the photo. Quality 0.4 is under the default
  // cut, yet the blink flag spares it the low-quality verdict too.
  no_eyes.eyes_closed_threshold = 0;
  VlmCullReview r = with_quality(0.4f);
  r.blink = true;
  r.tags = {"Blink"};
  CullResult kept;
  apply_vision_review(kept, r, no_eyes);
  EXPECT_EQ(kept.status, CullStatus::kKeep);
  // Bad framing ends that exemption, and the ignored Blink is left out of the tags on the result.
  r.bad_framing = true;
  r.tags = {"Blink", "Cut Off Head"};
  CullResult framed;
  apply_vision_review(framed, r, no_eyes);
  EXPECT_EQ(framed.status, CullStatus::kLowQuality);
  EXPECT_EQ(framed.quality_tags, std::vector<std::string>{"Cut Off Head"});
  // With blinks counted, a low score and a blink say closed eyes.
  CullResult blink;
  apply_vision_review(blink, r, CullOptions{});
  EXPECT_EQ(blink.status, CullStatus::kClosedEyes);
  EXPECT_EQ(blink.reason, "Vision AI: Blink detected (5/10)");
}

TEST(VisionReview, LowQualityReasonsNameLabelsThenReasonThenFlaw) {
  // Quality 0.2 is a score of 2.8, hence 3/10. The same review is filled step by step, and each
  // addition replaces the text before it.
  VlmCullReview r = with_quality(0.2f);
  EXPECT_EQ(vision_low_quality_reason(r), "Vision AI: Weak composition (3/10)");
  r.reason = "Busy background";
  EXPECT_EQ(vision_low_quality_reason(r), "Vision AI: Busy background (3/10)");
  r.tags = {"Blink", "Awkward Expression", "Harsh Shadows"};
  EXPECT_EQ(vision_low_quality_reason(r), "Vision AI: Awkward Expression, Harsh Shadows (3/10)");
  VlmCullReview lighting = with_quality(0.2f);
  lighting.bad_lighting = true;
  EXPECT_EQ(vision_low_quality_reason(lighting), "Vision AI: Poor lighting (3/10)");
  // NaN reads as 0 and anything over 10 is capped, so the text stays on its scale.
  EXPECT_EQ(vision_score_text(std::numeric_limits<float>::quiet_NaN()), "0/10");
  EXPECT_EQ(vision_score_text(12), "10/10");
}

TEST(VisionReview, ClosedEyesCheckRescuesOpenEyesAndKeepsRomanticMoments) {
  struct Case {
    vision::VlmEyeState eyes;
    bool romance_allowed;
    float score;
    CullStatus want;
    // The expected return value: true when the photo is kept, false when it stays rejected, even
    // if under another status as in the last row.
    bool rescued;
    std::string reason;
  };
  // Open eyes alone do not rescue a photo, as it must pass the quality bar as well: a score of 3
  // is quality 2/9, about 0.22, and ends as low quality.
  const Case cases[] = {
      {vision::VlmEyeState::kUnclassified, true, 8, CullStatus::kClosedEyes, false,
       "Eyes closed / blink detected"},
      {vision::VlmEyeState::kAccidentalBlink, true, 4, CullStatus::kClosedEyes, false,
       "Eyes closed · Vision AI confirmed blink (4/10)"},
      {vision::VlmEyeState::kRomanticClosed, true, 8, CullStatus::kRomanticClosedEyes, true,
       "Romantic embrace · Vision 8/10 (Closed eyes kept)"},
      {vision::VlmEyeState::kRomanticClosed, false, 8, CullStatus::kClosedEyes, false,
       "Eyes closed · Romantic exemption off (8/10)"},
      {vision::VlmEyeState::kOpen, true, 8, CullStatus::kKeep, true,
       "Keeper · Vision 8/10 (Eyes open — rescued)"},
      {vision::VlmEyeState::kSquint, true, 9, CullStatus::kKeep, true,
       "Keeper · Vision 9/10 (Joyful laugh kept)"},
      {vision::VlmEyeState::kOpen, true, 3, CullStatus::kLowQuality, false,
       "Vision AI: Weak composition (3/10)"},
  };
  for (const Case& c : cases) {
    CullResult result;
    result.status = CullStatus::kClosedEyes;
    result.reason = "Eyes closed / blink detected";
    CullOptions o;
    o.allow_romantic_closed_eyes = c.romance_allowed;
    VlmCullReview r = review(c.score);
    r.eye_verdict = c.eyes;
    EXPECT_EQ(apply_closed_eyes_review(result, r, o), c.rescued) << c.reason;
    EXPECT_EQ(result.status, c.want) << c.reason;
    EXPECT_EQ(result.reason, c.reason);
    // The score is recorded in every row, even where status and reason stay as they were.
    EXPECT_TRUE(result.vlm_quality_score.has_value());
  }
  CullResult blurred;
  blurred.status = CullStatus::kClosedEyes;
  // Blur at a score of 6 wins over the romantic exemption, which is not switched off here.
  VlmCullReview r = review(6, true);
  r.eye_verdict = vision::VlmEyeState::kRomanticClosed;
  EXPECT_FALSE(apply_closed_eyes_review(blurred, r, CullOptions{}));
  EXPECT_EQ(blurred.status, CullStatus::kBlurry);
}

}  // namespace
}  // namespace pelquora::app::cull
