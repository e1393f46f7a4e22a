// The JPEG export job through the dispatcher with the engine's own exporter on real JPEGs: folder
// order, unique names beside files already there, progress events, a destination inside the
// shoot folder, failures counted, cancellation between photos and the refusals.
#include "app/export_jobs/export_jpegs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/export_jobs/export_commands.h"
#include "app/raw_engine/raw_engine.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/temp_file.h"

namespace pelquora::app::export_jobs {
namespace {

namespace fs = std::filesystem;
namespace json = trevanoke::base::json;
const fs::path kJpeg = "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";
const fs::path kOtherJpeg = "/usr/share/backgrounds/mate/nature/Aqua.jpg";

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The engine's exporter, with a hook run after each photo is written and one before each photo's
// first step (which the job runs for the next photo while the current one is written).
class HookedExporter final : public PhotoExporter {
 public:
  HookedExporter()
      : engine_(raw_engine::make_photo_exporter(raw_engine::testing::scratch_engine())) {}
  std::expected<void, std::string> export_photo(const fs::path& source, const EditSliders& edits,
                                                const fs::path& dest, uint32_t long_edge,
                                                uint8_t quality) const override {
    auto r = engine_->export_photo(source, edits, dest, long_edge, quality);
    if (after) after(dest);
    return r;
  }
  std::expected<std::unique_ptr<PreparedExport>, std::string> prepare_export(
      const fs::path& source, const EditSliders& edits, const fs::path& dest, uint32_t long_edge,
      uint8_t quality) const override {
    if (before_prepare) before_prepare(source);
    auto prepared = engine_->prepare_export(source, edits, dest, long_edge, quality);
    if (!prepared) return std::unexpected(prepared.error());
    return std::make_unique<Hooked>(std::move(*prepared), *this);
  }
  std::function<void(const fs::path&)> after;
  std::function<void(const fs::path&)> before_prepare;

 private:
  class Hooked final : public PreparedExport {
   public:
    Hooked(std::unique_ptr<PreparedExport> inner, const HookedExporter& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::expected<void, std::string> write(const fs::path& dest) override {
      auto r = inner_->write(dest);
      if (owner_.after) owner_.after(dest);
      return r;
    }

   private:
    std::unique_ptr<PreparedExport> inner_;
    const HookedExporter& owner_;
  };
  std::shared_ptr<const PhotoExporter> engine_;
};

class ExportJpegs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kJpeg) || !fs::exists(kOtherJpeg)) GTEST_SKIP() << "test JPEGs missing";
    shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    state->data_dir = dir.path() / "data";
    state->services.exporter = exporter;
    register_export_commands(d);
  }
  // A photo of the open folder, its file a copy of `from` (none when `from` is empty).
  void add_photo(const std::string& name, const fs::path& from = kJpeg) {
    if (!from.empty()) fs::copy_file(from, shoot / name);
    PhotoEntry e;
    e.id = "id-" + name;
    e.filename = name;
    e.path = (shoot / name).string();
    auto session = state->library.edit_session();
    session->photo_index[e.id] = session->photos.size();
    session->photos.push_back(e);
  }
  std::vector<std::string> progress_labels() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events->events) {
      if (name == "job-progress") out.push_back(payload);
    }
    return out;
  }
  CommandResult run(const std::string& args) { return d.run("export_jpegs", args); }

  testing::TempDir dir;
  fs::path shoot;
  std::shared_ptr<HookedExporter> exporter = std::make_shared<HookedExporter>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  Dispatcher d{[this] { return state; }, events};
};

