// Edit in an external editor end to end: a stand-in editor of the test's own, listed by a
// desktop entry in a temporary XDG tree, gets a 16-bit TIFF copy rendered by the engine; the copy
// joins the open folder beside its photo, and the watch reports the editor's save once it has
// settled. Also the byte copy and the photo's own file, copy naming, the refusal of a program
// the page names on its own, and the watch's rules.
#include "app/export_jobs/external_edit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/export_jobs/export_commands.h"
#include "app/export_jobs/external_editors.h"
#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/folder_scan.h"
#include "app/library/image_requests.h"
#include "app/library/library_database.h"
#include "app/library/library_services.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "app/tests/test_support.h"

namespace pelquora::app::export_jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const fs::path kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string tool_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

fs::path script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class ExternalEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kJpeg)) GTEST_SKIP() << "libjxl-testdata is not installed";
    shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    state->data_dir = dir.path() / "data";
    state->services.exporter =
        raw_engine::make_photo_exporter(raw_engine::testing::scratch_engine());
    state->services.external_edit_watch = watches;
    // The stand-in editor: it appends to the file it is given and leaves a mark that it ran,
    // with what its environment held. Its desktop entry starts it through env, as packaged
    // editors and flatpak launchers are started.
    editor = script(dir.path() / "bin" / "stand-in-editor",
                    "printf 'saved' >> \"$1\"\n"
                    "echo \"$1 $STAND_IN ${PELQUORA_SERVE_TOKEN-no token}\" > \"$0.part\"\n"
                    "mv \"$0.part\" \"$0.ran\"");
    const fs::path apps = dir.path() / "xdg" / "applications";
    fs::create_directories(apps);
    desktop_entry = apps / "stand-in.desktop";
    std::ofstream(desktop_entry) << "[Desktop Entry]\nType=Application\nName=Stand-in Editor\n"
                                    "Exec=env STAND_IN=yes \""
                                 << editor.string()
                                 << "\" %f %i\nMimeType=image/tiff;image/jpeg;\n";
    register_export_commands(d);
  }
  void add_photo(const std::string& name) {
    fs::copy_file(kJpeg, shoot / name);
    PhotoEntry e;
    e.id = photo_id_for_path(shoot / name);
    e.filename = name;
    e.path = (shoot / name).string();
    e.width = 2268;
    e.height = 1512;
    e.rating = 4;
    auto session = state->library.edit_session();
    session->photo_index[e.id] = session->photos.size();
    session->photos.push_back(e);
  }
  // The shoot folder emptied but for a copy of `from` named `name`, the session's only photo,
  // with the marks given.
  PhotoEntry shoot_of_one(const fs::path& from, const std::string& name, bool is_raw, int32_t flag,
                          int32_t rating, std::string label) {
    fs::remove_all(shoot);
    fs::create_directories(shoot);
    fs::copy_file(from, shoot / name);
    PhotoEntry source;
    source.id = photo_id_for_path(shoot / name);
    source.filename = name;
    source.path = (shoot / name).string();
    source.is_raw = is_raw;
    source.flag = flag;
    source.rating = rating;
    source.label = std::move(label);
    auto session = state->library.edit_session();
    session->photos = {source};
    session->photo_index = {{source.id, 0}};
    return source;
  }
  // A stand-in editor running `body`, configured as the only editor ("Quiet"); empty when the
  // configuration cannot be saved.
  fs::path configure_quiet_editor(const std::string& body) {
    const fs::path quiet = script(dir.path() / "bin" / "quiet", body);
    if (!save_external_editor_config_file(state->data_dir, {{{quiet.string(), "Quiet"}}, "srgb"}))
      return {};
    return quiet;
  }
  CommandResult edit(const std::string& args) { return d.run("edit_in_external_editor", args); }
  // A restart: a new state opens the shoot folder and reads every photo's XMP; the photo of
  // `file` as it shows it.
  std::optional<PhotoEntry> rescanned(const fs::path& file) {
    auto fresh = std::make_shared<AppState>();
    fresh->data_dir = dir.path() / "fresh-data";
    fresh->services.engine =
        metadata::with_xmp_state(std::make_shared<library::PlaceholderEngine>());
    auto scanned = library::open_shoot_folder(nullptr, shoot, std::nullopt, fresh);
    if (!scanned) {
      ADD_FAILURE() << scanned.error();
      return std::nullopt;
    }
    for (const PhotoEntry& p : scanned->photos) {
      if (p.path == file.string()) return p;
    }
    return std::nullopt;
  }
  // Waits for the stand-in editor to have run on `file`: its note of what it was given appears
  // whole, by a rename, as its last step.
  bool editor_ran() {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(editor.string() + ".ran")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempDir dir;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
  testing::ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir.path() / "none").string()};
  fs::path shoot, editor, desktop_entry;
  testing::ScopedEnv token{"PELQUORA_SERVE_TOKEN", "secret"};
  std::shared_ptr<ExternalEditWatches> watches = std::make_shared<ExternalEditWatches>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  Dispatcher d{[this] { return state; }, events};
};

