// A mark or an edit saved while a batch change of the same photo runs, or while its undo runs,
// through the application as start-up composes it: the undo and the redo of the batch, sent as
// the page sends them, keep it in the file and in the session, wherever it fell between the
// batch's reads and writes, and still set back and again what the batch set.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatcher.h"
#include "app/metadata/metadata_engine.h"
#include "app/metadata/photo_metadata.h"
#include "app/tests/metadata/external_shoot.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace test_files;

// Start-up's metadata engine, whose finder of embedded packets, once armed, calls a hook once it
// has read the armed file, before it answers.
class HookedEngine final : public MetadataEngine {
 public:
  explicit HookedEngine(std::shared_ptr<const MetadataEngine> inner) : inner_(std::move(inner)) {}
  void arm(fs::path file, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    hook_ = std::move(hook);
  }
  std::optional<RawHeaderFacts> read_raw_header(const fs::path& path) const override {
    return inner_->read_raw_header(path);
  }
  uint8_t read_exif_quarter_turns(const fs::path& path) const override {
    return inner_->read_exif_quarter_turns(path);
  }
  std::optional<std::pair<uint32_t, uint32_t>> read_image_size(
      const fs::path& path) const override {
    return inner_->read_image_size(path);
  }
  std::expected<OpenedPhotoFacts, std::string> open_photo(const fs::path& path) const override {
    return inner_->open_photo(path);
  }
  std::expected<trevanoke::interop::XmpDevelopParts, std::string> develop_parts(
      const fs::path& path, const OpenedPhotoFacts& photo, const EditSliders& sliders,
      bool incremental_white_balance, const ShownFrame& frame,
      const trevanoke::interop::XmpPacketFields& fields) const override {
    return inner_->develop_parts(path, photo, sliders, incremental_white_balance, frame, fields);
  }
  std::expected<std::optional<std::string>, std::string> find_embedded_xmp(
      const fs::path& path, bool is_raw) const override {
    auto found = inner_->find_embedded_xmp(path, is_raw);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (path == file_) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    return found;
  }

 private:
  std::shared_ptr<const MetadataEngine> inner_;
  mutable std::mutex mutex_;
  fs::path file_;
  mutable std::function<void()> hook_;
};

// The DNG keeps its marks in its own file, where it holds no packet before. While the Sync
// Batch over it reads the DNG, a rating of it is sent: saved at once where the DNG's write lock
// is free (the batch has read the DNG for its undo and not yet written it), else as soon as the
// batch's write lets it. Both answer as saved; the batch's undo and its redo keep the rating.
TEST(MarksDuringBatch, ARatingSavedWhileASyncReadsTheDngSurvivesItsUndoAndRedo) {
  if (!have_files({kDng})) GTEST_SKIP() << "no samples or exiftool";
  Shoot shoot({{kDng, "D.dng"}});
  const fs::path dng = shoot / "D.dng";
  fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
  const std::string id = shoot.id("D.dng");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  ok(d, "set_dng_metadata_mode", R"({"mode":"embed"})");
  shoot.opened = shoot.reopen();
  auto hooked = std::make_shared<HookedEngine>(shoot.state->services.metadata);
  shoot.state->services.metadata = hooked;
  const std::string before =
      bjson::write(*photo_with(*shoot.opened.find("photos"), id)->find("edits"));

  std::future<CommandResult> rated;
  const auto rate = [&](int stars) {
    return d.run("set_photo_rating", R"({"ids":[")" + id + R"("],"rating":)" +
                                         std::to_string(stars) + R"(,"dngMode":"embed"})");
  };
  hooked->arm(dng, [&] {
    const auto lock = shoot.state->engine.file_locks.lock_for(dng.native());
    const bool free = std::async(std::launch::async, [&] {
                        if (!lock->try_lock()) return false;
                        lock->unlock();
                        return true;
                      }).get();
    rated = std::async(std::launch::async, rate, 4);
    if (free) rated.wait();
  });
  const bjson::Value synced =
      ok(d, "apply_edits_batch",
         R"({"ids":[")" + id + R"("],"edits":)" + edits_with(d, id, "exposure", 0.9) +
             R"(,"groups":["light"],"includeWb":false,"dngMode":"embed"})");
  ASSERT_TRUE(rated.valid()) << "the batch did not read the DNG";
  const CommandResult rating = rated.get();
  ASSERT_TRUE(rating) << rating.error();
  ASSERT_EQ(tag(dng, "XMP-xmp:Rating"), "4");
  const bjson::Value* synced_photo = photo_with(synced, id);
  ASSERT_TRUE(synced_photo) << bjson::write(synced);
  const std::string after = bjson::write(*synced_photo->find("edits"));
  const auto exposure = [&] {
    const std::string v = tag(dng, "XMP-crs:Exposure2012");
    return v.empty() ? 0.0 : std::stod(v);
  };
  const auto shown_rating = [&] {
    return photo_with(*ok(d, "get_session", "{}").find("photos"), id)->find("rating")->as_double();
  };
  // The page's undo and redo: the edits of the step's other side, replayed from those it left.
  const auto replay = [&](const std::string& edits, const std::string& from) {
    auto r = d.run("update_photo_edits", R"({"id":")" + id +
                                             R"(","persist":true,"dngMode":"embed","edits":)" +
                                             edits + R"(,"replayFrom":)" + from + "}");
    EXPECT_TRUE(r) << r.error();
    return r ? bjson::write(*bjson::parse(**r)->find("edits")) : from;
  };
  const std::string undone = replay(before, after);
  EXPECT_EQ(tag(dng, "XMP-xmp:Rating"), "4");
  EXPECT_EQ(exposure(), 0.0);
  EXPECT_EQ(shown_rating(), 4);
  // A rating saved after the undo survives the redo too.
  ASSERT_TRUE(rate(2));
  replay(after, undone);
  EXPECT_EQ(tag(dng, "XMP-xmp:Rating"), "2");
  EXPECT_DOUBLE_EQ(exposure(), 0.9);
  EXPECT_EQ(shown_rating(), 2);
}

