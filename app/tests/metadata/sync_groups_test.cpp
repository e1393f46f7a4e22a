// A Sync Batch of some groups, a Paste, an AI Auto-Adjust or straightening over files another
// program (exiftool) changed while the folder is open: a shoot of three raws with sidecars and a
// DNG that holds its own XMP, all picked and rated. The batch sets only its groups over each
// file's values; its undo and redo give each file back as it was (a sidecar byte for byte, the
// DNG's packet with every value it held), set back what the batch changed over the
// application's own later writes and keep them, or name the photo another program changed
// since, and the session then holds what the files hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/export_jobs/external_edit.h"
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
  // Two passes of the file watch as if its settle time had gone by between them, and whatever
  // pass of its own thread was under way: the photos they reloaded as another program changed
  // their XMP.
  std::set<std::string> watch_passes() {
    std::set<std::string> reloaded;
    export_jobs::ExternalEditWatches* watches = export_jobs::external_edit_watches(*shoot.state);
    if (!watches) return reloaded;
    const auto later = export_jobs::WatchClock::now() + std::chrono::hours(1);
    for (int pass = 0; pass < 2; ++pass) {
      (void)watches->step(*shoot.state, later + pass * std::chrono::seconds(1), &reloaded);
    }
    return reloaded;
  }
  // The watch has reloaded each file the other program changed, and the page merged what it told
  // (as it does before the photographer's next command): the session shows their exposures.
  void let_the_watch_take_up() {
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < guard;) {
      (void)watch_passes();
      const bjson::Value session = ok(*d, "get_session", "{}");
      const bool shown = std::ranges::all_of(ids, [&](const std::string& id) {
        const bjson::Value* p = photo_with(*session.find("photos"), id);
        return p &&
               std::fabs(p->find("edits")->find("exposure")->as_double() - exposure[id]) < 1e-4;
      });
      if (shown) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the watch did not take up the other program's changes";
  }
  // The revisions the photos now have, the highest.
  uint64_t last_rev() const {
    uint64_t out = 0;
    const bjson::Value session = ok(*d, "get_session", "{}");
    for (const bjson::Value& p : session.find("photos")->as_array())
      out = std::max(out, static_cast<uint64_t>(p.find("rev")->as_double()));
    return out;
  }
  // Calls `take` with each photo that the page was told of as reloaded from its sidecar with a
  // revision above `rev`.
  template <class Take>
  void each_told_since(uint64_t rev, Take take) {
    std::lock_guard lock(shoot.events->mutex);
    for (const auto& [name, payload] : shoot.events->events) {
      if (name != "photo-xmp-changed") continue;
      const auto photos = bjson::parse(payload);
      if (!photos || !photos->is_array()) continue;
      for (const bjson::Value& p : photos->as_array()) {
        if (static_cast<uint64_t>(p.find("rev")->as_double()) > rev) take(p);
      }
    }
  }
  // The photos that the watch's passes now, or its thread since the photos had revision `rev`,
  // reloaded as another program's change: none, after the application's own writes alone.
  std::string reloaded_since(uint64_t rev) {
    std::string out;
    for (const std::string& id : watch_passes()) out += id + " ";
    each_told_since(rev,
                    [&](const bjson::Value& p) { out += p.find("filename")->as_string() + " "; });
    return out;
  }
  // Whether the watch reloaded each of `wanted` as another program's change since the photos
  // had revision `rev`, by the passes here or by its own thread, whose pass may take a change up
  // first and tells the page once it has: waits for them, a minute at most.
  bool reloaded_each_since(uint64_t rev, const std::set<std::string>& wanted) {
    std::set<std::string> reloaded;
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < guard;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      reloaded.merge(watch_passes());
      each_told_since(rev,
                      [&](const bjson::Value& p) { reloaded.insert(p.find("id")->as_string()); });
      if (std::ranges::includes(reloaded, wanted)) return true;
    }
    return false;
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

