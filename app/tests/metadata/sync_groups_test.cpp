// A Sync Batch of some groups, or a Paste, over files another program (exiftool) changed while
// the folder is open: a shoot of three raws with sidecars and a DNG that holds its own XMP, all
// picked and rated. The batch sets only its groups over each file's values; its undo and redo
// give each file back as it was (a sidecar byte for byte, the DNG's packet with every value it
// held) or name the photo another program changed since, and the session then holds what the
// files hold.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/tests/metadata/external_shoot.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace test_files;

// The shoot: IMG_1 is the photo whose look is synced; another program then sets the exposure
// and a label in IMG_2's and IMG_3's sidecars and in the DNG's own packet.
struct ChangedShoot {
  Shoot shoot{{kRaw, "IMG_1.CR2"}, {kRaw, "IMG_2.CR2"}, {kRaw, "IMG_3.CR2"}, {kDng, "clip.dng"}};
  const char* names[4] = {"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2", "clip.dng"};
  std::vector<std::string> ids;
  // The files a write of each photo changes.
  std::map<std::string, fs::path> files;
  // The exposure each file holds once the other program has written it.
  std::map<std::string, double> exposure;
  Dispatcher* d = nullptr;

  void open() {
    fs::permissions(shoot / "clip.dng", fs::perms::owner_write, fs::perm_options::add);
    ASSERT_NO_FATAL_FAILURE(shoot.open());
    d = shoot.app.get();
    for (const char* name : names) ids.push_back(shoot.id(name));
    files = {{ids[0], shoot / "IMG_1.xmp"},
             {ids[1], shoot / "IMG_2.xmp"},
             {ids[2], shoot / "IMG_3.xmp"},
             {ids[3], shoot / "clip.dng"}};
    ok(*d, "set_photo_flag", R"({"ids":)" + id_list() + R"(,"flag":1,"dngMode":"embed"})");
    ok(*d, "set_photo_rating", R"({"ids":)" + id_list() + R"(,"rating":3,"dngMode":"embed"})");
    for (const auto& [id, file] : files) ASSERT_EQ(tag(file, "XMP-xmp:Rating"), "3") << file;
    exposure = {{ids[0], 0}, {ids[1], 1.1}, {ids[2], -0.7}, {ids[3], 0.5}};
    exiftool_sets(files[ids[1]], "-XMP-crs:Exposure2012=+1.10 -XMP-xmp:Label=Green");
    exiftool_sets(files[ids[2]], "-XMP-crs:Exposure2012=-0.70 -XMP-xmp:Label=Green");
    exiftool_sets(files[ids[3]], "-XMP-crs:Exposure2012=+0.50 -XMP-xmp:Label=Green");
    ASSERT_EQ(tag(files[ids[3]], "XMP-crs:Exposure2012"), "+0.50");
  }
  std::string id_list() const {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "[\"" : ",\"") + id + "\"";
    return out + "]";
  }
  // The session's edits of each photo, as the page holds them.
  std::map<std::string, std::string> session_edits() const {
    std::map<std::string, std::string> out;
    const bjson::Value session = ok(*d, "get_session", "{}");
    for (const std::string& id : ids)
      out[id] = bjson::write(*photo_with(*session.find("photos"), id)->find("edits"));
    return out;
  }
};

// What a file holds of its XMP as exiftool lists it: the sidecar's bytes, every XMP tag of the
// DNG with its value.
std::string held(const fs::path& file) {
  if (file.extension() == ".xmp") return read_file(file);
  return run("exiftool -q -q -m -s -G1 -XMP:all " + quoted(file));
}

// What the page's undo of a Sync of Presence asks for: the edits the batch answered, with those
// of the group it set as the page held them before.
std::string undo_of_presence(const std::string& after, const std::string& before) {
  auto undone = bjson::parse(after);
  auto held = bjson::parse(before);
  if (!undone || !held) return after;
  for (bjson::Member& m : undone->as_object())
    if (m.key == "vibrance" || m.key == "saturation") m.value = *held->find(m.key);
  return bjson::write(*undone);
}

double exposure_of(const bjson::Value& photo) {
  return photo.find("edits")->find("exposure")->as_double();
}

