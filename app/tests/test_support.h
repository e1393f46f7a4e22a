// Helpers shared by the application's tests: a temporary folder, an environment override, a
// recording event sink, a JPEG that declares more pixels than its stream holds, and a rewrite of
// a file in place that keeps its modified time.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/events.h"
#include "app/memory.h"
#include "trevanoke/export/jpeg_bands.h"

namespace pelquora::app::testing {

// A copy of a sample file that the test may change: the shared samples are read-only, and the
// application keeps a read-only sidecar as its owner left it.
inline void copy_writable(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::filesystem::copy_options options = {}) {
  std::filesystem::copy_file(from, to, options);
  std::filesystem::permissions(to, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

// Writes `bytes` at `at` over the file's own, in place (the same inode, its length kept unless
// the bytes run past it), and gives the file back the modified time it had, as a script's write
// and `touch -d` do: only its change time moves.
inline void rewrite_keeping_time(const std::filesystem::path& file, const std::string& bytes,
                                 std::streamoff at = 0) {
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  // A tick of the clock the file system stamps change times from.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
  }
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, was.st_ino);
  ASSERT_EQ(now.st_size, was.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  ASSERT_TRUE(now.st_ctim.tv_sec != was.st_ctim.tv_sec ||
              now.st_ctim.tv_nsec != was.st_ctim.tv_nsec);
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("pelquora-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder no file can be written into for the life of the object, as a locked card or a
// read-only share is, for root too: without root its write permission goes; as root it is bound
// read-only onto itself, else made immutable. `ok()` says whether a write there now fails.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    const std::string quoted = "'" + folder_.string() + "'";
    if (::geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::remove);
      undo_ = "chmod u+w " + quoted;
    } else if (std::system(
                   ("mount --bind -o ro " + quoted + " " + quoted + " 2>/dev/null").c_str()) == 0) {
      undo_ = "umount " + quoted;
    } else if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) == 0) {
      undo_ = "chattr -i " + quoted;
    }
    const std::filesystem::path probe = folder_ / ".probe";
    ok_ = !undo_.empty() && !std::ofstream(probe);
    std::error_code ec;
    if (!ok_) std::filesystem::remove(probe, ec);
  }
  ~UnwritableFolder() {
    if (!undo_.empty()) (void)std::system((undo_ + " 2>/dev/null").c_str());
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  std::string undo_;
  bool ok_ = false;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// A JPEG of a few hundred bytes whose frame header declares width × height: the baseline stream
// of a 16 × 16 picture with the size in its SOF changed, so that a decode of the declared size
// runs over a tiny stream (libjpeg fills what the data does not reach).
inline std::vector<uint8_t> jpeg_declaring(uint16_t width, uint16_t height) {
  std::vector<uint8_t> rgb(16 * 16 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
  trevanoke::exports::JpegEncodeSettings settings;
  settings.quality = 90;
  auto jpeg = trevanoke::exports::encode_jpeg_banded(rgb, 16, 16, settings);
  if (!jpeg) return {};
  for (std::size_t i = 2; i + 9 < jpeg->size(); ++i) {
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) {
      (*jpeg)[i + 5] = static_cast<uint8_t>(height >> 8);
      (*jpeg)[i + 6] = static_cast<uint8_t>(height);
      (*jpeg)[i + 7] = static_cast<uint8_t>(width >> 8);
      (*jpeg)[i + 8] = static_cast<uint8_t>(width);
      return std::move(*jpeg);
    }
  }
  return {};
}

// What a cache keeps for later, as a memory budget's keepers hold it: the reservations it is
// given, the oldest let go first until the room asked for is freed, and the amounts asked.
class KeptReservations final : public MemoryBudget::Keeper {
 public:
  explicit KeptReservations(MemoryBudget& budget) : budget_(budget) { budget_.add_keeper(this); }
  ~KeptReservations() override { budget_.remove_keeper(this); }
  KeptReservations(const KeptReservations&) = delete;
  KeptReservations& operator=(const KeptReservations&) = delete;
  void keep(MemoryBudget::Reservation r) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(r));
  }
  // Lets go of everything kept.
  void clear() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }
  uint64_t kept_bytes() const override {
    std::lock_guard lock(mutex_);
    uint64_t sum = 0;
    for (const auto& r : kept_) sum += r.bytes();
    return sum;
  }
  bool let_go(uint64_t bytes) override {
    std::lock_guard lock(mutex_);
    asked.push_back(bytes);
    uint64_t freed = 0;
    bool any = false;
    while (!kept_.empty() && freed < bytes) {
      freed += kept_.front().bytes();
      kept_.erase(kept_.begin());
      any = true;
    }
    return any;
  }
  std::vector<uint64_t> asked;

 private:
  MemoryBudget& budget_;
  mutable std::mutex mutex_;
  std::vector<MemoryBudget::Reservation> kept_;
};

}  // namespace pelquora::app::testing
