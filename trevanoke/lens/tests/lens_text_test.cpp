/*
 * Covers two pieces of plain text handling: pulling a focal range out of a free-form lens name,
 * and comparing names once space and case are evened out. The inputs are literal strings, so no
 * database or file is involved.
 */
#include "trevanoke/lens/lens_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::lens {
namespace {

using Range = std::optional<std::pair<float, float>>;

// A single focal length comes back as a range with equal ends, so "100MM" gives {100, 100}. In
// "2.8/21mm" the number beside the unit wins over the aperture, and "1.4/50", which has no unit,
// gives no range at all.
TEST(LensNameFocalRange, ReadsTheNamesOfRealLenses) {
  const struct {
    const char* name;
    Range range;
  } cases[] = {
      {"Zoom 18-55mm f/3.5-5.6", std::pair{18.0f, 55.0f}},
      {"Zoom 17\u201340mm F4", std::pair{17.0f, 40.0f}},
      {"Macro 100MM", std::pair{100.0f, 100.0f}},
      {"Wide T* 2.8/21mm", std::pair{21.0f, 21.0f}},
      {"Normal 1.4/50", std::nullopt},
      {"f/2.8 70-200mm", std::pair{70.0f, 200.0f}},
      {"f2 lens 35 mm", std::pair{35.0f, 35.0f}},
      {"Tiny 3 mm", std::pair{3.0f, 3.0f}},
      {"zoom 2 x mm", std::nullopt},
      {"lens 35 for mm", std::pair{35.0f, 35.0f}},
      {"Canon EF 1.2.3 50mm", std::pair{50.0f, 50.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(lens_name_focal_range(c.name), c.range) << c.name;
}

TEST(LensfunNames, CompareAfterCollapsingSpaceAndCase) {
  EXPECT_EQ(normalize_lensfun_name("  Canon  EOS 5D "), "canon eos 5d");
  EXPECT_TRUE(lensfun_names_equal("NIKON CORPORATION", "nikon  corporation"));
  EXPECT_FALSE(lensfun_names_equal("Nikon", "Nikon Corporation"));
  // Full Unicode lower case and white space, not only ASCII.
  EXPECT_TRUE(lensfun_names_equal("\u00C9CLAIR\u00A0X", "\u00e9clair x"));
}

}  // namespace
}  // namespace trevanoke::lens
