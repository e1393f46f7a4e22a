/*
 * Checks how a photo's make and model become the camera names that profiles use, and how a
 * profile's camera text is matched against the photo. The built-in map supplies respellings to
 * camera_name_candidates. Its names go into a ProfileCameraPhoto with the make, model, lens text
 * and 35 mm focal length, which the matcher then reads.
 */
#include "trevanoke/model/camera_names.h"

#include <gtest/gtest.h>

namespace trevanoke::model {
namespace {

using Names = std::vector<std::string>;

TEST(CameraNames, BuiltinMapReadsInOrder) {
  const CameraNameMap& map = adobe_names();
  ASSERT_EQ(map.make.size(), 1u);
  EXPECT_EQ(map.make[0].adobe, "OM Digital Solutions");
  ASSERT_EQ(map.camera.size(), 7u);
  EXPECT_EQ(map.camera[0].model, "E-M10MarkIIIS");
  EXPECT_EQ(map.camera[6].adobe, "HUAWEI P30 Pro");
  // The parser is strict: an unknown top-level key, an entry without its adobe name, a number in
  // place of a name and an unclosed array are refused, in that order.
  EXPECT_FALSE(parse_camera_names("make = []\ncamera = []\nother = 1\n").has_value());
  EXPECT_FALSE(parse_camera_names("make = [{libraw = \"a\"}]\ncamera = []\n").has_value());
  EXPECT_FALSE(
      parse_camera_names("make = [{libraw = \"a\", adobe = 1}]\ncamera = []\n").has_value());
  EXPECT_FALSE(parse_camera_names("make = [").has_value());
}

TEST(CameraNames, Candidates) {
  EXPECT_EQ(camera_name_candidates("Olympus", "E-M10MarkIIIS", "Olympus", "E-M10MarkIIIS"),
            (Names{"Olympus E-M10 Mark III"}));
  EXPECT_EQ(camera_name_candidates("OM Digital", "OM-1", "OM Digital", "OM-1"),
            (Names{"OM Digital Solutions OM-1"}));
  // The second make and model pair decides the name here, so DC-G97 paired with DC-G99 yields just
  // the DC-G99 name.
  EXPECT_EQ(camera_name_candidates("Panasonic", "DC-G97", "Panasonic", "DC-G99"),
            (Names{"Panasonic DC-G99"}));
  EXPECT_EQ(camera_name_candidates("GOOGLE", "Pixel 7", "", ""), (Names{"Pixel 7-Google-google"}));
  EXPECT_EQ(camera_name_candidates("Canon", "EOS 30D", "  ", ""), Names{});
}

TEST(CameraNames, MatchingAndModules) {
  ProfileCameraPhoto olympus{"Olympus", "E-M10MarkIIIS",
                             camera_name_candidates("Olympus", "E-M10MarkIIIS", "", ""), "", 0};
  EXPECT_TRUE(profile_camera_matches("OLYMPUS_E-M10MARKIIIS", olympus));
  EXPECT_TRUE(profile_camera_matches("E-M10MarkIIIS", olympus));
  EXPECT_TRUE(profile_camera_matches("Olympus E-M10 Mark III", olympus));
  EXPECT_EQ(camera_name_key("Canon EOS_30D"), "canoneos30d");

  // The module in the profile's name must fit the photo: 16 mm equivalent fits wide and not main,
  // 27 mm fits main. Front in the lens text outranks the focal length, which is still 27 when main
  // is refused. With no lens text, a NaN focal length does not match main either.
  ProfileCameraPhoto huawei{"Huawei", "VOG-L29",
                            camera_name_candidates("Huawei", "VOG-L29", "", ""), "", 16.0f};
  EXPECT_TRUE(profile_camera_matches("HUAWEI P30 Pro rear wide camera", huawei));
  EXPECT_FALSE(profile_camera_matches("HUAWEI P30 Pro rear main camera", huawei));
  huawei.focal_length_35mm = 27.0f;
  EXPECT_TRUE(profile_camera_matches("HUAWEI P30 Pro rear main camera", huawei));
  huawei.lens_model = "Huawei FRONT lens";
  EXPECT_TRUE(profile_camera_matches("HUAWEI P30 Pro front camera", huawei));
  EXPECT_FALSE(profile_camera_matches("HUAWEI P30 Pro rear main camera", huawei));
  huawei.lens_model.clear();
  huawei.focal_length_35mm = std::nanf("");
  EXPECT_FALSE(profile_camera_matches("HUAWEI P30 Pro rear main camera", huawei));

  // Front wins over rear in one name, while "camera", "rear camera" and "zoom camera" settle no
  // module.
  EXPECT_EQ(camera_module_from_name("rear front camera"), CameraModule::kFront);
  EXPECT_EQ(camera_module_from_name("super telephoto camera"), CameraModule::kSuperTelephoto);
  EXPECT_FALSE(camera_module_from_name("camera").has_value());
  EXPECT_FALSE(camera_module_from_name("rear camera").has_value());
  EXPECT_FALSE(camera_module_from_name("zoom camera").has_value());
}

TEST(CameraNames, CheckNamesBothCameras) {
  CameraProfile p;
  p.camera = "Olympus E-M10 Mark III";
  const ProfileCameraPhoto panasonic{"Panasonic", "DC-G99", {}, "", 0};
  const auto refused = check_profile_camera(p, panasonic);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Profile belongs to Olympus E-M10 Mark III, not Panasonic DC-G99");
  PhotoDetails facts;
  facts.make = "Olympus";
  facts.model = "E-M10MarkIIIS";
  EXPECT_TRUE(check_profile_camera(p, profile_camera_photo(facts)).has_value());
}

}  // namespace
}  // namespace trevanoke::model
