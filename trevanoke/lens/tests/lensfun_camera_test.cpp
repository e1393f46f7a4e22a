/*
 * Finds the database camera that fits a photo and works out the crop factor a lens correction
 * scales by. Maker and model select the candidates, and the photo's pixel aspect decides between
 * entries of the same name. If no entry matches, the recorded focal lengths can yield a camera
 * instead, marked as coming from EXIF.
 */
#include "trevanoke/lens/lensfun_camera.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::lens {
namespace {

model::LensfunCameraEntry camera(std::string maker, std::string name, std::optional<float> aspect,
                                 float crop = 1.5f, std::string mount = "M") {
  model::LensfunCameraEntry e;
  // The plain and the English name get the same text, so a match doesn't depend on which of the
  // two is compared.
  e.maker = {maker, maker};
  e.model = {name, name};
  e.aspect = aspect;
  e.crop = crop;
  e.mount = std::move(mount);
  return e;
}

TEST(LensfunCamera, MatchesMakerAndModelOrMakerSpaceModel) {
  EXPECT_TRUE(camera_entry_matches("Canon", "EOS 5D", camera("Canon", "Canon EOS 5D", {})));
  EXPECT_TRUE(camera_entry_matches("canon", "eos  5d", camera("Canon", "EOS 5D", {})));
  EXPECT_FALSE(camera_entry_matches("Nikon", "EOS 5D", camera("Canon", "EOS 5D", {})));
}

TEST(LensfunCamera, NearestAspectWinsAndTiesKeepTheFirst) {
  model::LensfunDatabase db;
  db.cameras = {camera("C", "X", 1.5f), camera("C", "X", 1.333f)};
  EXPECT_EQ(find_lensfun_camera(db, "C", "X", 4000, 3000), &db.cameras[1]);
  // A zero width leaves no aspect to compare, so the first match is returned instead of the
  // nearest one.
  EXPECT_EQ(find_lensfun_camera(db, "C", "X", 0, 3000), &db.cameras[0]);
  db.cameras = {camera("C", "X", 1.5f), camera("C", "X", {}), camera("C", "X", 1.3333f)};
  EXPECT_EQ(find_lensfun_camera(db, "C", "X", 4000, 3000), &db.cameras[2]);
  // What remains is 1.5 and an entry without an aspect. For a 4:3 photo the entry without one is
  // preferred to one that is 0.17 off.
  db.cameras.pop_back();
  EXPECT_EQ(find_lensfun_camera(db, "C", "X", 4000, 3000), &db.cameras[1]);
}

TEST(LensfunCamera, PhotoCameraFromDatabaseOrExif) {
  model::LensfunDatabase db;
  db.cameras = {camera("Olympus", "E-M5", {}, 2.0f, "Micro Four Thirds")};
  db.cameras[0].variant = "4:3";
  model::PhotoDetails photo;
  photo.make = "Olympus";
  photo.model = "E-M5";
  photo.full_size = {4608, 3456};
  auto c = lensfun_camera_for_photo(db, photo);
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(*c->aspect, 4.0f / 3.0f);
  EXPECT_TRUE(c->per_aspect);
  EXPECT_FALSE(c->from_exif);
  photo.model = "Other";
  EXPECT_FALSE(lensfun_camera_for_photo(db, photo));
  photo.focal_length = 50;
  // 75 / 50 gives the crop factor 1.5. Further down, 1500 / 50 = 30 is refused even though both
  // focal lengths are recorded.
  photo.focal_length_35mm = 75;
  c = lensfun_camera_for_photo(db, photo);
  ASSERT_TRUE(c);
  EXPECT_FLOAT_EQ(c->crop, 1.5f);
  EXPECT_TRUE(c->from_exif);
  photo.focal_length_35mm = 1500;
  EXPECT_FALSE(lensfun_camera_for_photo(db, photo));
}

TEST(LensfunCamera, CropForPhotoFollowsAspectMultiplierAndExif) {
  EXPECT_FLOAT_EQ(lensfun_crop_for_photo(1.5f, 1.5f, {6000, 4000, {}, 0, 0}), 1.5f);
  // The photo is taken as the largest part of a 3:2 sensor with its aspect, and the crop factor
  // grows as the diagonal shrinks. A square 4000 cut from 6000 x 4000 gives 1.5 * 7211 / 5657 =
  // 1.912.
  EXPECT_NEAR(lensfun_crop_for_photo(1.5f, 1.5f, {4000, 4000, {}, 0, 0}), 1.912f, 0.001f);
  EXPECT_NEAR(lensfun_crop_for_photo(1.0f, 1.5f, {1920, 1080, {}, 0, 0}), 1.0475f, 0.0005f);
  EXPECT_FLOAT_EQ(lensfun_crop_for_photo(1.0f, {}, {100, 100, {}, 50, 80}), 1.6f);
  // 52 / 50 = 1.04 is too close to the camera's 1.0 to replace it, while 80 / 50 = 1.6 above does.
  // In the next case the explicit 1.25 wins over both.
  EXPECT_FLOAT_EQ(lensfun_crop_for_photo(1.0f, {}, {100, 100, {}, 50, 52}), 1.0f);
  EXPECT_FLOAT_EQ(lensfun_crop_for_photo(1.0f, {}, {100, 100, 1.25f, 50, 80}), 1.25f);
}

}  // namespace
}  // namespace trevanoke::lens
