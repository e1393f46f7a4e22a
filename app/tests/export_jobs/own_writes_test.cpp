// The application's own writes are its own: through the application as start-up composes it, a
// picked and rated raw is handed to an external editor in each of its three modes, and the new
// copies, then the photo and its copies together, go through every command that writes their
// metadata (marks, sliders, an editor's save, an export into the shoot, AI crop, Auto-Adjust, the
// cull). Each command succeeds, none of them takes a file the application itself made or wrote
// for another program's change, and the folder opened again shows what they saved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/export_jobs/external_edit.h"
#include "app/metadata/photo_metadata.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "app/tests/composed_app.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::export_jobs {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace std::chrono_literals;

const fs::path kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
// Found from the source tree, where the tests run.
const fs::path kStarter = "data/ai_adjust_starter/natural-and-clean-starter.pqprofile";

bjson::Value ok(Dispatcher& d, const std::string& command, const std::string& args) {
  auto r = d.run(command, args);
  EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
  auto v = bjson::parse(r ? **r : std::string("null"));
  return v ? *v : bjson::Value();
}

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

// The application as start-up composes it, with a shoot of one copy of the raw.
struct App {
  testing::TempDir dir;
  fs::path shoot = dir.path() / "shoot";
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> d;

  bool start() {
    fs::create_directories(shoot);
    fs::copy_file(kRaw, shoot / "IMG_5952.CR2");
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
    const auto t0 = WatchClock::now();
    bool refreshed = false;
    for (int pass = 0; pass < 4 && !refreshed; ++pass)
      for (const PhotoEntry& p : watches->step(*app.state, t0 + pass * 700ms))
        refreshed = refreshed || p.id == copy;
    EXPECT_TRUE(refreshed);
  }
  ok(d, "set_photo_rating", R"({"ids":[")" + copy + R"("],"rating":2})");
  EXPECT_EQ(app.out_of_step(), std::vector<std::string>{});

  // The photo and its copies together through the other writers, each over what the one before
  // wrote: an export into the shoot folder itself, AI crop, Auto-Adjust with the starter
  // profile, the cull with its marks applied, and a mark after them all.
  const fs::path starters = app.dir.path() / "app" / "data" / "ai-profiles" / "starter-profiles";
  fs::create_directories(starters);
  fs::copy_file(kStarter, starters / kStarter.filename());
  std::string starter;
  const bjson::Value profiles = ok(d, "list_profiles", "{}");
  for (const bjson::Value& p : profiles.as_array())
    if (p.find("isStarter")->as_bool()) starter = p.find("id")->as_string();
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

}  // namespace
}  // namespace pelquora::app::export_jobs
