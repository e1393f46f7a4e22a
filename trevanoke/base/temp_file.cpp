/*
 * Saves files by writing to a temporary file first, flushing it to disk and then moving it to its
 * final name, and sweeps up temporary files whose writer is gone. The order is create, write,
 * persist; a TempFile dropped before persisting deletes its file. Writer and sweep coordinate
 * through an flock on the temporary file: the writer holds it from creation until the move, and
 * the sweep removes a file when it can take the lock itself. Names follow one pattern, which
 * random_name produces and is_partial_temp_file_name recognises, so both must change together.
 */
#include "trevanoke/base/temp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace trevanoke::base {
namespace {

std::string os_message(int error) {
  return std::strerror(error);
}

Error io_error(std::string message) {
  return make_error(ErrorKind::kIo, std::move(message));
}

// A fast per-thread generator for the random part of names; names need to differ, not to be
// unguessable (creation is exclusive).
std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator = [] {
    // GRND_NONBLOCK makes getrandom fail early in boot instead of waiting for entropy. The seed is
    // then mixed from the process id, the thread id and a stack address, so that processes and
    // threads still tend to draw different names.
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(::getpid()) * uint64_t{0x9E3779B97F4A7C15} ^
             std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed));
    }
    return std::mt19937_64(seed);
  }();
  return generator;
}

std::string random_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive: 26 + 26 + 10 characters give the indices 0 to 61, and index 62
  // would be the terminating NUL.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name(kTempFilePrefix);
  for (std::size_t i = 0; i < kTempFileRandomLength; ++i)
    name.push_back(kAlphabet[pick(name_generator())]);
  name.append(kTempFileSuffix);
  return name;
}

// Loops because write may accept fewer bytes than asked: of 10000 bytes, a call that takes 4096
// leaves 5904 for the next round. A size of 0 succeeds without a system call. The path serves the
// error message alone.
Status write_all(int fd, const uint8_t* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          io_error(fmt::format("Could not write {}: {}", path.string(), os_message(errno))));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status fsync_fd(int fd, const std::filesystem::path& path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(
        io_error(fmt::format("Could not flush {} to disk: {}", path.string(), os_message(errno))));
  }
  return {};
}

// Flushes a folder's entries (the rename) to disk. Best effort: the move has happened already,
// and some file systems refuse fsync on folders.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name such as "a.txt" has an empty parent path, which stands for the current
  // folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Inode numbers are unique only within one file system, so the device has to match as well.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Errors that mean the kernel or file system cannot do a rename with RENAME_NOREPLACE, as opposed
// to a rename that was tried and failed. persist_temp_file falls back to copying on these alone.
bool rename_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path has an unspecified value; cleared, it keeps the other object's destructor
  // from deleting the file that now belongs here.
  other.path_.clear();
}

// The file held so far is deleted and closed before the other one is taken over. Without the
// self-check, a self-move would delete the object's own file.
TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() {
  discard();
}

// Can run repeatedly: the path is emptied and the descriptor set to -1, so a second call does
// nothing. After a successful persist the path is already empty, and the file at its new place is
// left alone.
void TempFile::discard() {
  // Deleted before it is closed: unlocked, the file would look like a leftover to a sweep.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status TempFile::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(io_error("Could not write a temporary file that is closed"));
  return write_all(fd_, bytes.data(), bytes.size(), path_);
}

Status TempFile::write(std::string_view text) {
  return write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Status TempFile::sync() {
  if (fd_ < 0) return std::unexpected(io_error("Could not flush a temporary file that is closed"));
  return fsync_fd(fd_, path_);
}

// Tries names from next_name until O_EXCL creates a file that did not exist, then returns it open
// and locked. A name that is taken, or lost to a sweep, uses up one attempt; other errors end the
// search at once. With max_attempts of 0 it fails without trying.
Result<TempFile> create_temp_file_with_names(const std::filesystem::path& folder,
                                             const std::function<std::string()>& next_name,
                                             std::size_t max_attempts) {
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  for (std::size_t attempt = 0; attempt < max_attempts; ++attempt) {
    std::filesystem::path path = base / next_name();
    // 0666 less the umask: the file becomes the user's document once persisted.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The writer's lock. Taken already, it means a sweep found the new file before the lock
      // and holds it to remove it: that name is given up. A file system without locks (an NFS
      // mount without its lock service) leaves the file unlocked, which a sweep then spares.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::unlink(path.c_str());
        ::close(fd);
        continue;
      }
      return TempFile(std::move(path), fd);
    }
    if (errno == EEXIST) continue;
    if (errno == EINTR) {
      // An interrupted open does not count as an attempt. At attempt 0 the unsigned value wraps to
      // its maximum, and the loop's increment brings it back to 0.
      --attempt;
      continue;
    }
    return std::unexpected(io_error(fmt::format("Could not create a temporary file in {}: {}",
                                                base.string(), os_message(errno))));
  }
  return std::unexpected(io_error(fmt::format(
      "Could not create a temporary file in {}: too many temporary files exist", base.string())));
}