// A photo of a shoot, with the mode its DNG's marks are kept in, and the file they are in.
struct Kept {
  fs::path sample;
  const char* name;
  const char* mode;
  const char* file;
};
const Kept kKept[] = {{kRaw, "A.CR2", "sidecar", "A.xmp"}, {kDng, "D.dng", "embed", "D.dng"}};

// One photo opened as start-up composes the application, with a hook each write of the photo
// calls once armed, before it takes its file's lock.
struct OnePhoto {
  Shoot shoot;
  const Kept& kept;
  fs::path file;
  std::string id;
  std::mutex mutex;
  std::function<void()> armed;  // under mutex

  explicit OnePhoto(const Kept& k) : shoot({{k.sample, k.name}}), kept(k) {
    file = shoot / k.file;
    fs::permissions(shoot / k.name, fs::perms::owner_write, fs::perm_options::add);
    id = shoot.id(k.name);
    set_photo_write_hook([this](const std::string& photo) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        if (photo == id) hook = std::exchange(armed, nullptr);
      }
      if (hook) hook();
    });
  }
  ~OnePhoto() { set_photo_write_hook(nullptr); }
  void open() {
    shoot.open();
    ok(*shoot.app, "set_dng_metadata_mode", std::string(R"({"mode":")") + kept.mode + "\"}");
    shoot.opened = shoot.reopen();
  }
  void arm(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    armed = std::move(hook);
  }
  // Runs a command on another thread and waits for it: what a hook sends.
  CommandResult run(const std::string& command, const std::string& args) {
    return std::async(std::launch::async, [&] { return shoot.app->run(command, args); }).get();
  }
  std::string mode_arg() const { return std::string(R"(,"dngMode":")") + kept.mode + "\""; }
  std::string edits() {
    return bjson::write(
        *photo_with(*ok(*shoot.app, "get_session", "{}").find("photos"), id)->find("edits"));
  }
  double shown(const char* key) {
    return photo_with(*ok(*shoot.app, "get_session", "{}").find("photos"), id)
        ->find(key)
        ->as_double();
  }
  double shown_edit(const char* key) {
    return photo_with(*ok(*shoot.app, "get_session", "{}").find("photos"), id)
        ->find("edits")
        ->find(key)
        ->as_double();
  }
  double in_file(const std::string& name) {
    const std::string v = tag(file, name);
    return v.empty() ? 0.0 : std::stod(v);
  }
  // A Sync Batch setting the exposure alone: the edits it leaves.
  std::string sync_exposure(double exposure) {
    auto r =
        run("apply_edits_batch", R"({"ids":[")" + id + R"("],"edits":)" +
                                     edits_json_with(edits(), "exposure", exposure) +
                                     R"(,"groups":["light"],"includeWb":false)" + mode_arg() + "}");
    EXPECT_TRUE(r) << r.error();
    if (!r) return "{}";
    const bjson::Value reply = *bjson::parse(**r);
    return bjson::write(*photo_with(reply, id)->find("edits"));
  }
  // The page's save of a slider, and its undo and redo of a step: the reply.
  CommandResult save_edits(const std::string& edits,
                           const std::optional<std::string>& replay_from = std::nullopt) {
    return shoot.app->run("update_photo_edits",
                          R"({"id":")" + id + R"(","persist":true,"edits":)" + edits +
                              (replay_from ? R"(,"replayFrom":)" + *replay_from : "") + mode_arg() +
                              "}");
  }
};

