// Marks that could not be written, through the application as start-up composes it: the real
// Canon raw beside a sidecar that is not well-formed, with a JPEG that can be written, or both on
// a card that cannot be written. Picking both saves what can be saved, keeps each pick not saved
// in the session with why, and the collection's card counts what the files hold, after a
// restart too. Files that are links (a DNG or a sidecar that is a symbolic link or has another
// hard link) are never replaced, and a folder reached through a link is saved as any other.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/photo_id.h"
#include "app/tests/composed_app.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using test_files::ok;
using test_files::read_file;

// These five paths have their own constants here, and only ok and read_file are brought in from
// test_files, so a bare kRaw means this one. The ../shared paths are relative to the directory the
// test process runs in; started from elsewhere, the tests skip instead of failing.
const fs::path kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
const fs::path kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";
const fs::path kNotWellFormed = "../shared/xmpsamples/other-tools/odd_et_XMP2_not_wellformed.xmp";
const fs::path kDng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
const fs::path kSidecar = "../shared/xmpsamples/sidecars/ftlr_ZSC_2123_v17_rating_label.xmp";

// The result points into the given array, so the reply it came from must outlive it. The first
// photo with the name wins, and a name that is not there gives null, which the callers assert on
// before they read several fields.
const bjson::Value* photo_named(const bjson::Value& photos, const std::string& name) {
  for (const bjson::Value& p : photos.as_array()) {
    if (p.find("filename")->as_string() == name) return &p;
  }
  return nullptr;
}

// Asks for the list afresh on each call, so it sees the count as it stands now. An id that is not
// listed returns 0, which is also the right count for the read-only card; the recorded failure is
// what tells the two apart.
uint64_t picked_on_card(Dispatcher& d, const std::string& id) {
  const bjson::Value listed = ok(d, "list_collections", "{}");
  for (const bjson::Value& c : listed.as_array()) {
    if (c.find("id")->as_string() == id) return c.find("pickedCount")->as_unsigned();
  }
  ADD_FAILURE() << "no collection " << id;
  return 0;
}

