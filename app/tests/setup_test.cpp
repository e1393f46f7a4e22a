/*
 * Checks start-up and exit of the application: where its folders lie, what `setup_application`
 * cleans, builds and reports, and what `handle_exit` stops. Each setup test works in its own
 * TempDir and hands over SetupOptions, either without a factory, with the real one, or with a
 * ScriptedFactory that replaces chosen steps. The engine step runs before the library step, and a
 * failure in either comes back as an error instead of a state. The last test passes a FakeVision
 * through the factory and reads its counters after the exit step.
 */
#include "app/setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/jobs.h"
#include "app/recent_folders.h"
#include "app/tests/test_support.h"

namespace pelquora::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Each block holds its own ScopedEnv objects, whose destructors put the old values back at the
// closing brace, so no case sees the variables of the one before.
TEST(AppFolders, FollowTheXdgRule) {
  {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    auto f = resolve_app_folders();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data_dir, "/x/data/pelquora-editor");
    EXPECT_EQ(f->cache_dir, "/home/u/.cache/pelquora-editor");
  }
  {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv data("XDG_DATA_HOME", "relative/data");  // ignored, as the XDG rules say
    // Set but empty counts as unset, so the cache folder falls back to `.cache` below HOME.
    ScopedEnv cache("XDG_CACHE_HOME", "");
    auto f = resolve_app_folders();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data_dir, "/home/u/.local/share/pelquora-editor");
    EXPECT_EQ(f->cache_dir, "/home/u/.cache/pelquora-editor");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    // A valid cache folder does not rescue the result: with neither HOME nor XDG_DATA_HOME there
    // is no base for the data folder, and the whole call fails.
    ScopedEnv cache("XDG_CACHE_HOME", "/c");
    auto f = resolve_app_folders();
    ASSERT_FALSE(f);  // never a folder relative to the working folder
    EXPECT_NE(f.error().find("absolute"), std::string::npos);
  }
}

// Counts calls instead of setting flags, so a test can tell one call from a repeated one.
struct FakeVision : VisionService {
  int cancels = 0, shutdowns = 0;
  void cancel_download() override { ++cancels; }
  void shutdown() override { ++shutdowns; }
};

// A factory whose steps a test scripts; an empty step does what the plain factory does.
struct ScriptedFactory : ServiceFactory {
  // Tested before use, since calling an empty std::function throws. The overriding methods are
  // const, yet a scripted step may still change what its lambda captured by reference.
  std::function<std::expected<void, std::string>()> engine;
  std::shared_ptr<VisionService> vision;
  std::function<std::expected<std::vector<std::string>, std::string>()> library;

  std::expected<void, std::string> start_engine(const fs::path& data, const fs::path& cache,
                                                Services& services) const override {
    return engine ? engine() : ServiceFactory::start_engine(data, cache, services);
  }
  void start_vision(const fs::path&, Services& services) const override {
    // Assigned as it stands, without a call to the base's step: a test that sets no `vision` gets
    // a null service.
    services.vision = vision;
  }
  std::expected<std::vector<std::string>, std::string> open_library(
      const fs::path& data, Services& services) const override {
    return library ? library() : ServiceFactory::open_library(data, services);
  }
};

TEST(Setup, BuildsTheStateWithoutOptionalSubsystems) {
  TempDir dir;
  AppFolders folders{dir.path() / "data", dir.path() / "cache"};
  // Made here because the list and the stray files are written before setup runs. The cache folder
  // is left out on purpose, as setup has to create it.
  fs::create_directories(folders.data_dir);
  fs::create_directories(dir.path() / "shoot");
  // `/gone/away` does not exist, so it must be missing from the session's list after setup.
  ASSERT_TRUE(
      save_recent_folders(folders.data_dir, {(dir.path() / "shoot").string(), "/gone/away"}));
  // The stream is a temporary that closes at the end of the statement, so the file is complete and
  // no longer open when setup looks at it.
  std::ofstream(folders.data_dir / "trevanoke-Ab3dE9.partial") << "left over";
  std::ofstream(folders.data_dir / "keep.partial") << "not ours";
  // Beside the photos of a recent folder every temporary file of ours that no live writer
  // holds goes, a fresh one too: this instance holds the instance lock, so none of its kind
  // writes there. A file of the same look that is not of our exact form stays, and so does one
  // that a writer of another program holds locked.
  const fs::path stray = dir.path() / "shoot" / "trevanoke-Zz9yX8.partial";
  const fs::path fresh = dir.path() / "shoot" / "trevanoke-Fr3sh0.partial";
  const fs::path held = dir.path() / "shoot" / "trevanoke-He1d00.partial";
  // Near misses of the form that is swept: the first has `.jpg` after `.partial`, the second has
  // five characters after the dash where the swept names have six, and the third is an ordinary
  // photo.
  const std::vector<fs::path> users = {dir.path() / "shoot" / "trevanoke-Fr3sh0.partial.jpg",
                                       dir.path() / "shoot" / "trevanoke-Fr3sh.partial",
                                       dir.path() / "shoot" / "IMG_0001.jpg"};
  std::ofstream(stray) << "killed save";
  std::ofstream(fresh) << "save cut off a moment ago";
  std::ofstream(held) << "another program's live save";
  for (const fs::path& p : users) std::ofstream(p) << "the user's";
  // Ten minutes old, against `fresh` from just now; both must go, so age does not decide.
  fs::last_write_time(stray, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  // A flock belongs to the open file description, not to the process. Setup opening the same file
  // gets another description and finds it locked, so this test can play the other program. The
  // descriptor has to stay open until the checks are done, as closing it drops the lock.
  const int held_fd = ::open(held.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

  // The factory is left out, which leaves the engine, library and images services null while setup
  // still succeeds.
  auto state = setup_application(SetupOptions{folders, nullptr, fs::path("/opt/res")});
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(fs::is_directory(folders.cache_dir));
  EXPECT_EQ((*state)->library.session.recent_folders,
            std::vector<std::string>{(dir.path() / "shoot").string()});
  EXPECT_FALSE(fs::exists(folders.data_dir / "trevanoke-Ab3dE9.partial"));
  EXPECT_TRUE(fs::exists(folders.data_dir / "keep.partial"));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(held));
  for (const fs::path& p : users) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(held_fd);
  EXPECT_EQ(*(*state)->engine.resource_dir(), "/opt/res");
  EXPECT_EQ((*state)->services.engine, nullptr);
  EXPECT_EQ((*state)->services.library, nullptr);
  EXPECT_EQ((*state)->services.images, nullptr);
  // Loading the recent list opens none of its folders.
  EXPECT_FALSE((*state)->library.session.folder);
}

TEST(Setup, EngineFailureStopsBeforeTheLibrary) {
  bool library_opened = false;
  auto factory = std::make_shared<ScriptedFactory>();
  // The text given here must reach the caller behind setup's own prefix, so the message names both
  // the step and the cause.
  factory->engine = [] { return std::unexpected(std::string("no GPU and no CPU")); };
  factory->library = [&]() -> std::expected<std::vector<std::string>, std::string> {
    library_opened = true;
    return std::vector<std::string>();
  };
  TempDir dir;
  auto state =
      setup_application(SetupOptions{{dir.path() / "d", dir.path() / "c"}, nullptr, {}, factory});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "failed to initialize RAW engine: no GPU and no CPU");
  // Stays false because setup returns at the engine's error; the library step would have set it.
  EXPECT_FALSE(library_opened);
}