TEST(SyncBatchOverChangedFiles, SetsOnlyItsGroupsOverWhatTheFilesHold) {
  if (!have_files({kRaw, kDng})) GTEST_SKIP() << "no rawtran-doc, DNG sample or exiftool";
  // Sync Batch with Presence alone keeps each file's exposure; a Paste sets every group (the
  // exposure pasted) and keeps the rest of the file. Both keep the label and the marks.
  const struct Case {
    const char* name;
    const char* groups;  // the command's optional field, as the page sends it
    double exposure;     // the copied edits', which the copy sets where its groups hold it
  } cases[] = {
      {"sync of Presence", R"(,"groups":["presence"])", 0.3},
      {"paste", "", 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedShoot s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    std::string edits = edits_with(*s.d, s.ids[0], "vibrance", 30);
    ok(*s.d, "update_photo_edits",
       R"({"id":")" + s.ids[0] + R"(","persist":true,"edits":)" + edits + "}");
    edits = edits_with(*s.d, s.ids[0], "exposure", c.exposure);
    const bjson::Value reply = ok(*s.d, "apply_edits_batch",
                                  R"({"ids":)" + s.id_list() + R"(,"edits":)" + edits +
                                      R"(,"includeWb":false,"dngMode":"embed")" + c.groups + "}");
    ASSERT_TRUE(reply.is_array()) << bjson::write(reply);
    const bool all_groups = *c.groups == '\0';
    for (const auto& [id, file] : s.files) {
      SCOPED_TRACE(file.filename().string());
      const double want = all_groups ? c.exposure : s.exposure[id];
      if (id != s.ids[0]) {
        EXPECT_NEAR(std::stod(tag(file, "XMP-crs:Exposure2012")), want, 1e-6);
        EXPECT_EQ(tag(file, "XMP-xmp:Label"), "Green");
      }
      EXPECT_EQ(tag(file, "XMP-crs:Vibrance"), "+30");
      EXPECT_EQ(tag(file, "XMP-xmp:Rating"), "3");
      EXPECT_EQ(tag(file, "XMP-digiKam:PickLabel"), "3");
      // The reply shows what the file holds.
      const bjson::Value* shown = photo_with(reply, id);
      ASSERT_TRUE(shown);
      EXPECT_NEAR(exposure_of(*shown), want, 1e-4);
      EXPECT_NEAR(shown->find("edits")->find("vibrance")->as_double(), 30, 1e-4);
      EXPECT_EQ(shown->find("rating")->as_double(), 3);
      EXPECT_TRUE(shown->find("xmpSynced")->as_bool());
    }
  }
}

TEST(SyncBatchOverChangedFiles, UndoAndRedoGiveEachFileBackAndTheSessionHoldsIt) {
  if (!have_files({kRaw, kDng})) GTEST_SKIP() << "no rawtran-doc, DNG sample or exiftool";
  ChangedShoot s;
  ASSERT_NO_FATAL_FAILURE(s.open());
  Dispatcher& d = *s.d;
  // The page's copy of each photo from before the batch, from which its undo asks for the group
  // the batch set.
  const std::map<std::string, std::string> before = s.session_edits();
  std::map<std::string, std::string> files_before;
  for (const auto& [id, file] : s.files) files_before[id] = held(file);
  const std::string edits = edits_with(d, s.ids[0], "vibrance", 30);
  const bjson::Value synced =
      ok(d, "apply_edits_batch",
         R"({"ids":)" + s.id_list() + R"(,"edits":)" + edits +
             R"(,"includeWb":false,"dngMode":"embed","groups":["presence"]})");
  std::map<std::string, std::string> after;
  std::map<std::string, std::string> files_after;
  for (const auto& [id, file] : s.files) {
    ASSERT_TRUE(photo_with(synced, id)) << bjson::write(synced);
    after[id] = bjson::write(*photo_with(synced, id)->find("edits"));
    files_after[id] = held(file);
    ASSERT_NE(files_after[id], files_before[id]) << file;
  }
  const auto replay = [&](const std::string& id, const std::string& to) {
    return ok(d, "update_photo_edits",
              R"({"id":")" + id + R"(","persist":true,"dngMode":"embed","edits":)" + to + "}");
  };
  // Each file is as `files` gives it, and the session and the reply hold what it holds.
  const auto expect_files = [&](const std::map<std::string, std::string>& files,
                                const std::map<std::string, bjson::Value>& replies,
                                double vibrance) {
    const bjson::Value session = ok(d, "get_session", "{}");
    for (const auto& [id, file] : s.files) {
      SCOPED_TRACE(file.filename().string());
      EXPECT_EQ(held(file), files.at(id));
      for (const bjson::Value* shown :
           {photo_with(*session.find("photos"), id), photo_with(replies.at(id), id)}) {
        ASSERT_TRUE(shown);
        EXPECT_NEAR(exposure_of(*shown), s.exposure[id], 1e-4);
        EXPECT_NEAR(shown->find("edits")->find("vibrance")->as_double(), vibrance, 1e-4);
        EXPECT_EQ(shown->find("label")->as_string(), id == s.ids[0] ? "" : "Green");
        EXPECT_EQ(shown->find("rating")->as_double(), 3);
        EXPECT_EQ(shown->find("flag")->as_double(), 1);
        EXPECT_TRUE(shown->find("xmpSynced")->as_bool());
      }
    }
  };

  std::map<std::string, bjson::Value> undone;
  for (const std::string& id : s.ids) {
    undone[id] = replay(id, undo_of_presence(after[id], before.at(id)));
  }
  expect_files(files_before, undone, 0);
  // The page merges each reply; its redo sends the batch's edits, a second undo the undo's.
  std::map<std::string, bjson::Value> redone;
  for (const std::string& id : s.ids) redone[id] = replay(id, after.at(id));
  expect_files(files_after, redone, 30);
  for (const std::string& id : s.ids) {
    undone[id] = replay(id, bjson::write(*photo_with(undone[id], id)->find("edits")));
  }
  expect_files(files_before, undone, 0);

  // A Contrast change after the undo keeps the exposure the files hold.
  for (const std::string& id : {s.ids[1], s.ids[3]}) {
    replay(id, edits_with(d, id, "contrast", 25));
    EXPECT_NEAR(std::stod(tag(s.files[id], "XMP-crs:Exposure2012")), s.exposure[id], 1e-6);
    EXPECT_EQ(tag(s.files[id], "XMP-crs:Contrast2012"), "+25");
  }
}

TEST(SyncBatchOverChangedFiles, AnUndoLeavesADngAnotherProgramChangedAfterTheBatchAndNamesIt) {
  if (!have_files({kRaw, kDng})) GTEST_SKIP() << "no rawtran-doc, DNG sample or exiftool";
  ChangedShoot s;
  ASSERT_NO_FATAL_FAILURE(s.open());
  Dispatcher& d = *s.d;
  const std::string dng_id = s.ids[3];
  const fs::path dng = s.files[dng_id];
  const std::string before = s.session_edits().at(dng_id);
  const bjson::Value synced =
      ok(d, "apply_edits_batch",
         R"({"ids":)" + s.id_list() + R"(,"edits":)" + edits_with(d, s.ids[0], "vibrance", 30) +
             R"(,"includeWb":false,"dngMode":"embed","groups":["presence"]})");
  const std::string after = bjson::write(*photo_with(synced, dng_id)->find("edits"));
  exiftool_sets(dng, "-XMP-crs:Exposure2012=+0.80");
  const std::string other = held(dng);

  auto refused = d.run("update_photo_edits", R"({"id":")" + dng_id +
                                                 R"(","persist":true,"dngMode":"embed","edits":)" +
                                                 undo_of_presence(after, before) + "}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clip.dng was not restored: " + dng.string() +
                                 " was changed by another program after the batch wrote it, and "
                                 "is kept as it is");
  EXPECT_EQ(held(dng), other);
  const bjson::Value session = ok(d, "get_session", "{}");
  const bjson::Value* shown = photo_with(*session.find("photos"), dng_id);
  ASSERT_TRUE(shown);
  EXPECT_NEAR(exposure_of(*shown), 0.8, 1e-4);
  EXPECT_NEAR(shown->find("edits")->find("vibrance")->as_double(), 30, 1e-4);
}