TEST(UnsavedChanges, APickThatCannotBeWrittenIsMarkedAndTheCardCountsTheFiles) {
  if (!fs::exists(kRaw) || !fs::exists(kJpeg) || !fs::exists(kNotWellFormed)) {
    GTEST_SKIP() << "no rawtran-doc, libjxl-testdata or shared XMP samples";
  }
  // With the first cause the JPEG can still be saved, with the second neither photo can. That
  // difference drives the expected values below: saved_picks is 1, then 0.
  const struct {
    const char* cause;
    bool lock_folder;
  } causes[] = {{"a sidecar that is not well-formed", false}, {"a card that is read-only", true}};
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.cause);
    testing::TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    fs::copy_file(kRaw, shoot / "IMG_7001.CR2");
    fs::copy_file(kJpeg, shoot / "flower.jpg");
    // The broken sidecar is placed only for the first cause. On the read-only card there is no
    // sidecar at all, so the folder alone stands in the way of the save.
    if (!cause.lock_folder) testing::copy_writable(kNotWellFormed, shoot / "IMG_7001.xmp");
    // The ids are computed from the paths and not read from a reply, so set_photo_flag finds these
    // photos only if the application derives the same ids for the same files.
    const std::string raw_id = photo_id_for_path(shoot / "IMG_7001.CR2");
    const std::string jpg_id = photo_id_for_path(shoot / "flower.jpg");
    const uint64_t saved_picks = cause.lock_folder ? 0 : 1;
    std::string collection;
    {
      // The application's own directory lies beside the shoot, not in it, so locking the shoot
      // leaves it alone. The block ends this instance before the second start below uses the same
      // directory.
      auto app = testing::composed_app(dir.path() / "app");
      ASSERT_TRUE(app) << app.error();
      Dispatcher& d = **app;
      // No open command follows, so creating the collection must be enough for the session to know
      // the photos by id.
      const bjson::Value created =
          ok(d, "create_collection",
             R"({"input":{"name":"Shoot","folderPath":")" + shoot.string() + R"("}})");
      ASSERT_TRUE(created.find("collection"));
      collection = created.find("collection")->find("id")->as_string();
      // The folder is locked only once the collection exists, so that what fails is saving the
      // picks. Being declared after the app, the lock is released before the app is destroyed, and
      // both are gone before the second start.
      std::optional<testing::UnwritableFolder> locked;
      if (cause.lock_folder) {
        locked.emplace(shoot);
        if (!locked->ok()) {
          ADD_FAILURE() << "no way to make a folder read-only here";
          continue;
        }
      }
      const std::string before = cause.lock_folder ? "" : read_file(shoot / "IMG_7001.xmp");
      // The command itself must succeed even when no file could be written: ok records a failure
      // for an error reply, so a pick that was not saved has to be reported on its photo.
      const bjson::Value picked =
          ok(d, "set_photo_flag", R"({"ids":[")" + raw_id + R"(",")" + jpg_id + R"("],"flag":1})");
      ASSERT_TRUE(picked.is_array()) << bjson::write(picked);
      const bjson::Value* raw = photo_named(picked, "IMG_7001.CR2");
      const bjson::Value* jpg = photo_named(picked, "flower.jpg");
      ASSERT_TRUE(raw && jpg);
      EXPECT_EQ(raw->find("flag")->as_double(), 1);
      EXPECT_FALSE(raw->find("xmpSynced")->as_bool());
      ASSERT_TRUE(raw->find("saveError")->is_string());
      // The message must name the sidecar in both cases, also on the read-only card, where
      // IMG_7001.xmp would first have to be created.
      EXPECT_NE(raw->find("saveError")->as_string().find("IMG_7001.xmp"), std::string::npos)
          << raw->find("saveError")->as_string();
      // A read-only card takes neither pick.
      EXPECT_EQ(jpg->find("xmpSynced")->as_bool(), !cause.lock_folder);
      EXPECT_EQ(jpg->find("saveError")->is_null(), !cause.lock_folder);
      if (!cause.lock_folder) {
        // A sidecar that could not be read as XMP must keep its exact bytes, or the user's own
        // content would be lost with the failed save.
        EXPECT_EQ(read_file(shoot / "IMG_7001.xmp"), before);
      }
      // The session keeps the pick, not saved; the card counts the files.
      const bjson::Value session = ok(d, "get_session", "{}");
      EXPECT_TRUE(
          photo_named(*session.find("photos"), "IMG_7001.CR2")->find("saveError")->is_string());
      // Both photos carry flag 1 in the session, yet the card must say 1 for the first cause and 0
      // for the second.
      EXPECT_EQ(picked_on_card(d, collection), saved_picks);
    }
    // Another start of the application: the card and the reopened collection agree.
    auto app = testing::composed_app(dir.path() / "app");
    ASSERT_TRUE(app) << app.error();
    Dispatcher& d = **app;
    // Asked before the collection is opened, so the count has to be right without that step, and
    // asked again afterwards to show that opening does not change it.
    EXPECT_EQ(picked_on_card(d, collection), saved_picks);
    const bjson::Value reopened = ok(d, "open_collection", R"({"id":")" + collection + R"("})");
    // The raw's pick reached no file, so it is gone after the restart and the flag reads 0.
    EXPECT_EQ(photo_named(*reopened.find("photos"), "IMG_7001.CR2")->find("flag")->as_double(), 0);
    // The number of saved picks doubles as the JPEG's expected flag, since a saved pick is flag 1
    // and an unsaved one reads back as 0.
    EXPECT_EQ(photo_named(*reopened.find("photos"), "flower.jpg")->find("flag")->as_double(),
              saved_picks);
    EXPECT_EQ(picked_on_card(d, collection), saved_picks);
  }
}

