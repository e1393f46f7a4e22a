// The application's own writes are its own: through the application as start-up composes it, a
// picked and rated raw is handed to an external editor in each of its three modes, and the new
// copies, then the photo and its copies together, go through every command that writes their
// metadata (marks, sliders, an editor's save, an export into the shoot, AI crop, Auto-Adjust, the
// cull). Each command succeeds, none of them takes a file the application itself made or wrote
// for another program's change, and the folder opened again shows what they saved. So it is
// when two changes of a photo are saved at once, as the page sends them: marks and a slider one
// after another, and picks while Auto-Adjust saves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/export_jobs/external_edit.h"
#include "app/metadata/photo_metadata.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "app/tests/composed_app.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::export_jobs {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace std::chrono_literals;

using metadata::test_files::kRaw;
using metadata::test_files::ok;
using metadata::test_files::tag;

// How long a test waits for what must come at once: a guard against a hang only.
constexpr auto kHangGuard = 60s;
// Found from the source tree, where the tests run.
const fs::path kStarter = "data/ai_adjust_starter/natural-and-clean-starter.pqprofile";

const bjson::Value* photo_in(const bjson::Value& photos, const std::string& id) {
  if (!photos.is_array()) return nullptr;
  for (const bjson::Value& p : photos.as_array())
    if (p.find("id")->as_string() == id) return &p;
  return nullptr;
}

std::string ids_list(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "\"" : ",\"") + id + "\"";
  return "[" + out + "]";
}

// The application as start-up composes it, with a shoot of the raw under each of `names`
// (links to one copy).
struct App {
  testing::TempDir dir;
  fs::path shoot = dir.path() / "shoot";
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> d;

  bool start(const std::vector<std::string>& names = {"IMG_5952.CR2"}) {
    fs::create_directories(shoot);
    fs::copy_file(kRaw, shoot / names.front());
    for (std::size_t i = 1; i < names.size(); ++i)
      fs::create_hard_link(shoot / names.front(), shoot / names[i]);
    auto composed = testing::composed_app(dir.path() / "app", &state);
    if (!composed) {
      ADD_FAILURE() << composed.error();
      return false;
    }
    d = std::move(*composed);
    return true;
  }
  bjson::Value open() { return ok(*d, "open_folder", R"({"path":")" + shoot.string() + R"("})"); }
  bjson::Value session() { return *ok(*d, "get_session", "{}").find("photos"); }
  std::string id(const std::string& name) const { return photo_id_for_path(shoot / name); }

  // The session's photo of `id` as it is now.
  PhotoEntry photo(const std::string& id) {
    std::lock_guard lock(state->library.session_mutex);
    for (const PhotoEntry& p : state->library.session.photos)
      if (p.id == id) return p;
    ADD_FAILURE() << "no photo " << id;
    return {};
  }
  // Waits, with a guard against a hang, until the session's photo of `id` is as `holds` asks.
  bool wait_for(const std::string& id, const std::function<bool(const PhotoEntry&)>& holds) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!holds(photo(id))) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The starter profile Auto-Adjust uses, put where the resources give it: its id, or empty.
  std::string install_starter() {
    const fs::path starters = dir.path() / "app" / "data" / "ai-profiles" / "starter-profiles";
    fs::create_directories(starters);
    fs::copy_file(kStarter, starters / kStarter.filename());
    std::string starter;
    const bjson::Value profiles = ok(*d, "list_profiles", "{}");
    for (const bjson::Value& p : profiles.as_array())
      if (p.find("isStarter")->as_bool()) starter = p.find("id")->as_string();
    return starter;
  }
  // The lock a write of the raw `name`'s metadata takes: held, no write of its sidecar begins.
  std::shared_ptr<std::mutex> sidecar_lock(const std::string& name) {
    return state->engine.file_locks.lock_for(
        metadata::find_photo_sidecar(shoot / name, true).native());
  }

  // The photos whose metadata files are no longer as the session last read or wrote them, and
  // those that show a save error: after the application's own writes, none.
  std::vector<std::string> out_of_step() {
    std::vector<std::string> out;
    std::lock_guard lock(state->library.session_mutex);
    for (const PhotoEntry& p : state->library.session.photos) {
      const fs::path path = p.path;
      const XmpStamps now =
          metadata::read_xmp_stamps(metadata::metadata_engine_of(*state), path, p.is_raw,
                                    metadata::find_photo_sidecar(path, p.is_raw));
      if (!p.xmp_stamps || !metadata::stamps_agree(*p.xmp_stamps, now))
        out.push_back(p.filename + ": its files differ from what the session knows of them");
      if (p.save_error) out.push_back(p.filename + ": " + *p.save_error);
    }
    return out;
  }
};

