// Two photos of one name in one folder, IMG_7002.CR2 and IMG_7002.DNG, both find the sidecar
// IMG_7002.xmp, through the application as start-up composes it. Where DNGs keep their marks in
// sidecars the two share it: a write of one shows on the other at once, and the undo of a batch
// over both puts the file back once, byte for byte. Where DNGs keep their marks in their own
// file, the DNG takes nothing from the CR2's sidecar. And the undo of a batch that made a
// sidecar removes it only while it is what the batch wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/export_jobs/external_edit.h"
#include "app/export_jobs/external_editors.h"
#include "app/library/session.h"
#include "app/metadata/photo_metadata.h"
#include "app/metadata/xmp_stamps.h"
#include "app/tests/metadata/external_shoot.h"
#include "app/tests/raw_engine/raw_engine_test_support.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace test_files;

// The CR2's Lightroom sidecar, made its own by exiftool: its raw file name, keywords, a headline,
// three stars and an exposure.
void write_cr2_sidecar(const fs::path& sidecar) {
  testing::copy_writable(kLightroom, sidecar);
  fs::permissions(sidecar, fs::perms::owner_write, fs::perm_options::add);
  exiftool_sets(sidecar,
                "-XMP-crs:RawFileName=IMG_7002.CR2 -XMP-dc:Subject=harbour -XMP-dc:Subject=dawn "
                "'-XMP-photoshop:Headline=Boats at dawn' -XMP-xmp:Rating=3 "
                "-XMP-crs:Exposure2012=+0.30");
}

// The shoot of the two photos and the CR2's sidecar, opened with DNG marks `mode` ("embed" or
// "sidecar").
struct Pair {
  Shoot shoot{{kRaw, "IMG_7002.CR2"}, {kDng, "IMG_7002.DNG"}};
  std::string cr2 = shoot.id("IMG_7002.CR2");
  std::string dng = shoot.id("IMG_7002.DNG");
  std::string mode;
  std::string in_mode;

  explicit Pair(std::string m) : mode(std::move(m)), in_mode(R"(,"dngMode":")" + mode + R"("})") {
    for (const char* name : {"IMG_7002.CR2", "IMG_7002.DNG"})
      fs::permissions(shoot / name, fs::perms::owner_write, fs::perm_options::add);
    write_cr2_sidecar(shoot / "IMG_7002.xmp");
  }
  void open() {
    ASSERT_NO_FATAL_FAILURE(shoot.open());
    ok(*shoot.app, "set_dng_metadata_mode", R"({"mode":")" + mode + R"("})");
    shoot.opened = shoot.reopen();
  }
  Dispatcher& d() { return *shoot.app; }
  bjson::Value photo(const std::string& id) {
    const bjson::Value session = ok(d(), "get_session", "{}");
    const bjson::Value* p = photo_with(session, id);
    return p ? *p : bjson::Value();
  }
  double exposure(const std::string& id) {
    return photo(id).find("edits")->find("exposure")->as_double();
  }
  double rating(const std::string& id) { return photo(id).find("rating")->as_double(); }
  // The session's photo as the engine renders it.
  PhotoEntry entry(const std::string& id) {
    std::lock_guard lock(shoot.state->library.session_mutex);
    return library::find_session_photo(shoot.state->library.session, id).value_or(PhotoEntry{});
  }
  // The file the DNG's marks are read from in this mode.
  fs::path dng_file() const {
    return mode == "sidecar" ? shoot / "IMG_7002.xmp" : shoot / "IMG_7002.DNG";
  }
};

// The XMP properties of a file as exiftool reads them.
std::string xmp_of(const fs::path& file) {
  return run("exiftool -q -q -m -a -s -XMP:all " + quoted(file));
}

double tag_or_zero(const fs::path& file, const std::string& name) {
  const std::string v = tag(file, name);
  return v.empty() ? 0.0 : std::stod(v);
}

