// A mark saved while a batch change of the same photo runs, through the application as start-up
// composes it: the undo and the redo of the batch, sent as the page sends them, keep it in the
// file and in the session, wherever it fell between the batch's reads and writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/dispatcher.h"
#include "app/metadata/metadata_engine.h"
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

}  // namespace
}  // namespace pelquora::app::metadata
