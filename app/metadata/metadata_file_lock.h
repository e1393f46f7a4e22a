// The advisory lock every writer of this application holds on a photo's metadata file (its
// sidecar, or the DNG that keeps its XMP) from its read of the file to the rename that replaces
// it, so that two instances on one folder never write over each other's changes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace pelquora::app::metadata {

// How long a write waits for another holder of a file's lock before it gives up unsaved.
inline constexpr std::chrono::milliseconds kMetadataLockWait{10'000};

// An exclusive flock on the file a path names. A rename gives the name another file, so a lock
// on the file it replaced excludes no one: the lock is kept only once the name, looked up again
// after the lock is had, still leads to the locked file, and is taken again on the new file
// otherwise. Where there is nothing to lock the write goes on without it, its comparison just
// before the rename its only guard, as against a program that takes no lock: no file there yet
// (the rename that creates it refuses to replace one that came since), one that is not a regular
// file or cannot be opened for reading, or a file system without such locks. No file is made
// for the lock, so none is left in the photographer's folder and read-only media are locked
// too. A thread that holds a file's lock and takes it again (a write that read the file under
// the lock calls the writer that replaces it) is given a lock that holds nothing, the outer one
// holding for both; a lock is let go on the thread that took it.
class MetadataFileLock {
 public:
  // The lock on `file`; fails only when another holder keeps it for longer than `wait`.
  static std::expected<MetadataFileLock, std::string> take(
      const std::filesystem::path& file, std::chrono::milliseconds wait = kMetadataLockWait);

  MetadataFileLock() = default;
  MetadataFileLock(MetadataFileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}
  MetadataFileLock& operator=(MetadataFileLock&& other) noexcept;
  MetadataFileLock(const MetadataFileLock&) = delete;
  MetadataFileLock& operator=(const MetadataFileLock&) = delete;
  // Closing the descriptor lets the lock go.
  ~MetadataFileLock();

 private:
  void release();
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace pelquora::app::metadata