TEST_F(ExportJpegs, WritesTheChosenPhotosInFolderOrderUnderUniqueNames) {
  add_photo("IMG_1.jpg");
  add_photo("IMG_1.jpeg", kOtherJpeg);
  add_photo("gone.jpg", {});  // its file is missing: counted as failed
  add_photo("skipped.jpg");
  const fs::path out = dir.path() / "out" / "deep";
  fs::create_directories(out);
  std::ofstream(out / "IMG_1.jpg") << "kept";

  auto r =
      run(R"({"photoIds":["id-gone.jpg","id-IMG_1.jpeg","id-IMG_1.jpg","id-IMG_1.jpg","nope"],)"
          R"("destDir":"  )" +
          out.string() + R"( \t","longEdge":300,"quality":0})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The failed photo's reason comes with the counts.
  const std::string counts = R"({"exported":2,"failed":1,"destDir":")" + out.string() +
                             R"(","errors":["open )" + (shoot / "gone.jpg").string() + ": ";
  EXPECT_EQ((**r).substr(0, counts.size()), counts) << **r;
  EXPECT_EQ((**r).substr((**r).size() - 3), "\"]}") << **r;
  EXPECT_EQ(bytes_of(out / "IMG_1.jpg"), "kept");
  // Folder order: IMG_1.jpg first, then IMG_1.jpeg, whatever the order of the ids.
  for (const char* name : {"IMG_1-2.jpg", "IMG_1-3.jpg"}) {
    const fs::path file = out / name;
    ASSERT_TRUE(fs::exists(file)) << name;
    // Decodable by an independent decoder, at the long edge asked for.
    const std::string bytes = bytes_of(file);
    const auto image = raw_engine::testing::djpeg(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(image.has_value()) << name;
    EXPECT_EQ(std::max(image->width, image->height), 300u) << name;
  }
  EXPECT_FALSE(fs::exists(out / "gone.jpg"));
  const std::vector<std::string> expected = {
      R"({"job":"export","done":1,"total":3,"label":"Exporting IMG_1.jpg (1/3)…"})",
      R"({"job":"export","done":2,"total":3,"label":"Exporting IMG_1.jpeg (2/3)…"})",
      R"({"job":"export","done":3,"total":3,"label":"Exporting gone.jpg (3/3)…"})"};
  EXPECT_EQ(progress_labels(), expected);
  // No partial file stays behind.
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
  }
}

TEST_F(ExportJpegs, TheShootFolderItselfTakesNewNamesAndNoSourceIsOverwritten) {
  add_photo("beach.jpg");
  add_photo("beach-2.jpg", kOtherJpeg);
  const std::string beach = bytes_of(shoot / "beach.jpg");
  const std::string other = bytes_of(shoot / "beach-2.jpg");
  auto r =
      run(R"({"photoIds":[],"destDir":")" + shoot.string() + R"(","longEdge":64,"quality":90})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(**r, R"({"exported":2,"failed":0,"destDir":")" + shoot.string() + R"(","errors":[]})");
  EXPECT_EQ(bytes_of(shoot / "beach.jpg"), beach);
  EXPECT_EQ(bytes_of(shoot / "beach-2.jpg"), other);
  EXPECT_TRUE(fs::exists(shoot / "beach-3.jpg"));
  EXPECT_TRUE(fs::exists(shoot / "beach-2-2.jpg"));
}

// Before it writes, an export removes the temporary files of ours that a killed writer left in
// its destination, however fresh; one a live writer holds (here one of this process, still
// open) stays, and so do the user's files that only look like ours.
TEST_F(ExportJpegs, AnExportRemovesTheLeftoverPartialFilesOfItsDestination) {
  add_photo("a.jpg");
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const fs::path killed = out / "trevanoke-K1lled.partial";
  std::ofstream(killed) << "cut off a moment ago";
  const std::vector<fs::path> users = {out / "trevanoke-K1lled.partial.jpg",
                                       out / "trevanoke-K1lled.partial~", out / "notes.txt"};
  for (const fs::path& p : users) std::ofstream(p) << "the user's";
  auto live = trevanoke::base::create_partial_temp_file(out);
  ASSERT_TRUE(live.has_value());
  bool gone_before_writing = false;
  exporter->before_prepare = [&](const fs::path&) { gone_before_writing = !fs::exists(killed); };

  auto r = run(R"({"photoIds":[],"destDir":")" + out.string() + R"(","longEdge":64,"quality":90})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(**r, R"({"exported":1,"failed":0,"destDir":")" + out.string() + R"(","errors":[]})");
  EXPECT_TRUE(gone_before_writing);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(live->path()));
  for (const fs::path& p : users) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(out / "a.jpg"));
}