Result<TempFile> create_partial_temp_file(const std::filesystem::path& folder) {
  return create_temp_file_with_names(folder, random_name, kTempFileMaxAttempts);
}

namespace temp_file_detail {

// Stands in for a rename that must not overwrite: O_EXCL makes creation fail with kExists if the
// destination is there. The source is removed only after the copy has been flushed and closed
// without error, so a failure on the way leaves the source in place.
Status copy_to_new_file(const std::filesystem::path& source,
                        const std::filesystem::path& destination) {
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const int error = errno;
    return std::unexpected(make_error(
        error == EEXIST ? ErrorKind::kExists : ErrorKind::kIo,
        fmt::format("Could not create {}: {}", destination.string(), os_message(error))));
  }
  // From here on a failure removes the partly written destination.
  auto fail_with = [&](Error e) -> Status {
    ::close(out);
    ::unlink(destination.c_str());
    return std::unexpected(std::move(e));
  };
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return fail_with(
        io_error(fmt::format("Could not open {}: {}", source.string(), os_message(errno))));
  }
  uint8_t block[8192];
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno before the message is built.
      const int error = errno;
      ::close(in);
      return fail_with(
          io_error(fmt::format("Could not read {}: {}", source.string(), os_message(error))));
    }
    if (n == 0) break;
    if (auto w = write_all(out, block, static_cast<std::size_t>(n), destination); !w) {
      ::close(in);
      return fail_with(std::move(w).error());
    }
  }
  ::close(in);
  if (auto s = fsync_fd(out, destination); !s) return fail_with(std::move(s).error());
  // Does not go through fail_with, which would close the descriptor a second time; after a failed
  // close its number may already belong to another file.
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(destination.c_str());
    return std::unexpected(
        io_error(fmt::format("Could not write {}: {}", destination.string(), os_message(error))));
  }
  ::unlink(source.c_str());  // a failure here leaves only a stray temporary file
  return {};
}

}  // namespace temp_file_detail

// Takes the file by value, so the caller gives it up whatever the outcome. The data is flushed
// before the move, so that after a crash the final name does not point to contents that never
// reached the disk.
Status persist_temp_file(TempFile file, const std::filesystem::path& destination, bool no_overwrite,
                         const std::function<Status()>& before_move) {
  // `file` deletes the temporary file on every early return.
  if (file.fd_ < 0 || file.path_.empty()) {
    return std::unexpected(io_error(
        fmt::format("Could not save {}: the temporary file is closed", destination.string())));
  }
  TREVANOKE_TRY(file.sync());
  // Taken out of `file` so that its destructor does not close the same number again.
  const int fd = std::exchange(file.fd_, -1);
  // A second descriptor of the file keeps the writer's lock until the file has moved, while
  // closing the first reports a write-back that failed.
  struct LockHolder {
    // An flock belongs to the open file description, which duplicated descriptors share, so it
    // lasts until the last of them is closed.
    int fd;
    ~LockHolder() {
      if (fd >= 0) ::close(fd);
    }
  } holder{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  if (::close(fd) != 0) {
    return std::unexpected(
        io_error(fmt::format("Could not write {}: {}", file.path_.string(), os_message(errno))));
  }

  // Runs once the data is on disk and before the destination is touched; an error from it leaves
  // the destination as it was.
  if (before_move) TREVANOKE_TRY(before_move());
  const std::filesystem::path& temp = file.path_;
  if (!no_overwrite) {
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
      return std::unexpected(io_error(fmt::format("Could not move {} to {}: {}", temp.string(),
                                                  destination.string(), os_message(errno))));
    }
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) !=
             0) {
    const int error = errno;
    if (!rename_unsupported(error)) {
      return std::unexpected(make_error(error == EEXIST ? ErrorKind::kExists : ErrorKind::kIo,
                                        fmt::format("Could not move {} to {}: {}", temp.string(),
                                                    destination.string(), os_message(error))));
    }
    // The copy has its own exclusive creation, so no_overwrite still holds, and it removes the
    // temporary file itself.
    TREVANOKE_TRY(temp_file_detail::copy_to_new_file(temp, destination));
  }
  file.path_.clear();  // persisted: nothing left to delete
  sync_folder(destination.parent_path());
  return {};
}

