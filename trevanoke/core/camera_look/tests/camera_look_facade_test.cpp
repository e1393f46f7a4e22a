// The fitted camera look through the facade, on the Canon EOS 30D raw of rawtran-doc: opening
// queues the fit and returns at once; the worker's outcome lands in the context's cache folder;
// a cached look is offered as "Camera Look (fitted)" in the photo's profile list and renders.
#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/core/camera_look/camera_look_cache.h"
#include "trevanoke/core/camera_look/solve/look_solver.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/model/builtin_profiles.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;
const fs::path kCanon30D = "/usr/share/doc/rawtran/IMG_5952.CR2";

class CameraLookFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kCanon30D)) GTEST_SKIP() << "rawtran-doc is not installed";
    cache_ = fs::temp_directory_path() /
             ("camera-look-facade-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(cache_);
    context_ = create_engine_context(set_engine_cache({}, cache_, "facade-test")).value();
    photo_ = open_photo(context_, kCanon30D).value();
  }
  void TearDown() override {
    photo_.reset();
    context_.reset();
    fs::remove_all(cache_);
  }
  bool offers_look(const ProfileLibrary& library) const {
    for (const auto& p : library.profiles)
      if (p && p->name == "Camera Look (fitted)") return true;
    return false;
  }
  std::string key() const {
    return look::camera_look_cache_name(context_->camera_looks->settings(), *photo_->fingerprint);
  }

  fs::path cache_;
  std::shared_ptr<const EngineContext> context_;
  std::shared_ptr<const OpenedPhoto> photo_;
};

TEST_F(CameraLookFacade, OpeningQueuesTheFitAndItsOutcomeIsCached) {
  ASSERT_TRUE(context_->camera_looks);
  EXPECT_FALSE(offers_look(photo_profile_library(*photo_)));
  context_->camera_looks->wait_idle();
  const fs::path entry = look::camera_look_entry_path(key(), *context_->store.camera_look);
  ASSERT_TRUE(fs::exists(entry));
  // This file's preview lines up: the look is cached and offered from then on.
  auto cached =
      look::read_camera_look_entry(*context_->store.camera_look, key(), model_facts_of(*photo_));
  ASSERT_TRUE(cached);
  ASSERT_TRUE(cached->look) << cached->refusal;
  EXPECT_TRUE(offers_look(photo_profile_library(*photo_)));
}

// A photo's starting recipe gathers its profiles, and so queues the fit without waiting for it;
// the photo opened again lists its fitted look, while its start keeps the library's own colour
// profile, which the look only stands in for.
TEST_F(CameraLookFacade, TheStartingRecipeQueuesTheFitForTheNextOpening) {
  auto defaults = set_raw_defaults(context_, {});
  auto first = default_recipe_for_photo(*photo_, *defaults);
  ASSERT_TRUE(first) << first.error().alternate();
  context_->camera_looks->wait_idle();
  ASSERT_TRUE(fs::exists(look::camera_look_entry_path(key(), *context_->store.camera_look)));

  auto again = open_photo(context_, kCanon30D).value();
  EXPECT_TRUE(offers_look(photo_profile_library(*again)));
  auto second = default_recipe_for_photo(*again, *defaults);
  ASSERT_TRUE(second && second->recipe.profile);
  EXPECT_EQ(second->recipe.profile->name, "Trevanoke Color");
}

TEST_F(CameraLookFacade, ACachedLookIsOfferedAndRenders) {
  const model::PhotoDetails facts = model_facts_of(*photo_);
  const auto base = model::builtin_standard_profile(facts);
  ASSERT_TRUE(base);
  interop::CameraLookFit fit = look::neutral_look_fit();
  for (std::size_t i = 0; i < fit.table.size(); ++i)
    if (i % 8 != 0) fit.table[i].saturation_scale = 1.3f;
  const auto fitted = interop::build_fitted_camera_look(*base, fit);
  ASSERT_TRUE(fitted) << fitted.error().message;
  ASSERT_TRUE(
      look::write_camera_look_entry(*context_->store.camera_look, key(), {*fitted, {}, false}));

  const ProfileLibrary library = photo_profile_library(*photo_);
  ASSERT_TRUE(offers_look(library));
  EXPECT_EQ(library.profiles.back()->name, "Camera Look (fitted)");

  auto decoded = decode_photo(*photo_, false, true).value();
  auto defaults = set_raw_defaults(context_, {});
  model::Recipe recipe = default_recipe_for_photo(*photo_, *defaults).value().recipe;
  auto plain = render_view(*context_, *decoded, recipe, ViewLongEdge{256});
  recipe.profile = library.profiles.back();
  auto looked = render_view(*context_, *decoded, recipe, ViewLongEdge{256});
  ASSERT_TRUE(plain && looked) << (looked ? "" : looked.error().alternate());
  const auto& a = std::get<FloatRgbPixels>(plain->pixels).samples;
  const auto& b = std::get<FloatRgbPixels>(looked->pixels).samples;
  ASSERT_EQ(a.size(), b.size());
  double difference = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) difference += std::fabs(a[i] - b[i]);
  EXPECT_GT(difference / static_cast<double>(a.size()), 1e-3);
}

TEST(CameraLookFacadeOptions, FitsCanBeTurnedOff) {
  EngineOptions options;
  options.fit_camera_looks = false;
  EXPECT_FALSE(create_engine_context(options).value()->camera_looks);
  EXPECT_TRUE(create_engine_context({}).value()->camera_looks);
}

}  // namespace
}  // namespace trevanoke::core