// The exposure a file holds, as exiftool reads it (0 where it holds none).
double exposure_of_file(const fs::path& file) {
  const std::string v = tag(file, "XMP-crs:Exposure2012");
  return v.empty() ? 0.0 : std::stod(v);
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

TEST(SyncBatchOverChangedFiles, AnUndoAfterASliderChangeAndItsUndoSetsOnlyTheGroupsBack) {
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
    // A Contrast change and its undo: the file is no longer what the batch wrote.
    replay(edits_with(d, id, "contrast", 25));
    replay(after);
    const bjson::Value undone = replay(undo_of_presence(after, before.at(id)));
    EXPECT_NEAR(std::stod(tag(s.files[id], "XMP-crs:Exposure2012")), s.exposure[id], 1e-6);
    // None, as before the batch, when the Contrast writes left the file byte for byte as the
    // batch wrote it (within its second) and the undo put back the bytes it had; else 0.
    const std::string vibrance = tag(s.files[id], "XMP-crs:Vibrance");
    EXPECT_TRUE(vibrance.empty() || vibrance == "0") << vibrance;
    EXPECT_EQ(tag(s.files[id], "XMP-xmp:Label"), "Green");
    EXPECT_NEAR(exposure_of(undone), s.exposure[id], 1e-4);
    EXPECT_NEAR(undone.find("edits")->find("vibrance")->as_double(), 0, 1e-4);
  }
}

const fs::path kStarterProfile = "data/ai_adjust_starter/natural-and-clean-starter.pqprofile";

// A batch change of every photo of the shoot, and what the page's undo of each photo asks for.
struct BatchKind {
  const char* name;
  bjson::Value (*run)(ChangedShoot& s);
  // The edits the batch sets, which the undo sets back from the page's copy from before it (the
  // rest from the batch's reply); none: the undo asks for that copy whole.
  std::vector<std::string> keys;
};

bjson::Value sync_presence(ChangedShoot& s) {
  return ok(*s.d, "apply_edits_batch",
            R"({"ids":)" + s.id_list() + R"(,"edits":)" +
                edits_with(*s.d, s.ids[0], "vibrance", 30) +
                R"(,"includeWb":false,"dngMode":"embed","groups":["presence"]})");
}

// As the page pastes: every group, the white balance with them.
bjson::Value paste(ChangedShoot& s) {
  auto edits = bjson::parse(edits_with(*s.d, s.ids[0], "vibrance", 30));
  if (!edits) return {};
  *edits->find("exposure") = bjson::Value::number(0.3);
  return ok(*s.d, "apply_edits_batch",
            R"({"ids":)" + s.id_list() + R"(,"edits":)" + bjson::write(*edits) +
                R"(,"includeWb":true,"dngMode":"embed"})");
}

// The starter profile Auto-Adjust uses, as the resources give it.
void install_starter_profile(ChangedShoot& s) {
  const fs::path starters = s.shoot.state->data_dir / "ai-profiles" / "starter-profiles";
  fs::create_directories(starters);
  fs::copy_file(kStarterProfile, starters / kStarterProfile.filename(),
                fs::copy_options::skip_existing);
}

bjson::Value auto_adjust(ChangedShoot& s) {
  install_starter_profile(s);
  return ok(*s.d, "run_ai_auto_adjust",
            R"({"photoIds":)" + s.id_list() +
                R"(,"dngMode":"embed","options":{"visionAssist":false},"recordFolderRun":false})");
}

bjson::Value ai_straighten(ChangedShoot& s) {
  return ok(
      *s.d, "run_ai_crop",
      R"({"photoIds":)" + s.id_list() + R"(,"dngMode":"embed","cropMode":"basicStraighten"})");
}

const std::vector<std::string> kEveryGroup = {
    "exposure", "contrast", "highlights", "shadows", "whites",  "blacks", "temperature",
    "tint",     "vibrance", "saturation", "texture", "clarity", "dehaze", "hsl"};

const BatchKind kBatchKinds[] = {
    {"sync of Presence", sync_presence, {"vibrance", "saturation"}},
    {"paste", paste, kEveryGroup},
    {"auto-adjust", auto_adjust, {}},
    {"AI straighten", ai_straighten, {}},
};

// What the page's undo of a photo asks for, from its copies of the edits before the batch and
// of the batch's reply.
std::string undo_asked(const BatchKind& kind, const std::string& after, const std::string& before) {
  if (kind.keys.empty()) return before;
  auto undone = bjson::parse(after);
  auto held = bjson::parse(before);
  if (!undone || !held) return after;
  for (bjson::Member& m : undone->as_object())
    if (std::ranges::find(kind.keys, m.key) != kind.keys.end()) m.value = *held->find(m.key);
  return bjson::write(*undone);
}

