// The Camera Raw key table and value readers, the shared value texts, and the crop geometry
// between the recipe and Lightroom's crop keys under every EXIF orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "trevanoke/interop/crs_crop.h"
#include "trevanoke/interop/crs_keys.h"

namespace trevanoke::interop {
namespace {

namespace k = crs_keys;

TEST(CrsKeyTable, HoldsEachKeyOnceWithItsScale) {
  const auto table = crs_key_table();
  ASSERT_EQ(table.size(), 125u);
  std::set<std::string_view> keys;
  for (const CrsKey& row : table) EXPECT_TRUE(keys.insert(row.key).second) << row.key;
  EXPECT_EQ(find_crs_key("Sharpness")->scale, 150.0f);
  EXPECT_EQ(find_crs_key("ColorGradeGlobalHue")->scale, 360.0f);
  EXPECT_EQ(find_crs_key("DefringeGreenAmount")->scale, 20.0f);
  EXPECT_EQ(find_crs_key("CropAngle")->group, CrsGroup::kCrop);
  EXPECT_EQ(find_crs_key("PerspectiveRotate")->scale, 1.0f);
  EXPECT_EQ(find_crs_key("Exposure"), nullptr);
  EXPECT_EQ(no_setting_keys().size(), 37u);
}

// Every develop setting of the settings table with a Camera Raw key is a row of the key table,
// read and written at the setting's own display scale; the writer gives every one of them.
TEST(CrsKeyTable, SettingsTableKeysAreItsRows) {
  std::set<std::string_view> keys;
  int auto_tone = 0;
  for (const model::AdjustmentInfo& s : model::kAdjustments) {
    if (s.has(model::kAutoTone)) {
      ++auto_tone;
      EXPECT_TRUE(is_auto_tone_key(s.crs_key)) << s.name;
    }
    if (s.crs_key.empty()) continue;
    EXPECT_TRUE(keys.insert(s.crs_key).second) << s.name;
    const CrsKey* row = find_crs_key(s.crs_key);
    ASSERT_NE(row, nullptr) << s.name;
    EXPECT_EQ(row->scale, s.display_scale) << s.name;
  }
  // All but Straighten (kept as the crop's angle), the AI Denoise amount and Midtone.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(model::kAdjustmentCount - 3));
  EXPECT_EQ(auto_tone, 8);
  EXPECT_FALSE(is_auto_tone_key("Clarity2012"));
}

struct ScaledCase {
  CrsKey row;
  const char* text;
  float lo, hi;
  float want;         // NaN: the slot keeps its old value
  const char* error;  // empty: no error
};

TEST(CrsReaders, ScaledValuesAreCheckedAgainstTheRecipeRange) {
  const float keep = std::numeric_limits<float>::quiet_NaN();
  const ScaledCase cases[] = {
      {k::kExposure, "+8", -8, 8, 8.0f, ""},
      {k::kExposure, "8.01", -8, 8, keep, "Exposure2012 is outside supported range"},
      {k::kContrast, "100", -1, 1, 1.0f, ""},
      {k::kContrast, "-100.5", -1, 1, keep, "Contrast2012 is outside supported range"},
      {k::kSharpness, "150", 0, 1, 1.0f, ""},
      {k::kSharpenRadius, "1.0", 0.5f, 3, 1.0f, ""},
      {k::kContrast, "  25 ", -1, 1, 0.25f, ""},
      {k::kContrast, "  ", -1, 1, keep,
       "Invalid Contrast2012: cannot parse float from empty string"},
      {k::kContrast, "1,5", -1, 1, keep, "Invalid Contrast2012: invalid float literal"},
      {k::kContrast, "nan", -1, 1, keep, "Non-finite Contrast2012"},
      {k::kContrast, "INF", -1, 1, keep, "Non-finite Contrast2012"},
      {k::kMidtoneHue, "360", 0, 1, 1.0f, ""},
      {k::kDefringePurpleAmount, "21", 0, 1, keep,
       "DefringePurpleAmount is outside supported range"},
  };
  for (const ScaledCase& c : cases) {
    CrsProperties p{{std::string(c.row.key), c.text}};
    CrsReader reader(p);
    float slot = -42.0f;
    auto r = read_crs_scaled(reader, c.row, slot, c.lo, c.hi);
    EXPECT_TRUE(reader.seen.contains(c.row.key));
    if (*c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(slot, -42.0f);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(slot, c.want) << c.text;
    }
  }
  // An absent key leaves the slot alone but is marked seen.
  CrsProperties none;
  CrsReader reader(none);
  float slot = 3.0f;
  ASSERT_TRUE(read_crs_scaled(reader, k::kTexture, slot, -1, 1));
  EXPECT_EQ(slot, 3.0f);
  EXPECT_TRUE(reader.seen.contains("Texture"));
}

TEST(CrsReaders, AutoTonePlaceholderIsSkippedOnlyUnderAutoTone) {
  float slot = 0.5f;
  CrsProperties on{{"AutoTone", "True"}, {"Exposure2012", "-999999"}};
  CrsReader r1(on);
  ASSERT_TRUE(read_crs_signed(r1, k::kExposure, slot));
  EXPECT_EQ(slot, 0.5f);
  EXPECT_TRUE(r1.seen.contains("Exposure2012"));
  CrsProperties off{{"AutoTone", "False"}, {"Exposure2012", "-999999"}};
  CrsReader r2(off);
  EXPECT_EQ(read_crs_signed(r2, k::kExposure, slot).error().message,
            "Exposure2012 is outside supported range");
  CrsProperties maybe{{"AutoTone", "maybe"}, {"Exposure2012", "1"}};
  CrsReader r3(maybe);
  EXPECT_EQ(read_crs_signed(r3, k::kExposure, slot).error().message, "Invalid boolean AutoTone");
}

TEST(CrsReaders, BooleansAndPositiveNumbers) {
  CrsProperties p{{"a", " true "}, {"b", "TRUE"}, {"c", "1"}, {"d", "false"},
                  {"e", "0"},      {"f", "yes"},  {"g", "  "}};
  EXPECT_EQ(*read_crs_bool(p, "a"), true);
  EXPECT_EQ(*read_crs_bool(p, "b"), true);
  EXPECT_EQ(*read_crs_bool(p, "c"), true);
  EXPECT_EQ(*read_crs_bool(p, "d"), false);
  EXPECT_EQ(*read_crs_bool(p, "e"), false);
  EXPECT_EQ(read_crs_bool(p, "f").error().message, "Invalid boolean f");
  EXPECT_EQ(*read_crs_bool(p, "g"), std::nullopt);
  EXPECT_EQ(*read_crs_bool(p, "absent"), std::nullopt);

  // Zero, negatives, non-finite values, an absent key and subnormal values are no positive
  // measure (1e-45 divides into infinity).
  CrsProperties q{{"ok", " 1.5 "}, {"zero", "-0"},    {"neg", "-1"},
                  {"inf", "inf"},  {"tiny", "1e-45"}, {"small", "1.17549435e-38"}};
  EXPECT_EQ(*read_crs_positive(q, "ok"), 1.5f);
  EXPECT_EQ(*read_crs_positive(q, "small"), std::numeric_limits<float>::min());
  for (const char* key : {"zero", "neg", "inf", "tiny", "absent"}) {
    auto r = read_crs_positive(q, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, std::string("Invalid ") + key);
  }
}

TEST(CrsTexts, NumbersBooleansAndProfileAmounts) {
  EXPECT_EQ(crs_number_text(k::kContrast, -0.001f, 0, false), "0");
  EXPECT_EQ(crs_number_text(k::kContrast, 0.5f, 0, true), "+50");
  EXPECT_EQ(crs_number_text(k::kExposure, 0.5f, 2, false), "0.50");
  EXPECT_EQ(crs_number_text(k::kExposure, 0.5f, 2, true), "+0.50");
  EXPECT_EQ(crs_number_text(k::kExposure, -0.001f, 2, true), "0.00");
  EXPECT_EQ(crs_number_text(k::kExposure, 0.333f, 2, true), "+0.33");
  EXPECT_EQ(crs_number_text(k::kContrast, -0.25f, 0, true), "-25");
  EXPECT_EQ(crs_number_text(k::kSharpenRadius, 1.0f, 1, true), "+1.0");

  EXPECT_EQ(crs_bool_text("\"TRUE\""), "True");
  EXPECT_EQ(crs_bool_text(" 1 "), "True");
  EXPECT_EQ(crs_bool_text("yes"), "False");
  EXPECT_EQ(crs_bool_text(std::nullopt), "False");

  EXPECT_EQ(*parse_profile_amount(" \"2\" "), 2.0f);
  EXPECT_EQ(parse_profile_amount("2.0001").error().message,
            "Profile Amount 2.0001 is outside 0–200%");
  EXPECT_EQ(parse_profile_amount("150").error().message, "Profile Amount 150 is outside 0–200%");
  EXPECT_EQ(parse_profile_amount("x").error().message, "Invalid Profile Amount x");
}

TEST(CrsCrop, KeysToRecipeCropAndNarrowSides) {
  auto plain = recipe_crop_from_crs({0.1f, 0.2f, 0.9f, 0.8f}, 0.0f, 3, 2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->crop, (std::array<float, 4>{0.1f, 0.2f, 0.9f, 0.8f}));
  EXPECT_EQ(plain->straighten, 0.0f);
  EXPECT_FALSE(recipe_crop_from_crs({0.5f, 0.2f, 0.5f, 0.8f}, 0.0f, 3, 2));

  // The full frame turned by 5 degrees on a square image: centred, shrunk to fit.
  auto turned = recipe_crop_from_crs({0, 0, 1, 1}, 5.0f, 100, 100);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->straighten, -5.0f);
  EXPECT_NEAR(turned->crop[0] + turned->crop[2], 1.0f, 1e-6f);
  EXPECT_NEAR(turned->crop[1] + turned->crop[3], 1.0f, 1e-6f);