// The photo's edits as the page holds them, with one slider set.
std::string edits_with(App& app, const std::string& id, const std::string& key, double value) {
  const bjson::Value session = app.session();
  const bjson::Value* photo = photo_in(session, id);
  if (!photo) return "{}";
  std::string edits = bjson::write(*photo->find("edits"));
  const std::string field = "\"" + key + "\":";
  const std::size_t at = edits.find(field);
  if (at == std::string::npos) return edits;
  const std::size_t end = edits.find_first_of(",}", at);
  return edits.substr(0, at + field.size()) + std::to_string(value) + edits.substr(end);
}

TEST(OwnWrites, AMarkedPhotoAndItsEditCopiesGoThroughEveryCommandThatWritesTheirMetadata) {
  if (!fs::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  App app;
  ASSERT_TRUE(app.start());
  Dispatcher& d = *app.d;
  app.open();
  const std::string raw = photo_id_for_path(app.shoot / "IMG_5952.CR2");
  ok(d, "set_photo_flag", R"({"ids":[")" + raw + R"("],"flag":1})");
  ok(d, "set_photo_rating", R"({"ids":[")" + raw + R"("],"rating":4})");
  ASSERT_TRUE(fs::exists(app.shoot / "IMG_5952.xmp"));
  EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
  ok(d, "save_external_editor_config",
     R"({"config":{"editors":[{"path":"/bin/true","name":"True"}],"colorSpace":"srgb"}})");

  // Each mode makes a 16-bit TIFF copy of a raw, which joins the shoot with the photo's marks.
  std::vector<std::string> photos = {raw};
  const char* const modes[] = {"adjusted", "copy", "original"};
  const char* const copies[] = {"IMG_5952-Edit.tif", "IMG_5952-Edit-2.tif", "IMG_5952-Edit-3.tif"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(modes[i]);
    auto r = d.run("edit_in_external_editor",
                   R"({"photoIds":[")" + raw + R"("],"mode":")" + modes[i] + R"("})");
    ASSERT_TRUE(r) << r.error();
    const fs::path copy = app.shoot / copies[i];
    ASSERT_TRUE(fs::exists(copy));
    ASSERT_TRUE(fs::exists(fs::path(copy) += ".xmp"));
    const std::string id = photo_id_for_path(copy);
    const bjson::Value reply = *bjson::parse(**r);
    const bjson::Value* shown = photo_in(*reply.find("photos"), id);
    ASSERT_TRUE(shown) << **r;
    EXPECT_EQ(shown->find("flag")->as_double(), 1);
    EXPECT_EQ(shown->find("rating")->as_double(), 4);
    EXPECT_TRUE(shown->find("xmpSynced")->as_bool());
    EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
    photos.push_back(id);
  }

  // The first copy's later saves: a reject, a slider, and a rating after the editor saved the
  // TIFF (here by libtiff's copy put in its place, as editors save).
  const std::string copy = photos[1];
  const fs::path copy_path = app.shoot / copies[0];
  ok(d, "set_photo_flag", R"({"ids":[")" + copy + R"("],"flag":-1})");
  EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
  ok(d, "update_photo_edits",
     R"({"id":")" + copy + R"(","persist":true,"edits":)" + edits_with(app, copy, "contrast", 25) +
         "}");
  EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
  const fs::path saved = app.dir.path() / "saved.tif";
  if (std::system(
          ("tiffcp -c lzw '" + copy_path.string() + "' '" + saved.string() + "' >/dev/null 2>&1")
              .c_str()) == 0) {
    fs::rename(saved, copy_path);
    ExternalEditWatches* watches = external_edit_watches(*app.state);
    ASSERT_TRUE(watches);
    const uint64_t rev = app.photo(copy).rev;
    const auto t0 = WatchClock::now();
    bool refreshed = false;
    // The watch's own thread may take the change up first: its refresh gives the copy a new
    // revision.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    for (int pass = 0; !refreshed && std::chrono::steady_clock::now() < guard; ++pass) {
      for (const PhotoEntry& p : watches->step(*app.state, t0 + pass * 700ms))
        refreshed = refreshed || p.id == copy;
      refreshed = refreshed || app.photo(copy).rev != rev;
      if (!refreshed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refreshed);
  }
  ok(d, "set_photo_rating", R"({"ids":[")" + copy + R"("],"rating":2})");
  EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});

  // The photo and its copies together through the other writers, each over what the one before
  // wrote: an export into the shoot folder itself, AI crop, Auto-Adjust with the starter
  // profile, the cull with its marks applied, and a mark after them all.
  const std::string starter = app.install_starter();
  ASSERT_FALSE(starter.empty());
  const std::string all = ids_list(photos);
  const struct Step {
    const char* command;
    std::string args;
  } steps[] = {
      {"export_jpegs", R"({"photoIds":)" + all + R"(,"destDir":")" + app.shoot.string() +
                           R"(","longEdge":256,"quality":80})"},
      {"run_ai_crop", R"({"photoIds":)" + all + R"(,"cropMode":"ruleOfThirds"})"},
      {"run_ai_auto_adjust", R"({"photoIds":)" + all + R"(,"profileId":")" + starter +
                                 R"(","options":{"visionAssist":false}})"},
      {"run_ai_cull", R"({"photoIds":)" + all + R"(,"options":{"autoApplyFlags":true}})"},
      {"apply_cull_flags", R"({"includeRomantic":true,"markMode":"star"})"},
      {"set_photo_flag", R"({"ids":)" + all + R"(,"flag":1})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ok(d, step.command, step.args);
    EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
  }
  const bjson::Value shown = app.session();
  // The folder opened again shows what was saved.
  const bjson::Value reopened = *app.open().find("photos");
  for (const std::string& id : photos) {
    const bjson::Value* was = photo_in(shown, id);
    const bjson::Value* now = photo_in(reopened, id);
    ASSERT_TRUE(was && now) << id;
    SCOPED_TRACE(now->find("filename")->as_string());
    for (const char* key : {"flag", "rating", "edited"})
      EXPECT_EQ(bjson::write(*now->find(key)), bjson::write(*was->find(key))) << key;
    for (const char* key : {"exposure", "hasCrop", "straighten"}) {
      EXPECT_EQ(bjson::write(*now->find("edits")->find(key)),
                bjson::write(*was->find("edits")->find(key)))
          << key;
    }
  }
}

