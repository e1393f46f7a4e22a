/*
 * Checks how local adjustments become numbers for the pixel stage: the per-mask vector, the white
 * balance slopes, and the header slots and tables appended to PixelParams. FakeProfiles stands in
 * for the profile services with a simple formula, so expected slopes can be worked out by hand.
 * Its two switches choose between the matrix profile path and the fallbacks, and it records the
 * temperatures it was asked for.
 */
#include "trevanoke/engine/masks/mask_adjustments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace trevanoke::engine {
namespace {

class FakeProfiles : public model::ProfileServices {
 public:
  bool has_matrix = false;
  bool fail = false;
  // Mutable because the overridden methods that record into it are const.
  mutable std::vector<float> temperatures;
  model::ProfileHandle camera_matrix_profile(const model::PhotoDetails&) const override {
    return has_matrix ? model::ProfileHandle(std::make_shared<model::CameraProfile>())
                      : model::ProfileHandle();
  }
  model::ProfileHandle embedded_profile(const model::PhotoDetails&) const override { return {}; }
  base::Result<model::ProfileHandle> camera_profile_from_dcp(
      const model::PhotoDetails&) const override {
    return model::ProfileHandle();
  }
  base::Status check_profile_camera(const model::CameraProfile&,
                                    const model::PhotoDetails&) const override {
    return {};
  }
  std::optional<std::pair<float, float>> neutral_to_white_xy(
      const model::CameraProfile&, const model::PhotoDetails&) const override {
    return std::nullopt;
  }
  std::optional<std::array<float, 3>> white_balance_from_temperature(
      const model::CameraProfile&, float t, float tint, const model::PhotoDetails&) const override {
    // Recorded before the failure check, so refused requests are listed too.
    temperatures.push_back(t);
    if (fail) return std::nullopt;
    // Red rises with temperature, blue falls, and green follows tint alone. At 5000 and tint 0 all
    // three are 1.
    return std::array<float, 3>{t / 5000.0f, 1.0f + tint / 100.0f, 5000.0f / t};
  }
  float camera_baseline_exposure(const model::PhotoDetails&) const override { return 0; }
  model::ProfileHandle with_look_amount(const model::CameraProfile& p, float) const override {
    return std::make_shared<model::CameraProfile>(p);
  }
  base::Status fit_hdr_tone_model(const std::vector<model::CurvePoint>&) const override {
    return {};
  }
};

TEST(LocalAdjustmentVector, ShapingAndColour) {
  model::LocalAdjust a;
  a.highlights = 1;
  a.shadows = 0.5f;
  a.exposure = 0.8f;
  LocalVector v = local_adjustment_vector(a, 1);
  EXPECT_EQ(v[4], 1.0f);
  // Shadows are shaped rather than copied: 0.5 comes out as 0.5875.
  EXPECT_FLOAT_EQ(v[5], 0.5875f);
  // The second argument scales the result: 0.8 at half amount is 0.4.
  EXPECT_FLOAT_EQ(local_adjustment_vector(a, 0.5f)[2], 0.4f);
  for (int k = 15; k < 18; ++k) EXPECT_EQ(v[k], 0.0f);
  a.color = {0.0f, 1.0f};
  v = local_adjustment_vector(a, 1);
  EXPECT_NEAR(v[15], std::log2(1 / 0.2627f), 1e-5f);
  EXPECT_NEAR(v[16], std::log2(0.05f), 1e-5f);
  EXPECT_NEAR(v[17], std::log2(0.05f), 1e-5f);
  // Hue wraps by whole turns, so -1 must land on the same entry as 0.
  a.color = {-1.0f, 1.0f};  // the same hue
  EXPECT_EQ(local_adjustment_vector(a, 1)[15], v[15]);
}

TEST(LocalWhiteBalanceSlopes, SourcesAndFallbacks) {
  model::PhotoDetails photo;
  model::Recipe recipe;
  FakeProfiles profiles;
  const std::array<float, 6> fixed = {0.25f, 0, -0.3f, 0.12f, -0.2f, 0.12f};
  // Expected when no profile can answer, either because there is none or because the request
  // fails, as at the end of this test.
  EXPECT_EQ(local_white_balance_slopes(photo, recipe, profiles), fixed);
  photo.rendered = true;
  EXPECT_EQ(local_white_balance_slopes(photo, recipe, profiles), (std::array<float, 6>{}));
  photo.rendered = false;
  profiles.has_matrix = true;
  recipe.temperature = 5000;
  const auto s = local_white_balance_slopes(photo, recipe, profiles);
  // 50 mired lower is warmer in kelvin: the fake's red multiplier rises.
  EXPECT_GT(s[0], 0.0f);
  EXPECT_LT(s[2], 0.0f);
  // The fake's green is 1 at tint 0 and 1.5 at tint 50, so this slope is the log2 ratio across a
  // tint step of 50.
  EXPECT_NEAR(s[4], std::log2(1.5f), 1e-5f);
  recipe.temperature = 60000;
  // Cleared so that index 1 below means the second request of this call alone.
  profiles.temperatures.clear();
  local_white_balance_slopes(photo, recipe, profiles);
  // 60000 K is about 16.7 mired, so going 50 lower would pass zero; the request is expected to
  // stop at 50000 K.
  EXPECT_FLOAT_EQ(profiles.temperatures[1], 50000.0f);
  profiles.fail = true;
  EXPECT_EQ(local_white_balance_slopes(photo, recipe, profiles), fixed);
}

TEST(AppendMaskAdjustments, CountsRefusalsAndTables) {
  model::Recipe recipe;
  recipe.profile = std::make_shared<model::CameraProfile>();
  FakeProfiles profiles;
  // The untouched baseline. Cases copy it into p before appending, so sizes and headers can be
  // compared against it.
  const PixelParams built =
      assemble_pixel_params(recipe, PixelStages{}, ProfileRenderSetup{}).value();
  const std::vector<float> curves(2064, 0.5f);

  PixelParams p = built;
  EXPECT_TRUE(append_mask_adjustments(p, {}, recipe, profiles, nullptr));
  EXPECT_EQ(p.header, built.header);

  // 16 is the largest count accepted here, and 17 is refused below. Words are the count over four,
  // rounded up, so 5 masks need 2.
  for (const auto& [count, words] : {std::pair{16u, 4.0f}, std::pair{5u, 2.0f}}) {
    MaskAdjustments m{std::vector<LocalVector>(count), nullptr, curves};
    m.vectors[0][L_EXPOSURE] = 1;
    p = built;
    ASSERT_TRUE(append_mask_adjustments(p, {}, recipe, profiles, &m));
    EXPECT_EQ(p.at(slot::MASKS), static_cast<float>(count));
    EXPECT_EQ(p.at(slot::MASK_WORDS), words);
    EXPECT_EQ(p.at(slot::SCENE_TABLES), -1.0f);
    // Each mask adds 18 floats to the tables. An exposure change alone brings in no scene tables,
    // hence the -1 above.
    EXPECT_EQ(p.tables.size(), built.tables.size() + 18 * count);
    EXPECT_GT(p.at(slot::LOCAL_WB), 0.0f);  // from the recipe profile through the fake
  }
  MaskAdjustments many{std::vector<LocalVector>(17), nullptr, curves};
  p = built;
  EXPECT_FALSE(append_mask_adjustments(p, {}, recipe, profiles, &many));
  MaskAdjustments clarity{std::vector<LocalVector>(2), nullptr, curves};
  // A small value in one mask, and not the first, is enough for the whole set to be refused.
  clarity.vectors[1][9] = 0.01f;
  EXPECT_FALSE(append_mask_adjustments(p, {}, recipe, profiles, &clarity));
  // Covers both refusals above: neither may leave a partly written header.
  EXPECT_EQ(p.header, built.header);

  MaskAdjustments whites{std::vector<LocalVector>(1), nullptr, curves};
  whites.vectors[0][L_WHITES] = 0.3f;
  whites.vectors[0][L_TEMPERATURE] = 0.2f;
  p = built;
  // Set beforehand so the last check can show that a successful append clears it.
  p.kept_camera_key = recipe;
  ASSERT_TRUE(append_mask_adjustments(p, {}, recipe, profiles, &whites));
  // The scene tables start after the profile's tables, the tables already built and the 18 floats
  // of the single mask.
  EXPECT_EQ(p.at(slot::SCENE_TABLES),
            static_cast<float>(p.profile_tables->tables.size() + built.tables.size() + 18));
  // The curves, all 0.5 here, are expected at the very end of the tables.
  EXPECT_EQ(p.tables.back(), 0.5f);
  EXPECT_FALSE(p.kept_camera_key);
}

}  // namespace
}  // namespace trevanoke::engine