TEST_F(ExternalEdit, ATiffCopyGoesToTheDetectedEditorJoinsTheFolderAndItsSaveComesBack) {
  add_photo("beach.jpg");
  add_photo("z.jpg");
  const std::string beach_id = photo_id_for_path(shoot / "beach.jpg");
  // The detected editor is named by its desktop entry; the program itself was not detected.
  EXPECT_EQ(
      edit(R"({"photoIds":[")" + beach_id + R"("],"editorPath":")" + editor.string() + R"("})")
          .error(),
      editor.string() + " is not one of the configured or detected external editors");
  auto r = edit(R"({"photoIds":[")" + beach_id + R"("],"editorPath":" )" + desktop_entry.string() +
                R"( "})");
  ASSERT_TRUE(r.has_value()) << r.error();
  const fs::path copy = shoot / "beach-Edit.tif";
  const std::string copy_id = photo_id_for_path(copy);
  EXPECT_NE((**r).find(R"("openedPaths":[")" + copy.string() + R"("],"newPhotoIds":[")" + copy_id +
                       R"("],"editorName":"Stand-in Editor"})"),
            std::string::npos)
      << **r;
  {
    std::lock_guard lock(state->library.session_mutex);
    const auto& photos = state->library.session.photos;
    ASSERT_EQ(photos.size(), 3u);
    EXPECT_EQ(photos[1].id, copy_id);
    EXPECT_EQ(photos[1].filename, "beach-Edit.tif");
    EXPECT_EQ(photos[1].rating, 4);
    EXPECT_FALSE(photos[1].is_raw);
    EXPECT_EQ(photos[2].filename, "z.jpg");
    EXPECT_EQ(state->library.session.photo_index.at(copy_id), 1u);
    EXPECT_EQ(state->library.session.photo_index.at(photos[2].id), 2u);
  }
  // A 16-bit TIFF, read by libtiff's own tool.
  ASSERT_TRUE(editor_ran());
  // The whole command ran (env set its variable, %i was dropped) and the serve
  // token stayed behind.
  EXPECT_EQ(bytes_of(editor.string() + ".ran"), copy.string() + " yes no token\n");
  if (raw_engine::testing::have_tool("tiffinfo")) {
    const std::string info = tool_output("tiffinfo " + copy.string() + " 2>/dev/null");
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
  }
  EXPECT_EQ(bytes_of(copy).substr(bytes_of(copy).size() - 5), "saved");

  // The watch holds the copy with the signature it had when handed over; the editor's save is
  // reported on the pass that sees the same new signature 600 ms after it was first seen.
  const auto t0 = WatchClock::now();
  EXPECT_TRUE(watches->step(*state, t0).empty());
  EXPECT_TRUE(watches->step(*state, t0 + 500ms).empty());
  const std::vector<PhotoEntry> refreshed = watches->step(*state, t0 + 700ms);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].id, copy_id);
  EXPECT_TRUE(watches->step(*state, t0 + 2s).empty());  // once
}

