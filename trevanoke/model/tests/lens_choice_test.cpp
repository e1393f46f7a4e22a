/*
 * Tests which lens correction a photo gets: one built into the camera or file, an imported profile
 * or a Lensfun choice, and the note that explains the outcome to the user. The fakes supply fixed
 * Lensfun answers and profiles, while the tests vary the recipe's switches and the photo's details
 * in steps that build on each other. A chosen source may point into the photo or own a newly made
 * correction, so some checks compare addresses and the photo must outlive the source. The last
 * test covers how candidates are gathered and that a correction is read once, even with several
 * threads asking.
 */
#include "trevanoke/model/lens_choice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace trevanoke::model {
namespace {

class FakeLensfun : public LensfunServices {
 public:
  LensfunResolution resolution;
  std::shared_ptr<const LensfunDatabase> installed;
  std::string asked_folder;
  LensfunResolution resolve_lensfun_choice(const LensfunChoice&,
                                           const PhotoDetails&) const override {
    return resolution;
  }
  std::shared_ptr<const LensfunDatabase> installed_lensfun_database(
      std::string_view folder) const override {
    // The override is const but has to record the folder. Casting const away is valid only because
    // the tests create this object as non-const.
    const_cast<FakeLensfun*>(this)->asked_folder = std::string(folder);
    return installed;
  }
  std::optional<LensfunChoice> lensfun_calibration_for_recipe(const LensfunLensEntry& lens,
                                                              const LensfunDatabase&,
                                                              const PhotoDetails&) const override {
    LensfunChoice c;
    c.lens = copy_lens_names(lens);
    // Takes the label from the entry's English name, so a test can tell which entry was handed
    // over.
    c.label = lens.model.english;
    return c;
  }
};

class FakeLcp : public StoredLensProfileEntries {
 public:
  FakeLcp(std::string name, std::string file, std::vector<LensProfileEntryInfo> entries = {},
          std::optional<LensCorrection> correction = std::nullopt)
      : name_(std::move(name)),
        file_(std::move(file)),
        entries_(std::move(entries)),
        correction_(std::move(correction)) {}
  const std::string& name() const override { return name_; }
  const std::string& file_name() const override { return file_; }
  const std::vector<LensProfileEntryInfo>& entries() const override { return entries_; }
  std::optional<LensCorrection> read_correction(const PhotoDetails&) const override {
    ++reads;
    return correction_;
  }
  // Mutable because read_correction is const, and atomic because CandidatesForPhoto asks from
  // several threads.
  mutable std::atomic<int> reads{0};