// A Sync over both photos and its undo, as the page sends it (each photo's undo at once): no
// photo is refused, the sidecar comes back byte for byte, and each photo shows what its file
// holds.
TEST(SharedSidecar, TheUndoOfASyncOverBothPutsTheSidecarBackOnce) {
  if (!have_files({kRaw, kDng, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  for (const char* mode : {"sidecar", "embed"}) {
    SCOPED_TRACE(mode);
    Pair pair(mode);
    ASSERT_NO_FATAL_FAILURE(pair.open());
    const std::string sidecar_before = read_file(pair.shoot / "IMG_7002.xmp");
    const std::string cr2_before = bjson::write(*pair.photo(pair.cr2).find("edits"));
    const std::string dng_edits_before = bjson::write(*pair.photo(pair.dng).find("edits"));
    const std::string synced_edits = edits_with(pair.d(), pair.cr2, "exposure", 1.25);
    ok(pair.d(), "apply_edits_batch",
       R"({"ids":[")" + pair.cr2 + R"(",")" + pair.dng + R"("],"edits":)" + synced_edits +
           R"(,"includeWb":false)" + pair.in_mode);
    EXPECT_DOUBLE_EQ(tag_or_zero(pair.shoot / "IMG_7002.xmp", "XMP-crs:Exposure2012"), 1.25);
    EXPECT_DOUBLE_EQ(pair.exposure(pair.cr2), 1.25);
    EXPECT_DOUBLE_EQ(pair.exposure(pair.dng), 1.25);

    auto undo = [&](const std::string& id, const std::string& edits) {
      return std::async(std::launch::async, [&pair, id, edits] {
        return pair.d().run(
            "update_photo_edits",
            R"({"id":")" + id + R"(","persist":true,"edits":)" + edits + pair.in_mode);
      });
    };
    auto cr2_undo = undo(pair.cr2, cr2_before);
    auto dng_undo = undo(pair.dng, dng_edits_before);
    for (auto* f : {&cr2_undo, &dng_undo}) {
      auto r = f->get();
      EXPECT_TRUE(r) << (r ? "" : r.error());
    }
    EXPECT_EQ(read_file(pair.shoot / "IMG_7002.xmp"), sidecar_before);
    EXPECT_DOUBLE_EQ(pair.exposure(pair.cr2), 0.30);
    EXPECT_DOUBLE_EQ(pair.exposure(pair.dng), tag_or_zero(pair.dng_file(), "XMP-crs:Exposure2012"));
    if (std::string(mode) == "embed") {
      EXPECT_EQ(xmp_of(pair.shoot / "IMG_7002.DNG"), xmp_of(kDng));
    }
  }
}

// A Paste, a Sync Batch, an Auto-Adjust or an AI crop over both photos of the shared sidecar,
// each edited before, then the page's undo, its redo and its undo again, each sending both
// photos' at once or one after the other: each time the sidecar is byte for byte what it held
// before the step, or what the step wrote.
TEST(SharedSidecar, UndoAndRedoOfABatchOverBothGiveTheSidecarBackByteForByte) {
  const fs::path starter = "data/ai_adjust_starter/natural-and-clean-starter.pqprofile";
  if (!have_files({kRaw, kDng, kLightroom, starter})) GTEST_SKIP() << "no samples or exiftool";
  const auto ids = [](Pair& pair) { return R"([")" + pair.cr2 + R"(",")" + pair.dng + R"("])"; };
  const struct Kind {
    const char* name;
    std::function<bjson::Value(Pair&)> run;
  } kinds[] = {
      {"paste",
       [&](Pair& pair) {
         return ok(pair.d(), "apply_edits_batch",
                   R"({"ids":)" + ids(pair) + R"(,"edits":)" +
                       edits_with(pair.d(), pair.cr2, "exposure", 0.8) +
                       R"(,"includeWb":true,"dngMode":"sidecar"})");
       }},
      {"sync batch",
       [&](Pair& pair) {
         return ok(pair.d(), "apply_edits_batch",
                   R"({"ids":)" + ids(pair) + R"(,"edits":)" +
                       edits_with(pair.d(), pair.cr2, "exposure", 0.8) +
                       R"(,"groups":["light"],"includeWb":false,"dngMode":"sidecar"})");
       }},
      {"auto-adjust",
       [&](Pair& pair) {
         const fs::path starters = pair.shoot.state->data_dir / "ai-profiles" / "starter-profiles";
         fs::create_directories(starters);
         fs::copy_file(starter, starters / starter.filename(), fs::copy_options::skip_existing);
         return ok(pair.d(), "run_ai_auto_adjust",
                   R"({"photoIds":)" + ids(pair) +
                       R"(,"dngMode":"sidecar","options":{"visionAssist":false},)"
                       R"("recordFolderRun":false})");
       }},
      {"AI crop",
       [&](Pair& pair) {
         return ok(
             pair.d(), "run_ai_crop",
             R"({"photoIds":)" + ids(pair) + R"(,"dngMode":"sidecar","cropMode":"ruleOfThirds"})");
       }},
  };
  std::vector<std::pair<const Kind*, bool>> steps;
  for (const bool together : {true, false}) {
    for (const Kind& kind : kinds) steps.emplace_back(&kind, together);
  }
  for (const auto& [kind, together] : steps) {
    SCOPED_TRACE(kind->name);
    SCOPED_TRACE(together ? "at once" : "one after the other");
    Pair pair("sidecar");
    ASSERT_NO_FATAL_FAILURE(pair.open());
    const fs::path sidecar = pair.shoot / "IMG_7002.xmp";
    // Both photos have edits of their own first.
    for (const auto& [id, key] : {std::pair{pair.cr2, "contrast"}, std::pair{pair.dng, "clarity"}})
      ok(pair.d(), "update_photo_edits",
         R"({"id":")" + id + R"(","persist":true,"dngMode":"sidecar","edits":)" +
             edits_with(pair.d(), id, key, 12) + "}");
    // The page's undo entries: each photo's edits before the step and as its reply gave them.
    std::map<std::string, std::string> before, after;
    for (const std::string& id : {pair.cr2, pair.dng})
      before[id] = bjson::write(*pair.photo(id).find("edits"));
    const std::string held_before = read_file(sidecar);
    const bjson::Value reply = kind->run(pair);
    for (const std::string& id : {pair.cr2, pair.dng}) {
      const bjson::Value* p = photo_with(reply, id);
      ASSERT_TRUE(p) << bjson::write(reply);
      after[id] = bjson::write(*p->find("edits"));
    }
    const std::string written = read_file(sidecar);
    ASSERT_NE(written, held_before);
    for (const bool undo : {true, false, true}) {
      SCOPED_TRACE(undo ? "undo" : "redo");
      std::map<std::string, std::future<CommandResult>> sent;
      for (const std::string& id : {pair.cr2, pair.dng}) {
        const std::string body = R"({"id":")" + id +
                                 R"(","persist":true,"dngMode":"sidecar","edits":)" +
                                 (undo ? before[id] : after[id]) + R"(,"replayFrom":)" +
                                 (undo ? after[id] : before[id]) + "}";
        sent[id] = std::async(std::launch::async,
                              [&pair, body] { return pair.d().run("update_photo_edits", body); });
        if (!together) sent[id].wait();
      }
      for (auto& [id, f] : sent) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error();
        // The page's entry takes the side the reply gives.
        (undo ? before : after)[id] = bjson::write(*bjson::parse(**r)->find("edits"));
      }
      EXPECT_TRUE(read_file(sidecar) == (undo ? held_before : written))
          << "the sidecar is not what it held " << (undo ? "before the step" : "after it");
    }
  }
}