TEST_F(ExternalEdit, ByteCopiesOwnFilesNamingAndRefusals) {
  add_photo("scan.JPG");
  const std::string id = photo_id_for_path(shoot / "scan.JPG");
  const fs::path quiet = script(dir.path() / "bin" / "quiet", "exit 0");
  ASSERT_TRUE(
      save_external_editor_config_file(state->data_dir, {{{quiet.string(), "Quiet"}}, "srgb"})
          .has_value());
  // The first configured editor when the page names none; a byte copy keeps the extension.
  std::ofstream(shoot / "scan-Edit.JPG") << "taken";
  auto r = edit(R"({"photoIds":[")" + id + R"(","nope"],"mode":"copy"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(bytes_of(shoot / "scan-Edit-2.JPG"), bytes_of(shoot / "scan.JPG"));
  EXPECT_EQ(bytes_of(shoot / "scan-Edit.JPG"), "taken");
  EXPECT_NE((**r).find(R"("editorName":"Quiet")"), std::string::npos);
  // The photo's own file: no copy, and handing it over twice keeps one watch.
  for (int i = 0; i < 2; ++i) {
    r = edit(R"({"photoIds":[")" + id + R"("],"mode":"original"})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_NE((**r).find(R"("newPhotoIds":[])"), std::string::npos);
  }
  int own = 0;
  for (const WatchedEdit& w : watches->snapshot()) own += w.path == shoot / "scan.JPG";
  EXPECT_EQ(own, 1);

  // A program the page names on its own is never started.
  const fs::path other = script(dir.path() / "bin" / "other", "touch \"$0.ran\"");
  EXPECT_EQ(
      edit(R"({"photoIds":[")" + id + R"("],"editorPath":")" + other.string() + R"("})").error(),
      other.string() + " is not one of the configured or detected external editors");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(other.string() + ".ran"));
  EXPECT_EQ(edit(R"({"photoIds":["nope"]})").error(),
            "Select at least one photo to open in an external editor.");
  EXPECT_EQ(edit(R"({"photoIds":[")" + id + R"("],"mode":"Adjusted"})").error().substr(0, 57),
            "invalid args `mode` for command `edit_in_external_editor`");

  // A configured editor that has gone: the copy is made and added, then the job fails.
  const fs::path gone = script(dir.path() / "gone" / "Tool", "exit 0");
  ASSERT_TRUE(
      save_external_editor_config_file(state->data_dir, {{{gone.string(), ""}}, ""}).has_value());
  fs::remove(gone);
  r = edit(R"({"photoIds":[")" + id + R"("],"mode":"copy"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Tool is no longer installed at " + (dir.path() / "gone" / "Tool").string());
  EXPECT_TRUE(fs::exists(shoot / "scan-Edit-3.JPG"));
  fs::remove(state->data_dir / kExternalEditorsFile);
  fs::remove_all(state->data_dir);
  testing::ScopedEnv no_apps("XDG_DATA_HOME", (dir.path() / "none").string());
  EXPECT_EQ(edit(R"({"photoIds":[")" + id + R"("],"editorPath":"  "})").error(),
            "Choose an external editor first (such as Adobe Photoshop or Affinity Photo).");
}

// A new copy shows its photo's pick, stars and label, and they are written to the copy's sidecar
// as any mark is: the folder opened again (a restart) shows them. The photo's own file handed
// over gets nothing new.
TEST_F(ExternalEdit, ACopysMarksAreSavedAndAFreshScanReadsThemBack) {
  const fs::path quiet = script(dir.path() / "bin" / "quiet", "exit 0");
  ASSERT_TRUE(
      save_external_editor_config_file(state->data_dir, {{{quiet.string(), "Quiet"}}, "srgb"})
          .has_value());
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  struct Case {
    fs::path source;
    bool is_raw;
    const char* mode;
    const char* copy;  // none: the photo's own file
  };
  std::vector<Case> cases = {{kJpeg, false, "copy", "beach-Edit.jpg"},
                             {kJpeg, false, "original", nullptr}};
  if (fs::exists(cr2)) cases.push_back({cr2, true, "adjusted", "IMG_5952-Edit.tif"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string name = c.is_raw ? "IMG_5952.CR2" : "beach.jpg";
    const PhotoEntry source = shoot_of_one(c.source, name, c.is_raw, 1, 4, "Green");
    auto r = edit(R"({"photoIds":[")" + source.id + R"("],"mode":")" + c.mode + R"("})");
    ASSERT_TRUE(r.has_value()) << r.error();
    if (!c.copy) {
      EXPECT_NE((**r).find(R"("newPhotoIds":[])"), std::string::npos);
      EXPECT_FALSE(fs::exists(shoot / (name + ".xmp")));
      EXPECT_FALSE(fs::exists(shoot / "beach.xmp"));
      continue;
    }
    const fs::path copy = shoot / c.copy;
    const fs::path sidecar = shoot / (std::string(c.copy) + ".xmp");
    ASSERT_TRUE(fs::exists(copy));
    ASSERT_TRUE(fs::exists(sidecar)) << "the copy's marks were not saved";
    {
      std::lock_guard lock(state->library.session_mutex);
      const PhotoEntry& shown = state->library.session.photos.at(1);
      EXPECT_EQ(shown.path, copy.string());
      EXPECT_EQ(shown.rating, 4);
      EXPECT_TRUE(shown.xmp_synced);
    }
    // The source's own metadata is left as it was.
    EXPECT_FALSE(fs::exists(shoot / (name + ".xmp")));
    EXPECT_FALSE(fs::exists(shoot / "IMG_5952.xmp"));

    // A restart: a new state opens the folder and reads every photo's XMP.
    const std::optional<PhotoEntry> again = rescanned(copy);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->flag, 1);
    EXPECT_EQ(again->rating, 4);
    EXPECT_EQ(again->label, "Green");
  }
}

// A sidecar left behind under a copy's name (a copy deleted without it, a folder synced from
// another machine) would lay its develop settings over the copy's rendered pixels: such a name
// is passed over, in either form the application reads, and the sidecar is left as it was.
TEST_F(ExternalEdit, ACopyPassesOverANameWhoseSidecarIsLeftBehind) {
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path stale = "../shared/xmpsamples/sidecars/el_DSC_0005_bw_curve.xmp";
  if (!fs::exists(stale)) GTEST_SKIP() << "no xmpsamples";
  ASSERT_FALSE(configure_quiet_editor("exit 0").empty());
  state->services.engine = metadata::with_xmp_state(std::make_shared<library::PlaceholderEngine>());
  struct Case {
    fs::path source;
    const char* name;
    bool is_raw;
    const char* mode;
    const char* left_behind;
    const char* copy;
  };
  std::vector<Case> cases = {
      {kJpeg, "beach.jpg", false, "copy", "beach-Edit.xmp", "beach-Edit-2.jpg"},
      {kJpeg, "beach.jpg", false, "adjusted", "BEACH-EDIT.TIF.XMP", "beach-Edit-2.tif"}};
  if (fs::exists(cr2)) {
    cases.push_back(
        {cr2, "IMG_5952.CR2", true, "adjusted", "IMG_5952-Edit.tif.xmp", "IMG_5952-Edit-2.tif"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left_behind);
    const PhotoEntry source = shoot_of_one(c.source, c.name, c.is_raw, 0, 3, "");
    fs::copy_file(stale, shoot / c.left_behind);
    auto r = edit(R"({"photoIds":[")" + source.id + R"("],"mode":")" + c.mode + R"("})");
    ASSERT_TRUE(r.has_value()) << r.error();
    const fs::path copy = shoot / c.copy;
    EXPECT_NE((**r).find(R"("openedPaths":[")" + copy.string() + R"("])"), std::string::npos)
        << **r;
    EXPECT_EQ(bytes_of(shoot / c.left_behind), bytes_of(stale));
    ASSERT_TRUE(fs::exists(shoot / (std::string(c.copy) + ".xmp")));
    {
      std::lock_guard lock(state->library.session_mutex);
      const PhotoEntry& shown = state->library.session.photos.at(1);
      EXPECT_EQ(shown.path, copy.string());
      EXPECT_FALSE(shown.edited);
      EXPECT_EQ(shown.edits, EditSliders{});
      EXPECT_EQ(shown.rating, 3);
    }
    // A restart reads the copy's own sidecar, not the one left behind.
    const std::optional<PhotoEntry> again = rescanned(copy);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->edited);
    EXPECT_EQ(again->rating, 3);
  }
}

// A hand-off that fails before the editor has the copy takes the copy away again, from the
// folder and from the session: here another program puts a sidecar that cannot be read beside
// the copy while it renders, so its marks cannot be saved. The photo's own file handed over is
// never removed, whatever fails.
TEST_F(ExternalEdit, ACopyWhoseHandOffFailedIsRemovedAgain) {
  const fs::path unreadable = "../shared/xmpsamples/other-tools/odd_et_XMP2_not_wellformed.xmp";
  if (!fs::exists(unreadable)) GTEST_SKIP() << "no xmpsamples";
  const fs::path quiet = configure_quiet_editor("touch \"$0.ran\"");
  ASSERT_FALSE(quiet.empty());
  struct SidecarAppears final : PhotoExporter {
    std::shared_ptr<const PhotoExporter> inner;
    fs::path dropped;
    std::expected<void, std::string> export_photo(const fs::path& source, const EditSliders& edits,
                                                  const fs::path& dest, uint32_t long_edge,
                                                  uint8_t quality) const override {
      return inner->export_photo(source, edits, dest, long_edge, quality);
    }
    std::expected<void, std::string> export_editor_tiff(const fs::path& source,
                                                        const EditSliders& edits,
                                                        const fs::path& dest,
                                                        uint8_t space) const override {
      auto written = inner->export_editor_tiff(source, edits, dest, space);
      testing::copy_writable(dropped, fs::path(dest) += ".xmp");
      return written;
    }
  };
  auto exporter = std::make_shared<SidecarAppears>();
  exporter->inner = state->services.exporter;
  exporter->dropped = unreadable;
  state->services.exporter = exporter;
  add_photo("beach.jpg");
  const std::string id = photo_id_for_path(shoot / "beach.jpg");
  const std::string before = bytes_of(shoot / "beach.jpg");

  auto r = edit(R"({"photoIds":[")" + id + R"("]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed saving copy metadata: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(shoot / "beach-Edit.tif"));
  EXPECT_EQ(bytes_of(shoot / "beach-Edit.tif.xmp"), bytes_of(unreadable));
  {
    std::lock_guard lock(state->library.session_mutex);
    const auto& session = state->library.session;
    ASSERT_EQ(session.photos.size(), 1u);
    EXPECT_EQ(session.photos[0].id, id);
    EXPECT_EQ(session.photo_index.size(), 1u);
  }
  EXPECT_TRUE(watches->snapshot().empty());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(quiet.string() + ".ran"));

  // The photo's own file, handed to an editor that has gone, stays.
  fs::remove(quiet);
  r = edit(R"({"photoIds":[")" + id + R"("],"mode":"original"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bytes_of(shoot / "beach.jpg"), before);
}

TEST_F(ExternalEdit, TheWatchWaitsForAChangeToSettleAndForgetsOtherFolders) {
  add_photo("a.jpg");
  const fs::path file = shoot / "a.jpg";
  const std::string id = photo_id_for_path(file);
  const uint64_t generation = state->library.folder_generation.load();
  watches->register_watch(generation, id, file);
  watches->register_watch(generation, "gone", dir.path() / "missing.tif");  // no signature: none
  ASSERT_EQ(watches->snapshot().size(), 1u);
  const uint64_t rev = state->library.session.photos[0].rev;
  const auto t0 = WatchClock::now();
  // Changed, then changed again before the next pass: it waits for the file to settle.
  std::ofstream(file, std::ios::app) << "1";
  EXPECT_TRUE(watches->step(*state, t0).empty());
  std::ofstream(file, std::ios::app) << "2";
  EXPECT_TRUE(watches->step(*state, t0 + 1200ms).empty());
  auto refreshed = watches->step(*state, t0 + 2400ms);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_NE(refreshed[0].rev, rev);
  EXPECT_EQ(refreshed[0].width, 2268u);  // no engine: the facts leave the size alone
  // With an engine, the changed file's decoded copies are dropped before its facts are read.
  struct Recording final : PhotoEngine {
    mutable std::vector<std::string> calls;
    PhotoFacts read_photo_facts(AppState&, const fs::path& p, bool) const override {
      calls.push_back("facts " + p.filename().string());
      return {};
    }
    XmpPhotoState read_xmp_photo_state(const fs::path&, bool, float, float) const override {
      return {};
    }
    std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState&, const PhotoEntry&,
                                                                uint32_t) const override {
      return JpegBytes{};
    }
    std::expected<JpegBytes, ImageError> render_preview_image(
        AppState&, uint64_t, const PhotoEntry&, uint32_t, bool,
        const trevanoke::base::CancelFlag*) const override {
      return JpegBytes{};
    }
    void evict_decoded_photo(const fs::path& p) const override {
      calls.push_back("evict " + p.filename().string());
    }
  };
  auto recording = std::make_shared<Recording>();
  state->services.engine = recording;
  std::ofstream(file, std::ios::app) << "x";
  EXPECT_TRUE(watches->step(*state, t0 + 2500ms).empty());
  ASSERT_EQ(watches->step(*state, t0 + 3100ms).size(), 1u);
  EXPECT_EQ(recording->calls, (std::vector<std::string>{"evict a.jpg", "facts a.jpg"}));
  state->services.engine.reset();
  // A deleted file is no change, and its watch stays.
  fs::rename(file, shoot / "moved");
  EXPECT_TRUE(watches->step(*state, t0 + 3600ms).empty());
  EXPECT_TRUE(watches->step(*state, t0 + 4800ms).empty());
  EXPECT_EQ(watches->snapshot().size(), 1u);
  // Another folder opened: the old folder's watches go.
  state->library.folder_generation.fetch_add(1);
  fs::rename(shoot / "moved", file);
  std::ofstream(file, std::ios::app) << "3";
  EXPECT_TRUE(watches->step(*state, t0 + 6000ms).empty());
  EXPECT_TRUE(watches->snapshot().empty());
}

// The saved edit's thumbnails, at the sizes the page was shown, are ready under the photo's new
// revision when its refresh is answered (and the event goes out): the page's next request for
// them is answered from the cache, not queued behind other renders.
TEST_F(ExternalEdit, TheRefreshedPhotoComesWithItsNewThumbnailsMade) {
  add_photo("a.jpg");
  const fs::path file = shoot / "a.jpg";
  const std::string id = photo_id_for_path(file);
  const uint64_t generation = state->library.folder_generation.load();
  auto engine = raw_engine::make_photo_engine(raw_engine::testing::scratch_engine());
  state->services.engine = engine;
  const PhotoEntry before = state->library.session.photos[0];
  // The grid's and the filmstrip's thumbnails, as the page was shown them.
  std::map<uint32_t, JpegBytes> old_thumbs;
  for (uint32_t size : {440u, 240u}) {
    old_thumbs[size] = engine->render_thumbnail_image(*state, before, size).value();
    std::lock_guard lock(state->thumbnails.mutex);
    state->thumbnails.cache.insert(ThumbnailKey{id, generation, before.rev, size},
                                   std::make_shared<const JpegBytes>(old_thumbs[size]));
  }
  watches->register_watch(generation, id, file);
  // The editor saves another picture (a crop of it) over the file.
  fs::copy_file("/usr/share/libjxl-testdata/jxl/flower/flower_cropped.jpg", file,
                fs::copy_options::overwrite_existing);
  const auto t0 = WatchClock::now();
  EXPECT_TRUE(watches->step(*state, t0).empty());
  const auto refreshed = watches->step(*state, t0 + 700ms);
  ASSERT_EQ(refreshed.size(), 1u);
  ASSERT_NE(refreshed[0].rev, before.rev);

  // From here on a thumbnail render would be refused: what is served was made before.
  struct Refusing final : PhotoEngine {
    PhotoFacts read_photo_facts(AppState&, const fs::path&, bool) const override { return {}; }
    XmpPhotoState read_xmp_photo_state(const fs::path&, bool, float, float) const override {
      return {};
    }
    std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState&, const PhotoEntry&,
                                                                uint32_t) const override {
      return std::unexpected(ImageError{ImageError::Kind::kApplication, "rendered on demand"});
    }
    std::expected<JpegBytes, ImageError> render_preview_image(
        AppState&, uint64_t, const PhotoEntry&, uint32_t, bool,
        const trevanoke::base::CancelFlag*) const override {
      return std::unexpected(ImageError{ImageError::Kind::kApplication, "rendered on demand"});
    }
  };
  state->services.engine = std::make_shared<Refusing>();
  library::ImageRenderQueues queues;
  for (uint32_t size : {440u, 240u}) {
    SCOPED_TRACE(size);
    const std::string want = [&] {
      const JpegBytes made = engine->render_thumbnail_image(*state, refreshed[0], size).value();
      return std::string(made.begin(), made.end());
    }();
    EXPECT_NE(want, std::string(old_thumbs[size].begin(), old_thumbs[size].end()));
    ImageRequest r{"GET",
                   "",
                   "thumb/" + id,
                   "rev=" + std::to_string(refreshed[0].rev) + "&max=" + std::to_string(size),
                   {}};
    std::promise<ImageResponse> answer;
    library::handle_image_request(
        state, r, [&](ImageResponse res) { answer.set_value(std::move(res)); }, queues);
    const ImageResponse res = answer.get_future().get();
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, want);
  }
  // Sizes the page never asked for are not made ahead.
  std::lock_guard lock(state->thumbnails.mutex);
  EXPECT_EQ(state->thumbnails.cache.find(ThumbnailKey{id, generation, refreshed[0].rev, 420}),
            nullptr);
  EXPECT_EQ(state->thumbnails.cache.size(), 2u);
}