 private:
  std::string name_, file_;
  std::vector<LensProfileEntryInfo> entries_;
  std::optional<LensCorrection> correction_;
};

// Distortion is set every time, the red and blue tables only on request, so a test can pair a
// source that has chromatic aberration with one that lacks it.
LensCorrection correction(std::string name, bool with_ca = false) {
  LensCorrection c;
  c.name = std::move(name);
  c.distortion = RadialTable{{0, 1}, {1, 1.01f}};
  if (with_ca) {
    c.ca_red = RadialTable{{0, 1}, {1, 1.001f}};
    c.ca_blue = RadialTable{{0, 1}, {1, 0.999f}};
  }
  return c;
}

LensProfileCandidate candidate(std::string name, std::string file, bool matches, std::uint8_t rank,
                               std::optional<LensCorrection> c) {
  auto profile = std::make_shared<FakeLcp>(name, file);
  LensProfileCandidate cand;
  cand.profile = profile;
  // Captures by value because the function runs after this helper has returned, when a reference
  // to the parameter would dangle. An empty correction makes the candidate unusable.
  cand.correction = std::make_shared<const LazyLensCorrection>([c] { return c; });
  cand.matches = matches;
  cand.rank = rank;
  return cand;
}

// Switches the profile on as well, since the default recipe leaves it off.
Recipe with_profile(LensProfileSetup setup, std::optional<LensProfileRef> id) {
  Recipe r = default_recipe();
  r.lens_profile = true;
  r.lens_profile_choice.setup = setup;
  r.lens_profile_choice.id = std::move(id);
  return r;
}

// The digest is fixed and not empty, so that CopyAndFileMatch can see it being dropped.
LensProfileRef profile_id(std::string name, std::string file = "", bool embedded = false) {
  return LensProfileId{std::move(name), std::move(file), "digest", embedded};
}

TEST(LensChoice, ProfileOffUsesBuiltinCorrection) {
  FakeLensfun lensfun;
  PhotoDetails photo;
  photo.builtin_correction = correction("Sony built-in");
  photo.builtin_profile = correction("Sony profile");
  Recipe r = default_recipe();
  r.lens_distortion = 0.5f;
  const LensCorrectionSource s = choose_lens_correction_source(r, photo, lensfun);
  ASSERT_NE(s.get(), nullptr);
  // Compares addresses: the source refers to the photo's own correction and not to a copy.
  EXPECT_EQ(s.get(), &*photo.builtin_correction);
  // The recipe asks for a distortion of 0.5, but that amount doesn't scale the built-in
  // correction; both amounts stay at 1.
  EXPECT_EQ(lens_correction_amounts(r, photo, lensfun), std::make_pair(1.0f, 1.0f));
  EXPECT_FALSE(uses_lens_profile_correction(r, photo, lensfun));
  r.lens_builtin = false;
  EXPECT_EQ(choose_lens_correction_source(r, photo, lensfun).get(), nullptr);
  // With the profile switch on and nothing resolved, the built-in profile stands in.
  r.lens_builtin = true;
  r.lens_profile = true;
  // The profile switch picks builtin_profile instead of builtin_correction, although both are
  // present.
  EXPECT_EQ(choose_lens_correction_source(r, photo, lensfun).get(), &*photo.builtin_profile);
  EXPECT_TRUE(uses_lens_profile_correction(r, photo, lensfun));
  EXPECT_EQ(lens_correction_amounts(r, photo, lensfun),
            std::make_pair(1.0f, 1.0f));  // builtin has distortion
}

TEST(LensChoice, StoredInFileFollowsTheFileSwitch) {
  FakeLensfun lensfun;
  PhotoDetails photo;
  photo.builtin_correction = correction("DNG opcodes", true);
  // Puts the correction under lens_file_correction: turning that switch off is enough to lose it,
  // with lens_builtin untouched.
  photo.builtin_correction->stored_in_file = true;
  Recipe r = default_recipe();
  r.lens_file_correction = false;
  EXPECT_EQ(choose_lens_correction_source(r, photo, lensfun).get(), nullptr);
  EXPECT_EQ(lens_correction_amounts(r, photo, lensfun), std::make_pair(1.0f, 1.0f));
  EXPECT_TRUE(stored_correction_switched_off(r, photo, lensfun));
  r.lens_file_correction = true;
  EXPECT_FALSE(stored_correction_switched_off(r, photo, lensfun));
  EXPECT_EQ(describe_lens_correction(*photo.builtin_correction),
            "the lens correction stored in the file");
}

TEST(LensChoice, CustomChoiceNotImported) {
  FakeLensfun lensfun;
  PhotoDetails photo;
  photo.lens_name = "EF 24-70mm";
  photo.lens_profile_candidates = {
      candidate("Auto Match", "auto.lcp", true, 1, correction("Adobe profile"))};
  Recipe r = with_profile(LensProfileSetup::kCustom, profile_id("Missing Lens"));
  const auto res =
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo);
  // A matching candidate exists, but a custom choice is never replaced by another profile: the
  // result is no correction, marked as missing.
  EXPECT_EQ(res.candidate, nullptr);
  EXPECT_TRUE(res.missing);
  EXPECT_EQ(choose_lens_correction_source(r, photo, lensfun).get(), nullptr);
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "Lens profile \"Missing Lens\" isn't imported; no lens correction");
  // A Default choice in the same case uses the automatic match and names it.
  r.lens_profile_choice.setup = LensProfileSetup::kDefault;
  const auto d =
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo);
  EXPECT_EQ(d.candidate, &photo.lens_profile_candidates[0]);
  // Missing speaks of the named profile and not of the outcome, so it is true even though a
  // candidate was found.
  EXPECT_TRUE(d.missing);
  // The note names the profile, `Auto Match`, and not the correction inside it, which is called
  // `Adobe profile`.
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "Lens profile \"Missing Lens\" isn't imported; using Auto Match");
  EXPECT_EQ(lens_correction_amounts(r, photo, lensfun), std::make_pair(1.0f, 1.0f));
  // With an imported profile in use the recipe's amount does apply, unlike with the built-in
  // correction.
  r.lens_distortion = 0.4f;
  EXPECT_EQ(lens_correction_amounts(r, photo, lensfun).first, 0.4f);
}