TEST(Setup, LibraryFailureIsReported) {
  auto factory = std::make_shared<ScriptedFactory>();
  // `engine` is left empty, so the base's step runs and has to succeed; otherwise the error would
  // carry the engine's prefix.
  factory->library = [] { return std::unexpected(std::string("database is locked")); };
  TempDir dir;
  auto state =
      setup_application(SetupOptions{{dir.path() / "d", dir.path() / "c"}, nullptr, {}, factory});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "failed to initialize Pelquora library database: database is locked");
}

TEST(Setup, DamagedLibraryStartsFreshAndTellsThePageOnce) {
  TempDir dir;
  AppFolders folders{dir.path() / "d", dir.path() / "c"};
  fs::create_directories(folders.data_dir);
  // 8192 bytes of 0x7f lack the header that an SQLite file starts with, so the file cannot be
  // opened as a database.
  std::ofstream(folders.data_dir / "library.sqlite", std::ios::binary) << std::string(8192, '\x7f');
  auto state = setup_application(SetupOptions{folders, nullptr, {}, make_service_factory()});
  ASSERT_TRUE(state) << state.error();
  EXPECT_NE((*state)->services.library, nullptr);
  EXPECT_NE((*state)->services.images, nullptr);
  // The metadata commands write through the engine context start-up created.
  EXPECT_TRUE((*state)->services.metadata != nullptr);
  ASSERT_EQ((*state)->startup_notices.size(), 1u);
  const std::string& notice = (*state)->startup_notices[0];
  EXPECT_NE(notice.find((folders.data_dir / "library.sqlite.damaged-").string()), std::string::npos)
      << notice;
  // The lambda keeps its own copy of the handle, so the commands act on the very state examined
  // here.
  Dispatcher d([s = *state] { return s; }, nullptr);
  register_all_commands(d);
  auto reply = d.run("get_startup_notices", "{}");
  ASSERT_TRUE(reply) << reply.error();
  json::Writer expected;
  expected.begin_array();
  expected.string(notice);
  expected.end_array();
  EXPECT_EQ(**reply, expected.take());
  // Told once: a page loaded again does not show it again.
  auto again = d.run("get_startup_notices", "{}");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(**again, "[]");

  // A healthy library has nothing to say.
  auto second = setup_application(SetupOptions{folders, nullptr, {}, make_service_factory()});
  ASSERT_TRUE(second) << second.error();
  // Uses the same folders again: the fresh library left by the first setup opens normally, so no
  // second notice arises.
  EXPECT_TRUE((*second)->startup_notices.empty());
}

TEST(Setup, ExitStepStopsJobsTrainingAndVision) {
  auto vision = std::make_shared<FakeVision>();
  auto factory = std::make_shared<ScriptedFactory>();
  factory->vision = vision;
  TempDir dir;
  auto state =
      setup_application(SetupOptions{{dir.path() / "d", dir.path() / "c"}, nullptr, {}, factory});
  ASSERT_TRUE(state);
  // Both handles are kept so that their cancel flags can be read after the exit step.
  auto job = begin_background_job(*state, "Exporting JPEGs");
  auto training = begin_training_job(*state, "p");
  handle_exit(**state);
  EXPECT_TRUE(job->cancel().is_cancelled());
  EXPECT_TRUE(training->cancel().is_cancelled());
  EXPECT_EQ(vision->cancels, 1);
  EXPECT_EQ(vision->shutdowns, 1);
}

}  // namespace
}  // namespace pelquora::app
