/*
 * Checks how guide lines stored as text entries become numeric guides. Each test fills the text
 * map of a StoredUpright, decodes it, and looks at both results: the guides produced and the
 * entries left in the map. The cases cover ordering, index syntax, unreadable values, the limit of
 * four and input that already has guides.
 */
#include "trevanoke/model/upright_text.h"

#include <gtest/gtest.h>

namespace trevanoke::model {
namespace {

TEST(UprightText, DecodesGuidesByIndex) {
  StoredUpright u;
  u.lightroom = {{"UprightFourSegments_1", "0.1, 0.2, 0.3, 0.4"},
                 {"UprightFourSegments_0", "0.5,0.6,0.7,0.8"},
                 {"UprightVersion", "151388160"}};
  const StoredUpright out = decode_upright_four_segments(u);
  ASSERT_EQ(out.guides.size(), 2u);
  EXPECT_EQ(out.guides[0], (UprightGuide{{0.5f, 0.6f}, {0.7f, 0.8f}}));
  EXPECT_EQ(out.guides[1], (UprightGuide{{0.1f, 0.2f}, {0.3f, 0.4f}}));
  EXPECT_EQ(out.lightroom, (std::map<std::string, std::string>{{"UprightVersion", "151388160"}}));
}

// Only "+2" is a valid index. The others fail on a minus sign, a trailing letter, no digits, a
// number beyond 64 bits, and a missing underscore, yet all of them are removed from the map.
TEST(UprightText, IndexForms) {
  StoredUpright u;
  u.lightroom = {{"UprightFourSegments_+2", "1,1,1,1"},
                 {"UprightFourSegments_-1", "0,0,0,0"},
                 {"UprightFourSegments_3a", "0,0,0,0"},
                 {"UprightFourSegments_", "0,0,0,0"},
                 {"UprightFourSegments_99999999999999999999", "0,0,0,0"},
                 {"UprightFourSegmentsX", "0,0,0,0"}};
  const StoredUpright out = decode_upright_four_segments(u);
  // Indices give the order, not the slot: index 2 is the only guide found, so it lands at position
  // 0.
  ASSERT_EQ(out.guides.size(), 1u);
  EXPECT_EQ(out.guides[0].a[0], 1.0f);
  EXPECT_TRUE(out.lightroom.empty());
}

TEST(UprightText, UnreadableValuesAndLimit) {
  StoredUpright u;
  u.lightroom = {{"UprightFourSegments_0", "1,2,3"},
                 {"UprightFourSegments_1", "1,2,3,4,5"},
                 {"UprightFourSegments_2", "1,inf,3,4"},
                 {"UprightFourSegments_3", "1,x,3,4"}};
  // Six readable entries follow the four unreadable ones. Unreadable entries do not use up the
  // limit, so the four guides come from indices 10 to 13, and 14 and 15 are dropped.
  for (int i = 10; i < 16; ++i)
    u.lightroom["UprightFourSegments_" + std::to_string(i)] = std::to_string(i) + ",0,0,0";
  const StoredUpright out = decode_upright_four_segments(u);
  ASSERT_EQ(out.guides.size(), 4u);
  EXPECT_EQ(out.guides[0].a[0], 10.0f);
  EXPECT_EQ(out.guides[3].a[0], 13.0f);
}

TEST(UprightText, ExistingGuidesStay) {
  StoredUpright u;
  u.mode = UprightMode::kGuided;
  u.guides = {UprightGuide{{0, 0}, {1, 1}}};
  u.corrections = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  u.lightroom = {{"UprightFourSegments_0", "0.5,0.6,0.7,0.8"}, {"UprightCenterMode", "0"}};
  // Guides that are already present win over the text, but the text entry is still removed,
  // leaving only UprightCenterMode.
  const StoredUpright out = decode_upright_four_segments(u);
  EXPECT_EQ(out.guides, u.guides);
  EXPECT_EQ(out.mode, UprightMode::kGuided);
  EXPECT_EQ(out.corrections, u.corrections);
  EXPECT_EQ(out.lightroom.size(), 1u);
}

}  // namespace
}  // namespace trevanoke::model