// The ids of an opened folder's photos by file name.
std::map<std::string, std::string> ids_of(const bjson::Value& opened) {
  // A repeated file name would overwrite the earlier id, so the size checks below count distinct
  // names.
  std::map<std::string, std::string> ids;
  for (const bjson::Value& p : opened.find("photos")->as_array()) {
    ids[p.find("filename")->as_string()] = p.find("id")->as_string();
  }
  return ids;
}

TEST(UnsavedChanges, ALinkIsNeverReplacedAndAFolderReachedThroughALinkIsSaved) {
  if (!fs::exists(kRaw) || !fs::exists(kDng) || !fs::exists(kSidecar)) {
    GTEST_SKIP() << "no rawtran-doc or shared samples";
  }
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(elsewhere);
  fs::create_directories(shoot);
  // copy_file carries the source's permissions over, and a sample may be read-only. Setting owner
  // read and write keeps file permissions from being the cause of a refused save.
  auto writable_copy = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  };
  writable_copy(kDng, elsewhere / "real.dng");
  // Each DNG link gets a copy of its own, so real.dng has no second hard link and each photo has
  // one reason to be refused. The copies have the same bytes, so dng_before serves for both.
  writable_copy(kDng, elsewhere / "other-name.dng");
  writable_copy(kSidecar, elsewhere / "outside.xmp");
  fs::create_symlink(elsewhere / "real.dng", shoot / "linked.dng");
  fs::create_hard_link(elsewhere / "other-name.dng", shoot / "hard.dng");
  writable_copy(kRaw, shoot / "IMG_7001.CR2");
  fs::create_symlink(elsewhere / "outside.xmp", shoot / "IMG_7001.xmp");
  writable_copy(kRaw, shoot / "IMG_7003.CR2");
  writable_copy(kSidecar, elsewhere / "shared.xmp");
  fs::create_hard_link(elsewhere / "shared.xmp", shoot / "IMG_7003.xmp");
  const std::string dng_before = read_file(elsewhere / "real.dng");
  const std::string sidecar_before = read_file(elsewhere / "outside.xmp");

  auto app = testing::composed_app(dir.path() / "app");
  ASSERT_TRUE(app) << app.error();
  Dispatcher& d = **app;
  auto ids = ids_of(ok(d, "open_folder", R"({"path":")" + shoot.string() + R"("})"));
  // Two DNGs and two raws; the two .xmp entries in the folder are not listed as photos.
  ASSERT_EQ(ids.size(), 4u);
  const bjson::Value picked =
      ok(d, "set_photo_flag",
         R"({"ids":[")" + ids["linked.dng"] + R"(",")" + ids["hard.dng"] + R"(",")" +
             ids["IMG_7001.CR2"] + R"(",")" + ids["IMG_7003.CR2"] + R"("],"flag":1})");
  ASSERT_TRUE(picked.is_array()) << bjson::write(picked);
  // Each reason is the start of the expected message, so more text may follow it. For the raws the
  // path named is the sidecar's, since that is the file to be written. A file with two names has a
  // link count of 2, reported as 1 other hard link.
  const struct {
    const char* name;
    std::string reason;
  } refused[] = {
      {"linked.dng", (shoot / "linked.dng").string() + " is a symbolic link to " +
                         (elsewhere / "real.dng").string()},
      {"hard.dng", (shoot / "hard.dng").string() + " has 1 other hard link"},
      {"IMG_7001.CR2", (shoot / "IMG_7001.xmp").string() + " is a symbolic link to " +
                           (elsewhere / "outside.xmp").string()},
      {"IMG_7003.CR2", (shoot / "IMG_7003.xmp").string() + " has 1 other hard link"},
  };
  const bjson::Value session = ok(d, "get_session", "{}");
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // The command's reply and the session must tell the same story, so each photo is looked up in
    // both.
    for (const bjson::Value* photos : {&picked, session.find("photos")}) {
      const bjson::Value* p = photo_named(*photos, r.name);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->find("flag")->as_double(), 1);
      EXPECT_FALSE(p->find("xmpSynced")->as_bool());
      ASSERT_TRUE(p->find("saveError")->is_string());
      EXPECT_TRUE(p->find("saveError")->as_string().starts_with(r.reason))
          << p->find("saveError")->as_string();
    }
  }
  // Writing a new file and renaming it over the link would leave a plain file here, and
  // read_symlink would throw.
  EXPECT_EQ(fs::read_symlink(shoot / "linked.dng"), elsewhere / "real.dng");
  EXPECT_EQ(fs::read_symlink(shoot / "IMG_7001.xmp"), elsewhere / "outside.xmp");
  // Equal contents would not be enough: equivalent checks that both names still lead to one file,
  // which a replacement would have split.
  EXPECT_TRUE(fs::equivalent(shoot / "hard.dng", elsewhere / "other-name.dng"));
  EXPECT_TRUE(read_file(elsewhere / "real.dng") == dng_before);
  EXPECT_TRUE(read_file(elsewhere / "other-name.dng") == dng_before);
  EXPECT_EQ(read_file(elsewhere / "outside.xmp"), sidecar_before);
  EXPECT_TRUE(fs::equivalent(shoot / "IMG_7003.xmp", elsewhere / "shared.xmp"));
  EXPECT_EQ(read_file(elsewhere / "shared.xmp"), sidecar_before);

  // In the DNG sidecar mode the linked DNG's marks go to a sidecar of its own beside the link.
  const bjson::Value beside =
      ok(d, "set_photo_flag",
         R"({"ids":[")" + ids["linked.dng"] + R"("],"flag":1,"dngMode":"sidecar"})");
  // The same photo that was refused above is now saved, because dngMode sends its marks to a file
  // that is no link.
  ASSERT_TRUE(photo_named(beside, "linked.dng"));
  EXPECT_TRUE(photo_named(beside, "linked.dng")->find("saveError")->is_null())
      << bjson::write(beside);
  // symlink_status does not follow links, so linked.xmp itself has to be a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shoot / "linked.xmp")));
  EXPECT_EQ(fs::read_symlink(shoot / "linked.dng"), elsewhere / "real.dng");
  EXPECT_TRUE(read_file(elsewhere / "real.dng") == dng_before);

  // The same kinds of photo in a folder reached through a link are saved.
  const fs::path real_folder = dir.path() / "real-folder";
  fs::create_directories(real_folder);
  writable_copy(kDng, real_folder / "plain.dng");
  writable_copy(kRaw, real_folder / "IMG_7002.CR2");
  fs::create_directory_symlink(real_folder, dir.path() / "through-a-link");
  // The map is replaced, so the ids of the first folder can no longer be looked up after this.
  ids = ids_of(
      ok(d, "open_folder", R"({"path":")" + (dir.path() / "through-a-link").string() + R"("})"));
  ASSERT_EQ(ids.size(), 2u);
  const bjson::Value saved =
      ok(d, "set_photo_flag",
         R"({"ids":[")" + ids["plain.dng"] + R"(",")" + ids["IMG_7002.CR2"] + R"("],"flag":1})");
  for (const char* name : {"plain.dng", "IMG_7002.CR2"}) {
    const bjson::Value* p = photo_named(saved, name);
    ASSERT_TRUE(p) << name;
    EXPECT_TRUE(p->find("saveError")->is_null()) << name << ": " << bjson::write(*p);
    EXPECT_TRUE(p->find("xmpSynced")->as_bool()) << name;
  }
  // The sidecar is looked for by the folder's real path, which shows that the save went through
  // the link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real_folder / "IMG_7002.xmp")));
  // No dngMode was given this time, and the DNG's own bytes changed: the sidecar mode of the
  // earlier command does not carry over to this one.
  EXPECT_NE(read_file(real_folder / "plain.dng"), read_file(kDng));
}

}  // namespace
}  // namespace pelquora::app::metadata