// After a step (a Sync of the Light group from IMG_1's raised exposure, a slider of each photo,
// a Paste of IMG_1's raised exposure, an Auto-Adjust), another program sets the exposure in
// IMG_2's sidecar and in the DNG's packet, and adds a keyword to IMG_3's sidecar. The page's
// undo and then its redo, sent before the file watch has taken the change up or after, never
// write over what that program wrote: IMG_2 and the DNG keep its exposure and are named, IMG_3
// gets its exposure back and keeps its keyword, and IMG_1, which no other program touched, gets
// its sidecar back byte for byte from a batch.
TEST(SyncBatchOverChangedFiles, UndoAndRedoKeepWhatAnotherProgramWroteAfterTheStep) {
  if (!have_files({kRaw, kDng, kStarterProfile})) GTEST_SKIP() << "no samples or exiftool";
  const BatchKind light{"Sync of Light",
                        [](ChangedShoot& s) {
                          return ok(*s.d, "apply_edits_batch",
                                    R"({"ids":)" + s.id_list() + R"(,"edits":)" +
                                        edits_with(*s.d, s.ids[0], "exposure", 1.5) +
                                        R"(,"includeWb":false,"dngMode":"embed",)"
                                        R"("groups":["light"]})");
                        },
                        {"exposure", "contrast", "highlights", "shadows", "whites", "blacks"}};
  const BatchKind pasted{"Paste",
                         [](ChangedShoot& s) {
                           return ok(*s.d, "apply_edits_batch",
                                     R"({"ids":)" + s.id_list() + R"(,"edits":)" +
                                         edits_with(*s.d, s.ids[0], "exposure", 1.5) +
                                         R"(,"includeWb":true,"dngMode":"embed"})");
                         },
                         kEveryGroup};
  const BatchKind slider{"a slider of each", nullptr, {}};
  // Paste and Auto-Adjust once the watch took the change up, as the page undoes them the most.
  for (const auto& [kind, before_the_watch] :
       {std::pair{&light, true}, std::pair{&slider, true}, std::pair{&pasted, false},
        std::pair{&kBatchKinds[2], false}}) {
    for (const bool taken_up : {false, true}) {
      if (!taken_up && !before_the_watch) continue;
      SCOPED_TRACE(std::string(kind->name) +
                   (taken_up ? ", taken up by the watch" : ", before the watch"));
      ChangedShoot s;
      ASSERT_NO_FATAL_FAILURE(s.open());
      ASSERT_NO_FATAL_FAILURE(s.let_the_watch_take_up());
      Dispatcher& d = *s.d;
      const std::map<std::string, std::string> before = s.session_edits();
      const std::string first_before = held(s.files[s.ids[0]]);
      // What each photo's step left, and what its undo asks for: the page's copy from before it
      // (a Sync's undo sets back only the groups it set).
      std::map<std::string, std::string> left, undo_to;
      if (kind->run) {
        const bjson::Value reply = kind->run(s);
        for (const std::string& id : s.ids) {
          left[id] = bjson::write(*photo_with(reply, id)->find("edits"));
          undo_to[id] = undo_asked(*kind, left[id], before.at(id));
        }
      } else {
        for (const std::string& id : s.ids) {
          const bjson::Value reply =
              ok(d, "update_photo_edits",
                 R"({"id":")" + id + R"(","persist":true,"dngMode":"embed","edits":)" +
                     edits_with(d, id, "exposure", 1.5) + "}");
          left[id] = bjson::write(*reply.find("edits"));
          undo_to[id] = before.at(id);
        }
      }
      // The exposure each file holds after the step, which the step changed in those the other
      // program changes.
      std::map<std::string, double> stepped;
      for (const auto& [id, file] : s.files) stepped[id] = exposure_of_file(file);
      for (const std::size_t i : {1u, 3u})
        ASSERT_GT(std::fabs(stepped[s.ids[i]] - s.exposure[s.ids[i]]), 0.01) << s.names[i];
      const uint64_t rev = s.last_rev();
      exiftool_sets(s.files[s.ids[1]], "-XMP-crs:Exposure2012=+2.00");
      exiftool_sets(s.files[s.ids[3]], "-XMP-crs:Exposure2012=-1.30");
      exiftool_sets(s.files[s.ids[2]], "-XMP-dc:Subject+=harbour");
      if (taken_up) {
        // The photos whose values changed are reloaded (IMG_3's keyword changes none of them).
        ASSERT_TRUE(s.reloaded_each_since(rev, {s.ids[1], s.ids[3]}));
        const std::map<std::string, std::string> shown = s.session_edits();
        EXPECT_NEAR(bjson::parse(shown.at(s.ids[1]))->find("exposure")->as_double(), 2.0, 1e-4);
        EXPECT_NEAR(bjson::parse(shown.at(s.ids[3]))->find("exposure")->as_double(), -1.3, 1e-4);
      }
      const auto replay = [&](const std::string& id, const std::string& to,
                              const std::string& from) {
        return d.run("update_photo_edits", R"({"id":")" + id +
                                               R"(","persist":true,"dngMode":"embed","edits":)" +
                                               to + R"(,"replayFrom":)" + from + "}");
      };
      const auto named = [&](std::size_t i) {
        return std::string(s.names[i]) + " was not restored: " + s.files[s.ids[i]].string() +
               " was changed by another program after the change, and keeps the settings that "
               "program wrote";
      };
      // The undo, then the redo: each time IMG_2 and the DNG keep the other program's exposure.
      std::map<std::string, std::string> redo_from;
      for (const bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "undo" : "redo");
        for (std::size_t i = 0; i < s.ids.size(); ++i) {
          const std::string& id = s.ids[i];
          SCOPED_TRACE(s.names[i]);
          auto r = undo
                       ? replay(id, undo_to[id], left[id])
                       : replay(id, left[id], redo_from.contains(id) ? redo_from[id] : undo_to[id]);
          // Each is put back but for what that program wrote: a success, which names the photo
          // whose setting stays. The page's redo of one starts again from the side the step
          // left, where the exposure is not that program's.
          ASSERT_TRUE(r) << r.error();
          const bjson::Value reply = *bjson::parse(**r);
          if (i == 1 || i == 3) {
            ASSERT_TRUE(reply.find("notRestored")->is_string()) << **r;
            EXPECT_EQ(reply.find("notRestored")->as_string(), named(i));
          } else {
            EXPECT_TRUE(reply.find("notRestored")->is_null()) << **r;
            if (undo) redo_from[id] = bjson::write(*reply.find("edits"));
          }
        }
        EXPECT_NEAR(exposure_of_file(s.files[s.ids[1]]), 2.0, 1e-6);
        EXPECT_NEAR(exposure_of_file(s.files[s.ids[3]]), -1.3, 1e-6);
        for (const std::size_t i : {0u, 2u}) {
          const std::string& id = s.ids[i];
          EXPECT_NEAR(exposure_of_file(s.files[id]), undo ? s.exposure[id] : stepped[id], 1e-6)
              << s.names[i];
        }
        EXPECT_EQ(tag(s.files[s.ids[2]], "XMP-dc:Subject"), "harbour");
        if (undo && kind->run) {
          EXPECT_EQ(held(s.files[s.ids[0]]), first_before);
        }
        // The session shows what the files hold.
        const std::map<std::string, std::string> shown = s.session_edits();
        for (std::size_t i = 0; i < s.ids.size(); ++i) {
          EXPECT_NEAR(bjson::parse(shown.at(s.ids[i]))->find("exposure")->as_double(),
                      exposure_of_file(s.files[s.ids[i]]), 1e-4)
              << s.names[i];
        }
      }
    }
  }
}

