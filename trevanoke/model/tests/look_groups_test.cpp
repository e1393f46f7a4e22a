#include "trevanoke/model/look_groups.h"

#include <gtest/gtest.h>

namespace trevanoke::model {
namespace {

TEST(LookGroups, FirstRegistrationWinsWhateverTheUuidCase) {
  std::shared_ptr<LookGroupMap> map;
  insert_look_group(map, "Provia", "abc-1é", "Fuji-ish");
  insert_look_group(map, "Provia", "ABC-1é", "Mine");
  insert_look_group(map, "Velvia", "abc-1é", "Mine");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  // Only ASCII letters change case; other bytes stay as they are.
  EXPECT_EQ(map->at({"Provia", "ABC-1é"}), "Fuji-ish");
  EXPECT_EQ(map->at({"Velvia", "ABC-1é"}), "Mine");
}

TEST(LookGroups, ASharedMapIsCopiedBeforeAWrite) {
  std::shared_ptr<LookGroupMap> map;
  insert_look_group(map, "A", "u1", "G");
  const std::shared_ptr<LookGroupMap> reader = map;
  insert_look_group(map, "B", "u2", "G");
  EXPECT_NE(map, reader);
  EXPECT_EQ(reader->size(), 1u);
  EXPECT_EQ(map->size(), 2u);
  // A map held by one owner alone is written in place.
  const LookGroupMap* before = map.get();
  insert_look_group(map, "C", "u3", "G");
  EXPECT_EQ(map.get(), before);
}

}  // namespace
}  // namespace trevanoke::model