// A command run on its own thread, as a request of the page is: its reply once it has ended.
std::future<CommandResult> sent(Dispatcher& d, std::string command, std::string args) {
  return std::async(std::launch::async, [&d, command = std::move(command), args = std::move(args)] {
    return d.run(command, args);
  });
}

// The session's values of a photo are those its files hold: nothing it shows is unsaved.
void expect_all_saved(const PhotoEntry& p) {
  SCOPED_TRACE(p.filename);
  EXPECT_TRUE(p.xmp_synced);
  EXPECT_FALSE(p.save_error) << *p.save_error;
  ASSERT_TRUE(p.xmp_values);
  EXPECT_TRUE(*p.xmp_values == xmp_values_of(p))
      << "the files are known to hold flag " << p.xmp_values->flag << " and rating "
      << p.xmp_values->rating << "; the session shows " << p.flag << " and " << p.rating;
}

// Two changes of a marked photo sent together, the second while the first has not yet been
// written (the file's lock is held until both are in the session): whichever write goes first,
// the second is not taken for another program's, the photo keeps its revision, and the sidecar
// holds both. A change another program makes afterwards is still taken up.
TEST(OwnWrites, TwoChangesSentTogetherAreBothTheApplicationsOwn) {
  if (!fs::exists(kRaw) || !metadata::test_files::have("exiftool"))
    GTEST_SKIP() << "no rawtran-doc or exiftool";
  const struct Case {
    const char* name;
    const char* first;
    const char* second;
    // The sidecar's rating and pick, and the contrast the folder shows when opened again.
    const char* rating;
    const char* pick;
    double contrast;
  } cases[] = {
      {"a pick then a rating", "set_photo_flag", "set_photo_rating", "4", "3", 0},
      {"a rating then a pick", "set_photo_rating", "set_photo_flag", "4", "3", 0},
      {"a slider then a pick", "update_photo_edits", "set_photo_flag", "3", "3", 25},
      {"a pick then a slider", "set_photo_flag", "update_photo_edits", "3", "3", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    ASSERT_TRUE(app.start());
    Dispatcher& d = *app.d;
    app.open();
    const std::string id = app.id("IMG_5952.CR2");
    const fs::path sidecar = app.shoot / "IMG_5952.xmp";
    ok(d, "set_photo_rating", R"({"ids":[")" + id + R"("],"rating":3})");
    ASSERT_TRUE(fs::exists(sidecar));
    const auto args = [&](const std::string& command) {
      if (command == "set_photo_flag") return R"({"ids":[")" + id + R"("],"flag":1})";
      if (command == "set_photo_rating") return R"({"ids":[")" + id + R"("],"rating":4})";
      return R"({"id":")" + id + R"(","persist":true,"edits":)" +
             edits_with(app, id, "contrast", 25) + "}";
    };
    const auto applied = [&](const std::string& command) {
      return [command](const PhotoEntry& p) {
        if (command == "set_photo_flag") return p.flag == 1;
        if (command == "set_photo_rating") return p.rating == 4;
        return p.edits.contrast == 25;
      };
    };
    std::future<CommandResult> first, second;
    uint64_t rev = 0;
    {
      const auto lock = app.sidecar_lock("IMG_5952.CR2");
      std::lock_guard hold(*lock);
      first = sent(d, c.first, args(c.first));
      ASSERT_TRUE(app.wait_for(id, applied(c.first)));
      // The page's copy of the edits is taken after the first change, as it is there.
      second = sent(d, c.second, args(c.second));
      ASSERT_TRUE(app.wait_for(id, applied(c.second)));
      rev = app.photo(id).rev;
    }
    for (std::future<CommandResult>* f : {&first, &second}) {
      ASSERT_EQ(f->wait_for(kHangGuard), std::future_status::ready);
      const CommandResult r = f->get();
      EXPECT_TRUE(r) << (r ? "" : r.error());
    }
    const PhotoEntry after = app.photo(id);
    EXPECT_EQ(after.rev, rev) << "a write was taken for another program's";
    EXPECT_EQ(after.flag, 1);
    EXPECT_EQ(after.edits.contrast, c.contrast);
    expect_all_saved(after);
    EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
    EXPECT_EQ(tag(sidecar, "XMP-xmp:Rating"), c.rating);
    EXPECT_EQ(tag(sidecar, "XMP-digiKam:PickLabel"), c.pick);
    const bjson::Value reopened_photos = *app.open().find("photos");
    const bjson::Value* reopened = photo_in(reopened_photos, id);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->find("flag")->as_double(), 1);
    EXPECT_EQ(reopened->find("edits")->find("contrast")->as_double(), c.contrast);

    // Another program's change after them is still its own: the next mark takes it up.
    metadata::test_files::run("exiftool -q -q -m -overwrite_original -XMP-xmp:Label=Blue " +
                              metadata::test_files::quoted(sidecar));
    const uint64_t before_label = app.photo(id).rev;
    const bjson::Value unpicked = ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":0})");
    const bjson::Value* shown = photo_in(unpicked, id);
    ASSERT_TRUE(shown) << bjson::write(unpicked);
    EXPECT_EQ(shown->find("label")->as_string(), "Blue");
    EXPECT_GT(app.photo(id).rev, before_label);
    EXPECT_EQ(tag(sidecar, "XMP-xmp:Label"), "Blue");
  }
}