TEST_F(ExportJpegs, ACancelStopsBeforeTheNextPhotoAndFreesTheSlot) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) add_photo(name);
  const fs::path out = dir.path() / "out";
  exporter->after = [this](const fs::path&) { cancel_background_work(*state); };
  auto r = run(R"({"photoIds":[],"destDir":")" + out.string() + R"(","longEdge":64,"quality":90})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kExportCanceled);
  EXPECT_TRUE(fs::exists(out / "a.jpg"));
  EXPECT_FALSE(fs::exists(out / "b.jpg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_TRUE(begin_background_job(state, "next").has_value());
}

TEST_F(ExportJpegs, RefusalsAndEmptyRuns) {
  // Another job holds the slot.
  {
    auto held = begin_background_job(state, "Saving");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(run(R"({"photoIds":[],"destDir":"/tmp/x","quality":90})").error(),
              "Another background task is already running. Wait for it to finish or cancel it "
              "before starting Exporting JPEGs.");
  }
  // An argument of the wrong type ends the command before any work.
  EXPECT_EQ(run(R"({"photoIds":[],"destDir":"/tmp/x","quality":256})").error().substr(0, 49),
            "invalid args `quality` for command `export_jpegs`");
  // A folder that cannot be made.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(run(R"({"photoIds":[],"destDir":")" + (dir.path() / "file" / "out").string() +
                R"(","quality":90})")
                .error()
                .substr(0, 30),
            "Could not create export folder");
  // No photo open: the folder is made and nothing is sent.
  const fs::path out = dir.path() / "empty" / "out";
  auto r =
      run(R"({"photoIds":["x"],"destDir":")" + out.string() + R"(","longEdge":null,"quality":90})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(**r, R"({"exported":0,"failed":0,"destDir":")" + out.string() + R"(","errors":[]})");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(progress_labels().empty());
}

// Destinations are folder paths as every command takes them, and a photo that fails says why.
TEST_F(ExportJpegs, DestinationsAreAbsoluteFolderPathsAndFailuresGiveTheirReasons) {
  add_photo("a.jpg");
  const fs::path cut = dir.path() / "cut";
  const std::string nul = cut.string() + std::string(1, '\0') + "/more";
  struct Case {
    const char* name;
    std::string dest_dir;
    std::string long_edge;    // empty: null
    std::string refusal;      // the command's error, or empty
    std::string reason_part;  // else a part of the one failed photo's reason
  };
  const std::vector<Case> cases = {
      {"relative", "exports/rel", "", "Folder path must be absolute (start with /): exports/rel",
       ""},
      {"blank", "  ", "", "Folder path must be absolute (start with /): ", ""},
      {"with a NUL", nul, "",
       "Folder path contains a NUL character (no folder name can hold one): " + cut.string(), ""},
      // No one writes into /proc, whoever runs the test.
      {"not writable", "/proc", "", "", "export " + (shoot / "a.jpg").string() + ": "},
      {"long edge 100000", (dir.path() / "big").string(), "100000", "",
       "Export edge must not exceed 30000 pixels"},
      {"long edge 2^32-1", (dir.path() / "huge").string(), "4294967295", "",
       "Export edge must not exceed 30000 pixels"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.begin_object();
    w.key("photoIds");
    w.begin_array();
    w.end_array();
    w.field_string("destDir", c.dest_dir);
    w.key("longEdge");
    if (c.long_edge.empty()) {
      w.null();
    } else {
      w.u64(std::stoull(c.long_edge));
    }
    w.field_u64("quality", 90);
    w.end_object();
    auto r = run(w.text());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    auto reply = json::parse(**r);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->find("exported")->as_unsigned(), 0u) << c.name;
    EXPECT_EQ(reply->find("failed")->as_unsigned(), 1u) << c.name;
    const json::Array& errors = reply->find("errors")->as_array();
    ASSERT_EQ(errors.size(), 1u) << c.name << ": " << **r;
    EXPECT_NE(errors[0].as_string().find(c.reason_part), std::string::npos)
        << c.name << ": " << **r;
  }
  // Nothing was made where the refused paths point.
  EXPECT_FALSE(fs::exists("exports/rel"));
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(begin_background_job(state, "next").has_value());
}

