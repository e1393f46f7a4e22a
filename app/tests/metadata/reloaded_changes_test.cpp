// Another program (exiftool here) changes a photo's sidecar or a DNG's own packet while its folder
// is open, through the application as start-up composes it with its file watch running: the
// session takes up the file's marks and edits within a few seconds and tells the page, a sidecar
// made whole loses the reason it could not be read, an empty one is no reason at all, and Edit in
// External Editor gives a copy the marks the file holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/export_jobs/external_edit.h"
#include "app/export_jobs/external_editors.h"
#include "app/tests/metadata/external_shoot.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace std::chrono_literals;
using namespace test_files;

// The session's photo once `done` holds for it (the watch looks every 1.2 s and takes a change
// once it has settled), waiting a minute at most, as a guard.
bjson::Value session_photo_once(Dispatcher& d, const std::string& id,
                                const std::function<bool(const bjson::Value&)>& done) {
  bjson::Value photo;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    const bjson::Value session = ok(d, "get_session", "{}");
    if (const bjson::Value* p = photo_with(*session.find("photos"), id)) photo = *p;
    if (photo.is_object() && done(photo)) break;
  }
  return photo;
}

// The payloads of the events named `name` the page was sent.
std::string events_named(testing::RecordingSink& sink, const std::string& name) {
  std::lock_guard lock(sink.mutex);
  std::string out;
  for (const auto& [event, payload] : sink.events)
    if (event == name) out += payload;
  return out;
}

// exiftool's change of a file, made in the file itself or in a copy renamed over it.
void exiftool_changes(const fs::path& file, const std::string& assignments, bool by_rename) {
  if (!by_rename) {
    run("exiftool -q -q -m -overwrite_original_in_place " + assignments + " " + quoted(file));
    return;
  }
  const fs::path copy = file.parent_path() / (".edit-" + file.filename().string());
  fs::copy_file(file, copy);
  run("exiftool -q -q -m -overwrite_original_in_place " + assignments + " " + quoted(copy));
  fs::rename(copy, file);
}

TEST(ReloadedChanges, TheWatchTakesUpAnotherProgramsMarksAndEditsAndTellsThePage) {
  if (!have_files({kRaw, kLightroom, kDng})) GTEST_SKIP() << "no samples or exiftool";
  const struct Case {
    const char* name;
    bool dng;
    bool by_rename;
  } cases[] = {
      {"sidecar in place", false, false},
      {"sidecar by rename", false, true},
      {"DNG in place", true, false},
      {"DNG by rename", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot shoot = c.dng ? Shoot({{kDng, "BMPC_0001.dng"}})
                        : Shoot({{kRaw, "IMG_5952.CR2"}, {kLightroom, "IMG_5952.xmp"}});
    const char* photo_name = c.dng ? "BMPC_0001.dng" : "IMG_5952.CR2";
    const fs::path file = c.dng ? shoot / "BMPC_0001.dng" : shoot / "IMG_5952.xmp";
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    const std::string id = shoot.id(photo_name);
    ASSERT_NO_FATAL_FAILURE(shoot.open());
    Dispatcher& d = *shoot.app;
    // The session's own marks and a saved slider first, so that the file's take their place.
    const std::string in_dng = c.dng ? R"(,"dngMode":"embed")" : "";
    ok(d, "set_photo_rating", R"({"ids":[")" + id + R"("],"rating":5)" + in_dng + "}");
    ok(d, "update_photo_edits",
       R"({"id":")" + id + R"(","persist":true,"edits":)" + edits_with(d, id, "contrast", 12) +
           in_dng + "}");
    ASSERT_EQ(tag(file, "XMP-crs:Contrast2012"), "+12");

    exiftool_changes(file,
                     "-XMP-xmp:Rating=1 -XMP-xmp:Label=Yellow -XMP-crs:Exposure2012=-0.7 "
                     "-XMP-crs:Contrast2012=-20",
                     c.by_rename);
    ASSERT_EQ(tag(file, "XMP-xmp:Label"), "Yellow");
    const bjson::Value shown = session_photo_once(
        d, id, [](const bjson::Value& p) { return p.find("rating")->as_double() == 1; });
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown.find("rating")->as_double(), 1) << bjson::write(shown);
    EXPECT_EQ(shown.find("label")->as_string(), "Yellow");
    EXPECT_NEAR(shown.find("edits")->find("exposure")->as_double(), -0.7, 1e-4);
    EXPECT_NEAR(shown.find("edits")->find("contrast")->as_double(), -20, 1e-4);
    // The page is told which photo's marks and edits were reloaded from its XMP.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until &&
         events_named(*shoot.events, "photo-xmp-changed").empty();)
      std::this_thread::sleep_for(100ms);
    EXPECT_NE(events_named(*shoot.events, "photo-xmp-changed").find(id), std::string::npos);

    // A nudge of the slider from the file's value writes that value, over the file's others.
    ok(d, "update_photo_edits",
       R"({"id":")" + id + R"(","persist":true,"edits":)" + edits_with(d, id, "contrast", -16) +
           in_dng + "}");
    EXPECT_EQ(tag(file, "XMP-crs:Contrast2012"), "-16");
    EXPECT_NEAR(std::stod(tag(file, "XMP-crs:Exposure2012")), -0.7, 1e-4);
    EXPECT_EQ(tag(file, "XMP-xmp:Rating"), "1");
    EXPECT_EQ(tag(file, "XMP-xmp:Label"), "Yellow");
  }
}

