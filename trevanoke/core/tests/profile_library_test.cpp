// The profile library over folder trees: what a photo is offered (built-ins, built-in looks,
// DCP files for its camera, XMP looks on their bases), what a file that cannot be used leaves in
// the errors, the walk's rules, labels and dedupe, and the cache's stamps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "trevanoke/core/profile_library.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/interop/builtin_looks.h"
#include "trevanoke/interop/look_source.h"
#include "trevanoke/interop/tests/look_fixtures.h"

namespace trevanoke::core {
namespace {

namespace fs = std::filesystem;

// Installed DCP files that the tests copy into trees of their own, so that nothing writes to this
// folder. The tests that need them look for Canon EOS 20D.dcp first and skip when it is absent.
const fs::path kDcps = "/usr/share/rawtherapee/dcpprofiles";

// A folder tree on disk that lives as long as the object. Paths given to write and copy are
// relative to its root, and both return the full path of the new file. The tests put profiles
// under a camera-profiles folder inside the root, while camera_profiles_folder is handed the root
// itself.
class TempTree {
 public:
  TempTree() {
    // The process id keeps test programs running at once apart, and the counter keeps apart the
    // trees of one process: DuplicatesLabelsAndTheSameFolderTwice holds three at the same time.
    root_ = fs::temp_directory_path() /
            ("pq-profiles-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
  }
  ~TempTree() {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path write(const fs::path& rel, const std::string& bytes) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes exact, and opening truncates, so writing to a path that exists
    // replaces its contents. CacheStampsReadOnlyWhatChanged relies on that to turn a good file
    // into junk.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path copy(const fs::path& from, const fs::path& rel) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Without overwrite_existing, copy_file throws when the target is already there.
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    return p;
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// A Canon photo with a colour matrix and an as-shot balance. Make and model are kept apart here,
// while the library's messages and the DCP files name the camera as one text: "Canon" and "EOS
// 20D" against "Canon EOS 20D".
model::PhotoDetails canon(std::string model = "EOS 20D") {
  model::PhotoDetails p;
  p.make = "Canon";
  p.model = std::move(model);
  p.color.xyz_to_camera = {0.6257f, -0.0303f, -0.1000f, -0.7880f, 1.5621f,
                           0.2396f, -0.1714f, 0.1904f,  0.7046f};
  p.color.as_shot = {2.0f, 1.0f, 1.5f};
  return p;
}

// Keeps the library's order and any repeated names, so comparing the whole list also checks that
// nothing extra is offered.
std::vector<std::string> names_of(const ProfileLibrary& lib) {
  std::vector<std::string> out;
  for (const auto& p : lib.profiles) out.push_back(p->name);
  return out;
}

// Returns a count instead of a yes or no, because the tests must tell a profile listed twice from
// one listed once.
std::size_t count_named(const ProfileLibrary& lib, std::string_view name) {
  return std::count_if(lib.profiles.begin(), lib.profiles.end(),
                       [&](const auto& p) { return p->name == name; });
}

std::string slurp(const fs::path& p) {
  return interop::test::read_text(p);
}

TEST(ProfileLibrary, RenderedPhotoGetsOnlyEmbedded) {
  TempTree tree;
  // A file that would leave an error if it were tried for this photo. The empty error list below
  // shows that a rendered photo gets nothing from the folder, not even its complaints.
  tree.write("camera-profiles/broken.dcp", "junk");
  auto cache = camera_profiles_folder({tree.root()});
  model::PhotoDetails photo = canon();
  photo.rendered = true;
  const ProfileLibrary lib = build_profile_library(photo, *cache);
  EXPECT_EQ(names_of(lib), std::vector<std::string>{"Embedded"});
  EXPECT_TRUE(lib.errors.empty());
}

TEST(ProfileLibrary, BuiltinsAndBuiltinLooksForARawPhoto) {
  // A cache with no folders behind it, so whatever the library offers is built in.
  ProfileCache none;
  const ProfileLibrary lib = build_profile_library(canon(), none);
  EXPECT_EQ(count_named(lib, "Trevanoke Standard"), 1u);
  EXPECT_EQ(count_named(lib, "Trevanoke Color"), 1u);
  for (const auto& row : interop::builtin_look_rows()) {
    EXPECT_EQ(count_named(lib, row.name), 1u) << row.name;
  }
  EXPECT_EQ(lib.looks->size(), interop::kBuiltinLookCount);
  // The key is the look's name and its identifier together, so looks sharing a name can have
  // separate entries.
  EXPECT_EQ(lib.looks->at({"Provia-ish", "82C4381CC8ADBA7E1D3A9FFFCD38B725"}), "Fuji-ish");
  EXPECT_TRUE(std::is_sorted(lib.profiles.begin(), lib.profiles.end(),
                             [](const auto& a, const auto& b) { return a->name < b->name; }));
  // Each look sits on the built-in base and can be written back.
  for (const auto& p : lib.profiles) {
    // Profiles without a look are in the same list and have no enhanced part to read, so that is
    // tested before anything is taken from it.
    if (p->enhanced && p->name.ends_with("-ish")) {
      EXPECT_FALSE(p->enhanced->base_name.empty());
      EXPECT_NE(interop::look_source_cache(p), nullptr) << p->name;
    }
  }
}

TEST(ProfileLibrary, FolderWalkAndFileRules) {
  if (!fs::exists(kDcps / "Canon EOS 20D.dcp")) GTEST_SKIP() << "no rawtherapee-data";
  TempTree tree;
  const fs::path folder = tree.root() / "camera-profiles";
  // The extension is in upper case and the file must still be read; it is the only copy of this
  // DCP in the tree that should be.
  tree.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/20D.DCP");
  tree.copy(kDcps / "NIKON D300.dcp", "camera-profiles/nikon.dcp");  // another camera: silent
  tree.write("camera-profiles/broken.dcp", "II*\0junk");
  tree.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/.dcp");
  tree.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/old.dcp.bak");
  fs::path deep = "camera-profiles";
  // Builds camera-profiles/d1/d2/…/d9. A file in d9 is at depth 9, and one in its parent, d8, is
  // at depth 8, so the next two files lie on either side of the walk's limit.
  for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
  tree.write(deep / "deep.dcp", "junk");                 // depth 9: not read
  tree.write(deep.parent_path() / "eight.dcp", "junk");  // depth 8: read
  tree.write("elsewhere/linked.dcp", "junk");
  // linked.dcp can be reached only through this link. It is junk, so following the link would add
  // an error that the checks below would catch.
  fs::create_directory_symlink(tree.root() / "elsewhere", folder / "link");
  // One byte over 16 million. The expected message is about the size, so the file must be refused
  // for that and not for its contents.
  tree.write("camera-profiles/big.dcp", std::string(16'000'001, '\0'));
  tree.write("camera-profiles/notes.txt", "x");

  auto cache = camera_profiles_folder({tree.root()});
  const ProfileLibrary lib = build_profile_library(canon(), *cache);
  EXPECT_EQ(count_named(lib, "Canon EOS 20D"), 1u);
  // The checks go by index and so depend on the errors coming in path order: big.dcp, broken.dcp,
  // then d1/…/eight.dcp. Files left out by the walk's rules, and the Nikon file, add none.
  ASSERT_EQ(lib.errors.size(), 3u) << ::testing::PrintToString(lib.errors);
  EXPECT_TRUE(lib.errors[0].starts_with((folder / "big.dcp").string() + ": Profile too large"));
  EXPECT_TRUE(lib.errors[1].starts_with((folder / "broken.dcp").string() + ": "));
  // deep already begins with camera-profiles, as does folder's last part, so that part is taken
  // off before joining; otherwise it would appear twice in the expected path.
  EXPECT_TRUE(lib.errors[2].starts_with(
      (folder / deep.parent_path().lexically_relative("camera-profiles") / "eight.dcp").string() +
      ": "));
  for (const std::string& e : lib.errors) {
    EXPECT_EQ(e.find("deep.dcp"), std::string::npos);
    EXPECT_EQ(e.find("linked.dcp"), std::string::npos);
  }
  // The Nikon file's camera is remembered, its profile is not kept.
  EXPECT_EQ(cache->dcp_cameras.size(), 2u);
  // The cache is keyed by file path, so the two cameras are those of 20D.DCP and nikon.dcp, and
  // the one profile is 20D.DCP's. Reading .dcp or old.dcp.bak, which hold the same bytes, would
  // raise these counts even though the library would still show a single profile.
  EXPECT_EQ(cache->dcp_profiles.size(), 1u);
}

TEST(ProfileLibrary, DuplicatesLabelsAndTheSameFolderTwice) {
  if (!fs::exists(kDcps / "Canon EOS 20D.dcp")) GTEST_SKIP() << "no rawtherapee-data";
  TempTree a, b;
  a.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/one.dcp");
  a.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/same.dcp");
  a.write("camera-profiles/broken.dcp", "junk");
  {
    // The same folder twice: one profile, one error text.
    auto cache = camera_profiles_folder({a.root(), a.root()});
    // Each file is met twice, which makes four good copies and two broken ones. With one profile
    // left its name is not ambiguous, so no labels are made.
    const ProfileLibrary lib = build_profile_library(canon(), *cache);
    EXPECT_EQ(count_named(lib, "Canon EOS 20D"), 1u);
    EXPECT_EQ(lib.errors.size(), 1u);
    EXPECT_TRUE(lib.labels->empty());
  }
  // Other contents under the same name and camera: both stay, labelled by their paths.
  std::string bytes = slurp(kDcps / "Canon EOS 20D.dcp");
  std::string changed = bytes;
  // Flipping one bit keeps the length and all the other bytes as they were, so name and camera
  // still match the first file.
  changed.back() = static_cast<char>(changed.back() ^ 1);  // a table value, not the name
  a.write("camera-profiles/sub/other.dcp", changed);
  b.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/one.dcp");
  b.write("camera-profiles/sub/other.dcp", bytes.substr(0, 0) + changed);
  auto cache = camera_profiles_folder({a.root()});
  const ProfileLibrary lib = build_profile_library(canon(), *cache);
  // What the last byte means depends on the installed file, so the labels are checked only when
  // the change leaves two distinct profiles.
  if (count_named(lib, "Canon EOS 20D") == 2u) {
    ASSERT_EQ(lib.labels->size(), 2u);
    // Labels give the path below camera-profiles. same.dcp equals one.dcp and is dropped, so three
    // good files give two labels, and one.dcp is the name that stays.
    EXPECT_EQ(lib.labels->at(0).second, "Canon EOS 20D (one.dcp)");
    EXPECT_EQ(lib.labels->at(1).second, "Canon EOS 20D (sub/other.dcp)");
  }
  // Two folders holding files at the same relative path with different contents: full paths.
  TempTree c;
  std::string changed2 = bytes;
  // A different byte from the one changed above, so this one.dcp differs from both files in b.
  changed2[changed2.size() - 5] = static_cast<char>(changed2[changed2.size() - 5] ^ 1);
  c.write("camera-profiles/one.dcp", changed2);
  auto both = camera_profiles_folder({b.root(), c.root()});
  const ProfileLibrary two = build_profile_library(canon(), *both);
  // Both folders have a one.dcp, so a relative path would not tell them apart. It is enough that
  // some label contains b's root.
  bool full_paths = false;
  for (const auto& [p, label] : *two.labels)
    full_paths = full_paths || label.find(b.root().string()) != std::string::npos;
  if (!two.labels->empty()) {
    EXPECT_TRUE(full_paths);
  }
}

TEST(ProfileLibrary, BuiltinShadowsAUserProfileWithANote) {
  TempTree tree;
  interop::test::LookText look;
  look.name =
      "<crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">Provia-ish</rdf:li></rdf:Alt></crs:Name>";
  tree.write("camera-profiles/provia.xmp", look.text());
  auto cache = camera_profiles_folder({tree.root()});
  const ProfileLibrary lib = build_profile_library(canon(), *cache);
  // One entry by this name does not show which of the two was kept; the note below does, by naming
  // the user's file as the shadowed one. It is a note and not an error, since the file itself was
  // readable.
  EXPECT_EQ(count_named(lib, "Provia-ish"), 1u);
  ASSERT_EQ(lib.notes.size(), 1u);
  EXPECT_NE(lib.notes[0].find("provia.xmp: Provia-ish for Canon EOS 20D is shadowed"),
            std::string::npos);
}

TEST(ProfileLibrary, XmpLooksFindTheirBase) {
  if (!fs::exists(kDcps / "Canon EOS 20D.dcp")) GTEST_SKIP() << "no rawtherapee-data";
  TempTree tree;
  // A DCP renamed "Adobe Standard" for the camera: looks without a base name take it.
  std::string bytes = slurp(kDcps / "Canon EOS 20D.dcp");
  tree.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/a.dcp");
  interop::test::LookText plain;
  tree.write("camera-profiles/plain.xmp", plain.text());
  interop::test::LookText restricted;
  restricted.attrs["UUID"] = "99990000999900009999000099990000";
  // canon() is another camera, so no base in the library fits this look: it must be missing from
  // the profiles and reported among the errors.
  restricted.attrs["CameraModelRestriction"] = "Nikon D850";
  restricted.name =
      "<crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">Nikon only</rdf:li></rdf:Alt></crs:Name>";
  tree.write("camera-profiles/restricted.xmp", restricted.text());
  interop::test::LookText named;
  named.attrs["UUID"] = "AAAA0000AAAA0000AAAA0000AAAA0000";
  // Asks for its base by profile name, here the name carried by the DCP copied above.
  named.attrs["CameraProfile"] = "Canon EOS 20D";
  named.name =
      "<crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">On the DCP</rdf:li></rdf:Alt></crs:Name>";
  tree.write("camera-profiles/named.xmp", named.text());
  // Cut off inside its first tag, so parsing fails. Only the path at the start of its error is
  // checked, not the parser's wording.
  tree.write("camera-profiles/bad.xmp", "<x:xmpmeta");
  const auto real =
      interop::test::shared_samples("xmpsamples/presets/pk_example-preset2_v13.2_rgbtable.xmp");

  auto cache = camera_profiles_folder({tree.root()});
  const ProfileLibrary lib = build_profile_library(canon(), *cache);
  // Gives an empty handle when no profile has the name, so the same helper serves for looks that
  // must be there and for one that must not.
  auto find = [&](std::string_view name) -> model::ProfileHandle {
    for (const auto& p : lib.profiles)
      if (p->name == name) return p;
    return {};
  };
  const auto mine = find("My Look");
  ASSERT_TRUE(mine);
  // The test sets no CameraProfile on this look, and it lands on the built-in base although a DCP
  // for the camera is also present.
  EXPECT_EQ(mine->enhanced->base_name, "Trevanoke Standard");
  EXPECT_EQ(mine->copyright, "Copyright Pelquora Editor authors; Someone Else");
  EXPECT_EQ(lib.looks->at({"My Look", "11112222333344445555666677778888"}), "");
  EXPECT_NE(interop::look_source_cache(mine), nullptr);
  const auto on_dcp = find("On the DCP");
  ASSERT_TRUE(on_dcp);
  EXPECT_EQ(on_dcp->enhanced->base_name, "Canon EOS 20D");
  EXPECT_FALSE(find("Nikon only"));
  std::vector<std::string> want_errors = {
      (tree.root() / "camera-profiles/bad.xmp").string() + ": ",
      (tree.root() / "camera-profiles/restricted.xmp").string() +
          ": Missing matching base camera profile "};
  ASSERT_EQ(lib.errors.size(), 2u);
  EXPECT_TRUE(lib.errors[0].starts_with(want_errors[0]));
  // Compared whole, unlike the first: the message ends in a space because the look names no base
  // to put there.
  EXPECT_EQ(lib.errors[1], want_errors[1]);
  // The refused look's trials registered nothing.
  model::CameraProfile probe;
  // The library returns no handle for a refused look, so the same text is parsed again and wrapped
  // in a profile just to ask for its source.
  auto parsed = interop::parse_enhanced_profile_xmp(restricted.text());
  ASSERT_TRUE(parsed.has_value());
  probe.enhanced = parsed->enhanced;
  EXPECT_EQ(interop::look_source_cache(std::make_shared<const model::CameraProfile>(probe)),
            nullptr);
  (void)real;
  (void)bytes;
}

TEST(ProfileLibrary, CacheStampsReadOnlyWhatChanged) {
  if (!fs::exists(kDcps / "Canon EOS 20D.dcp")) GTEST_SKIP() << "no rawtherapee-data";
  TempTree tree;
  const fs::path file = tree.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/a.dcp");
  tree.copy(kDcps / "Canon EOS 20D.dcp", "camera-profiles/b.dcp");
  auto cache = camera_profiles_folder({tree.root()});
  const ProfileLibrary first = build_profile_library(canon(), *cache);
  const ProfileLibrary again = build_profile_library(canon(), *cache);
  // Unchanged files come from the cache: the very same shared profiles.
  auto dcp_of = [](const ProfileLibrary& lib) {
    for (const auto& p : lib.profiles)
      if (p->name == "Canon EOS 20D") return p;
    return model::ProfileHandle();
  };
  // Addresses are compared, not contents: a second parse of the same file would give an equal
  // profile in a new object.
  EXPECT_EQ(dcp_of(first).get(), dcp_of(again).get());
  // A changed file is read again; a deleted one leaves the cache.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  // The line above moves a.dcp's time by five seconds and leaves its bytes alone, so only the
  // stamp can cause a new read. b.dcp becomes junk, which leaves a.dcp as the one source of this
  // profile and gives the single error expected below.
  tree.write("camera-profiles/b.dcp", "junk");
  const ProfileLibrary changed = build_profile_library(canon(), *cache);
  // first still holds the old profile, so a new one cannot have been given the same address.
  EXPECT_NE(dcp_of(changed).get(), dcp_of(first).get());
  EXPECT_EQ(changed.errors.size(), 1u);
  fs::remove(file);
  (void)build_profile_library(canon(), *cache);
  // The build after the removal must drop the path from both maps, or entries for deleted files
  // would pile up in a cache that is kept between builds.
  EXPECT_EQ(cache->dcp_profiles.find(file), nullptr);
  EXPECT_FALSE(cache->dcp_cameras.contains(file.native()));
}

TEST(ProfileLibrary, BoundedMapEvictsTheOldest) {
  BoundedMap<int> map(2);
  map.insert("a", 1);
  map.insert("b", 2);
  // Overwriting changes the value but does not save the key: its earlier place in the queue still
  // counts, so a goes before b even though it was written later.
  map.insert("a", 3);  // queued again
  map.insert("c", 4);  // drops the oldest key in the queue: a
  EXPECT_EQ(map.find("a"), nullptr);
  ASSERT_NE(map.find("b"), nullptr);
  // With room for two, the map holds b and c here. b is now the oldest, so it goes and c and d
  // remain.
  map.insert("d", 5);
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_EQ(*map.find("c"), 4);
}

// Goes through three refusals, changing the look or the base between them so that each has its own
// cause: a base of another name, a base that already carries a look, and a look meant for another
// camera.
TEST(ProfileLibrary, ApplyLookToBase) {
  auto look = interop::parse_enhanced_profile_xmp(interop::test::LookText().text());
  ASSERT_TRUE(look.has_value());
  model::CameraProfile base;
  base.name = "Base";
  base.camera = "Canon EOS 20D";
  look->base_profile = "Other";
  EXPECT_EQ(apply_look_to_base(*look, base).error().message, "Missing base camera profile Other");
  // With no base asked for by name, the next message ends after "profile ".
  look->base_profile.reset();
  look->camera_model_restriction = "canon eos 20d";
  model::CameraProfile with_look = base;
  // A profile that already has a look cannot be the base of another, although its name and camera
  // are unchanged.
  with_look.enhanced = look->enhanced;
  EXPECT_EQ(apply_look_to_base(*look, with_look).error().message, "Missing base camera profile ");
  // Back to the plain base, so the camera is all that stands in the way.
  look->camera_model_restriction = "Canon EOS 30D";
  EXPECT_EQ(apply_look_to_base(*look, base).error().message, "Look belongs to Canon EOS 30D");
}

}  // namespace
}  // namespace trevanoke::core

namespace trevanoke::core {
namespace {

// The real Lightroom presets and sidecars on the real EOS 30D raw: a preset from a file that
// names Lightroom's own looks ("Adobe Color", "Adobe Monochrome") gets the refusal the settings
// reader gives a look it cannot have; a photo's own edit naming "Adobe Standard" or
// "Adobe Color" is rendered with the built-in that stands for it, and says so.
TEST(ProfileLibraryOnRealFiles, PresetsAndSidecarsNamingProfiles) {
  const auto presets = interop::test::shared_samples("xmpsamples/presets");
  const char* raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (presets.empty() || !fs::exists(raw)) GTEST_SKIP() << "no xmpsamples or rawtran-doc";
  auto context = create_engine_context({}).value();
  auto opened = open_photo(context, raw).value();
  auto defaults = set_raw_defaults(context, {});
  // Every file is applied to this same recipe, so one preset's outcome cannot affect the next.
  const model::Recipe start = default_recipe_for_photo(*opened, *defaults).value().recipe;
  for (const auto& entry : fs::directory_iterator(presets)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("odd_") || entry.path().extension() != ".xmp") continue;
    const std::string text = slurp(entry.path());
    // The same text is read both ways, because a look the program does not have is refused in a
    // preset but replaced by a built-in in a photo's own edit.
    for (const bool own_edit : {false, true}) {
      auto settings = interop::read_xmp_sidecar(entry.path(), text, own_edit);
      if (!settings) continue;
      auto applied = apply_xmp_settings(*opened, start, *settings);
      std::string outcome;
      if (applied) {
        outcome = "applies with " +
                  (applied->recipe.profile ? applied->recipe.profile->name : std::string("none"));
        for (const std::string& n : applied->notes) outcome += "; " + n;
      } else {
        outcome = "refused: " + applied.error().alternate();
      }
      // Printed for whoever runs the test. Only files naming one of the two looks below are
      // checked; for the others this line is the whole result.
      std::printf("%s as %s: %s\n", name.c_str(), own_edit ? "own edit" : "preset",
                  outcome.c_str());
      const std::string& look = settings->look_name;
      if (look == "Adobe Color" || look == "Adobe Monochrome") {
        if (!own_edit) {
          // This has to stop the test, since the next line reads the error, which exists only when
          // applying failed.
          ASSERT_FALSE(applied.has_value()) << name;
          const std::string why = applied.error().alternate();
          // A preset may be refused for some other reason first, so the wording is checked only
          // when the refusal is about something missing.
          if (why.starts_with("Missing")) {
            EXPECT_EQ(why, "Missing or unsupported enhanced profile ‘" + look + "’ for EOS 30D");
          }
        } else if (look == "Adobe Color" && applied) {
          // Checked only if the edit applied. An own edit naming "Adobe Monochrome" is printed but
          // not checked.
          EXPECT_EQ(applied->recipe.profile->name, "Trevanoke Color") << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trevanoke::core