TEST(LensChoice, DefaultChoiceWithNonMatchingStoredProfile) {
  PhotoDetails photo;
  // The named profile is stored but doesn't match the photo, so the choice falls to the matching
  // ones, lowest rank first. Rank 1 has no readable correction, which leaves the two of rank 2,
  // and the earlier one wins.
  photo.lens_profile_candidates = {candidate("Named", "Lens.LCP", false, 0, correction("Named")),
                                   candidate("Better", "b.lcp", true, 2, correction("Better")),
                                   candidate("Best but broken", "c.lcp", true, 1, std::nullopt),
                                   candidate("Tie later", "d.lcp", true, 2, correction("Tie"))};
  // Chosen by file name alone, in a different case from the stored `Lens.LCP`.
  Recipe r = with_profile(LensProfileSetup::kDefault, profile_id("", "lens.lcp"));
  const auto res =
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo);
  EXPECT_EQ(res.candidate,
            &photo.lens_profile_candidates[1]);  // unusable rank 1 skipped, ties keep order
  // The named profile was found and is usable; it just doesn't match, and that isn't called
  // missing.
  EXPECT_FALSE(res.missing);
  EXPECT_EQ(find_stored_lens_profile(photo.lens_profile_candidates, "lens.lcp", ""),
            &photo.lens_profile_candidates[0]);
  EXPECT_EQ(find_stored_lens_profile(photo.lens_profile_candidates, "", "Better"),
            &photo.lens_profile_candidates[1]);
  // With neither file nor name nothing is found, rather than the first profile.
  EXPECT_EQ(find_stored_lens_profile(photo.lens_profile_candidates, "", ""), nullptr);
  // An unusable stored profile is reported missing.
  r.lens_profile_choice.id = profile_id("Best but broken");
  EXPECT_TRUE(
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo)
          .missing);
  // Embedded identities resolve to nothing.
  r.lens_profile_choice.id = profile_id("Camera lens", "", true);
  const auto e =
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo);
  EXPECT_EQ(e.candidate, nullptr);
  // An embedded profile is never looked for among the imported ones, so it isn't missing either;
  // the note below has its own wording for it.
  EXPECT_FALSE(e.missing);
  FakeLensfun lensfun;
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "Lens profile \"Camera lens\" comes with the camera, but this file has none; no lens "
            "correction");
  photo.builtin_correction = correction("Fujifilm built-in");
  // Once the photo has a built-in correction there is nothing to explain, and the note goes away.
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun), std::nullopt);
}