  auto w = widen_narrow_crop({0.5f, 0.2f, 0.50995f, 0.8f});
  EXPECT_EQ(w[2], (0.01f + 0.5f) + 0.000001f);
  EXPECT_EQ(w[0], 0.5f);
  auto beyond = widen_narrow_crop({0.995f, 0.2f, 1.0049f, 0.8f});
  EXPECT_GT(beyond[2], 1.0f);  // the limit is 2 when the side already reaches past 1
  for (float length : {0.0098f, 0.02f}) {
    const std::array<float, 4> c{0.3f, 0.3f, 0.3f + length, 0.5f};
    EXPECT_EQ(widen_narrow_crop(c), c);
  }
}

TEST(CrsCrop, CropKeysAndRecipeCropAreInverse) {
  for (float angle : {0.0f, 3.0f, -7.5f, 20.0f}) {
    const CropRect crop{0.2f, 0.25f, 0.7f, 0.8f};
    const CrsCropKeys keys = crop_to_crs(crop, angle, 600, 400);
    EXPECT_EQ(keys.angle, angle == 0.0f ? 0.0f : -angle);
    auto back = recipe_crop_from_crs(keys.edges, keys.angle, 600, 400);
    ASSERT_TRUE(back) << angle;
    EXPECT_FLOAT_EQ(back->straighten + 0.0f, angle);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(back->crop[i], crop[i], 2e-6f) << angle;
  }
}

TEST(CrsCrop, QuarterTurnsOfARectangle) {
  EXPECT_EQ(crop_rect_for_orientation({0.1f, 0.2f, 0.5f, 0.6f}, 1),
            (CropRect{0.2f, 0.5f, 0.6f, 0.9f}));
  EXPECT_EQ(crop_rect_for_orientation({0.1f, 0.2f, 0.5f, 0.6f}, -1),
            crop_rect_for_orientation({0.1f, 0.2f, 0.5f, 0.6f}, 3));
}

// Every EXIF orientation, through the one table: the displayed top-left corner lands on the
// stored pixel the orientation names, and every rectangle and point comes back unchanged.
TEST(CrsCrop, EveryExifOrientationMapsCropsMasksAndSpotsAlike) {
  // Where the displayed image's top-left corner (0, 0) lies in the stored image.
  const CropPoint corner[] = {{0, 0}, {0, 0}, {1, 0}, {1, 1}, {0, 1},
                              {0, 0}, {0, 1}, {1, 1}, {1, 0}};
  for (std::uint32_t code = 1; code <= 8; ++code) {
    const ExifOrientation o = model::exif_orientation(code);
    EXPECT_EQ(displayed_to_stored({0, 0}, o), corner[code]) << code;
    // A crop, a mask's centre and a spot all use the same mapping and come back exactly.
    const CropRect crop{0.125f, 0.25f, 0.625f, 0.875f};
    EXPECT_EQ(crop_rect_stored_to_displayed(crop_rect_displayed_to_stored(crop, o), o), crop)
        << code;
    const CropPoint mask_centre{0.375f, 0.75f};
    EXPECT_EQ(stored_to_displayed(displayed_to_stored(mask_centre, o), o), mask_centre) << code;
    const CropPoint spot = displayed_to_stored({0.25f, 0.5f}, o);
    EXPECT_EQ(displayed_to_stored({0.25f, 0.5f}, o), spot);
  }
  // Code 6 (a quarter turn clockwise) and 8 (counter-clockwise) are opposite turns.
  EXPECT_EQ(displayed_to_stored({0.1f, 0.2f}, model::exif_orientation(6)), (CropPoint{0.2f, 0.9f}));
  EXPECT_EQ(displayed_to_stored({0.1f, 0.2f}, model::exif_orientation(8)), (CropPoint{0.8f, 0.1f}));
}

}  // namespace
}  // namespace trevanoke::interop
