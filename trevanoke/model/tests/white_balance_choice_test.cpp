/*
 * Checks how a recipe's temperature, tint and channel multipliers are set from one another, and
 * how default recipes and profiles are chosen. FakeProfileServices takes the place of the real
 * profile code: a test assigns its callbacks and fields first, then calls the function and reads
 * the changed or returned recipe. Recipes without a profile exercise the Kelvin model instead. The
 * last test covers labels that tell apart library entries with the same name and camera.
 */
#include "trevanoke/model/white_balance_choice.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/model/tests/fake_profile_services.h"
#include "trevanoke/model/white_balance_math.h"

namespace trevanoke::model {
namespace {

using testing::FakeProfileServices;
using testing::named_profile;

// A raw photo whose camera sees sRGB with a warm cast in its as-shot multipliers.
PhotoDetails raw_photo() {
  PhotoDetails p;
  // The three values differ, so a mix-up of channels would show in the products checked later.
  p.color.as_shot = {2.0f, 1.0f, 1.5f};
  p.make = "Canon";
  return p;
}

ProfileHandle shared(CameraProfile p) {
  return std::make_shared<const CameraProfile>(std::move(p));
}

TEST(WhiteBalanceChoice, AsShotOnRenderedPhoto) {
  FakeProfileServices services;
  PhotoDetails jpeg;
  jpeg.rendered = true;
  // Every white balance field starts away from its neutral value, so the checks below can tell a
  // reset field from an untouched one.
  Recipe r = default_recipe();
  r.temperature = 4000;
  r.incremental_temperature = 20;
  r.incremental_tint = -5;
  r.wb = {2, 1, 2};
  r.auto_white_balance = AutoWhiteBalance::make(4000, 2);
  set_as_shot_white_balance(r, jpeg, services);
  EXPECT_EQ(r.incremental_temperature, 0.0f);
  EXPECT_EQ(r.incremental_tint, 0.0f);
  // The absolute temperature is left alone on a rendered photo; the incremental pair, the
  // multipliers and the automatic setting are what get reset.
  EXPECT_EQ(r.temperature, 4000.0f);
  EXPECT_EQ(r.wb, (std::array<float, 3>{1, 1, 1}));
  EXPECT_FALSE(r.auto_white_balance.has_value());
}

TEST(WhiteBalanceChoice, AsShotThroughProfileIsClamped) {
  FakeProfileServices services;
  // Both values lie outside the accepted range, so the results show the limits themselves: 50000
  // for temperature and -150 for tint.
  services.neutral = [](const CameraProfile&, const PhotoDetails&) {
    return std::make_pair(60000.0f, -200.0f);
  };
  Recipe r = default_recipe();
  r.profile = shared(named_profile("Adobe Color"));
  set_as_shot_white_balance(r, raw_photo(), services);
  EXPECT_EQ(r.temperature, 50000.0f);
  EXPECT_EQ(r.tint, -150.0f);
  // Without any profile, the as-shot temperature and tint 0.
  FakeProfileServices none;
  // This recipe has no profile, so its temperature must equal what as_shot_temperature finds from
  // the photo's colour data.
  Recipe plain = default_recipe();
  set_as_shot_white_balance(plain, raw_photo(), none);
  EXPECT_EQ(plain.temperature, as_shot_temperature(raw_photo().color).first);
  EXPECT_EQ(plain.tint, 0.0f);
}

TEST(WhiteBalanceChoice, KelvinModel) {
  FakeProfileServices services;
  const PhotoDetails photo = raw_photo();
  Recipe r = default_recipe();
  // Starting from the photo's own as-shot temperature with tint 0 asks for no change, so the
  // multipliers must come out as exactly 1.
  r.temperature = as_shot_temperature(photo.color).first;
  r.tint = 0;
  resolve_white_balance_multipliers(r, photo, services);
  EXPECT_EQ(r.wb, (std::array<float, 3>{1, 1, 1}));
  // A tint of 100 doubles red and blue while green stays at 1, so green is the reference channel.
  r.tint = 100;
  resolve_white_balance_multipliers(r, photo, services);
  EXPECT_EQ(r.wb, (std::array<float, 3>{2, 1, 2}));
  // Warmer temperature: more red gain relative to blue... in either direction, red and blue move
  // apart.
  r.tint = 0;
  r.temperature = 9000;
  resolve_white_balance_multipliers(r, photo, services);
  EXPECT_NE(r.wb[0], r.wb[2]);
  // Fixed white balance keeps neutral multipliers.
  PhotoDetails fixed = photo;
  // The recipe still holds 9000 here, so the neutral result comes from the flag and not from the
  // temperature.
  fixed.fixed_white_balance = true;
  resolve_white_balance_multipliers(r, fixed, services);
  EXPECT_EQ(r.wb, (std::array<float, 3>{1, 1, 1}));
}

TEST(WhiteBalanceChoice, MultipliersThroughProfile) {
  FakeProfileServices services;
  // The formula makes each argument visible in the result: 5000 / 5000 = 1 for red and 1 + 1 = 2
  // for blue, so swapped or altered arguments would fail the check.
  services.wb = [](const CameraProfile&, float t, float tint, const PhotoDetails&) {
    return std::optional<std::array<float, 3>>({t / 5000, 1, tint + 1});
  };
  Recipe r = default_recipe();
  r.profile = shared(named_profile("Adobe Color"));
  r.temperature = 5000;
  r.tint = 1;
  resolve_white_balance_multipliers(r, raw_photo(), services);
  EXPECT_EQ(r.wb, (std::array<float, 3>{1, 1, 2}));
}

TEST(WhiteBalanceChoice, TemperatureFromMultipliersWithProfile) {
  FakeProfileServices services;
  // Captured by reference so that the test can inspect the photo handed to the service, whose
  // as-shot values must already include the recipe's multipliers: 2 * 1.5 = 3 and 1.5 * 0.5 =
  // 0.75.
  std::array<float, 3> seen{};
  services.neutral = [&](const CameraProfile&, const PhotoDetails& p) {
    seen = p.color.as_shot;
    return std::make_pair(5200.0f, 7.0f);
  };
  Recipe r = default_recipe();
  r.profile = shared(named_profile("Adobe Color"));
  r.wb = {1.5f, 1, 0.5f};
  temperature_from_multipliers(r, raw_photo(), services);
  EXPECT_EQ(seen, (std::array<float, 3>{3.0f, 1.0f, 0.75f}));  // as-shot × wb
  EXPECT_EQ(r.temperature, 5200.0f);
  EXPECT_EQ(r.tint, 7.0f);
  EXPECT_EQ(r.wb, (std::array<float, 3>{1.5f, 1, 0.5f}));  // kept: no clamping was needed
  // A clamped pair recomputes the multipliers.
  services.neutral = [](const CameraProfile&, const PhotoDetails&) {
    // 1000 is below the lower limit of 2000. After clamping, the old multipliers no longer match
    // the temperature, so they must be replaced by those of the wb callback.
    return std::make_pair(1000.0f, 0.0f);
  };
  services.wb = [](const CameraProfile&, float, float, const PhotoDetails&) {
    return std::optional<std::array<float, 3>>({0.5f, 1, 3});
  };
  temperature_from_multipliers(r, raw_photo(), services);
  EXPECT_EQ(r.temperature, 2000.0f);
  EXPECT_EQ(r.wb, (std::array<float, 3>{0.5f, 1, 3}));
}

TEST(WhiteBalanceChoice, SearchReproducesTheRatio) {
  FakeProfileServices services;
  const PhotoDetails photo = raw_photo();
  // A round trip without a profile: 4300 and 12 are turned into multipliers, and the search must
  // recover the pair from those multipliers alone.
  Recipe target = default_recipe();
  target.temperature = 4300;
  target.tint = 12;
  resolve_white_balance_multipliers(target, photo, services);
  Recipe r = default_recipe();
  r.wb = target.wb;
  temperature_from_multipliers(r, photo, services);
  EXPECT_NEAR(r.temperature, 4300.0f, 5.0f);
  EXPECT_NEAR(r.tint, 12.0f, 0.5f);
  // The fitted pair's multipliers are within 0.1 %, so wb stays exactly as given.
  EXPECT_EQ(r.wb, target.wb);
  // Since r.wb was left as given, it says nothing about the fitted pair. A new recipe resolves
  // that pair afresh, and a difference of 0.001 between the logarithms means the red to blue
  // ratios agree to about 0.1 %.
  Recipe again = default_recipe();
  again.temperature = r.temperature;
  again.tint = r.tint;
  resolve_white_balance_multipliers(again, photo, services);
  EXPECT_NEAR(std::log(again.wb[0] / again.wb[2]), std::log(target.wb[0] / target.wb[2]), 1e-3);
}

TEST(WhiteBalanceChoice, RawDefaults) {
  FakeProfileServices services;
  PhotoDetails photo = raw_photo();
  photo.default_crop = DefaultCropCorners{{0.1f, 0.2f}, {0.9f, 0.8f}};
  photo.orientation = 6;
  Recipe r = raw_default_recipe(photo, services);
  // The values fit a quarter turn that takes (x, y) to (1 - y, x): the corners become (0.8, 0.1)
  // and (0.2, 0.9), which in sorted order give the edges 0.2, 0.1, 0.8 and 0.9.
  const std::array<float, 4> expected{0.2f, 0.1f, 0.8f, 0.9f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.crop[i], expected[i]) << i;
  EXPECT_TRUE(r.lens_builtin);
  EXPECT_FALSE(r.profile);
  photo.orientation = 3;
  // A half turn makes the old right edge the new left one, hence 1 - 0.9.
  EXPECT_EQ(raw_default_recipe(photo, services).crop[0], 1.0f - 0.9f);
  // With no correction present lens_builtin was on. A correction turns it off unless it is marked
  // as stored in the file.
  photo.builtin_correction = LensCorrection{};
  EXPECT_FALSE(raw_default_recipe(photo, services).lens_builtin);
  photo.builtin_correction->stored_in_file = true;
  EXPECT_TRUE(raw_default_recipe(photo, services).lens_builtin);
  // A DCP that fails to build is dropped without a message.
  photo.dcp_data = std::make_shared<int>(1);
  EXPECT_FALSE(raw_default_recipe(photo, services).profile);
  // The photo is unchanged from the check above; only the service now returns a profile, which
  // must reach the recipe.
  services.dcp = shared(named_profile("Camera DCP"));
  EXPECT_EQ(raw_default_recipe(photo, services).profile->name, "Camera DCP");
}

TEST(WhiteBalanceChoice, SelectProfile) {
  FakeProfileServices services;
  services.baseline_exposure = 0.35f;
  // Refuses each profile made for another camera, so selection has to go by this check as well as
  // by name.
  services.camera_check = [](const CameraProfile& p, const PhotoDetails&) -> base::Status {
    if (p.camera != "Canon EOS 30D")
      return base::fail(base::ErrorKind::kInvalid, "Profile belongs to x, not y");
    return {};
  };
  const std::vector<ProfileHandle> library = {
      shared(named_profile("Adobe Color", "Nikon D700")),
      shared(named_profile("Adobe Standard", "Canon EOS 30D")),
      shared(named_profile("Adobe Color", "Canon EOS 30D")),
      shared(named_profile("Trevanoke Color", "Canon EOS 30D"))};
  PhotoDetails photo = raw_photo();
  Recipe r =
      select_profile_for_recipe(photo, library, DefaultProfileKind::kCameraSettings, services);
  ASSERT_TRUE(r.profile);
  // "Camera Standard" is missing; the refused Nikon entry is skipped for the later Canon one.
  EXPECT_EQ(r.profile.get(), library[2].get());
  EXPECT_EQ(r.sharpening, 0.26666668f);
  EXPECT_EQ(r.sharpening_masking, 0.0f);
  EXPECT_EQ(r.noise_chroma, 0.25f);
  // The exposure comes from the service's baseline value, set at the top of the test.
  EXPECT_EQ(r.camera_exposure, 0.35f);
  r = select_profile_for_recipe(photo, library, DefaultProfileKind::kTrevanokeDefault, services);
  EXPECT_EQ(r.profile.get(), library[3].get());
  // The remaining cases shrink the library step by step: a second-choice name, then a fitted
  // profile, then an empty list, which leaves the recipe without a profile.
  const std::vector<ProfileHandle> only_standard = {library[1]};
  r = select_profile_for_recipe(photo, only_standard, DefaultProfileKind::kAdobeDefault, services);
  EXPECT_EQ(r.profile.get(), library[1].get());
  const std::vector<ProfileHandle> fallback = {
      shared(named_profile("Camera Look (fitted)", "Canon EOS 30D"))};
  r = select_profile_for_recipe(photo, fallback, DefaultProfileKind::kAdobeDefault, services);
  EXPECT_EQ(r.profile->name, "Camera Look (fitted)");
  r = select_profile_for_recipe(photo, {}, DefaultProfileKind::kAdobeDefault, services);
  EXPECT_FALSE(r.profile);

  // A rendered photo takes its embedded profile even though a library is supplied, and gets no
  // default sharpening.
  PhotoDetails jpeg;
  jpeg.rendered = true;
  services.embedded = shared(named_profile("Embedded"));
  r = select_profile_for_recipe(jpeg, library, DefaultProfileKind::kAdobeDefault, services);
  EXPECT_EQ(r.profile->name, "Embedded");
  EXPECT_EQ(r.sharpening, 0.0f);
  EXPECT_EQ(default_profile_kind_name(DefaultProfileKind::kTrevanokeDefault), "Trevanoke Default");
}

TEST(WhiteBalanceChoice, DuplicateLabels) {
  const std::vector<ProfileLibraryEntry> entries = {
      {"Adobe Color", "Canon EOS 30D", "/usr/share/profiles/canon/a.dcp"},
      {"Adobe Color", "Canon EOS 30D", "/home/me/profiles/b.dcp"},
      {"Adobe Color", "Nikon D700", "/usr/share/profiles/nikon.dcp"}};
  // One root has a trailing slash and the other does not; both must be cut off cleanly, leaving no
  // leading slash in the label.
  const auto labels =
      duplicate_profile_labels(entries, {"/home/me/profiles", "/usr/share/profiles/"});
  // The third entry shares only its name, not its camera, so it is not a duplicate and gets no
  // label.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].label, "canon/a.dcp");
  EXPECT_EQ(labels[1].label, "b.dcp");
  EXPECT_EQ(labels[1].path, "/home/me/profiles/b.dcp");
  // With no roots there is nothing to cut off, so the label is the full path.
  EXPECT_EQ(duplicate_profile_labels(entries, {})[0].label, "/usr/share/profiles/canon/a.dcp");
}

}  // namespace
}  // namespace trevanoke::model
