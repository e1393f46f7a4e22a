// Imported lens profiles in renders: a real Canon raw (rawtran-doc's EOS 30D file, shot with the
// EF-S 18-55 mm) opened by a context whose data folder holds an LCP file for that lens. The LCP
// file is written by hand from the LCP layout (no LCP files are packaged in Debian), with a
// stop and a half of corner vignetting and a few percent of barrel distortion, the size real
// calibrations of this kit lens have.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/export/export_source.h"
#include "trevanoke/lens/lens_data.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;
constexpr const char* kCr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kProfileFile = "Canon EF-S18-55mm.lcp";

std::string kit_lens_profile() {
  const std::string attrs =
      " stCamera:Make=\"Canon\" stCamera:Lens=\"EF-S18-55mm f/3.5-5.6\""
      " stCamera:LensPrettyName=\"Canon EF-S 18-55mm f/3.5-5.6\" stCamera:CameraRawProfile=\"True\""
      " stCamera:SensorFormatFactor=\"1.6\"";
  auto entry = [&](const char* focal, const char* k1, const char* fx) {
    return std::string("<rdf:li><rdf:Description stCamera:FocalLength=\"") + focal + "\"" + attrs +
           "><stCamera:PerspectiveModel><rdf:Description stCamera:FocalLengthX=\"" + fx +
           "\" stCamera:RadialDistortParam1=\"" + k1 +
           "\" stCamera:ImageXCenter=\"0.5\" stCamera:ImageYCenter=\"0.5\">"
           "<stCamera:VignetteModel><rdf:Description stCamera:FocalLengthX=\"" +
           fx +
           "\" stCamera:VignetteModelParam1=\"-0.9\"/></stCamera:VignetteModel>"
           "</rdf:Description></stCamera:PerspectiveModel></rdf:Description></rdf:li>";
  };
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:stCamera=\"http://ns.adobe.com/photoshop/1.0/camera-profile\"><stCamera:"
         "CameraProfiles><rdf:Seq>" +
         entry("18", "-0.06", "0.81") + entry("55", "0.01", "2.48") +
         "</rdf:Seq></stCamera:CameraProfiles></rdf:Description></rdf:RDF></x:xmpmeta>";
}

class LensProfileRender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCr2)) GTEST_SKIP() << "rawtran-doc's CR2 is absent";
    root_ = fs::temp_directory_path() / ("lens-profile-render-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "lens-profiles");
    std::ofstream(root_ / "data" / "lens-profiles" / kProfileFile) << kit_lens_profile();
    EngineOptions options = set_data_folders({}, root_ / "data");
    options.lens_profiles =
        lens::make_lens_data_services(root_ / "cache", options.data_folders, "test").profiles;
    options.lens_setup = engine::make_lens_setup(nullptr);
    context_ = create_engine_context(std::move(options)).value();
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
  std::shared_ptr<const EngineContext> context_;
};

double corner_mean(const ViewFrame& f, uint32_t n) {
  const auto& s = std::get<FloatRgbPixels>(f.pixels).samples;
  double sum = 0;
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        sum += s[(static_cast<std::size_t>(y) * f.width + x) * 3 + c];
  return sum / (3.0 * n * n);
}