// The application's own writes of a sidecar are not another program's change: the watch leaves
// the photo as it is and tells the page nothing of them, and what it tells of another program's
// change that comes next is that change alone.
TEST(ReloadedChanges, TheApplicationsOwnSidecarWritesAreNotReloaded) {
  if (!have_files({kRaw, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Shoot shoot({{kRaw, "IMG_5952.CR2"}, {kLightroom, "IMG_5952.xmp"}});
  const std::string id = shoot.id("IMG_5952.CR2");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  const bjson::Value rated = ok(d, "set_photo_rating", R"({"ids":[")" + id + R"("],"rating":3})");
  const double rev = photo_with(rated, id)->find("rev")->as_double();
  // Two passes of the watch as if its settle time had gone by between them, which take up a
  // change of the sidecar that has not been taken up yet.
  export_jobs::ExternalEditWatches* watches = export_jobs::external_edit_watches(*shoot.state);
  ASSERT_TRUE(watches);
  const auto later = export_jobs::WatchClock::now() + 1h;
  std::set<std::string> reloaded;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(watches->step(*shoot.state, later + pass * 1s, &reloaded).empty());
  }
  EXPECT_TRUE(reloaded.empty());
  const bjson::Value shown = session_photo_once(d, id, [](const bjson::Value&) { return true; });
  EXPECT_EQ(shown.find("rev")->as_double(), rev);
  // Another program's label, which the watch's own thread takes up after whatever pass it had
  // under way: the page is told of that change and of nothing before it.
  exiftool_sets(shoot / "IMG_5952.xmp", "-XMP-xmp:Label=Yellow");
  const auto yellow = [](const bjson::Value& p) {
    const bjson::Value* label = p.find("label");
    return label && label->is_string() && label->as_string() == "Yellow";
  };
  ASSERT_TRUE(yellow(session_photo_once(d, id, yellow)));
  std::lock_guard lock(shoot.events->mutex);
  for (const auto& [event, payload] : shoot.events->events) {
    EXPECT_NE(event, "photo-file-changed");
    if (event != "photo-xmp-changed") continue;
    const auto photos = bjson::parse(payload);
    ASSERT_TRUE(photos && photos->is_array()) << payload;
    for (const bjson::Value& p : photos->as_array()) EXPECT_TRUE(yellow(p)) << payload;
  }
}

// A sidecar that cannot be read shows why only while it is so: made whole by another program,
// the reason goes at the next write's read or at the watch's, and the marks save. An empty
// sidecar holds nothing to keep: it is no reason, and a pick is saved in it.
TEST(ReloadedChanges, ASidecarMadeWholeLosesItsReasonAndAnEmptyOneIsNoReason) {
  if (!have_files({kJpeg, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  const std::string whole = read_file(kLightroom);
  const struct Case {
    const char* name;
    std::string bytes;
    bool readable;
    bool wait_for_watch;
  } cases[] = {
      {"malformed, then a pick", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF", false, false},
      {"malformed, then the watch", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF", false, true},
      {"torn, then the watch", whole.substr(0, whole.size() / 2), false, true},
      {"empty", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shoot shoot({{kJpeg, "A.jpg"}});
    const fs::path sidecar = shoot / "A.jpg.xmp";
    std::ofstream(sidecar, std::ios::binary) << c.bytes;
    const std::string id = shoot.id("A.jpg");
    ASSERT_NO_FATAL_FAILURE(shoot.open());
    Dispatcher& d = *shoot.app;
    const bjson::Value* opened = photo_with(*shoot.opened.find("photos"), id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->find("xmpError")->is_string(), !c.readable) << bjson::write(*opened);
    if (!c.readable) {
      // Another program puts a whole sidecar in its place, with a rating of its own.
      const fs::path made = shoot / ".A.jpg.xmp.new";
      testing::copy_writable(kLightroom, made);
      exiftool_sets(made, "-XMP-xmp:Rating=2");
      fs::rename(made, sidecar);
      if (c.wait_for_watch) {
        const bjson::Value shown = session_photo_once(
            d, id, [](const bjson::Value& p) { return p.find("xmpError")->is_null(); });
        EXPECT_TRUE(shown.find("xmpError")->is_null()) << bjson::write(shown);
        EXPECT_EQ(shown.find("rating")->as_double(), 2);
        EXPECT_NEAR(shown.find("edits")->find("contrast")->as_double(), 40, 1e-4);
      }
    }
    const bjson::Value picked = ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1})");
    const bjson::Value* shown = photo_with(picked, id);
    ASSERT_TRUE(shown) << bjson::write(picked);
    EXPECT_TRUE(shown->find("saveError")->is_null()) << bjson::write(*shown);
    EXPECT_TRUE(shown->find("xmpError")->is_null()) << bjson::write(*shown);
    EXPECT_EQ(tag(sidecar, "XMP-digiKam:PickLabel"), "3");
    if (!c.readable) {
      EXPECT_EQ(shown->find("rating")->as_double(), 2);
      EXPECT_EQ(tag(sidecar, "XMP-crs:Contrast2012"), "+40");
    }
    // A fresh open agrees.
    const bjson::Value reopened = shoot.reopen();
    EXPECT_TRUE(photo_with(*reopened.find("photos"), id)->find("xmpError")->is_null());
  }
}

// A sidecar another program breaks is not taken up: the photo keeps its marks and shows why the
// file cannot be read, and a pick made meanwhile, which cannot be saved there, stays "Not saved"
// over the marks of the whole file that comes next, until Save Metadata writes it.
TEST(ReloadedChanges, ABrokenSidecarKeepsTheMarksAndAnUnsavedPickStaysUnsaved) {
  if (!have_files({kRaw, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Shoot shoot({{kRaw, "IMG_5952.CR2"}, {kLightroom, "IMG_5952.xmp"}});
  const fs::path sidecar = shoot / "IMG_5952.xmp";
  const std::string id = shoot.id("IMG_5952.CR2");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  ok(d, "set_photo_rating", R"({"ids":[")" + id + R"("],"rating":5})");
  const std::string whole = read_file(sidecar);
  std::ofstream(sidecar, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  const bjson::Value broken = session_photo_once(
      d, id, [](const bjson::Value& p) { return p.find("xmpError")->is_string(); });
  ASSERT_TRUE(broken.find("xmpError")->is_string()) << bjson::write(broken);
  EXPECT_EQ(broken.find("rating")->as_double(), 5);
  EXPECT_NEAR(broken.find("edits")->find("contrast")->as_double(), 40, 1e-4);
  EXPECT_EQ(events_named(*shoot.events, "photo-xmp-changed"), "");

  const bjson::Value picked = ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1})");
  ASSERT_TRUE(photo_with(picked, id)->find("saveError")->is_string()) << bjson::write(picked);
  const fs::path made = shoot / ".IMG_5952.xmp.new";
  std::ofstream(made, std::ios::binary) << whole;
  exiftool_sets(made, "-XMP-xmp:Rating=2");
  fs::rename(made, sidecar);
  const bjson::Value shown = session_photo_once(
      d, id, [](const bjson::Value& p) { return p.find("rating")->as_double() == 2; });
  EXPECT_EQ(shown.find("rating")->as_double(), 2) << bjson::write(shown);
  EXPECT_EQ(shown.find("flag")->as_double(), 1);
  EXPECT_TRUE(shown.find("xmpError")->is_null());
  EXPECT_TRUE(shown.find("saveError")->is_string());
  EXPECT_FALSE(shown.find("xmpSynced")->as_bool());
  EXPECT_EQ(tag(sidecar, "XMP-digiKam:PickLabel"), "");

  // Save Metadata writes it.
  const bjson::Value written = ok(d, "save_xmp_sidecars", R"({"photoIds":[")" + id + R"("]})");
  const bjson::Value session = ok(d, "get_session", "{}");
  const bjson::Value* saved = photo_with(*session.find("photos"), id);
  ASSERT_TRUE(saved) << bjson::write(written);
  EXPECT_TRUE(saved->find("saveError")->is_null()) << bjson::write(*saved);
  EXPECT_EQ(tag(sidecar, "XMP-digiKam:PickLabel"), "3");
  EXPECT_EQ(tag(sidecar, "XMP-xmp:Rating"), "2");
}

// Edit in External Editor made right after another program changed the photo's marks gives the
// copy the marks the file then holds, not those the application read before.
TEST(ReloadedChanges, AnExternalEditsCopyTakesTheMarksTheFileHoldsNow) {
  if (!have_files({kJpeg, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Shoot shoot({{kJpeg, "A.jpg"}, {kLightroom, "A.jpg.xmp"}});
  const std::string id = shoot.id("A.jpg");
  const fs::path editor = shoot.dir.path() / "quiet-editor";
  std::ofstream(editor) << "#!/bin/sh\nexit 0\n";
  fs::permissions(editor, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  ASSERT_TRUE(export_jobs::save_external_editor_config_file(
      shoot.state->data_dir, {{{editor.string(), "Quiet"}}, "srgb"}));
  Dispatcher& d = *shoot.app;
  ok(d, "set_photo_rating", R"({"ids":[")" + id + R"("],"rating":5})");
  exiftool_sets(shoot / "A.jpg.xmp", "-XMP-xmp:Rating=3 -XMP-xmp:Label=Red");

  const bjson::Value reply =
      ok(d, "edit_in_external_editor", R"({"photoIds":[")" + id + R"("],"mode":"copy"})");
  ASSERT_TRUE(reply.find("newPhotoIds")) << bjson::write(reply);
  ASSERT_EQ(reply.find("newPhotoIds")->as_array().size(), 1u) << bjson::write(reply);
  const std::string copy_id = reply.find("newPhotoIds")->as_array()[0].as_string();
  const bjson::Value* copy = photo_with(reply, copy_id);
  ASSERT_TRUE(copy) << bjson::write(reply);
  EXPECT_EQ(copy->find("rating")->as_double(), 3);
  EXPECT_EQ(copy->find("label")->as_string(), "Red");
  EXPECT_EQ(tag(shoot / "A-Edit.jpg.xmp", "XMP-xmp:Rating"), "3");
  EXPECT_EQ(tag(shoot / "A-Edit.jpg.xmp", "XMP-xmp:Label"), "Red");
  // The photo itself shows what its file holds too.
  const bjson::Value* photo = photo_with(reply, id);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->find("rating")->as_double(), 3);
  EXPECT_EQ(tag(shoot / "A.jpg.xmp", "XMP-xmp:Rating"), "3");
}

}  // namespace
}  // namespace pelquora::app::metadata