// Every photo of the opened shoot is watched, not only the handed-over files: one another program
// rewrites in place (the same file, a new time) is refreshed under a new revision, as an editor's
// save is, so that the page asks for its new pictures; the others keep theirs.
TEST_F(ExternalEdit, APhotoOfTheShootRewrittenInPlaceGetsANewRevision) {
  add_photo("a.jpg");
  add_photo("b.jpg");
  const uint64_t generation = state->library.folder_generation.load();
  const std::vector<PhotoEntry> before = state->library.session.photos;
  // The open collection's cover was made from b.jpg.
  auto library = library::open_library_database(state->data_dir);
  ASSERT_TRUE(library) << library.error();
  state->services.library = *library;
  auto collection = library::create_collection_row(
      **library, CreateCollectionInput{.name = "S", .folder_path = shoot.string()});
  ASSERT_TRUE(collection) << collection.error();
  state->library.session.collection_id = collection->id;
  ASSERT_EQ(library::save_collection_cover(**library, collection->id, "b.jpg", {0xff, 0xd8}), 1u);
  const auto cover_rev = [&] {
    auto rows = library::list_collection_rows(**library);
    return rows && rows->size() == 1 ? (*rows)[0].cover_rev : 0;
  };
  watches->watch_shoot(generation, before);
  // A handed-over photo of the shoot keeps one watch.
  watches->register_watch(generation, before[0].id, before[0].path);
  watches->watch_shoot(generation, before);
  ASSERT_EQ(watches->snapshot().size(), 2u);

  const fs::path file = before[1].path;
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  const auto time = fs::last_write_time(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << bytes_of("/usr/share/libjxl-testdata/jxl/flower/flower_cropped.jpg");
  fs::last_write_time(file, time + 1s);
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, was.st_ino);

  const auto t0 = WatchClock::now();
  EXPECT_TRUE(watches->step(*state, t0).empty());
  const auto refreshed = watches->step(*state, t0 + 700ms);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].id, before[1].id);
  EXPECT_NE(refreshed[0].rev, before[1].rev);
  const std::vector<PhotoEntry> after = state->library.session.photos;
  EXPECT_EQ(after[0].rev, before[0].rev);
  EXPECT_EQ(after[1].rev, refreshed[0].rev);

  // A picture request that finds the file changed again has it refreshed by the next pass,
  // without waiting for it to settle.
  state->services.engine = raw_engine::make_photo_engine(raw_engine::testing::scratch_engine());
  library::ImageRenderQueues queues;
  const auto ask = [&] {
    ImageRequest r{"GET", "", "thumb/" + before[1].id, "max=240", {}};
    std::promise<ImageResponse> answer;
    library::handle_image_request(
        state, r, [&](ImageResponse res) { answer.set_value(std::move(res)); }, queues);
    return answer.get_future().get().status;
  };
  EXPECT_EQ(ask(), 200);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes_of(kJpeg);
  fs::last_write_time(file, time + 2s);
  EXPECT_TRUE(watches->step(*state, t0 + 800ms).empty());  // not settled yet
  EXPECT_EQ(ask(), 200);
  const uint64_t cover_before = cover_rev();
  const auto asked = watches->step(*state, t0 + 900ms);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, before[1].id);
  EXPECT_NE(asked[0].rev, refreshed[0].rev);
  EXPECT_TRUE(watches->step(*state, t0 + 2s).empty());  // once
  // The cover was made again from the file as it is now.
  EXPECT_EQ(cover_rev(), cover_before + 1);
  const auto cover = library::read_collection_cover(**library, collection->id);
  ASSERT_TRUE(cover);
  EXPECT_GT(cover->size(), 2u);
  // The next shoot's photos replace this one's.
  watches->watch_shoot(generation + 1, {});
  EXPECT_TRUE(watches->snapshot().empty());
}