// Picks of photos while Auto-Adjust saves them: one whose write waits behind Auto-Adjust's, and
// one written before Auto-Adjust reaches it (its workers held at the photos before it). Each file
// ends with the pick and Auto-Adjust's edits, no write is taken for another program's, and the
// folder opened again shows both.
TEST(OwnWrites, PicksWhileAutoAdjustSavesAreKeptWithItsEdits) {
  if (!fs::exists(kRaw) || !fs::exists(kStarter)) GTEST_SKIP() << "no rawtran-doc or profile";
  // More photos than Auto-Adjust has save workers, so that the last waits for a worker.
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) names.push_back("IMG_" + std::to_string(5950 + i) + ".CR2");
  App app;
  ASSERT_TRUE(app.start(names));
  Dispatcher& d = *app.d;
  app.open();
  std::vector<std::string> ids;
  for (const std::string& n : names) ids.push_back(app.id(n));
  ok(d, "set_photo_rating", R"({"ids":)" + ids_list(ids) + R"(,"rating":3})");
  const std::string starter = app.install_starter();
  ASSERT_FALSE(starter.empty());
  std::vector<uint64_t> revs_before;
  std::vector<EditSliders> edits_before;
  for (const std::string& id : ids) {
    revs_before.push_back(app.photo(id).rev);
    edits_before.push_back(app.photo(id).edits);
  }

  const std::string first = ids.front();
  const std::string last = ids.back();
  std::future<CommandResult> adjusted, picked_first;
  std::vector<EditSliders> adjusted_edits;
  std::vector<uint64_t> revs;
  {
    // Auto-Adjust's workers wait at every photo but the last.
    std::vector<std::shared_ptr<std::mutex>> locks;
    std::vector<std::unique_lock<std::mutex>> held;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      locks.push_back(app.sidecar_lock(names[i]));
      held.emplace_back(*locks.back());
    }
    adjusted = sent(d, "run_ai_auto_adjust",
                    R"({"photoIds":)" + ids_list(ids) + R"(,"profileId":")" + starter +
                        R"(","options":{"visionAssist":false}})");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(app.wait_for(
          ids[i], [&, was = revs_before[i]](const PhotoEntry& p) { return p.rev != was; }));
    }
    // The last photo is written at once, before Auto-Adjust's write of it.
    ok(d, "set_photo_flag", R"({"ids":[")" + last + R"("],"flag":1})");
    // The first waits behind Auto-Adjust's write of it.
    picked_first = sent(d, "set_photo_flag", R"({"ids":[")" + first + R"("],"flag":1})");
    ASSERT_TRUE(app.wait_for(first, [](const PhotoEntry& p) { return p.flag == 1; }));
    for (const std::string& id : ids) {
      const PhotoEntry p = app.photo(id);
      adjusted_edits.push_back(p.edits);
      revs.push_back(p.rev);
    }
  }
  for (std::future<CommandResult>* f : {&adjusted, &picked_first}) {
    ASSERT_EQ(f->wait_for(kHangGuard), std::future_status::ready);
    const CommandResult r = f->get();
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const PhotoEntry p = app.photo(ids[i]);
    EXPECT_EQ(p.rev, revs[i]) << "a write was taken for another program's";
    EXPECT_NE(adjusted_edits[i], edits_before[i]) << "Auto-Adjust set nothing";
    EXPECT_EQ(p.edits, adjusted_edits[i]);
    expect_all_saved(p);
  }
  EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});
  const bjson::Value reopened_photos = *app.open().find("photos");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const bool picked = ids[i] == first || ids[i] == last;
    const bjson::Value* reopened = photo_in(reopened_photos, ids[i]);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->find("flag")->as_double(), picked ? 1 : 0);
    EXPECT_EQ(reopened->find("rating")->as_double(), 3);
    const bjson::Value& edits = *reopened->find("edits");
    EXPECT_EQ(static_cast<float>(edits.find("exposure")->as_double()), adjusted_edits[i].exposure);
    EXPECT_EQ(static_cast<float>(edits.find("contrast")->as_double()), adjusted_edits[i].contrast);
    EXPECT_EQ(static_cast<float>(edits.find("vibrance")->as_double()), adjusted_edits[i].vibrance);
  }
}

}  // namespace
}  // namespace pelquora::app::export_jobs
