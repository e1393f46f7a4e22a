/*
 * Runs the profile store against real folders below the system's temporary directory. Documents,
 * starters, banks and the state are put on disk either through the store's own functions or by
 * hand, then read back. The fixture opens a new store on an emptied folder before a test, so tests
 * share nothing. Users' documents live under the store root and starters under the resource
 * folder. The expectations follow a name to its id, an id to its document, and the stored active
 * id back to a listed profile.
 */
#include "extensions/ai_adjust/profile_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "extensions/ai_adjust/sample_bank.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test binaries that run at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() /
            fmt::format("pq-store-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run never reaches TearDown and process ids are reused, so leftovers must go before
    // the store opens.
    fs::remove_all(base_);
    store_ = open_profile_store(base_ / "data", {base_ / "resources"});
  }
  void TearDown() override { fs::remove_all(base_); }

  // A starter document (it needs a model to count) in the resource folder.
  void put_starter(const std::string& file, const std::string& id, const std::string& name) {
    PelquoraProfile p;
    p.id = id;
    p.name = name;
    p.stage = ProfileStage::kStage1;
    p.stage1 = RidgeModel{};
    ASSERT_TRUE(save_profile_json(base_ / "resources" / "starter-profiles" / file, p));
  }
  // No model is set here: a user's document is listed without one, a starter is not. File name and
  // id are separate arguments so that a test can make them disagree.
  void put_user(const std::string& file, const std::string& id, const std::string& name) {
    PelquoraProfile p;
    p.id = id;
    p.name = name;
    ASSERT_TRUE(save_profile_json(store_.root / "profiles" / file, p));
  }
  // The star marks a starter, so one comparison covers order, ids and origin.
  static std::vector<std::string> ids(const std::vector<ListedProfile>& listed) {
    std::vector<std::string> out;
    for (const auto& e : listed) out.push_back(e.profile.id + (e.is_starter ? "*" : ""));
    return out;
  }

  fs::path base_;
  ProfileStore store_;
};

TEST_F(ProfileStoreTest, AnEmptyStoreListsNothing) {
  EXPECT_TRUE(list_all_profiles(store_).empty());
  EXPECT_EQ(resolve_active_profile_id(store_), std::nullopt);
  EXPECT_EQ(load_active_profile(store_), std::nullopt);
}

TEST_F(ProfileStoreTest, CreatingGivesUniqueSlugIdsAndMakesTheProfileActive) {
  const auto a = create_user_profile(store_, "  My Profile ");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->id, "my-profile");
  EXPECT_EQ(a->name, "My Profile");
  EXPECT_EQ(a->notes, kNewProfileNotes);
  EXPECT_EQ(a->stage, ProfileStage::kStage1);
  EXPECT_EQ(create_user_profile(store_, "My Profile")->id, "my-profile-2");
  // This name gets no slug of its own but the base my-profile; with that and my-profile-2 taken,
  // the suffix becomes 3.
  EXPECT_EQ(create_user_profile(store_, "Pelquora Default")->id, "my-profile-3");
  // Nothing in this name can go into a slug, so a fixed id stands in. A name of blanks alone is
  // refused instead.
  EXPECT_EQ(create_user_profile(store_, "?!")->id, "custom-profile");
  EXPECT_EQ(create_user_profile(store_, "   ").error(), "Enter a name for the new profile.");
  // The 48-character limit includes the suffix: 60 letters are cut to 48, and the second time to
  // 46 so that "-2" still fits.
  const std::string long_name(60, 'a');
  EXPECT_EQ(create_user_profile(store_, long_name)->id, std::string(48, 'a'));
  EXPECT_EQ(create_user_profile(store_, long_name)->id, std::string(46, 'a') + "-2");
  EXPECT_EQ(read_active_profile(store_), std::string(46, 'a') + "-2");
  std::ifstream state(store_.root / "state.json");
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"active_profile\": \"" + std::string(46, 'a') + "-2\"\n}");
}

