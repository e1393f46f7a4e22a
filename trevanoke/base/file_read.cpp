/*
 * Opens files under a type and size check, then reads them with interrupted calls retried. The
 * public functions share open_checked, which tests the opened descriptor and hands it to a
 * RegularFile, the owner that closes it. Whole-file reads then pass through read_all, which
 * applies the cap again to the bytes that really arrive.
 */
#include "trevanoke/base/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace trevanoke::base {

// Leaves -1 in the source, so exactly one object closes the descriptor.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> RegularFile::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(ErrorKind::kIo, std::strerror(errno));
  }
}

Result<std::size_t> RegularFile::read_full(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    TREVANOKE_ASSIGN_OR_RETURN(const std::size_t n, read_some(out.subspan(done)));
    // A short read is not the end of the file, only a zero is. Filling 10 bytes may take reads of
    // 4 and 6; a file of 4 bytes returns 4 after the next read gives 0.
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {

std::string too_large(std::uint64_t max_bytes) {
  return fmt::format("larger than {} bytes", max_bytes);
}

// ENOENT and ENOTDIR: nothing is at the path.
bool is_missing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// open_errno stays 0 once the open succeeds, even if a later check refuses the file, so a caller
// can tell a failed open from a refusal.
Result<RegularFile> open_checked(const std::filesystem::path& path, std::uint64_t max_bytes,
                                 LinkRule links, int& open_errno) {
  // O_NONBLOCK keeps a FIFO without a writer from stalling the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == LinkRule::kRefuse) flags |= O_NOFOLLOW;
  open_errno = 0;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    open_errno = errno;
    if (errno == ELOOP && links == LinkRule::kRefuse)
      return fail(ErrorKind::kInvalid, "a symbolic link, not a regular file");
    return fail(ErrorKind::kIo, std::strerror(errno));
  }
  struct stat st {};
  // Examines the descriptor rather than the path, so the file checked is the file later read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::kIo, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::kInvalid, "not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(ErrorKind::kTooLarge, too_large(max_bytes));
  }
  // Reads of a regular file never wait, but clear the flag so nothing else behaves oddly.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
}

// The spare byte lets a file of unchanged size reach its end without growing the buffer. With a
// cap of 100 and a size of 10, the buffer starts at 11; if the file keeps growing it goes to 22,
// 44, 88 and 101, and filling all 101 proves the cap was passed.
Result<std::string> read_all(RegularFile& file, std::uint64_t max_bytes) {
  std::string text;
  // The size when opened is a hint; the read stops one byte past the cap whatever it said.
  text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), max_bytes)) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > max_bytes) return fail(ErrorKind::kTooLarge, too_large(max_bytes));
      text.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(max_bytes + 1, std::uint64_t{text.size()} * 2)));
    }
    auto n = file.read_some(std::span<std::uint8_t>(
        reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got > max_bytes) return fail(ErrorKind::kTooLarge, too_large(max_bytes));
  // Drops the unused tail, including the spare byte.
  text.resize(got);
  return text;
}

}  // namespace

Result<RegularFile> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      LinkRule links) {
  int open_errno = 0;
  return open_checked(path, max_bytes, links, open_errno);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      LinkRule links) {
  TREVANOKE_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path, max_bytes, links));
  return read_all(file, max_bytes);
}

Result<std::optional<std::string>> read_regular_file_if_present(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes,
                                                                LinkRule links) {
  int open_errno = 0;
  auto file = open_checked(path, max_bytes, links, open_errno);
  if (!file) {
    // Only a failed open can count as absence; a folder or an oversized file leaves open_errno at
    // 0 and stays an error.
    if (is_missing(open_errno)) return std::optional<std::string>();
    return std::unexpected(std::move(file.error()));
  }
  TREVANOKE_ASSIGN_OR_RETURN(std::string text, read_all(*file, max_bytes));
  return std::optional<std::string>(std::move(text));
}

}  // namespace trevanoke::base
