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

// Holds the file's lock from another process for `seconds`, once it has it (`started` appears).
void hold_elsewhere(const fs::path& file, const fs::path& started, const char* seconds) {
  ASSERT_EQ(std::system(("flock " + quoted(file) + " -c 'touch " + started.string() + "; sleep " +
                         seconds + "' &")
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
};

// A lock another process holds is waited for, up to the wait given, and then refused with why;
// the lock, once had, keeps that process out until it is let go.
TEST_F(MetadataFileLockTest, WaitsForAnotherHolderAndGivesUpAfterItsWait) {
  hold_elsewhere(sidecar_, started_, "0.5");
  const auto refused = MetadataFileLock::take(sidecar_, std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with(sidecar_.string() + " was kept locked by another program for "))
      << refused.error();
  const auto before = std::chrono::steady_clock::now();
  auto lock = MetadataFileLock::take(sidecar_);
  ASSERT_TRUE(lock);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  EXPECT_FALSE(free_for_another_process(sidecar_));
  *lock = MetadataFileLock();
  EXPECT_TRUE(free_for_another_process(sidecar_));
}

// A holder that renames its new file over the name while the lock is waited for: the lock that
// is given is the new file's, which keeps out a writer that opens the name now.
TEST_F(MetadataFileLockTest, FollowsTheNameToTheFileRenamedOverIt) {
  hold_elsewhere(sidecar_, started_, "0.8");
  auto waiting = std::async(std::launch::async, [&] { return MetadataFileLock::take(sidecar_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const fs::path renamed = dir_.path() / "new.xmp";
  std::ofstream(renamed) << "<x:xmpmeta><!-- the holder's write --></x:xmpmeta>";
  fs::rename(renamed, sidecar_);
  auto lock = waiting.get();
  ASSERT_TRUE(lock);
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