// The batch's writes of the two take the shared sidecar's lock in the order its workers reach
// it: where the DNG's (the later change) comes first, the CR2's older one is dropped, and the
// file holds the DNG's write alone. The CR2 still has the shared snapshot to undo from, with the
// file as the DNG's write left it, so that its undo puts the file back rather than writing it.
TEST(SharedSidecar, APhotoWhoseWriteTheOthersOvertookKeepsTheSharedSnapshot) {
  const pelquora::app::testing::TempDir dir;
  const fs::path sidecar = dir.path() / "IMG_7002.xmp";
  { std::ofstream(sidecar) << "the batch's write"; }
  PhotoEntry cr2, dng;
  cr2.id = "cr2";
  dng.id = "dng";
  cr2.edits.exposure = dng.edits.exposure = 1.25f;
  EditSliders before;
  before.exposure = 0.30f;
  // The save gives both photos the file's one record: what its first write found, and the
  // file as its last left it.
  BatchSnapshots::Taken taken;
  for (const PhotoEntry* p : {&cr2, &dng}) {
    taken[p->id] =
        BatchSnapshot{.file = sidecar, .text = "as it was", .written = sidecar_stamp(sidecar)};
  }
  BatchSnapshots snapshots;
  snapshots.keep(with_edits_before(std::move(taken), {{cr2.id, before}, {dng.id, before}}),
                 {cr2, dng});
  for (const PhotoEntry* p : {&cr2, &dng}) {
    SCOPED_TRACE(p->id);
    const auto snap = snapshots.to_restore(*p, before);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->text, "as it was");
    EXPECT_TRUE(stamp_agrees(snap->written, sidecar_stamp(sidecar)));
  }
}

