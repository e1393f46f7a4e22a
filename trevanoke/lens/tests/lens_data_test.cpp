#include "trevanoke/lens/lens_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace trevanoke::lens {
namespace {
namespace fs = std::filesystem;

// A one-lens database installed the way the first start installs Debian's, read through the
// model's interface: the photo's camera is found, the choice resolved and its correction built.
TEST(LensDataServices, LensfunChoiceFromTheInstalledDatabase) {
  const fs::path root = fs::temp_directory_path() / ("lens-data-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "source");
  std::ofstream(root / "source" / "db.xml")
      << "<lensdatabase version=\"1\"><camera><maker>Canon</maker><model>Canon EOS 5D</model>"
         "<mount>Canon EF</mount><cropfactor>1</cropfactor></camera><lens><maker>Canon</maker>"
         "<model>Canon EF 50mm f/1.8</model><mount>Canon EF</mount><cropfactor>1</cropfactor>"
         "<calibration><distortion model=\"poly3\" focal=\"50\" k1=\"-0.01\"/><vignetting "
         "model=\"pa\" focal=\"50\" aperture=\"1.8\" distance=\"1000\" k1=\"-0.5\"/>"
         "</calibration></lens></lensdatabase>";
  ASSERT_TRUE(*install_lensfun_database(root / "source", root / "cache" / "lensfun"));
  const LensDataServices services = make_lens_data_services(root / "cache", {root / "data"}, "b");
  const auto db = services.lensfun->installed_lensfun_database("");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->lenses.size(), 1u);
  EXPECT_EQ(db->version, 1);

  model::PhotoDetails photo;
  photo.make = "Canon";
  photo.model = "EOS 5D";
  photo.full_size = {4368, 2912};
  photo.focal_length = 50;
  photo.f_number = 2;
  const auto choice = services.lensfun->lensfun_calibration_for_recipe(db->lenses[0], *db, photo);
  ASSERT_TRUE(choice);
  ASSERT_TRUE(choice->camera);
  EXPECT_EQ(choice->camera->crop, 1.0f);
  EXPECT_FALSE(choice->camera->from_exif);
  const model::LensfunResolution r = services.lensfun->resolve_lensfun_choice(*choice, photo);
  EXPECT_TRUE(r.messages.empty());
  ASSERT_TRUE(r.correction);
  EXPECT_TRUE(r.correction->distortion);
  EXPECT_TRUE(r.correction->vignetting);

  // A lens whose calibration crop is not a finite number is refused before any recipe holds it.
  model::LensfunLensEntry broken = db->lenses[0];
  broken.calibration.crop = INFINITY;
  EXPECT_FALSE(services.lensfun->lensfun_calibration_for_recipe(broken, *db, photo));

  // No profiles imported: no candidates; a photo with lens info but no name gets the range.
  photo.lens_info = std::array<float, 4>{24, 70, 2.8f, 4};
  attach_lens_profiles(*services.profiles, photo);
  EXPECT_TRUE(photo.lens_profile_candidates.empty());
  EXPECT_EQ(photo.lens_name, "24.0-70.0 mm f/2.8-4.0");
  fs::remove_all(root);
}

}  // namespace
}  // namespace trevanoke::lens
