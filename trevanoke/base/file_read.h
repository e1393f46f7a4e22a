// Reading files that someone else may have placed: only a regular file is opened (a FIFO, a
// device or a folder is refused without blocking), and no more bytes than a cap are ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "trevanoke/base/error.h"

namespace trevanoke::base {

// The cap of open_regular_file for a caller that bounds what it reads itself.
inline constexpr std::uint64_t kAnyFileSize = std::numeric_limits<std::uint64_t>::max();

// Whether the last component may be a symbolic link (followed) or must not be one.
enum class LinkRule { kFollow, kRefuse };

// An open regular file, read-only, that this object owns; its size is the size when opened.
class RegularFile {
 public:
  // Takes ownership of an open descriptor (see open_regular_file).
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  // Gives the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  std::uint64_t size() const { return size_; }
  // Reads up to out.size() bytes (interruptions retried); 0 at the end of the file.
  Result<std::size_t> read_some(std::span<std::uint8_t> out);
  // Reads until out is full or the file ends; how many bytes were read.
  Result<std::size_t> read_full(std::span<std::uint8_t> out);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` for reading when it is a regular file of at most max_bytes. The open never
// blocks (a FIFO opens at once and is then refused). Errors: kIo for a file that cannot be
// opened (the system's reason), kInvalid for "not a regular file", kTooLarge for "larger than N
// bytes". Messages give the cause only; callers say which file.
Result<RegularFile> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      LinkRule links = LinkRule::kFollow);

// The whole content of a regular file of at most max_bytes, as open_regular_file checks it; a
// file that grows past the cap while it is read is refused too.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      LinkRule links = LinkRule::kFollow);

// As read_regular_file, with nothing (rather than an error) when no file is at the path.
Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes,
                                                                LinkRule links = LinkRule::kFollow);

}  // namespace trevanoke::base