// A photo another program rewrites in place to its old length and then gives its old modified
// time back (a script's write and `touch -d`) is seen changed by its change time, which no
// program sets, and refreshed under a new revision.
TEST_F(ExternalEdit, APhotoRewrittenToItsOldLengthAndTimeIsSeenByItsChangeTime) {
  add_photo("a.jpg");
  const uint64_t generation = state->library.folder_generation.load();
  const std::vector<PhotoEntry> before = state->library.session.photos;
  watches->watch_shoot(generation, before);
  const fs::path file = before[0].path;
  std::string bytes = bytes_of(file);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x55;
  testing::rewrite_keeping_time(file, bytes);

  const auto t0 = WatchClock::now();
  EXPECT_TRUE(watches->step(*state, t0).empty());
  const auto refreshed = watches->step(*state, t0 + 700ms);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].id, before[0].id);
  EXPECT_NE(refreshed[0].rev, before[0].rev);
}

// A pass tells the page of a handed-over file an editor saved as an external edit, and of a photo
// of the shoot another program rewrote as a file changed on disk.
TEST_F(ExternalEdit, APassTellsAnEditorsSaveFromAnotherProgramsRewrite) {
  struct Recording final : EventSink {
    std::vector<std::pair<std::string, std::string>> sent;
    void emit(std::string_view name, std::string payload) override {
      sent.emplace_back(std::string(name), std::move(payload));
    }
  } events;
  add_photo("a.jpg");
  add_photo("b.jpg");
  const uint64_t generation = state->library.folder_generation.load();
  const std::vector<PhotoEntry> photos = state->library.session.photos;
  watches->register_watch(generation, photos[0].id, photos[0].path);
  watches->watch_shoot(generation, photos);
  for (const PhotoEntry& photo : photos) {
    const auto time = fs::last_write_time(photo.path);
    std::ofstream(photo.path, std::ios::binary | std::ios::trunc) << bytes_of(kJpeg);
    fs::last_write_time(photo.path, time + 1s);
    // Each change is told by the pass after the one that first saw it.
    watches->file_changed(generation, photo.id);
  }
  watches->pass(*state, &events, 1);
  ASSERT_EQ(events.sent.size(), 2u);
  EXPECT_EQ(events.sent[0].first, "external-edit-updated");
  EXPECT_NE(events.sent[0].second.find(photos[0].id), std::string::npos);
  EXPECT_EQ(events.sent[0].second.find(photos[1].id), std::string::npos);
  EXPECT_EQ(events.sent[1].first, "photo-file-changed");
  EXPECT_NE(events.sent[1].second.find(photos[1].id), std::string::npos);
  EXPECT_EQ(events.sent[1].second.find(photos[0].id), std::string::npos);
}