TEST(LensChoice, MixedCaseBorrowsChromaticAberration) {
  FakeLensfun lensfun;
  PhotoDetails photo;
  photo.builtin_correction = correction("DNG opcodes", true);
  photo.builtin_correction->stored_in_file = true;
  // This flag describes the chromatic aberration tables, so it has to travel with them into the
  // combined correction checked below.
  photo.builtin_correction->ca_at_distorted_radius = true;
  photo.lens_profile_candidates = {
      candidate("Profile", "p.lcp", true, 0, correction("Adobe profile"))};
  Recipe r = with_profile(LensProfileSetup::kAuto, std::nullopt);
  const LensCorrectionSource s = choose_lens_correction_source(r, photo, lensfun);
  // The result joins the profile's distortion with the file's chromatic aberration. Neither the
  // photo nor the candidate holds such a correction, so the source must own it.
  ASSERT_TRUE(s.is_owned());
  EXPECT_EQ(s.get()->name, "Adobe profile");
  EXPECT_TRUE(s.get()->has_chromatic_aberration());
  EXPECT_TRUE(s.get()->ca_at_distorted_radius);
  // A mix doesn't count as a pure profile correction.
  EXPECT_FALSE(uses_lens_profile_correction(r, photo, lensfun));
  r.lens_file_correction = false;
  const LensCorrectionSource plain = choose_lens_correction_source(r, photo, lensfun);
  // With the file's correction off there is nothing to borrow, and the source points at the
  // candidate's own correction again.
  EXPECT_FALSE(plain.is_owned());
  EXPECT_EQ(plain.get()->name, "Adobe profile");
  // The candidate has no tables of its own, so the measurement copy takes it as well.
  EXPECT_FALSE(stored_correction_switched_off(r, photo, lensfun));
  // Without the profile nothing replaces the stored correction, so now it does count as switched
  // off.
  r.lens_profile = false;
  EXPECT_TRUE(stored_correction_switched_off(r, photo, lensfun));
}

TEST(LensChoice, LensfunChoiceNotes) {
  FakeLensfun lensfun;
  PhotoDetails photo;
  Recipe r = default_recipe();
  r.lens_profile = true;
  LensfunChoice choice;
  choice.lens.model = "Canon EF 50mm f/1.8";
  set_custom_lensfun_choice(r.lens_profile_choice, choice);
  // The helper sets the setup too; the test never did.
  EXPECT_EQ(r.lens_profile_choice.setup, LensProfileSetup::kCustom);
  // Messages are sentence fragments without a subject: the first follows the profile's name, the
  // next is joined with `; it`, and the note ends with what is used instead.
  lensfun.resolution.messages = {"isn't resolved against an installed Lensfun database",
                                 "has no vignetting"};
  photo.builtin_correction = correction("Canon built-in");
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "Lensfun profile \"Canon EF 50mm f/1.8\" isn't resolved against an installed Lensfun "
            "database; it has "
            "no vignetting; using Canon built-in");
  // The resolution has messages but no correction, so the built-in one steps in. With lens_builtin
  // off, nothing is left.
  EXPECT_EQ(choose_lens_correction_source(r, photo, lensfun).get(), &*photo.builtin_correction);
  r.lens_builtin = false;
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "Lensfun profile \"Canon EF 50mm f/1.8\" isn't resolved against an installed Lensfun "
            "database; it has "
            "no vignetting; no lens correction");
  // The service returns its resolution by value, so the source has to own the correction taken
  // from it.
  lensfun.resolution.correction = correction("Lensfun");
  EXPECT_TRUE(choose_lens_correction_source(r, photo, lensfun).is_owned());
  EXPECT_TRUE(uses_lens_profile_correction(r, photo, lensfun));
  lensfun.resolution.messages.clear();
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun), std::nullopt);
  // `panels` lists the panels that are switched off. With lens corrections among them the note is
  // dropped, even though a message is waiting.
  r.panels.insert(Panel::kLensCorrections);
  lensfun.resolution.messages = {"x"};
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun), std::nullopt);
}

TEST(LensChoice, NoMatchingProfileNote) {
  FakeLensfun lensfun;
  PhotoDetails photo;
  Recipe r = with_profile(LensProfileSetup::kAuto, std::nullopt);
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "No matching imported Adobe lens profile for this lens; no lens correction");
  // The note uses the lens name when the photo has one and says `this lens` when it hasn't.
  photo.lens_name = "XF 23mm";
  photo.builtin_correction = correction("Fujifilm built-in");
  EXPECT_EQ(describe_imported_lens_correction(r, photo, lensfun),
            "No matching imported Adobe lens profile for XF 23mm; using Fujifilm built-in");
}