TEST_F(ProfileStoreTest, ListsUsersByNameBeforeStartersAndHidesShadowedStarters) {
  put_user("b.pqprofile", "beta", "beta");
  put_user("alpha.pqprofile", "alpha", "Alpha");
  put_user("z.pqprofile", "beta", "beta later");  // the later file of an id wins
  // The id is stored with a capital and a space, yet listed and looked up as natural-look.
  put_starter("s1.pqprofile", "Natural Look", "Natural");
  put_starter("s2.pqprofile", "alpha", "Shadowed");
  // This name ends in .bak, and the next is the suffix alone, for which std::filesystem reports no
  // extension. Neither is listed.
  put_starter("s3.pqprofile.bak", "other", "Other");
  put_starter(".pqprofile", "hidden", "Hidden");
  PelquoraProfile no_model;
  no_model.id = "empty";
  no_model.name = "Empty";
  ASSERT_TRUE(
      save_profile_json(base_ / "resources" / "starter-profiles" / "e.pqprofile", no_model));
  const auto listed = list_all_profiles(store_);
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"alpha", "beta", "natural-look*"}));
  EXPECT_EQ(listed[1].profile.name, "beta later");
  // The user's document takes over the id, so the starter of the same id no longer makes it
  // built-in.
  EXPECT_FALSE(is_builtin_profile(store_, "alpha"));
  EXPECT_TRUE(is_builtin_profile(store_, "Natural Look"));
  // A file named for another id is listed under its own id but not found by it.
  EXPECT_EQ(load_profile(store_, "beta"), std::nullopt);
  // A starter is found through its id although its file is called s1.pqprofile, unlike the user's
  // document above.
  EXPECT_EQ(load_profile(store_, "Natural Look")->id, "natural-look");
  EXPECT_EQ(delete_user_profile(store_, "natural-look").error(),
            "Starter photographer profiles are built-in and cannot be deleted.");
}

TEST_F(ProfileStoreTest, AStaleOrBrokenStateFallsBackToTheFirstListedProfile) {
  // Zed is written first, so Amy can come first only through the sort by name.
  put_user("zed.pqprofile", "zed", "Zed");
  put_user("amy.pqprofile", "amy", "Amy");
  // In turn: an id without a document, a null, a wrong top-level type, a repeated key and text
  // that is not JSON. None may surface as an error; the first listed profile is used.
  for (const char* state : {"{\"active_profile\": \"gone\"}", "{\"active_profile\": null}", "[]",
                            "{\"active_profile\": \"a\", \"active_profile\": \"b\"}", "not json"}) {
    fs::create_directories(store_.root);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(store_.root / "state.json") << state;
    EXPECT_EQ(load_active_profile(store_)->id, "amy") << state;
    EXPECT_EQ(active_profile_id(store_, list_all_profiles(store_))->profile.id, "amy");
  }
  // A one-element array also names the active profile. Resolving trims the blanks, while reading
  // returns the text as stored.
  std::ofstream(store_.root / "state.json") << "[\" zed \"]";
  EXPECT_EQ(resolve_active_profile_id(store_), "zed");
  EXPECT_EQ(read_active_profile(store_), " zed ");
}

TEST_F(ProfileStoreTest, DeletingTheActiveProfileActivatesTheNextAndRemovesItsFiles) {
  ASSERT_TRUE(create_user_profile(store_, "Beta"));
  // Alpha is created last and is therefore the active one when it is deleted.
  ASSERT_TRUE(create_user_profile(store_, "Alpha"));
  const fs::path bank = bank_path(store_, "alpha");
  ASSERT_TRUE(write_sample_bank(bank, std::vector<TrainingSample>(3)));
  std::ofstream(store_.root / "profiles" / "alpha.onnx") << "net";
  // The new document embeds no samples, so the 3 can only come from the bank.
  EXPECT_EQ(stored_sample_count(store_, *load_profile(store_, "alpha")), 3u);
  ASSERT_TRUE(delete_user_profile(store_, "alpha"));
  EXPECT_FALSE(fs::exists(bank));
  EXPECT_FALSE(fs::exists(store_.root / "profiles" / "alpha.onnx"));
  EXPECT_EQ(read_active_profile(store_), "beta");
  ASSERT_TRUE(delete_user_profile(store_, "beta"));
  EXPECT_EQ(read_active_profile(store_), "");
  // Deleting an id that has no document succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(delete_user_profile(store_, "never-was"));
}

TEST_F(ProfileStoreTest, SampleCountsComeFromTheBankHeaderOrTheDocument) {
  PelquoraProfile p;
  p.id = "p";
  p.samples.resize(2);
  EXPECT_EQ(stored_sample_count(store_, p), 2u);
  fs::create_directories(store_.root / "banks");
  // Twelve bytes are as long as a real header, so the content is refused, not the length. The
  // count is then 0 and does not fall back to the 2 samples in the document.
  std::ofstream(bank_path(store_, "p")) << "PQBANK99xxxx";
  EXPECT_EQ(stored_sample_count(store_, p), 0u);
}

