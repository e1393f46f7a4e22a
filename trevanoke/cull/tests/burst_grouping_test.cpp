// Burst and near-duplicate grouping on made records: the thresholds, the time and distance
// rules, the best frame, what becomes a duplicate, and the promotion of an alternate.
#include <gtest/gtest.h>

#include "trevanoke/cull/burst_grouping.h"

namespace trevanoke::cull {
namespace {

// A record whose whole and centre hashes lie `bits` bits from hash 0.
CullItem item(std::optional<int64_t> time, uint32_t bits, float sharpness,
              CullStatus status = CullStatus::kKeep, uint64_t faces = 0) {
  CullItem i;
  const uint64_t hash = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  i.hashes = PhotoHashes{hash, hash, std::nullopt};
  i.captured_unix = time;
  i.result.status = status;
  i.result.sharpness_score = sharpness;
  i.result.face_count = faces;
  i.result.reason = "built-in";
  return i;
}

TEST(BurstGrouping, Thresholds) {
  EXPECT_EQ(burst_thresholds(0.5f), (BurstThresholds{6, 7, 3, 11}));
  EXPECT_EQ(burst_thresholds(-1.0f), (BurstThresholds{2, 3, 1, 4}));
  EXPECT_EQ(burst_thresholds(0.0f), (BurstThresholds{2, 3, 1, 4}));
  EXPECT_EQ(burst_thresholds(2.0f), (BurstThresholds{10, 10, 4, 18}));
}

TEST(BurstGrouping, TimeAndDistance) {
  // 6 seconds apart at distance 7: a group; 7 seconds apart only at distance 3 or less.
  std::vector<CullItem> a = {item(100, 0, 0.5f), item(106, 7, 0.4f)};
  group_bursts(a, 0.5f);
  EXPECT_EQ(a[0].result.burst_group_id, 1u);
  EXPECT_EQ(a[1].result.burst_group_id, 1u);
  std::vector<CullItem> b = {item(100, 0, 0.5f), item(107, 7, 0.4f)};
  group_bursts(b, 0.5f);
  EXPECT_FALSE(b[0].result.burst_group_id.has_value());
  std::vector<CullItem> c = {item(100, 0, 0.5f), item(107, 3, 0.4f)};
  group_bursts(c, 0.5f);
  EXPECT_EQ(c[1].result.burst_group_id, 1u);
  // Without capture times only near-duplicates group: 4 bits from the first ends its run, and the
  // third (1 bit from the second) joins the second's.
  std::vector<CullItem> d = {item(std::nullopt, 0, 0.5f), item(std::nullopt, 4, 0.4f),
                             item(std::nullopt, 3, 0.4f)};
  group_bursts(d, 0.5f);
  EXPECT_FALSE(d[0].result.burst_group_id.has_value());
  EXPECT_EQ(d[1].result.burst_group_id, 1u);
  EXPECT_EQ(d[2].result.burst_group_id, 1u);
}

TEST(BurstGrouping, RunsCompareWithTheirAnchor) {
  // A, B, C in time order: B near A, C near B but not A: A and B group, C starts a new run. A
  // failed photo between them is no candidate and does not interrupt the run. Photos are walked
  // in capture order, not list order.
  CullItem failed;
  failed.result.status = CullStatus::kReview;
  failed.captured_unix = 102;
  // C (12 bits) is 6 bits and 5 seconds from B but 12 bits and 10 seconds from A.
  std::vector<CullItem> items = {item(110, 12, 0.3f), item(100, 0, 0.5f), failed,
                                 item(105, 6, 0.4f)};
  group_bursts(items, 0.5f);
  EXPECT_EQ(items[1].result.burst_group_id, 1u);
  EXPECT_EQ(items[3].result.burst_group_id, 1u);
  EXPECT_FALSE(items[0].result.burst_group_id.has_value());
  EXPECT_FALSE(items[2].result.burst_group_id.has_value());
}

TEST(BurstGrouping, FacesSplitRunsUpToTheSensitivity) {
  std::vector<CullItem> items = {item(100, 0, 0.5f, CullStatus::kKeep, 1),
                                 item(101, 1, 0.4f, CullStatus::kKeep, 2)};
  group_bursts(items, 0.5f);
  EXPECT_FALSE(items[0].result.burst_group_id.has_value());
  group_bursts(items, 0.6f);
  EXPECT_EQ(items[0].result.burst_group_id, 1u);
  // Face hashes further apart than the face distance split a timed run too.
  std::vector<CullItem> faces = {item(100, 0, 0.5f, CullStatus::kKeep, 1),
                                 item(101, 1, 0.4f, CullStatus::kKeep, 1)};
  faces[0].hashes->face = 0;
  faces[1].hashes->face = (uint64_t{1} << 12) - 1;
  group_bursts(faces, 0.5f);
  EXPECT_FALSE(faces[0].result.burst_group_id.has_value());
}

TEST(BurstGrouping, TheBestFrameAndTheDuplicates) {
  // A keeper and a closed-eyes frame: the keeper is best; the other keeps its status.
  std::vector<CullItem> mixed = {item(100, 0, 0.9f, CullStatus::kClosedEyes), item(101, 1, 0.4f)};
  group_bursts(mixed, 0.5f);
  EXPECT_TRUE(mixed[1].result.burst_best);
  EXPECT_EQ(mixed[0].result.status, CullStatus::kClosedEyes);
  EXPECT_EQ(mixed[0].result.reason, "built-in");
  EXPECT_EQ(mixed[0].result.burst_group_id, 1u);
  // Equal keepers: the later in capture order is best; the other becomes a duplicate.
  std::vector<CullItem> equal = {item(101, 1, 0.5f, CullStatus::kRomanticClosedEyes),
                                 item(100, 0, 0.5f, CullStatus::kRomanticClosedEyes)};
  equal[0].result.romantic_couple_exempt = equal[1].result.romantic_couple_exempt = true;
  group_bursts(equal, 0.5f);
  EXPECT_TRUE(equal[0].result.burst_best);
  EXPECT_EQ(equal[1].result.status, CullStatus::kDuplicate);
  EXPECT_FALSE(equal[1].result.romantic_couple_exempt);
  EXPECT_EQ(equal[1].result.reason, "Similar burst shot (Group #1)");
  // Two blurry frames both stay blurry, one of them best; groups number on.
  std::vector<CullItem> two = {item(100, 0, 0.1f, CullStatus::kBlurry),
                               item(101, 1, 0.2f, CullStatus::kBlurry), item(200, 30, 0.5f),
                               item(201, 31, 0.6f)};
  group_bursts(two, 0.5f);
  EXPECT_EQ(two[0].result.status, CullStatus::kBlurry);
  EXPECT_TRUE(two[1].result.burst_best);
  EXPECT_EQ(two[3].result.burst_group_id, 2u);
  EXPECT_TRUE(two[3].result.burst_best);
  EXPECT_EQ(two[2].result.reason, "Similar burst shot (Group #2)");
  // The vision score weighs in.
  std::vector<CullItem> vlm = {item(100, 0, 0.5f), item(101, 1, 0.6f)};
  vlm[0].result.vlm_quality_score = 1.0f;
  group_bursts(vlm, 0.5f);
  EXPECT_TRUE(vlm[0].result.burst_best);
}

TEST(BurstGrouping, PromotingAnAlternate) {
  std::vector<CullItem> items = {item(100, 0, 0.9f), item(101, 1, 0.5f), item(102, 1, 0.5f)};
  group_bursts(items, 0.5f);
  ASSERT_TRUE(items[0].result.burst_best);
  items[0].result.burst_best = false;
  items[0].result.status = CullStatus::kBlurry;
  promote_burst_alternate(items, 1);
  EXPECT_TRUE(items[2].result.burst_best);  // equal scores: the later one
  EXPECT_EQ(items[2].result.status, CullStatus::kKeep);
  EXPECT_EQ(items[2].result.reason, "Promoted best alternate in burst (Group #1)");
  EXPECT_EQ(items[1].result.status, CullStatus::kDuplicate);
  // A group without duplicates changes nothing.
  const std::vector<CullItem> before = items;
  promote_burst_alternate(items, 7);
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].result, before[i].result);
}

}  // namespace
}  // namespace trevanoke::cull