TEST(LensChoice, CopyAndFileMatch) {
  LensProfileChoice c;
  c.id = profile_id("Name", "File.lcp");
  const LensProfileChoice copy = copy_lens_profile_choice(c);
  EXPECT_EQ(copy.setup, LensProfileSetup::kAuto);
  // The copy keeps the file name but loses the digest.
  EXPECT_EQ(copy.profile_id()->digest, "");
  EXPECT_EQ(copy.profile_id()->filename, "File.lcp");
  c.setup = LensProfileSetup::kCustom;
  EXPECT_EQ(copy_lens_profile_choice(c).setup, LensProfileSetup::kCustom);
  const FakeLcp lcp("Lens Name", "Lens.LCP");
  EXPECT_TRUE(lens_profile_file_matches(lcp, "lens.lcp", "other"));
  // When a file name is given it decides alone: the right lens name doesn't make up for a wrong
  // file. File names ignore case, lens names don't, and two empty texts match nothing.
  EXPECT_FALSE(lens_profile_file_matches(lcp, "lens.lc", "Lens Name"));
  EXPECT_TRUE(lens_profile_file_matches(lcp, "", "Lens Name"));
  EXPECT_FALSE(lens_profile_file_matches(lcp, "", "lens name"));
  EXPECT_FALSE(lens_profile_file_matches(lcp, "", ""));
}

LensfunLensEntry db_lens(std::string model, float crop, std::vector<std::string> mounts) {
  LensfunLensEntry e;
  e.maker = {"Canon", "Canon"};
  e.model = {model, model + " (en)"};
  e.mounts = std::move(mounts);
  e.calibration.crop = crop;
  e.calibration.aspect = 1.5f;
  // One row is enough for the entry to count as calibrated; clearing it later gives the `no
  // calibration` case.
  e.calibration.distortion = {DistortionRow{50, {}}};
  return e;
}

TEST(LensfunHelpers, FindAndRefuse) {
  LensfunDatabase db;
  // Same maker and model in both, so only mounts and crop can tell them apart. Without mounts in
  // the query the first match is returned.
  db.lenses = {db_lens("EF 50mm", 1.5f, {"Canon EF"}),
               db_lens("EF 50mm", 1.50005f, {"Canon EF-S"})};
  LensfunLens q{"Canon", "EF 50mm", {}, 1.5f, 1.5f};
  EXPECT_EQ(find_lensfun_lens(db, q), &db.lenses[0]);
  q.mounts = {"Canon EF-S"};
  EXPECT_EQ(find_lensfun_lens(db, q), &db.lenses[1]);  // crop 1.5 matches 1.50005
  // Crops are compared with a small tolerance. The EF-S entry has 1.50005: a query of 1.5 is off
  // by 0.00005 and accepted, 1.5002 is off by 0.00015 and refused.
  q.crop = 1.5002f;
  EXPECT_EQ(find_lensfun_lens(db, q), nullptr);

  LensfunLensEntry fisheye = db_lens("Fish", 1, {"x"});
  fisheye.calibration.type = LensProjection::kFisheyeThoby;
  EXPECT_EQ(lensfun_lens_unsupported_reason(fisheye),
            "a fisheye (Thoby) lens; its projection isn't supported");
  // A projection known only as text goes into the message as it is.
  fisheye.calibration.type = std::string("cylindrical");
  EXPECT_EQ(lensfun_lens_unsupported_reason(fisheye),
            "a cylindrical lens; its projection isn't supported");
  LensfunLensEntry empty = db_lens("Empty", 1, {"x"});
  empty.calibration.distortion.clear();
  EXPECT_EQ(lensfun_lens_unsupported_reason(empty), "no calibration");
  // The entry's own note takes the place of the general reason.
  empty.note = "uses the acm distortion model";
  EXPECT_EQ(lensfun_lens_unsupported_reason(empty), "uses the acm distortion model");
  EXPECT_EQ(lensfun_lens_unsupported_reason(db.lenses[0]), std::nullopt);

  FakeLensfun lensfun;
  const auto chosen = lensfun_calibration_for_name(LensfunLens{"Canon", "EF 50mm", {}, 1.5f, 1.5f},
                                                   db, PhotoDetails{}, lensfun);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->label, "EF 50mm (en)");
  EXPECT_EQ(chosen->lens.mounts, (std::vector<std::string>{"Canon EF"}));
  // The query below fits these entries by maker, model, crop and aspect, so getting no choice
  // comes from the missing calibration and not from a failed search.
  db.lenses[0] = empty;
  db.lenses[1] = empty;
  EXPECT_FALSE(lensfun_calibration_for_name(LensfunLens{"Canon", "Empty", {}, 1, 1.5f}, db,
                                            PhotoDetails{}, lensfun));

  auto installed = std::make_shared<const LensfunDatabase>();
  lensfun.installed = installed;
  // The first field being true yields no database even though one is installed. With false and no
  // database in the request, the service is asked and receives the folder unchanged.
  EXPECT_EQ(lensfun_database_for_request({true, nullptr, "/x"}, lensfun), nullptr);
  EXPECT_EQ(lensfun_database_for_request({false, nullptr, "/data/lensfun"}, lensfun), installed);
  EXPECT_EQ(lensfun.asked_folder, "/data/lensfun");
}

