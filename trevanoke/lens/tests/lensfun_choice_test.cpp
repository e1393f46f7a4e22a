/*
 * Follows a stored lens choice from its making to its use on a photo. A database lens and a camera
 * become a choice, the choice and the photo's sizes become a frame, and resolving turns both into
 * a correction or into messages for the user. The crop factor comes from the stored camera only
 * while the photo fits that camera; otherwise the photo's own focal lengths must supply it.
 */
#include "trevanoke/lens/lensfun_choice.h"

#include <gtest/gtest.h>

namespace trevanoke::lens {
namespace {

model::LensfunChoice choice_for(std::string make, std::string model, float crop) {
  model::LensfunLensEntry lens;
  lens.maker = {"Canon", "Canon"};
  lens.model = {"EF 50mm f/1.8", "EF 50mm f/1.8 (en)"};
  lens.mounts = {"Canon EF"};
  lens.calibration.crop = 1.0f;
  lens.calibration.aspect = 1.5f;
  lens.calibration.focal = {50, 50};
  lens.calibration.distortion = {{50, {model::DistortionModelKind::kPoly3, 0.01f, 0, 0}}};
  model::LensfunCamera camera{std::move(make), std::move(model), crop, 1.5f, false, false};
  return lensfun_calibration_for_recipe(lens, 1, camera);
}

model::PhotoDetails photo() {
  model::PhotoDetails p;
  p.make = "Canon";
  p.model = "Canon EOS 5D";
  p.full_size = {6048, 4024};
  p.crop_size = {6000, 4000};
  p.crop_origin = {20, 50};
  p.focal_length = 50;
  p.f_number = 4;
  return p;
}

TEST(LensfunChoice, BuiltFromADatabaseLens) {
  const model::LensfunChoice c = choice_for("Canon", "Canon EOS 5D", 1.0f);
  EXPECT_EQ(c.label, "EF 50mm f/1.8 (en)");
  EXPECT_EQ(c.lens.maker, "Canon");
  EXPECT_EQ(c.provenance.database, 1);
  EXPECT_EQ(c.provenance.note, "Converted from Lensfun's XML database by Trevanoke");
  ASSERT_TRUE(c.calibration);
  // Only the lens identity is carried over here, not the calibration. Such a choice can't correct
  // anything by itself, and resolving it reports that instead of returning an empty result without
  // a word.
  const model::LensfunChoice imported = lensfun_choice_with_provenance(c.lens, "x", 2);
  EXPECT_FALSE(imported.calibration);
  EXPECT_EQ(resolve_lensfun_choice(imported, photo()).messages,
            (std::vector<std::string>{"isn't resolved against an installed Lensfun database"}));
}

TEST(LensfunChoice, FrameTakesTheDefaultCropAndTheRightCropFactor) {
  const model::LensfunChoice c = choice_for("Canon", "Canon EOS 5D", 1.0f);
  auto f = lensfun_photo_frame(c, photo());
  ASSERT_TRUE(f);
  // Each axis is settled separately. 20 + 6000 fits in 6048, so the recorded left edge stays,
  // whereas 50 + 4000 overruns 4024, so the crop is centred at (4024 - 4000) / 2 = 12.
  EXPECT_EQ(f->origin_x, 20.0f);
  EXPECT_EQ(f->origin_y, 12.0f);
  EXPECT_EQ(f->crop_width, 6000.0f);
  EXPECT_EQ(f->crop_factor, 1.0f);
  model::PhotoDetails other = photo();
  // The choice holds the crop factor of another body, which must not be applied to this one. A
  // frame exists only once the 35 mm equivalent gives 75 / 50 = 1.5.
  other.model = "Canon EOS 7D";
  EXPECT_FALSE(lensfun_photo_frame(c, other));
  EXPECT_EQ(resolve_lensfun_choice(c, other).messages,
            (std::vector<std::string>{
                "needs the camera's crop factor, which this photo doesn't record"}));
  other.focal_length_35mm = 75;
  EXPECT_FLOAT_EQ(lensfun_photo_frame(c, other)->crop_factor, 1.5f);
  // A zero width makes the recorded crop unusable, and the frame falls back to the full 6048
  // columns.
  other.crop_size = {0, 4000};
  EXPECT_EQ(lensfun_photo_frame(c, other)->crop_width, 6048.0f);
}

TEST(LensfunChoice, PerAspectCameraRefusesAnotherAspect) {
  model::LensfunChoice c = choice_for("Canon", "Canon EOS 5D", 1.0f);
  // The stored crop factor now holds for aspect 1.5 alone, and 6000 / 3375 is 1.78. The photo's
  // own 60 / 50 = 1.2 is accepted in its place.
  c.camera->per_aspect = true;
  model::PhotoDetails wide = photo();
  wide.crop_size = {6000, 3375};  // 16:9
  wide.crop_origin = {0, 0};
  EXPECT_FALSE(lensfun_photo_frame(c, wide));
  wide.focal_length_35mm = 60;
  EXPECT_FLOAT_EQ(lensfun_photo_frame(c, wide)->crop_factor, 1.2f);
}

TEST(LensfunChoice, ResolvedOnceAndNamedByLabelOrModel) {
  model::LensfunChoice c = choice_for("Canon", "Canon EOS 5D", 1.0f);
  const model::LensfunResolution a = resolve_lensfun_choice(c, photo());
  ASSERT_TRUE(a.correction);
  EXPECT_EQ(a.correction->name, "Lensfun: EF 50mm f/1.8 (en)");
  EXPECT_EQ(resolve_lensfun_choice(c, photo()).correction, a.correction);
  // The name falls back to the lens's plain model name, not the English one that served as the
  // label. A result kept from the earlier calls must not hide this change.
  c.label.clear();
  EXPECT_EQ(resolve_lensfun_choice(c, photo()).correction->name, "Lensfun: EF 50mm f/1.8");
}

}  // namespace
}  // namespace trevanoke::lens