// In a resized export the next photo is opened and decoded while the current one is written, and
// the files still come one after another under names chosen in folder order; a full-size export
// takes one photo at a time.
TEST_F(ExportJpegs, AResizedExportDecodesTheNextPhotoWhileOneIsWritten) {
  add_photo("IMG_1.jpg");
  add_photo("IMG_1.jpeg", kOtherJpeg);
  add_photo("c.jpg");
  struct Case {
    const char* long_edge;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"2048",
       {"prepare IMG_1.jpg", "prepare IMG_1.jpeg", "written IMG_1.jpg", "prepare c.jpg",
        "written IMG_1-2.jpg", "written c.jpg"}},
      {"null",
       {"prepare IMG_1.jpg", "written IMG_1.jpg", "prepare IMG_1.jpeg", "written IMG_1-2.jpg",
        "prepare c.jpg", "written c.jpg"}},
  };
  for (const Case& c : cases) {
    const bool overlapped = std::string_view(c.long_edge) != "null";
    std::mutex m;
    std::condition_variable seen;
    std::vector<std::string> log;
    const auto count = [&](std::string_view what) {
      return std::count_if(log.begin(), log.end(),
                           [&](const std::string& e) { return e.starts_with(what); });
    };
    exporter->before_prepare = [&](const fs::path& source) {
      std::lock_guard lock(m);
      log.push_back("prepare " + source.filename().string());
      seen.notify_all();
    };
    exporter->after = [&](const fs::path& dest) {
      std::unique_lock lock(m);
      log.push_back("written " + dest.filename().string());
      // The next photo's first step has begun before this one's write is over (a job that takes
      // one photo at a time never gets there, and the wait gives up).
      const auto ends = count("written");
      if (overlapped && ends < 3) {
        seen.wait_for(lock, std::chrono::minutes(1), [&] { return count("prepare") > ends; });
      }
    };
    const fs::path out = dir.path() / (std::string("out-") + c.long_edge);
    auto r = run(R"({"photoIds":[],"destDir":")" + out.string() + R"(","longEdge":)" + c.long_edge +
                 R"(,"quality":90})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(**r, R"({"exported":3,"failed":0,"destDir":")" + out.string() + R"(","errors":[]})");
    EXPECT_EQ(log, c.order) << c.long_edge;
  }
}

TEST(ExportNames, StemsAndUniquePaths) {
  const std::pair<const char*, const char*> stems[] = {
      {"IMG_1.CR3", "IMG_1"}, {"a.b.tif", "a.b"}, {"scan", "scan"},  {".hidden", ".hidden"},
      {"", "photo"},          {"x/..", "photo"},  {"sub/y.jpg", "y"}};
  for (const auto& [name, stem] : stems) EXPECT_EQ(export_stem(name), stem) << name;

  testing::TempDir dir;
  EXPECT_EQ(unique_export_path(dir.path(), "p"), dir.path() / "p.jpg");
  std::ofstream(dir.path() / "p.jpg") << "";
  fs::create_directory(dir.path() / "p-2.jpg");  // a folder takes the name as well
  EXPECT_EQ(unique_export_path(dir.path(), "p"), dir.path() / "p-3.jpg");
  // A name about to be written counts as taken.
  EXPECT_EQ(unique_export_path(dir.path(), "p", dir.path() / "p-3.jpg"), dir.path() / "p-4.jpg");
}

}  // namespace
}  // namespace pelquora::app::export_jobs