// Each edit of `want` as `shown` holds it (but whether the crop was touched, which says only
// whether a write sets it).
void expect_edits(const bjson::Value& shown, const bjson::Value& want) {
  for (const bjson::Member& m : want.as_object()) {
    if (m.key == "cropTouched") continue;
    SCOPED_TRACE(m.key);
    const bjson::Value* got = shown.find(m.key);
    ASSERT_TRUE(got);
    if (m.value.is_array()) {
      ASSERT_TRUE(got->is_array());
      ASSERT_EQ(got->as_array().size(), m.value.as_array().size());
      for (std::size_t i = 0; i < m.value.as_array().size(); ++i)
        EXPECT_NEAR(got->as_array()[i].as_double(), m.value.as_array()[i].as_double(), 1e-3);
    } else if (m.value.is_number()) {
      EXPECT_NEAR(got->as_double(), m.value.as_double(), 1e-3);
    } else {
      EXPECT_EQ(*got, m.value);
    }
  }
}

// An AI Auto-Adjust or an AI straightening over the same files, and the undo of each photo it
// changed as the page sends it (the edits the page held before): every file is as before, the
// DNG's packet included, and the session holds what the files hold.
TEST(SyncBatchOverChangedFiles, AiBatchUndoGivesEachFileBack) {
  if (!have_files({kRaw, kDng, kStarterProfile})) GTEST_SKIP() << "no samples or exiftool";
  for (const BatchKind& kind : kBatchKinds) {
    if (!kind.keys.empty()) continue;
    SCOPED_TRACE(kind.name);
    ChangedShoot s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    Dispatcher& d = *s.d;
    // The page's copy from before the batch holds what the watch told it, wherever the batch
    // takes long enough for the watch to tell it first.
    ASSERT_NO_FATAL_FAILURE(s.let_the_watch_take_up());
    const uint64_t rev = s.last_rev();
    const std::map<std::string, std::string> before = s.session_edits();
    std::map<std::string, std::string> files_before;
    for (const auto& [id, file] : s.files) files_before[id] = held(file);
    const bjson::Value reply = kind.run(s);
    EXPECT_EQ(s.reloaded_since(rev), "");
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
    EXPECT_EQ(s.reloaded_since(rev), "");
  }
}