TEST(SyncBatchOverChangedFiles, AnUndoAfterTheSnapshotWentSetsOnlyTheGroupsBack) {
  if (!have_files({kRaw, kDng})) GTEST_SKIP() << "no rawtran-doc, DNG sample or exiftool";
  ChangedShoot s;
  ASSERT_NO_FATAL_FAILURE(s.open());
  Dispatcher& d = *s.d;
  const std::map<std::string, std::string> before = s.session_edits();
  const bjson::Value synced =
      ok(d, "apply_edits_batch",
         R"({"ids":)" + s.id_list() + R"(,"edits":)" + edits_with(d, s.ids[0], "vibrance", 30) +
             R"(,"includeWb":false,"dngMode":"embed","groups":["presence"]})");
  for (const std::string& id : {s.ids[1], s.ids[3]}) {
    SCOPED_TRACE(s.files[id].filename().string());
    const std::string after = bjson::write(*photo_with(synced, id)->find("edits"));
    const auto replay = [&](const std::string& to) {
      return ok(d, "update_photo_edits",
                R"({"id":")" + id + R"(","persist":true,"dngMode":"embed","edits":)" + to + "}");
    };
    // A Contrast change and its undo: the batch's snapshot of the file is gone with them.
    replay(edits_with(d, id, "contrast", 25));
    replay(after);
    const bjson::Value undone = replay(undo_of_presence(after, before.at(id)));
    EXPECT_NEAR(std::stod(tag(s.files[id], "XMP-crs:Exposure2012")), s.exposure[id], 1e-6);
    EXPECT_EQ(tag(s.files[id], "XMP-crs:Vibrance"), "0");
    EXPECT_EQ(tag(s.files[id], "XMP-xmp:Label"), "Green");
    EXPECT_NEAR(exposure_of(undone), s.exposure[id], 1e-4);
    EXPECT_NEAR(undone.find("edits")->find("vibrance")->as_double(), 0, 1e-4);
  }
}