// The temporary file is made in the destination's own folder because rename cannot cross file
// systems. An existing file at path is replaced.
Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(TempFile file, create_partial_temp_file(path.parent_path()),
                                     fmt::format("Could not save {}", path.string()));
  TREVANOKE_TRY(file.write(bytes));
  return persist_temp_file(std::move(file), path, false);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_file_atomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool is_partial_temp_file_name(std::string_view name) {
  // The length is checked first, so the prefix and suffix cannot overlap and the substr below
  // stays in range.
  if (name.size() != kTempFilePrefix.size() + kTempFileRandomLength + kTempFileSuffix.size() ||
      !name.starts_with(kTempFilePrefix) || !name.ends_with(kTempFileSuffix)) {
    return false;
  }
  for (const char c : name.substr(kTempFilePrefix.size(), kTempFileRandomLength)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<std::size_t> remove_leftover_partial_files(const std::filesystem::path& folder,
                                                  std::chrono::seconds min_age) {
  return remove_unlocked_files(folder, is_partial_temp_file_name, min_age);
}

// Returns how many files were removed; a missing folder counts as 0. One file that cannot be
// removed does not stop the sweep, but the first such failure is returned at the end in place of
// the count.
Result<std::size_t> remove_unlocked_files(const std::filesystem::path& folder,
                                          const std::function<bool(std::string_view)>& is_leftover,
                                          std::chrono::seconds min_age) {
  const std::time_t now = std::time(nullptr);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::size_t{0};
    return std::unexpected(
        io_error(fmt::format("Could not list {}: {}", folder.string(), os_message(errno))));
  }
  std::size_t removed = 0;
  std::optional<Error> first_failure;
  // Owned by dir and closed by closedir. Working relative to it keeps every step in the folder
  // that was opened, even if its path is renamed meanwhile.
  const int dir_fd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be 0 before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!is_leftover(name)) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // With min_age 60 and now 1000, a file changed at 950 is 50 seconds old and stays, while one
    // from 930 goes on to the lock test. A time in the future also keeps the file, and a min_age
    // of 0 skips the test.
    if (min_age.count() > 0 && (st.st_mtime > now || now - st.st_mtime < min_age.count())) continue;
    // The same file, opened without following a link, whose lock no writer holds. The shared
    // lock is held until the file is gone, so a writer that created it a moment ago and has not
    // locked it yet gives it up (create_temp_file_with_names). A file that cannot be opened or
    // locked stays.
    const int fd =
        ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened;
    struct stat named;
    // The name is looked up again after locking, since it may have been moved or reused since the
    // open. Only if the name still leads to the locked file is it unlinked.
    const bool dead = ::fstat(fd, &opened) == 0 && same_file(opened, st) &&
                      ::flock(fd, LOCK_SH | LOCK_NB) == 0 &&
                      ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      same_file(named, opened);
    if (dead) {
      if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
        // ENOENT means the file is already gone: neither counted nor treated as a failure.
        ++removed;
      } else if (errno != ENOENT && !first_failure) {
        first_failure = io_error(fmt::format(
            "Could not remove {}: {}", (folder / std::string(name)).string(), os_message(errno)));
      }
    }
    ::close(fd);
  }
  // Read before closedir, which may change errno.
  const int list_error = errno;
  ::closedir(dir);
  if (list_error != 0 && !first_failure) {
    first_failure =
        io_error(fmt::format("Could not list {}: {}", folder.string(), os_message(list_error)));
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return removed;
}

}  // namespace trevanoke::base