// The events the application sent, and once armed, what the test does when the first event whose
// payload holds `armed_on` comes, on the thread that sent it (a job's, during its work).
class HookedSink : public testing::RecordingSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::function<void()> run;
    {
      std::lock_guard lock(hook_mutex_);
      if (hook_ && payload.find(armed_on_) != std::string::npos) run = std::exchange(hook_, {});
    }
    if (run) run();
    RecordingSink::emit(name, std::move(payload));
  }
  void arm(std::string on, std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    armed_on_ = std::move(on);
    hook_ = std::move(hook);
  }
  bool ran() {
    std::lock_guard lock(hook_mutex_);
    return !hook_;
  }

 private:
  std::mutex hook_mutex_;
  std::string armed_on_;
  std::function<void()> hook_;
};

// While a job works on the shoot, the watch takes up another program's change of a file or sees
// a DNG rewritten: the job's write keeps that change, and the photo shows what its files hold,
// marked as saved.
TEST(SyncBatchOverChangedFiles, AJobKeepsWhatTheWatchTakesUpWhileItRuns) {
  if (!have_files({kRaw, kDng, kStarterProfile})) GTEST_SKIP() << "no samples or exiftool";
  // What another program sets in IMG_2's sidecar while the job runs: a setting the job does not
  // change, as exiftool writes it and reads it back, and as the session names it.
  struct Taken {
    const char* set;
    const char* tag;
    const char* key;
    double value;
  };
  const Taken exposure{"-XMP-crs:Exposure2012=+1.60", "XMP-crs:Exposure2012", "exposure", 1.6};
  const Taken crop{
      "-XMP-crs:HasCrop=True -XMP-crs:CropLeft=0.1 -XMP-crs:CropTop=0.1 -XMP-crs:CropRight=0.9 "
      "-XMP-crs:CropBottom=0.9 -XMP-crs:CropAngle=0",
      "XMP-crs:CropLeft", "cropLeft", 0.1};
  const struct Case {
    const char* name;
    bjson::Value (*run)(ChangedShoot& s);
    // The text of the job's progress at which the watch passes, and what another program then
    // sets (none: the watch sees the DNG the job has just written, which another program changed
    // before the job).
    const char* at;
    const Taken* other_program;
  } cases[] = {
      {"AI straighten, an exposure taken up", ai_straighten, "Straightening (1/", &exposure},
      {"auto-adjust, the DNG seen rewritten", auto_adjust, "metadata (4/4)", nullptr},
      {"auto-adjust, a crop taken up", auto_adjust, "Applying", &crop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedShoot s;
    auto sink = std::make_shared<HookedSink>();
    s.shoot.events = sink;
    ASSERT_NO_FATAL_FAILURE(s.open());
    if (c.other_program) {
      ASSERT_NO_FATAL_FAILURE(s.let_the_watch_take_up());
    }
    if (c.other_program == &exposure) s.exposure[s.ids[1]] = 1.6;
    sink->arm(c.at, [&] {
      if (c.other_program) exiftool_sets(s.files[s.ids[1]], c.other_program->set);
      (void)s.watch_passes();
    });
    const bjson::Value reply = c.run(s);
    ASSERT_TRUE(sink->ran());
    const bjson::Value session = ok(*s.d, "get_session", "{}");
    for (const auto& [id, file] : s.files) {
      SCOPED_TRACE(file.filename().string());
      const bjson::Value* shown = photo_with(*session.find("photos"), id);
      ASSERT_TRUE(shown);
      const double held_exposure = std::stod(tag(file, "XMP-crs:Exposure2012"));
      if (c.other_program == &exposure) {
        EXPECT_NEAR(held_exposure, s.exposure[id], 1e-6);
      }
      if (c.other_program && id == s.ids[1]) {
        const Taken& t = *c.other_program;
        EXPECT_NEAR(std::stod(tag(file, t.tag)), t.value, 1e-4);
        EXPECT_NEAR(shown->find("edits")->find(t.key)->as_double(), t.value, 1e-4);
      }
      EXPECT_NEAR(exposure_of(*shown), held_exposure, 1e-4);
      EXPECT_TRUE(shown->find("xmpSynced")->as_bool());
      ASSERT_TRUE(photo_with(reply, id));
      EXPECT_TRUE(photo_with(reply, id)->find("xmpSynced")->as_bool());
    }
  }
}

// A batch's write of a photo is under way, from the copy the batch took, when the watch takes up
// another program's change of the photo's sidecar: the write takes it up too, and the batch's
// marking shows the photo saved with both changes, as its file holds them.
TEST(SyncBatchOverChangedFiles, ABatchWriteUnderWayWhenTheWatchTakesUpAChangeMarksThePhoto) {
  if (!have_files({kRaw, kDng})) GTEST_SKIP() << "no samples or exiftool";
  ChangedShoot s;
  ASSERT_NO_FATAL_FAILURE(s.open());
  ASSERT_NO_FATAL_FAILURE(s.let_the_watch_take_up());
  AppState& state = *s.shoot.state;
  const std::string id = s.ids[1];
  const auto rate = std::make_shared<const PhotoChange>([](PhotoEntry& p) { p.rating = 5; });
  MetadataWriteOrder order;
  PendingWrite write;
  const uint64_t generation = state.library.folder_generation.load();
  {
    auto session = state.library.edit_session();
    PhotoEntry* photo = nullptr;
    for (PhotoEntry& p : session->photos)
      if (p.id == id) photo = &p;
    ASSERT_TRUE(photo);
    (*rate)(*photo);
    photo->xmp_synced = false;
    photo->rev = state.library.edit_revision.fetch_add(1);
    write = {*photo, order.next_sequence(), rate};
  }
  const uint64_t rev = s.last_rev();
  exiftool_sets(s.files[id], "-XMP-crs:Exposure2012=+1.60");
  EXPECT_TRUE(s.reloaded_each_since(rev, {id}));
  SaveOptions options;
  options.develop_settings = true;
  const auto saved = save_photo_metadata(state, metadata_engine_of(state), order, {write}, options);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->files_written, std::set<std::string>{id});
  (void)mark_saved(state, metadata_engine_of(state), generation, *saved, false);
  EXPECT_EQ(tag(s.files[id], "XMP-xmp:Rating"), "5");
  EXPECT_NEAR(std::stod(tag(s.files[id], "XMP-crs:Exposure2012")), 1.6, 1e-6);
  const bjson::Value session = ok(*s.d, "get_session", "{}");
  const bjson::Value* shown = photo_with(*session.find("photos"), id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("rating")->as_double(), 5);
  EXPECT_NEAR(exposure_of(*shown), 1.6, 1e-4);
  EXPECT_TRUE(shown->find("xmpSynced")->as_bool());
}