std::string edits_of(const CommandResult& reply) {
  if (!reply) return "{}";
  const bjson::Value v = *bjson::parse(**reply);
  const bjson::Value* photo = v.find("photo") ? v.find("photo") : &v;
  return bjson::write(*photo->find("edits"));
}

// A slider saved while a Sync Batch over the photo runs: the Sync's session change falls after
// the slider's and its write before the slider's own, which it carries (that write is dropped
// as made). The slider answers as saved; the Sync's undo and its redo keep the slider's change
// in the file and in the session, and set the exposure the Sync set back and again.
TEST(MarksDuringBatch, AnEditAWriteOfASyncCarriedSurvivesTheSyncsUndoAndRedo) {
  for (const Kept& k : kKept) {
    SCOPED_TRACE(k.name);
    if (!have_files({k.sample})) GTEST_SKIP() << "no samples or exiftool";
    OnePhoto photo(k);
    ASSERT_NO_FATAL_FAILURE(photo.open());
    // The file holds the photo's edits from a save before.
    ASSERT_TRUE(photo.save_edits(edits_json_with(photo.edits(), "contrast", 10)));
    const std::string slid = edits_json_with(photo.edits(), "saturation", 30);
    std::string synced;
    photo.arm([&] { synced = photo.sync_exposure(0.9); });
    const CommandResult slider = photo.save_edits(slid);
    ASSERT_TRUE(slider) << slider.error();
    ASSERT_NE(synced, "") << "the slider's write was not reached";
    ASSERT_EQ(photo.in_file("XMP-crs:Saturation"), 30);
    ASSERT_DOUBLE_EQ(photo.in_file("XMP-crs:Exposure2012"), 0.9);

    const CommandResult undone = photo.save_edits(slid, synced);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(photo.in_file("XMP-crs:Saturation"), 30);
    EXPECT_EQ(photo.in_file("XMP-crs:Contrast2012"), 10);
    EXPECT_EQ(photo.in_file("XMP-crs:Exposure2012"), 0);
    EXPECT_EQ(photo.shown_edit("saturation"), 30);
    EXPECT_EQ(photo.shown_edit("exposure"), 0);
    const CommandResult redone = photo.save_edits(synced, edits_of(undone));
    ASSERT_TRUE(redone) << redone.error();
    EXPECT_EQ(photo.in_file("XMP-crs:Saturation"), 30);
    EXPECT_DOUBLE_EQ(photo.in_file("XMP-crs:Exposure2012"), 0.9);
    EXPECT_EQ(photo.shown_edit("saturation"), 30);
  }
}

// A rating sent once the Sync's undo has changed the session, whose write reaches the file
// before the undo's: the undo still sets the exposure back in the file, under the rating, and
// its redo sets it again.
TEST(MarksDuringBatch, AnUndoALaterMarkReachesTheFileBeforeStillSetsItsEditsBack) {
  for (const Kept& k : kKept) {
    SCOPED_TRACE(k.name);
    if (!have_files({k.sample})) GTEST_SKIP() << "no samples or exiftool";
    OnePhoto photo(k);
    ASSERT_NO_FATAL_FAILURE(photo.open());
    const std::string before = photo.edits();
    const std::string synced = photo.sync_exposure(0.9);
    ASSERT_DOUBLE_EQ(photo.in_file("XMP-crs:Exposure2012"), 0.9);
    std::optional<CommandResult> rated;
    photo.arm([&] {
      rated = photo.run("set_photo_rating",
                        R"({"ids":[")" + photo.id + R"("],"rating":4)" + photo.mode_arg() + "}");
    });
    const CommandResult undone = photo.save_edits(before, synced);
    ASSERT_TRUE(rated) << "the undo's write was not reached";
    ASSERT_TRUE(*rated) << rated->error();
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(photo.in_file("XMP-xmp:Rating"), 4);
    EXPECT_EQ(photo.in_file("XMP-crs:Exposure2012"), 0);
    EXPECT_EQ(photo.shown("rating"), 4);
    EXPECT_EQ(photo.shown_edit("exposure"), 0);
    const CommandResult redone = photo.save_edits(synced, edits_of(undone));
    ASSERT_TRUE(redone) << redone.error();
    EXPECT_EQ(photo.in_file("XMP-xmp:Rating"), 4);
    EXPECT_DOUBLE_EQ(photo.in_file("XMP-crs:Exposure2012"), 0.9);
  }
}

}  // namespace
}  // namespace pelquora::app::metadata
