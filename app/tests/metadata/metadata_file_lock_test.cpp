// The lock of a photo's metadata file against another holder: util-linux's flock(1), which takes
// the same kind of lock from a process of its own, as another instance of the application would.
#include "app/metadata/metadata_file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::quoted;

// Whether another process could lock the file the path names now.
bool free_for_another_process(const fs::path& file) {
  return std::system(("flock -n " + quoted(file) + " true").c_str()) == 0;
}

// Holds the file's lock from another process, once it has it (`started` appears), until
// `release` appears (or a minute has gone by, so that a failed test leaves no holder behind).
void hold_elsewhere(const fs::path& file, const fs::path& started, const fs::path& release) {
  ASSERT_EQ(std::system(("flock " + quoted(file) + " -c 'touch " + started.string() +
                         "; for i in $(seq 6000); do [ -e " + release.string() +
                         " ] && break; sleep 0.01; done' &")
                            .c_str()),
            0);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fs::exists(started));
}

class MetadataFileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_files::have("flock")) GTEST_SKIP() << "no flock(1)";
    std::ofstream(sidecar_) << "<x:xmpmeta/>";
  }
  testing::TempDir dir_;
  fs::path sidecar_ = dir_.path() / "IMG_0001.xmp";
  fs::path started_ = dir_.path() / "started";
  fs::path release_ = dir_.path() / "release";
};

// Lets the other process's lock go after a while, from another thread.
std::future<void> let_go_soon(const fs::path& release) {
  return std::async(std::launch::async, [release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream{release};
  });
}

// A lock another process holds is waited for, up to the wait given, and then refused with why;
// the lock, once had, keeps that process out until it is let go.
TEST_F(MetadataFileLockTest, WaitsForAnotherHolderAndGivesUpAfterItsWait) {
  hold_elsewhere(sidecar_, started_, release_);
  const auto refused = MetadataFileLock::take(sidecar_, std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with(sidecar_.string() + " was kept locked by another program for "))
      << refused.error();
  const std::future<void> let_go = let_go_soon(release_);
  auto lock = MetadataFileLock::take(sidecar_);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(fs::exists(release_));
  EXPECT_FALSE(free_for_another_process(sidecar_));
  *lock = MetadataFileLock();
  EXPECT_TRUE(free_for_another_process(sidecar_));
}

// A holder that renames its new file over the name while the lock is waited for: the lock that
// is given is the new file's, which keeps out a writer that opens the name now.
TEST_F(MetadataFileLockTest, FollowsTheNameToTheFileRenamedOverIt) {
  hold_elsewhere(sidecar_, started_, release_);
  auto waiting = std::async(std::launch::async, [&] { return MetadataFileLock::take(sidecar_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const fs::path renamed = dir_.path() / "new.xmp";
  std::ofstream(renamed) << "<x:xmpmeta><!-- the holder's write --></x:xmpmeta>";
  fs::rename(renamed, sidecar_);
  std::ofstream{release_};
  auto lock = waiting.get();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_FALSE(free_for_another_process(sidecar_));
  *lock = MetadataFileLock();
  EXPECT_TRUE(free_for_another_process(sidecar_));
}

// A thread that holds the lock takes it again at once, and the outer lock keeps holding; where
// there is no file there is nothing to lock, and no file is made for it.
TEST_F(MetadataFileLockTest, IsTakenAgainByItsThreadAndMakesNoFile) {
  auto outer = MetadataFileLock::take(sidecar_, std::chrono::milliseconds(0));
  ASSERT_TRUE(outer);
  {
    auto inner = MetadataFileLock::take(sidecar_, std::chrono::milliseconds(0));
    ASSERT_TRUE(inner);
  }
  EXPECT_FALSE(free_for_another_process(sidecar_));
  // Another thread of the process is kept out as another process is.
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 return MetadataFileLock::take(sidecar_, std::chrono::milliseconds(20));
               }).get());
  const fs::path absent = dir_.path() / "IMG_0002.xmp";
  EXPECT_TRUE(MetadataFileLock::take(absent));
  EXPECT_FALSE(fs::exists(absent));
}

}  // namespace
}  // namespace pelquora::app::metadata
