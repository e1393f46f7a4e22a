#include "app/metadata/metadata_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "app/path_text.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;

namespace {

// The longest pause between two tries of a held lock: a write of another instance ends within
// milliseconds, and the waiter should follow it closely.
constexpr std::chrono::milliseconds kLongestPause{2};

// The files whose locks the calling thread holds, by device and inode.
std::vector<std::pair<dev_t, ino_t>>& held_by_thread() {
  thread_local std::vector<std::pair<dev_t, ino_t>> held;
  return held;
}

}  // namespace

std::expected<MetadataFileLock, std::string> MetadataFileLock::take(
    const fs::path& file, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  std::chrono::milliseconds pause{1};
  const auto kept_locked = [&] {
    return std::unexpected(
        path_text(file) + " was kept locked by another program for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
        " seconds; nothing was written");
  };
  for (;;) {
    // Opened for reading only: a lock taken this way changes nothing a watcher of the file sees
    // and works on a read-only mount; a FIFO put in the file's place does not block the open.
    MetadataFileLock lock;
    lock.fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (lock.fd_ < 0) return MetadataFileLock{};
    struct stat opened {};
    if (::fstat(lock.fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) return MetadataFileLock{};
    const std::pair key{opened.st_dev, opened.st_ino};
    if (std::ranges::find(held_by_thread(), key) != held_by_thread().end()) {
      return MetadataFileLock{};
    }
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // A file system that keeps no such locks (or lets none be taken through a descriptor
      // opened for reading) leaves the write to its comparison before the rename.
      if (errno != EWOULDBLOCK) return MetadataFileLock{};
      if (Clock::now() >= deadline) return kept_locked();
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
    struct stat named {};
    if (::lstat(file.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      lock.dev_ = key.first;
      lock.ino_ = key.second;
      held_by_thread().push_back(key);
      return lock;
    }
    // The holder renamed its new file over the name while this one waited: the lock that
    // counts now is the new file's.
    if (Clock::now() >= deadline) return kept_locked();
  }
}

MetadataFileLock& MetadataFileLock::operator=(MetadataFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

MetadataFileLock::~MetadataFileLock() {
  release();
}

void MetadataFileLock::release() {
  if (fd_ < 0) return;
  auto& held = held_by_thread();
  if (auto it = std::ranges::find(held, std::pair{dev_, ino_}); it != held.end()) held.erase(it);
  ::close(std::exchange(fd_, -1));
}

}  // namespace pelquora::app::metadata