TEST_F(ProfileStoreTest, StartersSearchTheirOwnFoldersForModelsFirst) {
  put_starter("n.pqprofile", "natural", "Natural");
  ASSERT_TRUE(create_user_profile(store_, "Mine"));
  EXPECT_EQ(model_dirs_for_profile(store_, "mine"), store_.model_dirs);
  const auto starter_dirs = model_dirs_for_profile(store_, "natural");
  // The starter folders go ahead of the ordinary list, so a model beside a starter wins over one
  // of the same name in the user's profiles folder.
  const std::vector<fs::path> expected{store_.root / "starter-profiles",
                                       base_ / "resources" / "starter-profiles",
                                       store_.root / "profiles", base_ / "resources"};
  EXPECT_EQ(starter_dirs, expected);
}

// The value goes into features and target alike, so a test can tell which version of a key the
// bank kept.
TrainingSample keyed(const std::string& key, float exposure) {
  TrainingSample s;
  s.key = key;
  s.features = {exposure};
  s.targets[0] = exposure;
  return s;
}

TEST_F(ProfileStoreTest, AppendingMergesByKeyInPlace) {
  PelquoraProfile p = *create_user_profile(store_, "Mine");
  // With nothing to add and nothing embedded, no bank is created.
  EXPECT_EQ(append_samples_to_bank(store_, p, {})->total_samples, 0u);
  EXPECT_FALSE(fs::exists(bank_path(store_, p.id)));
  // Without a bank, the embedded samples are the start.
  p.samples = {keyed("a", 1), keyed("b", 2)};
  // The first c is added and the second replaces it within the same call: one added, one updated,
  // and a, b, c make 3.
  auto first = append_samples_to_bank(store_, p, {keyed("c", 3), keyed("c", 4)});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->added, 1u);
  EXPECT_EQ(first->updated, 1u);
  EXPECT_EQ(first->total_samples, 3u);
  // The document still embeds the old a, but the bank now exists and is the start. The new a takes
  // over index 0 instead of going to the end.
  auto second = append_samples_to_bank(store_, p, {keyed("a", 9)});
  EXPECT_EQ(second->total_samples, 3u);
  const auto bank = *load_profile_bank(store_, p);
  ASSERT_EQ(bank.size(), 3u);
  EXPECT_EQ(bank[0].targets[0], 9.0f);
  EXPECT_EQ(bank[2].targets[0], 4.0f);
  // A damaged bank is an error, and nothing is merged into it.
  std::ofstream(bank_path(store_, p.id), std::ios::trunc) << "garbage";
  EXPECT_FALSE(append_samples_to_bank(store_, p, {keyed("d", 1)}));
  // Loading still fails, which shows that the append did not replace the damaged bank with a fresh
  // one holding only d.
  EXPECT_FALSE(load_profile_bank(store_, p));
}

TEST_F(ProfileStoreTest, SavingWithManySamplesEmbedsTheLast500AndBanksThemAll) {
  PelquoraProfile p = *create_user_profile(store_, "Big");
  std::vector<TrainingSample> samples;
  for (int i = 0; i < 1200; ++i) samples.push_back(keyed(std::to_string(i), static_cast<float>(i)));
  ASSERT_TRUE(save_profile_and_bank(store_, p, samples));
  const PelquoraProfile saved = *load_profile(store_, p.id);
  ASSERT_EQ(saved.samples.size(), 500u);
  // Keys run from 0 to 1199, so the last 500 begin at 1200 - 500 = 700. The document's count stays
  // at the full 1200.
  EXPECT_EQ(saved.samples.front().key, "700");
  EXPECT_EQ(saved.sample_count, 1200u);
  EXPECT_EQ(read_bank_header_count(bank_path(store_, p.id)), 1200u);
  // Saving without samples removes the bank; a bank left behind would go on reporting 1200.
  ASSERT_TRUE(save_profile_and_bank(store_, p, {}));
  EXPECT_FALSE(fs::exists(bank_path(store_, p.id)));
}

TEST(ProfileNames, SortAfterUnicodeLowerCasing) {
  EXPECT_TRUE(profile_name_less("Alpha", "beta"));
  // The literals are split because a hex escape swallows every hex digit after it, and b and e are
  // hex digits. Once both are lower-cased, r against s decides.
  EXPECT_TRUE(
      profile_name_less("\xc3\x9c"
                        "ber",
                        "\xc3\xbc"
                        "bes"));  // Über < übes
  EXPECT_TRUE(profile_name_less("ab", "abc"));
}

}  // namespace
}  // namespace pelquora::ai_adjust
