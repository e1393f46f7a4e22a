// Temporary files beside their target and atomic replacement: a "trevanoke-XXXXXX.partial" file
// created exclusively and held locked by its writer, written and flushed to disk, then renamed
// over (or, without overwrite, moved only onto a free name at) its destination; removed when
// dropped unpersisted; and the sweep of those that killed writers left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"

namespace trevanoke::base {

// A no-overwrite persist whose destination exists fails with ErrorKind::kExists; every other
// failure of these functions is kIo.

inline constexpr std::string_view kTempFilePrefix = "trevanoke-";
inline constexpr std::string_view kTempFileSuffix = ".partial";
inline constexpr std::size_t kTempFileRandomLength = 6;
// Names drawn before creation gives up because every one of them existed.
inline constexpr std::size_t kTempFileMaxAttempts = 65536;

// An open temporary file that this object owns. It holds an exclusive flock on the file from its
// creation until the file is moved into place or deleted, which tells a sweep of leftovers (in
// this process or another) that its writer is alive. Dropped without being persisted, it is
// deleted and closed.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // The file descriptor, open for writing (for writers that need one); -1 once closed.
  int fd() const { return fd_; }

  // Writes all bytes at the current position (partial writes and interruptions are retried).
  Status write(std::span<const uint8_t> bytes);
  Status write(std::string_view text);
  // Flushes the content to disk (fsync).
  Status sync();

 private:
  friend Result<TempFile> create_partial_temp_file(const std::filesystem::path& folder);
  friend Status persist_temp_file(TempFile file, const std::filesystem::path& destination,
                                  bool no_overwrite, const std::function<Status()>& before_move);
  friend Result<TempFile> create_temp_file_with_names(const std::filesystem::path& folder,
                                                      const std::function<std::string()>& next_name,
                                                      std::size_t max_attempts);
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates a new file "trevanoke-" + 6 random letters or digits + ".partial" in `folder`, never
// opening an existing one: a name that exists is replaced by a new draw, at most 65536 names in
// all, then "too many temporary files exist". Any other failure (a missing folder, no permission)
// is returned at once. Errors name the folder.
Result<TempFile> create_partial_temp_file(const std::filesystem::path& folder);

// Flushes the file to disk and moves it to `destination` (which should be in the same folder),
// then flushes the folder. no_overwrite false replaces a file at the destination; no_overwrite
// true moves only if nothing is there (renameat2 with RENAME_NOREPLACE; on a file system without
// it, a copy into a newly created destination) and fails with ErrorKind::kExists when something
// is. On failure the temporary file is deleted and no partly written destination is left.
// `before_move`, when given, is called last before the move, once the file is flushed and
// closed: a failure it gives ends the persist with the destination as it was (for a writer that
// checks the destination is still what it read, as late as it can).
Status persist_temp_file(TempFile file, const std::filesystem::path& destination, bool no_overwrite,
                         const std::function<Status()>& before_move = {});

// Writes bytes to `path` through a temporary file beside it, replacing the file atomically.
Status write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Status write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Removes the temporary files ("trevanoke-" + 6 letters or digits + ".partial") that interrupted
// writers left in `folder` (not in its subfolders) and gives how many went. A missing folder has
// none. Only plain files go (a link, a folder or a device of that name is someone else's, and is
// never followed or opened), and only those that no writer holds locked: a TempFile that is
// still being written, in this process or another, stays. With a minimum age, only files last
// written at least that long ago go.
Result<std::size_t> remove_leftover_partial_files(const std::filesystem::path& folder,
                                                  std::chrono::seconds min_age = {});

// The sweep above for the files whose names `is_leftover` takes: a writer holds its file locked
// (flock) from its creation to its rename or removal, and gives up a new file whose lock a sweep
// took first, so that only the files of writers that no longer run go.
Result<std::size_t> remove_unlocked_files(const std::filesystem::path& folder,
                                          const std::function<bool(std::string_view)>& is_leftover,
                                          std::chrono::seconds min_age = {});

// The age past which a temporary file beside photos is a stray that a killed writer left (every
// writer of ours finishes its file in far less), for a sweep that also spares the files of
// writers that take no lock.
inline constexpr std::chrono::seconds kStrayPartialFileAge{300};

// Whether a file name has the exact form of our temporary files: "trevanoke-", 6 ASCII letters
// or digits, ".partial".
bool is_partial_temp_file_name(std::string_view name);

// As create_partial_temp_file, drawing names from next_name (for tests of name collisions).
Result<TempFile> create_temp_file_with_names(const std::filesystem::path& folder,
                                             const std::function<std::string()>& next_name,
                                             std::size_t max_attempts);

namespace temp_file_detail {
// The no-overwrite move by copying, for file systems without RENAME_NOREPLACE: creates the
// destination new, copies in blocks of 8 KiB, flushes it; deletes a partly written destination
// on failure, and the source on success.
Status copy_to_new_file(const std::filesystem::path& source,
                        const std::filesystem::path& destination);
}  // namespace temp_file_detail

}  // namespace trevanoke::base
