// AI crop and straighten: the modes, small images, the straightening of a tilted real photo, the
// saliency subject without faces, and faces placed on the thirds.
#include <gtest/gtest.h>

#include <random>

#include "trevanoke/cull/ai_crop.h"
#include "trevanoke/cull/tests/photo_fixtures.h"

namespace trevanoke::cull {
namespace {

using testing::kMatePhotos;

RgbImage flat(uint32_t w, uint32_t h, uint8_t v) {
  return {w, h, std::vector<uint8_t>(std::size_t{w} * h * 3, v)};
}

Face face_at(float x, float y, float w, float h, float nose_dx) {
  Face f;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  f.landmarks[0] = {x + 0.3f * w, y + 0.4f * h};
  f.landmarks[1] = {x + 0.7f * w, y + 0.4f * h};
  f.landmarks[2] = {x + 0.5f * w + nose_dx, y + 0.6f * h};
  f.score = 0.9f;
  return f;
}

TEST(AiCrop, ModesAndSmallImages) {
  const AiCropResult unchanged;
  const RgbImage narrow = flat(31, 100, 50);
  for (CropMode mode : {CropMode::kOff, CropMode::kBasicStraighten, CropMode::kRuleOfThirds}) {
    EXPECT_EQ(compute_ai_crop(narrow.view(), nullptr, mode), unchanged);
  }
  // A plain photo: no lines, saliency below 1, nothing to crop.
  const RgbImage plain = flat(400, 300, 50);
  EXPECT_EQ(compute_ai_crop(plain.view(), nullptr, CropMode::kRuleOfThirds), unchanged);
  EXPECT_EQ(compute_ai_crop(plain.view(), nullptr, CropMode::kBasicStraighten), unchanged);
}

TEST(AiCropOnPhotos, StraightensATiltedPhoto) {
  TREVANOKE_NEED_PHOTOS();
  auto tilted =
      testing::read_ppm_from("djpeg -ppm " + testing::quoted(kMatePhotos / "Storm.jpg") +
                             " | pamscale -xyfit 640 640 | pnmrotate 3 | pamtopnm 2>/dev/null");
  ASSERT_TRUE(tilted);
  const RgbImage centre = copy_region(tilted->view(), tilted->width / 5, tilted->height / 5,
                                      tilted->width * 3 / 5, tilted->height * 3 / 5);
  const AiCropResult basic = compute_ai_crop(centre.view(), nullptr, CropMode::kBasicStraighten);
  EXPECT_TRUE(basic.changed);
  EXPECT_FALSE(basic.cropped);
  EXPECT_EQ(basic.crop, CropRect{});
  EXPECT_NEAR(basic.angle, 1.7f, 0.2f);  // 3° on top of the photo's own lean of −1.3°
  EXPECT_EQ(basic.straighten, basic.angle);
  const AiCropResult thirds = compute_ai_crop(centre.view(), nullptr, CropMode::kRuleOfThirds);
  EXPECT_TRUE(thirds.changed);
  EXPECT_EQ(thirds.angle, basic.angle);
}

TEST(AiCrop, FacesAndTheirTurn) {
  const std::vector<Face> detected = {face_at(100, 50, 60, 80, 12), face_at(10, 10, 5, 5, 0)};
  const std::vector<CropFace> faces = crop_faces(detected, 400, 300);
  ASSERT_EQ(faces.size(), 1u);  // the 5 × 5 face covers less than 0.12 % of the image
  EXPECT_FLOAT_EQ(faces[0].x, 0.25f);
  EXPECT_FLOAT_EQ(faces[0].eyes_x, 130.0f / 400);
  EXPECT_EQ(faces[0].turn, 1);
  EXPECT_EQ(crop_faces(std::vector<Face>{face_at(100, 50, 60, 80, -12)}, 400, 300)[0].turn, -1);
  EXPECT_EQ(crop_faces(std::vector<Face>{face_at(100, 50, 60, 80, 2)}, 400, 300)[0].turn, 0);

  // A face left of centre in a textured scene: the crop keeps the whole face and its headroom,
  // and places the eyes nearer the upper third than the whole frame does.
  RgbImage scene = flat(600, 400, 0);
  std::mt19937 rng(3);
  for (uint8_t& b : scene.bytes) b = static_cast<uint8_t>(60 + rng() % 40);
  const Face face = face_at(200, 150, 80, 100, 0);
  const FaceFinder finder = [&face](const RgbView&) { return std::vector<Face>{face}; };
  const AiCropResult crop = compute_ai_crop(scene.view(), finder, CropMode::kRuleOfThirds);
  ASSERT_TRUE(crop.cropped);
  EXPECT_TRUE(crop.changed);
  EXPECT_EQ(crop.angle, 0.0f);
  EXPECT_LE(crop.crop.left, 200.0f / 600);
  EXPECT_GE(crop.crop.right, 280.0f / 600);
  EXPECT_LE(crop.crop.top, 150.0f / 400);
  EXPECT_GE(crop.crop.bottom, 250.0f / 400);
  const float eyes_y = 190.0f / 400;
  const float place = (eyes_y - crop.crop.top) / (crop.crop.bottom - crop.crop.top);
  EXPECT_LT(std::fabs(place - 0.333f), std::fabs(eyes_y - 0.333f));
}

}  // namespace
}  // namespace trevanoke::cull
