// Saves interrupted at random moments: a child process writes a sidecar and a DNG's embedded
// packet over and over and is killed at a random time; the files it leaves are always a whole
// old or new version, never a torn one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <sys/file.h>
#include "app/metadata/dng_xmp.h"
#include "app/metadata/photo_metadata.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/interop/xmp_descriptive.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::have;
using test_files::read_file;
using test_files::run;

const fs::path kDng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";

// The child's loop: rating 1..5 in turn into the sidecar and into the DNG, until killed.
[[noreturn]] void write_forever(const fs::path& jpg, const fs::path& dng) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    PhotoWrite w;
    w.path = i % 2 ? dng : jpg;
    w.is_raw = i % 2 == 1;
    w.rating = i / 2 % 5 + 1;
    w.flag = 1;
    w.label = "Red";
    w.sliders.exposure = static_cast<float>(i % 7) * 0.25f;
    w.develop_settings = i % 3 == 0;
    (void)write_photo_metadata(basic_metadata_engine(), w);
  }
  ::_exit(0);
}

TEST(CrashSafety, KilledSavesLeaveWholeFiles) {
  if (!fs::exists(kDng)) GTEST_SKIP() << "no rawsamples";
  testing::TempDir dir;
  const fs::path jpg = dir.path() / "p.jpg";
  const fs::path dng = dir.path() / "IMG_1.dng";
  std::ofstream(jpg) << "jpeg";
  fs::copy_file(kDng, dng);
  fs::permissions(dng, fs::perms::owner_read | fs::perms::owner_write);
  const std::string original = read_file(dng);
  std::mt19937 random(1234);
  int seen_sidecar = 0;
  int seen_dng = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(jpg, dng);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    if (fs::exists(dir.path() / "p.jpg.xmp")) {
      auto d = trevanoke::interop::read_descriptive_metadata(read_file(dir.path() / "p.jpg.xmp"));
      ASSERT_TRUE(d) << "torn sidecar in round " << round << ": " << d.error().message;
      ASSERT_TRUE(d->rating && *d->rating >= 1 && *d->rating <= 5);
      ++seen_sidecar;
    }
    const std::string now = read_file(dng);
    // The photo's own bytes never change; only the header's IFD offset and the appended tail.
    ASSERT_GE(now.size(), original.size());
    ASSERT_EQ(now.compare(8, original.size() - 8, original, 8), 0) << "round " << round;
    ASSERT_TRUE(read_classic_ifd0(dng)) << "round " << round;
    if (auto packet = read_tiff_embedded_xmp(dng).value_or(std::nullopt)) {
      auto d = trevanoke::interop::read_descriptive_metadata(*packet);
      ASSERT_TRUE(d) << "torn DNG packet in round " << round;
      ++seen_dng;
    }
  }
  // The kills fell after some saves had finished.
  EXPECT_GT(seen_sidecar, 0);
  EXPECT_GT(seen_dng, 0);
  // The next save removes the staged copies the killed processes left behind, and only those.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path abandoned = dir.path() / (".pelquora-dng-tmp-" + std::to_string(gone) + "-1.dng");
  const fs::path ours =
      dir.path() / (".pelquora-dng-tmp-" + std::to_string(::getpid()) + "-999.dng");
  std::ofstream(abandoned) << "left";
  std::ofstream(ours) << "busy";
  PhotoWrite w;
  w.path = dng;
  w.is_raw = true;
  w.rating = 3;
  ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
  EXPECT_TRUE(fs::exists(ours));
  fs::remove(ours);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".pelquora-dng-tmp-"))
        << entry.path();
  }
}

// A batch of DNG saves removes the staged copies of a killed process once for the folder, not
// once for each photo, before it writes any.
TEST(CrashSafety, ABatchOfDngSavesSweepsTheFolderOnce) {
  if (!fs::exists(kDng)) GTEST_SKIP() << "no rawsamples";
  testing::TempDir dir;
  AppState state;
  MetadataWriteOrder order;
  std::vector<PendingWrite> writes;
  for (int i = 0; i < 6; ++i) {
    const fs::path dng = dir.path() / ("IMG_" + std::to_string(i) + ".dng");
    fs::copy_file(kDng, dng);
    fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
    PhotoEntry e;
    e.path = dng.native();
    e.id = dng.filename().native();
    e.is_raw = true;
    e.rating = 1 + i % 5;
    writes.push_back({e, order.next_sequence()});
  }
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path abandoned = dir.path() / (".pelquora-dng-tmp-" + std::to_string(gone) + "-1.dng");
  std::ofstream(abandoned) << "left";
  const uint64_t before = metadata_folder_listings();
  auto saved = save_photo_metadata(state, order, writes);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->embedded, writes.size());
  EXPECT_LE(metadata_folder_listings() - before, 2u);
  EXPECT_FALSE(fs::exists(abandoned));
}

// Sidecar writers killed while saving leave their temporary files behind; the next sidecar save
// in that folder removes them, and never the file of a writer still at work.
TEST(CrashSafety, TheNextSaveRemovesTheTemporaryFilesOfKilledWriters) {
  testing::TempDir dir;
  const fs::path jpg = dir.path() / "p.jpg";
  std::ofstream(jpg) << "jpeg";
  auto partials = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (trevanoke::base::is_partial_temp_file_name(e.path().filename().native())) {
        out.push_back(e.path());
      }
    }
    return out;
  };
  // Writers cut off before they renamed their file: some by a kill at a random moment, and
  // always a few that die holding a half-written file.
  std::mt19937 random(99);
  for (int round = 0; round < 10; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(jpg, jpg);
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 20000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = trevanoke::base::create_partial_temp_file(dir.path());
      if (file && ::flock(file->fd(), LOCK_EX) == 0) (void)file->write("<x:xmpmeta");
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
  }
  const std::vector<fs::path> dead = partials();
  ASSERT_GE(dead.size(), 3u);
  // Until they have lain untouched for a while they might belong to a writer that takes no lock.
  PhotoWrite w;
  w.path = jpg;
  w.rating = 2;
  ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
  EXPECT_EQ(partials().size(), dead.size());
  const auto old =
      fs::file_time_type::clock::now() - std::chrono::seconds(kDeadPartialFileSeconds + 5);
  for (const fs::path& p : dead) fs::last_write_time(p, old);
  // A writer of this process that is still at work: its file is locked.
  auto live = trevanoke::base::create_partial_temp_file(dir.path());
  ASSERT_TRUE(live);
  ASSERT_EQ(::flock(live->fd(), LOCK_EX), 0);
  fs::last_write_time(live->path(), old);
  w.rating = 4;
  ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
  EXPECT_EQ(partials(), std::vector<fs::path>{live->path()});
  auto d = trevanoke::interop::read_descriptive_metadata(read_file(dir.path() / "p.jpg.xmp"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rating, 4);
}

}  // namespace
}  // namespace pelquora::app::metadata