class FakeMatcher : public LensProfileMatcher {
 public:
  std::string normalize_lcp_lens_name(std::string_view name) const override {
    std::string s(name);
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool lcp_matches_photo(const PhotoDetails& photo, const StoredLensProfileEntries& p,
                         std::size_t i) const override {
    for (const auto& n : p.entries()[i].lens_names) {
      if (n == photo.lens_name) return true;
    }
    return false;
  }
  std::optional<std::uint8_t> lcp_match_key(const StoredLensProfileEntries&, std::size_t i,
                                            const PhotoDetails&) const override {
    // Gives 10 for entry 0 and 9 for entry 1, so a candidate's rank reveals which entry it came
    // from.
    return static_cast<std::uint8_t>(10 - i);
  }
};

TEST(LensChoice, CandidatesForPhoto) {
  PhotoDetails photo;
  photo.lens_name = "XF 23mm";
  auto raw = std::make_shared<FakeLcp>(
      "Raw", "raw.lcp",
      std::vector<LensProfileEntryInfo>{{{"XF 23mm"}, false}, {{"XF 23mm"}, true}},
      correction("Raw profile"));
  // Its name normalises to `xf 23mm`, which is on the excluded list, and its one entry isn't
  // marked for raw, so the profile is dropped. The 35mm profile isn't excluded and stays as a
  // candidate that doesn't match.
  auto jpeg_only = std::make_shared<FakeLcp>(
      "Jpeg", "jpeg.lcp", std::vector<LensProfileEntryInfo>{{{"XF 23MM"}, false}});
  auto other = std::make_shared<FakeLcp>("Other", "other.lcp",
                                         std::vector<LensProfileEntryInfo>{{{"XF 35mm"}, false}});
  const auto candidates =
      lens_profile_candidates_for_photo({raw, jpeg_only, other}, {"xf 23mm"}, photo, FakeMatcher{});
  ASSERT_EQ(candidates.size(), 2u);  // the JPEG-only profile of an excluded lens is skipped
  EXPECT_TRUE(candidates[0].matches);
  EXPECT_EQ(candidates[0].rank, 9);  // only the raw-marked entry (index 1) counts
  EXPECT_FALSE(candidates[1].matches);
  EXPECT_EQ(raw->reads.load(), 0);  // not read yet
  // Read once, whatever the number of threads asking.
  std::vector<std::thread> threads;
  // The threads use `candidates` by reference, so they must be joined before it goes away and
  // before the number of reads is checked.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_NE(candidates[0].usable_correction(), nullptr); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(raw->reads.load(), 1);
  // This profile was made without a correction, so asking for it yields null.
  EXPECT_EQ(candidates[1].usable_correction(), nullptr);
}

}  // namespace
}  // namespace trevanoke::model