// exiftool's reading of the rating, the pick and the exposure of a file's XMP, by tag name.
std::map<std::string, std::string> marks_and_exposure(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream lines(
      run("exiftool -q -q -m -s -s -XMP-xmp:Rating -XMP-digiKam:PickLabel "
          "-XMP-crs:Exposure2012 " +
          quoted(file)));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

// What the application itself writes to a photo after a batch, and what the batch's undo and
// redo of it are then to do.
enum class Later {
  // Its pick taken back and made again, then the undo and the redo: the marks are as the batch
  // left them, but not the file.
  kPickAgainThenUndo,
  // A rating of 4, a Contrast change and a reset, each undone as the page undoes it, and Save
  // Metadata, then the undo and the redo.
  kRatingThenUndo,
  // The undo, which gives the file back byte for byte, then its pick taken back and made again,
  // then the redo.
  kUndoThenPickAgainThenRedo,
  // exiftool's change of its file, then the undo: the file stays as it is and the photo is named.
  kOtherProgramThenUndo,
};
const char* const kLaterNames[] = {"pick again, undo, redo",
                                   "rating, slider, reset and save, undo, redo",
                                   "undo, pick again, redo", "other program, undo"};

// After each kind of batch, the application's own later writes of a photo (the sidecars' and
// the DNG's own packet) leave its file other than the batch wrote it: its undo and redo set
// back what the batch changed over what the file now holds, keep the later marks and say
// nothing of another program. A file another program changed since is still left as it is and
// named. Each kind gives each photo another of the later writes.
TEST(SyncBatchOverChangedFiles, UndoAndRedoAfterTheApplicationsOwnLaterWritesKeepThem) {
  if (!have_files({kRaw, kDng, kStarterProfile})) GTEST_SKIP() << "no samples or exiftool";
  // The later write of IMG_1, IMG_2, IMG_3 and the DNG in each kind.
  using enum Later;
  const Later roles[][4] = {
      {kOtherProgramThenUndo, kPickAgainThenUndo, kRatingThenUndo, kUndoThenPickAgainThenRedo},
      {kPickAgainThenUndo, kUndoThenPickAgainThenRedo, kOtherProgramThenUndo, kRatingThenUndo},
      {kRatingThenUndo, kOtherProgramThenUndo, kUndoThenPickAgainThenRedo, kPickAgainThenUndo},
      {kUndoThenPickAgainThenRedo, kRatingThenUndo, kPickAgainThenUndo, kOtherProgramThenUndo},
  };
  static_assert(std::size(roles) == std::size(kBatchKinds));
  for (std::size_t k = 0; k < std::size(kBatchKinds); ++k) {
    const BatchKind& kind = kBatchKinds[k];
    SCOPED_TRACE(kind.name);
    ChangedShoot s;
    ASSERT_NO_FATAL_FAILURE(s.open());
    // The page's copy from before the batch holds what the watch told it of the other program's
    // exposures, however long the machine takes to tell it.
    ASSERT_NO_FATAL_FAILURE(s.let_the_watch_take_up());
    Dispatcher& d = *s.d;
    const std::map<std::string, std::string> before = s.session_edits();
    const bjson::Value reply = kind.run(s);
    std::map<std::string, std::string> after;
    for (const auto& [id, file] : s.files) {
      const bjson::Value* photo = photo_with(reply, id);
      ASSERT_TRUE(photo) << bjson::write(reply);
      after[id] = bjson::write(*photo->find("edits"));
    }
    const auto mark = [&](const std::string& id, const char* command, const char* field,
                          int value) {
      ok(d, command,
         R"({"ids":[")" + id + R"("],")" + field + R"(":)" + std::to_string(value) +
             R"(,"dngMode":"embed"})");
    };
    const auto marks_again = [&](const std::string& id, bool rating) {
      mark(id, "set_photo_flag", "flag", 0);
      mark(id, "set_photo_flag", "flag", 1);
      if (rating) mark(id, "set_photo_rating", "rating", 4);
    };
    const auto replay = [&](const std::string& id, const std::string& to) {
      return d.run("update_photo_edits",
                   R"({"id":")" + id + R"(","persist":true,"dngMode":"embed","edits":)" + to + "}");
    };
    // The edits of each photo before the batch, as its file held them: the page's copy with the
    // exposure another program wrote.
    const auto held_before = [&](const std::string& id) {
      auto want = bjson::parse(before.at(id));
      *want->find("exposure") = bjson::Value::number(s.exposure[id]);
      return *want;
    };
    // The photo as the reply shows it: the edits wanted, flag 1, the rating, the label another
    // program gave it.
    const auto expect_photo = [&](const bjson::Value& shown, const bjson::Value& edits,
                                  int rating) {
      expect_edits(*shown.find("edits"), edits);
      EXPECT_EQ(shown.find("flag")->as_double(), 1);
      EXPECT_EQ(shown.find("rating")->as_double(), rating);
      EXPECT_EQ(shown.find("label")->as_string(),
                shown.find("id")->as_string() == s.ids[0] ? "" : "Green");
      EXPECT_TRUE(shown.find("xmpSynced")->as_bool());
    };
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      const std::string& id = s.ids[i];
      const fs::path& file = s.files[id];
      const Later later = roles[k][i];
      SCOPED_TRACE(file.filename().string() + ", " + kLaterNames[static_cast<int>(later)]);
      // The page has no undo of a photo the batch left as it was (the straightening finds the
      // DNG level).
      if (after[id] == before.at(id)) {
        EXPECT_TRUE(kind.run == ai_straighten && later == kOtherProgramThenUndo);
        continue;
      }
      if (later == kOtherProgramThenUndo) {
        exiftool_sets(file, "-XMP-crs:Contrast2012=+15");
        auto undone = replay(id, undo_asked(kind, after[id], before.at(id)));
        // The Contrast that program wrote stays, and the photo is named where the batch had set
        // it; the rest of the batch goes back.
        const auto contrast = [](const std::string& edits) {
          return bjson::parse(edits)->find("contrast")->as_double();
        };
        ASSERT_TRUE(undone) << undone.error();
        const bjson::Value answered = *bjson::parse(**undone);
        const bjson::Value* notice = answered.find("notRestored");
        if (contrast(after[id]) != contrast(before.at(id))) {
          ASSERT_TRUE(notice->is_string()) << **undone;
          EXPECT_EQ(notice->as_string(), std::string(s.names[i]) +
                                             " was not restored: " + file.string() +
                                             " was changed by another program after the change, "
                                             "and keeps the settings that program wrote");
        } else {
          EXPECT_TRUE(notice->is_null()) << **undone;
        }
        EXPECT_EQ(tag(file, "XMP-crs:Contrast2012"), "+15");
        EXPECT_NEAR(exposure_of_file(file), s.exposure[id], 1e-6);
        EXPECT_EQ(tag(file, "XMP-xmp:Label"), id == s.ids[0] ? "" : "Green");
        continue;
      }
      const int rating = later == kRatingThenUndo ? 4 : 3;
      if (later == kUndoThenPickAgainThenRedo) {
        auto undone = replay(id, undo_asked(kind, after[id], before.at(id)));
        EXPECT_TRUE(undone) << undone.error();
        if (!undone) continue;
        marks_again(id, false);
      } else {
        const std::string written = held(file);
        marks_again(id, later == kRatingThenUndo);
        if (later == kRatingThenUndo) {
          for (const std::string& edits : {edits_with(d, id, "contrast", 25), after[id]}) {
            auto r = replay(id, edits);
            ASSERT_TRUE(r) << r.error();
          }
          ok(d, "reset_photo_edits", R"({"ids":[")" + id + R"("],"dngMode":"embed"})");
          auto r = replay(id, after[id]);
          ASSERT_TRUE(r) << r.error();
          ok(d, "save_xmp_sidecars",
             R"({"photoIds":[")" + id + R"("],"mirrorPickedStars":1,"dngMode":"embed"})");
        }
        ASSERT_NE(held(file), written);
        auto undone = replay(id, undo_asked(kind, after[id], before.at(id)));
        EXPECT_TRUE(undone) << undone.error();
        if (!undone) continue;
        auto shown = bjson::parse(**undone);
        ASSERT_TRUE(shown);
        expect_photo(*shown, held_before(id), rating);
        auto tags = marks_and_exposure(file);
        EXPECT_NEAR(std::stod(tags["Exposure2012"]), s.exposure[id], 1e-6);
        EXPECT_EQ(tags["Rating"], std::to_string(rating));
      }
      // The redo the page sends: the batch's edits.
      auto redone = replay(id, after[id]);
      EXPECT_TRUE(redone) << redone.error();
      if (!redone) continue;
      auto shown = bjson::parse(**redone);
      ASSERT_TRUE(shown);
      expect_photo(*shown, *bjson::parse(after[id]), rating);
      auto tags = marks_and_exposure(file);
      EXPECT_EQ(tags["Rating"], std::to_string(rating));
      EXPECT_EQ(tags["PickLabel"], "3");
    }
  }
}

}  // namespace
}  // namespace pelquora::app::metadata