// The watch thread's passes: every 30th asks the vision engine to stop an idle model server,
// whether or not anything is watched; the others do not.
TEST_F(ExternalEdit, EveryThirtiethPassStopsAnIdleModelServer) {
  struct Counting final : VisionService {
    int stops = 0;
    void cancel_download() override {}
    void shutdown() override {}
    void stop_if_idle() override { ++stops; }
  };
  auto vision = std::make_shared<Counting>();
  state->services.vision = vision;
  for (uint64_t tick = 1; tick <= 89; ++tick) watches->pass(*state, nullptr, tick);
  EXPECT_EQ(vision->stops, 2);
  add_photo("a.jpg");
  watches->register_watch(state->library.folder_generation.load(),
                          photo_id_for_path(shoot / "a.jpg"), shoot / "a.jpg");
  watches->pass(*state, nullptr, 90);
  EXPECT_EQ(vision->stops, 3);
}

TEST(ExternalEditNames, CopyPathsAndColourSpaces) {
  testing::TempDir dir;
  EXPECT_EQ(external_edit_copy_path(dir.path() / "IMG_1.NEF", "tif"),
            dir.path() / "IMG_1-Edit.tif");
  std::ofstream(dir.path() / "IMG_1-Edit.tif") << "";
  std::ofstream(dir.path() / "IMG_1-Edit-2.tif") << "";
  EXPECT_EQ(external_edit_copy_path(dir.path() / "IMG_1.NEF", ".tif"),
            dir.path() / "IMG_1-Edit-3.tif");
  EXPECT_EQ(external_edit_copy_path("notes", "jpg"), fs::path(".") / "notes-Edit.jpg");
  // A name whose sidecar is there is taken too, whichever name of it the application reads, in
  // any letter case, and whatever lies there.
  for (const char* sidecar :
       {"IMG_2-Edit.tif.xmp", "IMG_2-Edit.xmp", "img_2-edit.TIF.XMP", "IMG_2-EDIT.XMP"}) {
    SCOPED_TRACE(sidecar);
    std::ofstream(dir.path() / sidecar) << "";
    EXPECT_EQ(external_edit_copy_path(dir.path() / "IMG_2.NEF", "tif"),
              dir.path() / "IMG_2-Edit-2.tif");
    fs::remove(dir.path() / sidecar);
  }
  fs::create_directory(dir.path() / "IMG_2-Edit.tif.xmp");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "IMG_2-Edit-2.xmp");
  EXPECT_EQ(external_edit_copy_path(dir.path() / "IMG_2.NEF", "tif"),
            dir.path() / "IMG_2-Edit-3.tif");
  EXPECT_EQ(parse_editor_color_space(" SRGB"), EditorColorSpace::kSrgb);
  EXPECT_EQ(parse_editor_color_space("Adobe RGB"), EditorColorSpace::kAdobeRgb);
  EXPECT_EQ(parse_editor_color_space("adobeRgb"), EditorColorSpace::kAdobeRgb);
  EXPECT_EQ(parse_editor_color_space("p3"), EditorColorSpace::kProPhoto);
  EXPECT_EQ(editor_name_from_path("/opt/GIMP 2/bin/gimp-2.10"), "gimp-2");
}

}  // namespace
}  // namespace pelquora::app::export_jobs
