// The editing profile's slider order against the application's slider table: each of the first
// eleven predicted sliders is one tone slider of the table, named as its setting is, and a
// sample's targets and a prediction written back move that slider and no other.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "app/ai_adjust/ai_sliders.h"
#include "app/ai_adjust/auto_adjust.h"
#include "app/ai_adjust/training.h"
#include "app/edit_slider_table.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::ai_adjust {
namespace {

std::string lower(std::string_view text) {
  return trevanoke::base::ascii_lowercase(text);
}

TEST(AiSliders, ThePredictedSlidersAreTheTablesToneSliders) {
  std::set<std::size_t> covered;  // rows of the table
  for (std::size_t i = 0; i < kAiToneSliderCount; ++i) {
    const SliderRow* row = nullptr;
    for (const SliderRow& r : kToneSliderRows) {
      if (r.field == kAiToneSliderFields[i]) row = &r;
    }
    ASSERT_NE(row, nullptr) << aa::kSliderTargets[i].name << " is no tone slider of the table";
    EXPECT_EQ(lower(trevanoke::model::adjustment_info(row->code).name), aa::kSliderTargets[i].name);
    EXPECT_TRUE(covered.insert(static_cast<std::size_t>(row - kToneSliderRows.data())).second)
        << aa::kSliderTargets[i].name;
  }
  EXPECT_EQ(covered.size(), kToneSliderRows.size());
  EXPECT_EQ(aa::kSliderTargets[aa::kTemperatureSlider].name,
            lower(trevanoke::model::adjustment_info(kWhiteBalanceSliderRows[0].code).name));
  EXPECT_EQ(aa::kSliderTargets[aa::kTintSlider].name,
            lower(trevanoke::model::adjustment_info(kWhiteBalanceSliderRows[1].code).name));
}

TEST(AiSliders, EachSliderTravelsAloneThroughTargetsAndPredictions) {
  for (std::size_t i = 0; i < kAiToneSliderCount; ++i) {
    EditSliders e;
    const float value = std::round(aa::kSliderTargets[i].max / 2);
    e.*kAiToneSliderFields[i] = value;
    const SampleTargets t = targets_from_edits(e, false, false);
    for (std::size_t j = 0; j < kAiToneSliderCount; ++j) {
      EXPECT_EQ(t.targets[j], j == i ? value : 0.0f) << aa::kSliderTargets[i].name << " " << j;
    }
    const EditSliders back = map_targets_to_sliders(t.targets, aa::WhiteBalanceMode::kNotPredicted,
                                                    EditSliders{}, false, {});
    for (std::size_t j = 0; j < kAiToneSliderCount; ++j) {
      EXPECT_EQ(back.*kAiToneSliderFields[j], j == i ? value : 0.0f)
          << aa::kSliderTargets[i].name << " " << j;
    }
  }
}

}  // namespace
}  // namespace pelquora::app::ai_adjust
