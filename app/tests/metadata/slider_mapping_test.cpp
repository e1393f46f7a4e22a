// The Lightroom slider mapping both ways (number forms, range clamps, white balance, HSL and crop
// rules) and the crop conversion between the application's and Lightroom's terms.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <type_traits>

#include "app/edit_slider_table.h"
#include "app/metadata/lightroom_crop.h"
#include "app/metadata/slider_mapping.h"

namespace pelquora::app::metadata {
namespace {

using trevanoke::model::adjustment_info;

CrsLookup lookup(CrsSettingsMap values) {
  return [values = std::move(values)](std::string_view key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

const ShownFrame kFrame{3000, 2000, 0};

// The slider rows tie each field of EditSliders to one setting of the model's table: every
// number the page edits has a row, every shown slider names a row's setting, and every tone row
// goes to Camera Raw under its setting's key and back unchanged.
TEST(SliderRows, TieEditSlidersToTheSettingsTable) {
  int numeric = 0;
  EditSliders{}.visit_fields([&](std::string_view, const auto& field) {
    numeric += std::is_same_v<std::remove_cvref_t<decltype(field)>, float>;
  });
  // The rows, the two as-shot references and the four crop edges.
  EXPECT_EQ(numeric,
            static_cast<int>(kToneSliderRows.size() + kWhiteBalanceSliderRows.size() + 1 + 2 + 4));
  for (const SliderDeclaration& d : kEditSliderDeclarations) {
    EXPECT_NE(find_slider_row(d.code), nullptr) << adjustment_info(d.code).name;
  }
  for (const SliderRow& row : kToneSliderRows) {
    const auto& setting = adjustment_info(row.code);
    ASSERT_FALSE(setting.crs_key.empty()) << setting.name;
    EditSliders s;
    s.*row.field = row.limits(false).hi;
    const CrsValues v = crs_values_for_sliders(s, true, kFrame, lookup({}));
    ASSERT_TRUE(v.updates.contains(std::string(setting.crs_key))) << setting.name;
    EditSliders back;
    map_crs_to_sliders(CrsSettingsMap(v.updates.begin(), v.updates.end()), true, back);
    EXPECT_EQ(back.*row.field, s.*row.field) << setting.name;
    EXPECT_TRUE(edits_have_settings(s, true)) << setting.name;
  }
}

TEST(SliderMapping, NumberFormsRoundHalfAwayAndClampToLightroomsRanges) {
  struct Case {
    float value;
    const char* text;
  };
  for (const Case& c : {Case{0.5f, "+0.50"}, Case{0.004f, "0.00"}, Case{-0.0049f, "0.00"},
                        Case{-1.005f, "-1.01"}, Case{0.333f, "+0.33"}, Case{NAN, "0.00"}}) {
    EXPECT_EQ(format_crs_signed(c.value), c.text) << c.value;
  }
  EditSliders s;
  s.exposure = 7.5f;
  s.contrast = 12.5f;
  s.highlights = -0.4f;
  s.shadows = 0.6f;
  s.whites = 250;  // out of Lightroom's range: written as its end
  s.blacks = NAN;  // a NaN writes as 0
  s.dehaze = -1e9f;
  const CrsValues v = crs_values_for_sliders(s, true, kFrame, lookup({}));
  EXPECT_EQ(v.updates.at("Exposure2012"), "+5.00");
  EXPECT_EQ(v.updates.at("Contrast2012"), "+13");
  EXPECT_EQ(v.updates.at("Highlights2012"), "0");
  EXPECT_EQ(v.updates.at("Shadows2012"), "+1");
  EXPECT_EQ(v.updates.at("Whites2012"), "+100");
  EXPECT_EQ(v.updates.at("Blacks2012"), "0");
  EXPECT_EQ(v.updates.at("Dehaze"), "-100");
  EXPECT_EQ(v.updates.at("ProcessVersion"), "15.4");
  EXPECT_EQ(v.updates.at("AlreadyApplied"), "False");
  EXPECT_EQ(v.updates.at("IncrementalTemperature"), "0");
  EXPECT_FALSE(v.updates.contains("WhiteBalance"));
  EXPECT_TRUE(v.removals.empty());
}

TEST(SliderMapping, RawWhiteBalanceIsCustomNamedOrAsShot) {
  EditSliders s;
  s.temperature = s.as_shot_temperature = 5000;
  s.tint = s.as_shot_tint = 3;
  // At the as-shot values a named Lightroom preset stays with its own numbers.
  auto named = crs_values_for_sliders(
      s, false, kFrame,
      lookup({{"WhiteBalance", "Daylight"}, {"Temperature", "5500"}, {"Tint", "+10"}}));
  EXPECT_EQ(named.updates.at("WhiteBalance"), "Daylight");
  EXPECT_EQ(named.updates.at("Temperature"), "5500");
  EXPECT_EQ(named.updates.at("Tint"), "+10");
  // So does Lightroom's "As Shot" with the camera's numbers it records beside it.
  auto as_shot = crs_values_for_sliders(
      s, false, kFrame,
      lookup({{"WhiteBalance", "As Shot"}, {"Temperature", "4000"}, {"Tint", "-3"}}));
  EXPECT_EQ(as_shot.updates.at("WhiteBalance"), "As Shot");
  EXPECT_EQ(as_shot.updates.at("Temperature"), "4000");
  EXPECT_EQ(as_shot.updates.at("Tint"), "-3");
  EXPECT_TRUE(as_shot.removals.empty());
  auto custom_before =
      crs_values_for_sliders(s, false, kFrame, lookup({{"WhiteBalance", "Custom"}}));
  EXPECT_EQ(custom_before.updates.at("WhiteBalance"), "As Shot");
  EXPECT_TRUE(custom_before.removals.contains("Temperature"));
  EXPECT_TRUE(custom_before.removals.contains("Tint"));
  s.temperature = 70000;  // 3 K and more away: custom, held to 50000
  auto custom = crs_values_for_sliders(s, false, kFrame, lookup({}));
  EXPECT_EQ(custom.updates.at("WhiteBalance"), "Custom");
  EXPECT_EQ(custom.updates.at("Temperature"), "50000");
  EXPECT_EQ(custom.updates.at("Tint"), "+3");
}

TEST(SliderMapping, NeutralHslOnlyZeroesWhatThePacketHas) {
  EditSliders s;
  auto none = crs_values_for_sliders(s, true, kFrame, lookup({}));
  EXPECT_FALSE(none.updates.contains("HueAdjustmentRed"));
  auto zeroed = crs_values_for_sliders(s, true, kFrame, lookup({{"HueAdjustmentRed", "+20"}}));
  EXPECT_EQ(zeroed.updates.at("HueAdjustmentRed"), "0");
  EXPECT_FALSE(zeroed.updates.contains("HueAdjustmentOrange"));
  s.hsl[4 * 3 + 2] = 130;  // aqua luminance, beyond Lightroom's range
  auto set = crs_values_for_sliders(s, true, kFrame, lookup({}));
  EXPECT_EQ(set.updates.at("LuminanceAdjustmentAqua"), "+100");
  EXPECT_EQ(set.updates.at("HueAdjustmentMagenta"), "0");
}

TEST(SliderMapping, CropIsWrittenOnlyWhenTouched) {
  EditSliders s;
  s.has_crop = true;
  s.crop_left = 0.1f;
  auto untouched = crs_values_for_sliders(s, true, kFrame, lookup({}));
  EXPECT_FALSE(untouched.updates.contains("HasCrop"));
  EXPECT_TRUE(untouched.removals.empty());
  s.crop_touched = true;
  auto effective = crs_values_for_sliders(s, true, kFrame, lookup({}));
  EXPECT_EQ(effective.updates.at("HasCrop"), "True");
  EXPECT_EQ(effective.updates.at("CropLeft"), "0.100000");
  EXPECT_EQ(effective.updates.at("CropAngle"), "0.00");
  EXPECT_EQ(effective.updates.at("CropConstrainToWarp"), "0");
  s.has_crop = false;
  auto reset = crs_values_for_sliders(s, true, kFrame, lookup({}));
  EXPECT_EQ(reset.updates.at("HasCrop"), "False");
  EXPECT_EQ(reset.removals.size(), 6u);
}

TEST(SliderMapping, ReadingClampsAndSkipsWhatDoesNotParse) {
  EditSliders s;
  s.temperature = s.as_shot_temperature = 5200;
  s.hsl.clear();
  bool custom = map_crs_to_sliders({{"Exposure2012", "+7.5"},
                                    {"Contrast2012", " -35 "},
                                    {"Shadows2012", "abc"},
                                    {"Whites2012", "inf"},
                                    {"WhiteBalance", "as shot"},
                                    {"Temperature", "3200"},
                                    {"Tint", "+20"}},
                                   true, s);
  EXPECT_FALSE(custom);
  EXPECT_EQ(s.exposure, 5);
  EXPECT_EQ(s.contrast, -35);
  EXPECT_EQ(s.shadows, 0);
  EXPECT_EQ(s.whites, 0);
  EXPECT_EQ(s.temperature, 5200);
  EXPECT_EQ(s.tint, 0);
  EXPECT_EQ(s.hsl.size(), 24u);
  EXPECT_FALSE(map_crs_to_sliders({{"Temperature", "60000"}, {"Tint", "+200"}}, true, s));
  EXPECT_EQ(s.temperature, 5200);
  EXPECT_EQ(s.tint, 150);
  EXPECT_TRUE(map_crs_to_sliders({{"Temperature", "4500"}}, true, s));
  EXPECT_EQ(s.temperature, 4500);
  EditSliders jpeg;
  EXPECT_FALSE(map_crs_to_sliders({{"Temperature", "4500"}, {"IncrementalTemperature", "+12"}},
                                  false, jpeg));
  EXPECT_EQ(jpeg.temperature, 12);

  // Under AutoTone, -999999 marks a Basic value still to be measured: it is no slider value.
  // Without AutoTone it is an ordinary number, clamped.
  EditSliders auto_tone;
  map_crs_to_sliders({{"AutoTone", "True"},
                      {"Exposure2012", "-999999"},
                      {"Contrast2012", "-999999"},
                      {"Vibrance", "-999999"},
                      {"Dehaze", "+15"}},
                     true, auto_tone);
  EXPECT_EQ(auto_tone.exposure, 0);
  EXPECT_EQ(auto_tone.contrast, 0);
  EXPECT_EQ(auto_tone.vibrance, 0);
  EXPECT_EQ(auto_tone.dehaze, 15);
  EditSliders manual;
  map_crs_to_sliders({{"Exposure2012", "-999999"}}, true, manual);
  EXPECT_EQ(manual.exposure, -5);
}

TEST(SliderMapping, EditTestThresholds) {
  EditSliders s;
  s.exposure = 0.005f;
  EXPECT_FALSE(edits_have_settings(s, true));
  s.exposure = 0.0051f;
  EXPECT_TRUE(edits_have_settings(s, true));
  EditSliders wb;
  wb.temperature = 5001.9f;
  wb.as_shot_temperature = 5000;
  EXPECT_FALSE(edits_have_settings(wb, true));
  wb.temperature = 0.5f;
  wb.as_shot_temperature = 0;
  EXPECT_TRUE(edits_have_settings(wb, false));
  EditSliders crop;
  crop.has_crop = true;
  crop.crop_left = 0.001f;
  EXPECT_FALSE(edits_have_settings(crop, true));
}

TEST(LightroomCrop, ConvertsBothWaysWithTurnsAndAngles) {
  // Full frame, no angle.
  CrsCrop full = apply_crop_to_crs({0, 0, 1, 1}, 0, kFrame);
  EXPECT_EQ(full.rect, (CropRect{0, 0, 1, 1}));
  EXPECT_EQ(full.angle, 0);
  // One quarter turn: the shown crop is stored turned back, and reads back as it was.
  const ShownFrame turned{2000, 3000, 1};
  CrsCrop stored = apply_crop_to_crs({0.1f, 0.2f, 0.5f, 0.6f}, 0, turned);
  EXPECT_NEAR(stored.rect.left, 0.2f, 1e-6);
  EXPECT_NEAR(stored.rect.top, 0.5f, 1e-6);
  EXPECT_NEAR(stored.rect.right, 0.6f, 1e-6);
  EXPECT_NEAR(stored.rect.bottom, 0.9f, 1e-6);
  auto back = crop_from_crs(stored.rect, stored.angle, turned);
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->rect.left, 0.1f, 1e-6);
  EXPECT_NEAR(back->rect.bottom, 0.6f, 1e-6);
  // Angles are kept as they are (below 0.0001 they are none), held to 45 degrees and stored with
  // the sign flipped; CropAngle is written with the decimals that read back as the same angle.
  for (auto [straighten, angle, text] :
       {std::tuple{0.00004f, 0.0f, "0.00"}, std::tuple{50.0f, -45.0f, "-45.00"},
        std::tuple{-1.80867f, 1.80867f, "+1.80867"}, std::tuple{12.3456f, -12.3456f, "-12.3456"},
        std::tuple{-0.5f, 0.5f, "+0.50"}, std::tuple{0.1f, -0.1f, "-0.10"}}) {
    const float stored = apply_crop_to_crs({0.3f, 0.3f, 0.7f, 0.7f}, straighten, kFrame).angle;
    EXPECT_EQ(stored, angle) << straighten;
    EXPECT_EQ(format_crs_angle(stored), text) << straighten;
  }
  EXPECT_EQ(format_crs_angle(-0.0f), "0.00");
  EXPECT_EQ(format_crs_angle(NAN), "0.00");
  // A rotated crop inside the photo round-trips.
  const CropRect inner{0.25f, 0.3f, 0.7f, 0.8f};
  for (uint8_t q = 0; q < 4; ++q) {
    const ShownFrame f{q & 1 ? 2000.0f : 3000.0f, q & 1 ? 3000.0f : 2000.0f, q};
    CrsCrop c = apply_crop_to_crs(inner, 7.5f, f);
    auto r = crop_from_crs(c.rect, c.angle, f);
    ASSERT_TRUE(r) << int(q);
    EXPECT_NEAR(r->rect.left, inner.left, 1e-4) << int(q);
    EXPECT_NEAR(r->rect.top, inner.top, 1e-4) << int(q);
    EXPECT_NEAR(r->rect.right, inner.right, 1e-4) << int(q);
    EXPECT_NEAR(r->rect.bottom, inner.bottom, 1e-4) << int(q);
    EXPECT_NEAR(r->straighten, 7.5f, 1e-5);
  }
}

TEST(LightroomCrop, UnusableStoredCropsReadAsNone) {
  EXPECT_FALSE(crop_from_crs({0.5f, 0.1f, 0.5f, 0.9f}, 0, kFrame));    // no width
  EXPECT_FALSE(crop_from_crs({0.5f, 0.1f, 0.505f, 0.9f}, 0, kFrame));  // below 0.01
  EXPECT_FALSE(crop_from_crs({0.9f, 0.1f, 0.2f, 0.9f}, 10, kFrame));   // inside out
  EXPECT_FALSE(crop_from_crs({NAN, 0.1f, 0.2f, 0.9f}, 0, kFrame));
  // A rotated crop reaching beyond the photo is shrunk about its centre until it fits.
  auto shrunk = crop_from_crs({-0.2f, -0.2f, 1.2f, 1.2f}, 10, kFrame);
  ASSERT_TRUE(shrunk);
  auto unshrunk = crop_from_crs({0.2f, 0.2f, 0.8f, 0.8f}, 10, kFrame);
  ASSERT_TRUE(unshrunk);
  EXPECT_NEAR((shrunk->rect.left + shrunk->rect.right) * 0.5f, 0.5f, 1e-5);
  EXPECT_LT(shrunk->rect.right - shrunk->rect.left,
            1.4f / 0.6f * (unshrunk->rect.right - unshrunk->rect.left));
  EXPECT_FLOAT_EQ(shrunk->straighten, -10);
}

}  // namespace
}  // namespace pelquora::app::metadata