const fs::path kStarterProfile = "data/ai_adjust_starter/natural-and-clean-starter.pqprofile";

// An AI Auto-Adjust or an AI straightening over the same files, and the undo of each photo it
// changed as the page sends it (the edits the page held before): every file is as before, the
// DNG's packet included, and the session holds what the files hold.
TEST(SyncBatchOverChangedFiles, AiBatchUndoGivesEachFileBack) {
  if (!have_files({kRaw, kDng, kStarterProfile})) GTEST_SKIP() << "no samples or exiftool";
  for (const char* command :
       {R"("run_ai_auto_adjust","options":{"visionAssist":false},"recordFolderRun":false)",
        R"("run_ai_crop","cropMode":"basicStraighten")"}) {
    const std::string name = std::string(command).substr(1, std::string(command).find('"', 1) - 1);
    SCOPED_TRACE(name);
    ChangedShoot s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    Dispatcher& d = *s.d;
    const std::map<std::string, std::string> before = s.session_edits();
    std::map<std::string, std::string> files_before;
    for (const auto& [id, file] : s.files) files_before[id] = held(file);
    // The starter profile Auto-Adjust uses, as the resources give it.
    const fs::path starters = s.shoot.state->data_dir / "ai-profiles" / "starter-profiles";
    fs::create_directories(starters);
    fs::copy_file(kStarterProfile, starters / kStarterProfile.filename());
    const std::string args = std::string(command).substr(name.size() + 3);
    const bjson::Value reply =
        ok(d, name, R"({"photoIds":)" + s.id_list() + R"(,"dngMode":"embed",)" + args + "}");
    int changed = 0;
    for (const auto& [id, file] : s.files) {
      const bjson::Value* photo = photo_with(reply, id);
      ASSERT_TRUE(photo) << bjson::write(reply);
      if (bjson::write(*photo->find("edits")) == before.at(id)) continue;
      ++changed;
      SCOPED_TRACE(file.filename().string());
      ASSERT_NE(held(file), files_before[id]);
      const bjson::Value undone =
          ok(d, "update_photo_edits",
             R"({"id":")" + id + R"(","persist":true,"dngMode":"embed","edits":)" + before.at(id) +
                 "}");
      EXPECT_EQ(held(file), files_before[id]);
      EXPECT_NEAR(exposure_of(undone), s.exposure[id], 1e-4);
      EXPECT_EQ(undone.find("rating")->as_double(), 3);
    }
    EXPECT_GT(changed, 1);
  }
}

}  // namespace
}  // namespace pelquora::app::metadata