TEST_F(LensProfileRender, AChosenImportedProfileCorrectsTheRender) {
  auto opened = open_photo(context_, kCr2);
  ASSERT_TRUE(opened) << opened.error().alternate();
  const OpenedPhoto& photo = **opened;
  ASSERT_TRUE(photo.lens_profile_candidates) << photo.info.lens_name;

  ASSERT_EQ(photo.lens_profile_candidates->size(), 1u);
  EXPECT_TRUE((*photo.lens_profile_candidates)[0].matches);
  ASSERT_TRUE(photo.lens_profile_lookup);
  EXPECT_EQ(*photo.lens_profile_lookup->matches.second,
            std::vector<std::string>{std::string(kProfileFile)});

  // Every decode shares the candidates matched when the photo was opened.
  auto decoded = decode_photo(photo, false, false);
  ASSERT_TRUE(decoded) << decoded.error().alternate();
  EXPECT_EQ((*decoded)->lens_profile_candidates, photo.lens_profile_candidates);
  auto again = decode_photo(photo, false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->lens_profile_candidates, photo.lens_profile_candidates);
  // The measured lateral colour is one cell per file and decode size, not one per decode.
  EXPECT_EQ((*decoded)->measured_ca, photo.measured_ca_reduced);
  EXPECT_EQ((*again)->measured_ca, photo.measured_ca_reduced);
  EXPECT_NE(photo.measured_ca_full, photo.measured_ca_reduced);
  // The decodes carry the context's lens set-up, for the steps outside a render workspace.
  ASSERT_NE(context_->lens_setup, nullptr);
  EXPECT_EQ((*decoded)->lens_setup, context_->lens_setup);
  auto render_photo = render_photo_of(**decoded);
  ASSERT_TRUE(render_photo);
  ASSERT_EQ(render_photo->facts->lens_profile_candidates.size(), 1u);
  const model::LensCorrection* c =
      render_photo->facts->lens_profile_candidates[0].usable_correction();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->distortion && c->vignetting);

  auto defaults = default_recipe_for_photo(photo, *set_raw_defaults(context_, {}));
  ASSERT_TRUE(defaults);
  model::Recipe off = defaults->recipe;
  off.exposure -= 2.0f;  // no corner clips before the lift
  off.lens_builtin = false;
  off.lens_profile = false;
  model::Recipe chosen = off;
  chosen.lens_profile = true;
  chosen.lens_profile_choice.setup = model::LensProfileSetup::kCustom;
  chosen.lens_profile_choice.id = model::LensProfileId{"", kProfileFile, "", false};
  model::Recipe automatic = off;
  automatic.lens_profile = true;

  auto render = [&](const model::Recipe& r) {
    auto f = render_view(*context_, **decoded, r, ViewLongEdge{300});
    EXPECT_TRUE(f) << (f ? "" : f.error().alternate());
    return f ? *f : ViewFrame{};
  };
  const ViewFrame plain = render(off), through = render(chosen), auto_match = render(automatic);
  ASSERT_EQ(plain.width, through.width);
  ASSERT_GT(plain.width, 100u);
  // The profile's vignetting lifts the corner; the automatic choice picks the same profile.
  EXPECT_GT(corner_mean(through, 16), corner_mean(plain, 16) * 1.1);
  EXPECT_EQ(std::get<FloatRgbPixels>(through.pixels).samples,
            std::get<FloatRgbPixels>(auto_match.pixels).samples);
  // A choice naming a profile the store doesn't hold renders as though none were chosen.
  model::Recipe missing = chosen;
  missing.lens_profile_choice.id = model::LensProfileId{"", "other.lcp", "", false};
  EXPECT_EQ(std::get<FloatRgbPixels>(render(missing).pixels).samples,
            std::get<FloatRgbPixels>(plain.pixels).samples);
}

// An export re-reads the file at full size through the services of the photo's decodes: the
// re-read description keeps the profiles (and any lens name) matched at opening, which the bare
// open services do not give.
TEST_F(LensProfileRender, AnExportsFullSizeReReadKeepsTheOpeningsMatch) {
  auto opened = open_photo(context_, kCr2);
  ASSERT_TRUE(opened) << opened.error().alternate();
  const auto disabled = decode::DecodeCache::disabled();
  auto full = exports::reload_full_source_for_export(nullptr, kCr2, photo_decode_services(**opened),
                                                     disabled, nullptr);
  ASSERT_TRUE(full) << full.error().message;
  const decode::LensProfileMatches& kept = (*full)->description.lens_profile_matches;
  ASSERT_TRUE(kept.second);
  EXPECT_EQ(*kept.second, std::vector<std::string>{std::string(kProfileFile)});
  EXPECT_EQ((*full)->description.lens_name, (*opened)->info.lens_name);
  auto bare = exports::reload_full_source_for_export(nullptr, kCr2, photo_open_services(), disabled,
                                                     nullptr);
  ASSERT_TRUE(bare);
  const decode::LensProfileList& none = (*bare)->description.lens_profile_matches.second;
  EXPECT_TRUE(!none || none->empty());
}

// Without a store nothing is matched, and the photo opens as before.
TEST_F(LensProfileRender, AContextWithoutAStoreOffersNoProfiles) {
  auto bare = create_engine_context(set_data_folders({}, root_ / "data")).value();
  auto opened = open_photo(bare, kCr2);
  ASSERT_TRUE(opened);
  EXPECT_FALSE((*opened)->lens_profile_candidates);
  auto decoded = decode_photo(**opened, false, false);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(render_photo_of(**decoded)->facts->lens_profile_candidates.empty());
}

}  // namespace
}  // namespace trevanoke::core