// Where the two share the sidecar, a write of one shows on the other at once, and the other's
// next write is the application's own, not another program's taken up.
TEST(SharedSidecar, AWriteOfOneShowsOnTheOtherAtOnce) {
  if (!have_files({kRaw, kDng, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Pair pair("sidecar");
  ASSERT_NO_FATAL_FAILURE(pair.open());
  EXPECT_EQ(pair.rating(pair.dng), 3);
  const bjson::Value rated = ok(pair.d(), "set_photo_rating",
                                R"({"ids":[")" + pair.cr2 + R"("],"rating":5)" + pair.in_mode);
  EXPECT_EQ(tag(pair.shoot / "IMG_7002.xmp", "XMP-xmp:Rating"), "5");
  EXPECT_EQ(pair.rating(pair.dng), 5);
  const bjson::Value* in_reply = photo_with(rated, pair.dng);
  ASSERT_TRUE(in_reply) << bjson::write(rated);
  EXPECT_EQ(in_reply->find("rating")->as_double(), 5);

  const std::string edits = edits_with(pair.d(), pair.cr2, "exposure", 0.8);
  ok(pair.d(), "update_photo_edits",
     R"({"id":")" + pair.cr2 + R"(","persist":true,"edits":)" + edits + pair.in_mode);
  EXPECT_DOUBLE_EQ(pair.exposure(pair.dng), 0.8);
  // The DNG's pick keeps the CR2's exposure and rating in the file and shows them.
  ok(pair.d(), "set_photo_flag", R"({"ids":[")" + pair.dng + R"("],"flag":1)" + pair.in_mode);
  EXPECT_DOUBLE_EQ(tag_or_zero(pair.shoot / "IMG_7002.xmp", "XMP-crs:Exposure2012"), 0.8);
  EXPECT_EQ(tag(pair.shoot / "IMG_7002.xmp", "XMP-xmp:Rating"), "5");
  EXPECT_EQ(pair.photo(pair.cr2).find("flag")->as_double(), 1);
  EXPECT_DOUBLE_EQ(pair.exposure(pair.cr2), 0.8);
}

// Where DNGs keep their marks in their own file, the DNG shows none of the CR2's sidecar, and its
// first write puts none of it into the DNG.
TEST(SharedSidecar, ADngWithItsMarksInItsFileTakesNothingFromTheCr2sSidecar) {
  if (!have_files({kRaw, kDng, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Pair pair("embed");
  ASSERT_NO_FATAL_FAILURE(pair.open());
  EXPECT_EQ(pair.rating(pair.dng), 0);
  EXPECT_EQ(pair.rating(pair.cr2), 3);
  EXPECT_DOUBLE_EQ(pair.exposure(pair.dng), 0.0);
  const std::string sidecar = read_file(pair.shoot / "IMG_7002.xmp");
  ok(pair.d(), "set_photo_flag", R"({"ids":[")" + pair.dng + R"("],"flag":1)" + pair.in_mode);
  const fs::path dng = pair.shoot / "IMG_7002.DNG";
  EXPECT_EQ(tag(dng, "XMP-digiKam:PickLabel"), "3");
  for (const char* name : {"XMP-dc:Subject", "XMP-photoshop:Headline"}) {
    EXPECT_EQ(tag(dng, name), "") << name;
  }
  // The block of marks a first pick writes holds no stars.
  EXPECT_EQ(tag(dng, "XMP-xmp:Rating"), "0");
  EXPECT_EQ(read_file(pair.shoot / "IMG_7002.xmp"), sidecar);
  // A write of the CR2 changes nothing of the DNG.
  ok(pair.d(), "set_photo_rating", R"({"ids":[")" + pair.cr2 + R"("],"rating":5)" + pair.in_mode);
  EXPECT_EQ(pair.rating(pair.dng), 0);
  EXPECT_EQ(pair.photo(pair.dng).find("flag")->as_double(), 1);
  const bjson::Value reopened = pair.shoot.reopen();
  EXPECT_EQ(photo_with(reopened, pair.dng)->find("rating")->as_double(), 0);
  EXPECT_EQ(photo_with(reopened, pair.cr2)->find("rating")->as_double(), 5);
}

// Whether a picture has colour: a render in black and white has none.
bool in_colour(const std::expected<JpegBytes, ImageError>& jpeg) {
  if (!jpeg) return false;
  const auto image = raw_engine::testing::djpeg(*jpeg);
  if (!image) return false;
  int most = 0;
  for (std::size_t i = 0; i + 2 < image->bytes.size(); i += 3) {
    const int r = image->bytes[i], g = image->bytes[i + 1], b = image->bytes[i + 2];
    most = std::max({most, std::abs(r - g), std::abs(g - b), std::abs(r - b)});
  }
  return most > 24;
}

// Where DNGs keep their marks in their own file, nothing of the CR2's sidecar reaches the DNG's
// pictures or its file: with the sidecar's black and white, the DNG's preview and its edited
// thumbnail keep their colour, a change that leaves its sliders as they are leaves it unedited,
// and its develop write puts no black and white into the DNG. The CR2 renders the sidecar's.
TEST(SharedSidecar, ADngWithItsMarksInItsFileRendersNothingOfTheCr2sSidecar) {
  if (!have_files({kRaw, kDng, kLightroom}) || !raw_engine::testing::have_tool("djpeg"))
    GTEST_SKIP() << "no samples, exiftool or djpeg";
  Pair pair("embed");
  exiftool_sets(pair.shoot / "IMG_7002.xmp", "-XMP-crs:ConvertToGrayscale=True");
  ASSERT_NO_FATAL_FAILURE(pair.open());
  AppState& state = *pair.shoot.state;
  const PhotoEngine& engine = *state.services.engine;
  const uint64_t generation = state.library.folder_generation.load();
  EXPECT_FALSE(in_colour(
      engine.render_preview_image(state, generation, pair.entry(pair.cr2), 256, false, nullptr)));
  EXPECT_TRUE(in_colour(
      engine.render_preview_image(state, generation, pair.entry(pair.dng), 256, false, nullptr)));

  const std::string unchanged = bjson::write(*pair.photo(pair.dng).find("edits"));
  const bjson::Value kept =
      ok(pair.d(), "update_photo_edits",
         R"({"id":")" + pair.dng + R"(","persist":false,"edits":)" + unchanged + pair.in_mode);
  EXPECT_FALSE(kept.find("edited")->as_bool()) << bjson::write(kept);

  const std::string edits = edits_with(pair.d(), pair.dng, "exposure", 0.5);
  ok(pair.d(), "update_photo_edits",
     R"({"id":")" + pair.dng + R"(","persist":true,"edits":)" + edits + pair.in_mode);
  const fs::path dng = pair.shoot / "IMG_7002.DNG";
  EXPECT_DOUBLE_EQ(tag_or_zero(dng, "XMP-crs:Exposure2012"), 0.5);
  EXPECT_NE(tag(dng, "XMP-crs:ConvertToGrayscale"), "True");
  EXPECT_TRUE(in_colour(engine.render_thumbnail_image(state, pair.entry(pair.dng), 160)));
  EXPECT_TRUE(in_colour(
      engine.render_preview_image(state, generation, pair.entry(pair.dng), 256, false, nullptr)));
}

// Every writer of marks shows a write to the shared sidecar on the other photo at once, and the
// page learns of it: a cull's stars over both, where the two photos' verdicts differ, leave both
// showing the one sidecar's; an edit of one, which the command answers alone, sends the other
// to the page; and Edit in External Editor, taking up the sidecar another program changed, shows
// it on both.
TEST(SharedSidecar, EveryWriterShowsTheSharedSidecarOnBoth) {
  if (!have_files({kRaw, kDng, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Pair pair("sidecar");
  ASSERT_NO_FATAL_FAILURE(pair.open());
  const fs::path sidecar = pair.shoot / "IMG_7002.xmp";
  auto both_show_the_sidecar = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::string rating = tag(sidecar, "XMP-xmp:Rating");
    for (const std::string& id : {pair.cr2, pair.dng}) {
      const bjson::Value photo = pair.photo(id);
      EXPECT_EQ(std::to_string(static_cast<int>(photo.find("rating")->as_double())),
                rating.empty() ? "0" : rating)
          << bjson::write(photo);
      EXPECT_TRUE(photo.find("xmpSynced")->as_bool()) << bjson::write(photo);
    }
  };

  {
    auto session = pair.shoot.state->library.edit_session();
    for (PhotoEntry& p : session->photos) {
      p.cull = CullResult{};
      p.cull->status = p.id == pair.cr2 ? CullStatus::kKeep : CullStatus::kBlurry;
    }
  }
  ok(pair.d(), "apply_cull_flags",
     R"({"includeRomantic":true,"markMode":"star","selectionStars":4,"dngMode":"sidecar"})");
  both_show_the_sidecar("cull");

  pair.shoot.events->events.clear();
  const std::string edits = edits_with(pair.d(), pair.cr2, "exposure", 0.6);
  ok(pair.d(), "update_photo_edits",
     R"({"id":")" + pair.cr2 + R"(","persist":true,"edits":)" + edits + pair.in_mode);
  bool told = false;
  for (const auto& [name, payload] : pair.shoot.events->events) {
    if (name != "shared-xmp-shown") continue;
    const auto photos = bjson::parse(payload);
    ASSERT_TRUE(photos) << payload;
    const bjson::Value* dng = photo_with(*photos, pair.dng);
    told = dng && dng->find("edits")->find("exposure")->as_double() == 0.6;
  }
  EXPECT_TRUE(told);

  const fs::path editor = pair.shoot.dir.path() / "quiet-editor";
  std::ofstream(editor) << "#!/bin/sh\nexit 0\n";
  fs::permissions(editor, fs::perms::owner_all);
  ASSERT_TRUE(export_jobs::save_external_editor_config_file(
      pair.shoot.state->data_dir, {{{editor.string(), "Quiet"}}, "srgb"}));
  exiftool_sets(sidecar, "-XMP-xmp:Rating=2");
  const bjson::Value reply =
      ok(pair.d(), "edit_in_external_editor", R"({"photoIds":[")" + pair.cr2 + R"("]})");
  for (const std::string& id : {pair.cr2, pair.dng}) {
    const bjson::Value* photo = photo_with(reply, id);
    ASSERT_TRUE(photo) << bjson::write(reply);
    EXPECT_EQ(photo->find("rating")->as_double(), 2) << bjson::write(*photo);
  }
}

// The CR2's write of the shared sidecar, seen by the watch of the DNG before the write's end
// shows it on the DNG (between save_photo_metadata and mark_saved, where a pass of the watch can
// fall): the watch takes it for the application's own and reloads nothing, and the DNG then
// shows the write as the end of the save gives it.
TEST(SharedSidecar, TheWatchTakesTheCr2sWriteOfTheSharedSidecarForTheApplicationsOwn) {
  if (!have_files({kRaw, kDng, kLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Pair pair("sidecar");
  ASSERT_NO_FATAL_FAILURE(pair.open());
  AppState& state = *pair.shoot.state;
  const uint64_t generation = state.library.folder_generation.load();
  PhotoEntry cr2 = pair.entry(pair.cr2);
  cr2.rating = 5;
  MetadataWriteOrder order;
  SaveOptions options;
  options.dng_sidecar = true;
  const auto saved = save_photo_metadata(
      state, metadata_engine_of(state), order,
      {{cr2, order.next_sequence(),
        std::make_shared<const PhotoChange>([](PhotoEntry& p) { p.rating = 5; })}},
      options);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(tag(pair.shoot / "IMG_7002.xmp", "XMP-xmp:Rating"), "5");
  for (const std::string& id : {pair.cr2, pair.dng}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(export_jobs::take_up_changed_xmp(state, generation, id),
              export_jobs::XmpTakeUp::kNone);
  }
  EXPECT_EQ(pair.rating(pair.dng), 3);
  (void)mark_saved(state, metadata_engine_of(state), generation, *saved, true);
  EXPECT_EQ(pair.rating(pair.dng), 5);
  EXPECT_TRUE(pair.photo(pair.dng).find("xmpSynced")->as_bool());
}

// The undo of a batch that made a sidecar compares it with what the batch wrote just before
// removing it: another program's sidecar written then stays, with the values it holds, and the
// undo answers the photo with the notice that names it as not restored.
TEST(SharedSidecar, TheUndoKeepsASidecarAnotherProgramWroteJustBeforeItsRemoval) {
  if (!have_files({kJpeg, kOtherLightroom})) GTEST_SKIP() << "no samples or exiftool";
  Shoot shoot({{kJpeg, "A.jpg"}});
  const std::string a = shoot.id("A.jpg");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  const std::string before =
      bjson::write(*photo_with(*shoot.opened.find("photos"), a)->find("edits"));
  sync_one(d, a, "blacks", 30);
  const fs::path sidecar = shoot / "A.jpg.xmp";
  ASSERT_TRUE(fs::exists(sidecar));
  // The other program writes its sidecar, with Blacks of its own, at the undo's last look at the
  // file.
  bool written = false;
  set_sidecar_check_hook([&](const fs::path& p) {
    if (written || p != sidecar) return;
    written = true;
    testing::copy_writable(kOtherLightroom, sidecar, fs::copy_options::overwrite_existing);
  });
  auto undone =
      d.run("update_photo_edits", R"({"id":")" + a + R"(","persist":true,"edits":)" + before + "}");
  set_sidecar_check_hook(nullptr);
  ASSERT_TRUE(undone) << undone.error();
  const bjson::Value answered = *bjson::parse(**undone);
  const bjson::Value* notice = answered.find("notRestored");
  ASSERT_TRUE(notice->is_string()) << **undone;
  EXPECT_NE(notice->as_string().find("A.jpg was not restored"), std::string::npos) << **undone;
  EXPECT_NE(notice->as_string().find("changed by another program"), std::string::npos);
  ASSERT_TRUE(fs::exists(sidecar));
  // What that program wrote stays, the Blacks the batch had set among it.
  for (const char* name : {"XMP-crs:Exposure2012", "XMP-crs:Temperature", "XMP-crs:Blacks2012",
                           "XMP-crs:ConvertToGrayscale", "XMP-crs:RawFileName"}) {
    EXPECT_EQ(tag(sidecar, name), tag(kOtherLightroom, name)) << name;
  }
}

}  // namespace
}  // namespace pelquora::app::metadata
