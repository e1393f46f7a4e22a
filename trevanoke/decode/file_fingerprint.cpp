/*
 * Identifies a file by its length, its times, its device and inode, and an FNV-1a 64 hash of its
 * bytes written as 16 hex digits. The hash covers the whole file, the first and last blocks of a
 * very long one, or a given list of byte ranges. The helpers below take descriptors and carry the
 * running hash from call to call, so several pieces can form one digest. Fingerprints compare
 * meaningfully only when taken over the same ranges, so the list travels with the hash and a later
 * check reads it from there.
 */
#include "trevanoke/decode/file_fingerprint.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "trevanoke/base/digest.h"
#include "trevanoke/base/file_read.h"

namespace trevanoke::decode {

namespace {

// Zero-padded to a fixed width, so 255 gives 00000000000000ff and equal hashes give equal strings.
std::string hex16(uint64_t v) {
  return fmt::format("{:016x}", v);
}

// Reads errno, so it has to be called straight after the failing system call, before another call
// can change it.
base::Error io_error() {
  return base::Error(base::ErrorKind::kIo, std::strerror(errno));
}

// A regular file opened for reading: a FIFO or a device is refused without waiting on it.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path)
      : file_(base::open_regular_file(path, base::kAnyFileSize)) {}
  // The descriptor, or the reason the file did not open.
  base::Result<int> fd() const {
    if (!file_) return std::unexpected(file_.error());
    return file_->fd();
  }

 private:
  base::Result<base::RegularFile> file_;
};

// The seconds must not be negative, since the cast to unsigned would wrap them; length_and_time
// tests this first. 128 bits keep the product from overflowing for any 64-bit count of seconds. 2
// s and 5 ns give 2,000,000,005.
unsigned __int128 nanoseconds(const struct timespec& t) {
  return static_cast<unsigned __int128>(t.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(t.tv_nsec);
}

base::Result<FileFingerprint> length_and_time(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) {
    return base::fail(base::ErrorKind::kIo, "The file's modified time lies before 1970");
  }
  FileFingerprint f;
  f.modified = nanoseconds(st.st_mtim);
  f.size = static_cast<uint64_t>(st.st_size);
  // A change time before 1970 is no error, unlike the modified time: the field just keeps its
  // default.
  if (st.st_ctim.tv_sec >= 0) f.changed = nanoseconds(st.st_ctim);
  f.device = static_cast<uint64_t>(st.st_dev);
  f.inode = static_cast<uint64_t>(st.st_ino);
  return f;
}

// Empty and reversed ranges fail, as do overlapping ones, but ranges may touch: (0, 10), (10, 20)
// passes, while (0, 10), (9, 20) fails because 9 lies before the previous end. An empty list
// passes.
bool ascending_and_apart(const ByteSpans& ranges) {
  uint64_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (start < at || end <= start) return false;
    at = end;
  }
  return true;
}

// Up to size bytes at offset; fewer only at the end of the file.
base::Result<std::size_t> read_at(int fd, uint8_t* out, std::size_t size, uint64_t offset) {
  std::size_t done = 0;
  // pread may return less than asked before the end of the file, so the rest is asked for again:
  // 40,000 of 65,536 bytes leaves 25,536 to read at offset + 40,000. Callers rely on this when
  // they take a short count as the end of the file.
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// FNV-1a 64 of the block of up to 64 KiB at offset (fewer bytes only at the end of the file),
// continuing from `hash`.
base::Result<uint64_t> hash_block_at(int fd, uint64_t offset, uint64_t hash) {
  std::vector<uint8_t> block(kFingerprintBlockBytes);
  TREVANOKE_ASSIGN_OR_RETURN(const std::size_t got,
                             read_at(fd, block.data(), block.size(), offset));
  return base::fnv1a_64(std::span<const uint8_t>(block.data(), got), hash);
}

// The offset of a file's last block (its start for a file of one block or less).
uint64_t last_block_at(uint64_t size) {
  // The test keeps the unsigned subtraction from wrapping. With 65,536-byte blocks, a file of
  // 100,000 bytes gives 34,464, so its last block overlaps the first.
  return size > kFingerprintBlockBytes ? size - kFingerprintBlockBytes : 0;
}

// Reads the open file from its start in 64 KiB blocks, hashing each unless `hash_them` is false;
// `sink`, when given, takes the blocks (growing as the file turns out longer than its stated
// length, up to max_bytes).
base::Result<uint64_t> hash_blocks(int fd, std::vector<uint8_t>* sink, bool hash_them = true,
                                   uint64_t max_bytes = base::kAnyFileSize) {
  uint64_t hash = base::kFnv1a64Offset;
  std::vector<uint8_t> block(sink != nullptr ? 0 : kFingerprintBlockBytes);
  uint64_t offset = 0;
  for (;;) {
    uint8_t* at;
    if (sink != nullptr) {
      // Tested before each block, so the sink can pass max_bytes by up to one block;
      // read_file_unhashed tests the final size again.
      if (offset > max_bytes) {
        return base::fail(base::ErrorKind::kTooLarge, "The file grew while it was read");
      }
      if (sink->size() < offset + kFingerprintBlockBytes)
        sink->resize(offset + kFingerprintBlockBytes);
      // Taken after the resize, which may move the buffer.
      at = sink->data() + offset;
    } else {
      at = block.data();
    }
    TREVANOKE_ASSIGN_OR_RETURN(const std::size_t got,
                               read_at(fd, at, kFingerprintBlockBytes, offset));
    if (hash_them) hash = base::fnv1a_64(std::span<const uint8_t>(at, got), hash);
    offset += got;
    // A file whose length is an exact multiple of the block takes one more pass, which reads 0
    // bytes and ends here.
    if (got < kFingerprintBlockBytes) break;
  }
  // Drops the unread part of the last block: 100,000 bytes read into 131,072 are cut back to
  // 100,000.
  if (sink != nullptr) sink->resize(static_cast<std::size_t>(offset));
  return hash;
}

}  // namespace

base::Result<FileFingerprint> file_length_and_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error());
  return length_and_time(st);
}

base::Result<FileFingerprint> file_fingerprint(const std::filesystem::path& path) {
  TREVANOKE_ASSIGN_OR_RETURN(FileFingerprint f, file_length_and_time(path));
  OpenFile file(path);
  TREVANOKE_ASSIGN_OR_RETURN(const int fd, file.fd());
  // Above this length only the two end blocks are read, the second hash continuing from the first;
  // the bytes between them do not enter the digest. A file of exactly the limit is hashed whole.
  if (f.size > kMaxDigestedFileBytes) {
    TREVANOKE_ASSIGN_OR_RETURN(const uint64_t head, hash_block_at(fd, 0, base::kFnv1a64Offset));
    TREVANOKE_ASSIGN_OR_RETURN(const uint64_t ends, hash_block_at(fd, last_block_at(f.size), head));
    f.content_hash = hex16(ends);
    return f;
  }
  TREVANOKE_ASSIGN_OR_RETURN(const uint64_t hash, hash_blocks(fd, nullptr));
  f.content_hash = hex16(hash);
  return f;
}

// Takes the new fingerprint the way `taken` was made, so that same_content can compare the two.
base::Result<FileFingerprint> file_fingerprint_like(const std::filesystem::path& path,
                                                    const FileFingerprint& taken) {
  if (!taken.ranges) return file_fingerprint(path);
  OpenFile file(path);
  TREVANOKE_ASSIGN_OR_RETURN(const int fd, file.fd());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error());
  TREVANOKE_ASSIGN_OR_RETURN(FileFingerprint f, length_and_time(st));
  uint64_t hash = base::kFnv1a64Offset;
  std::vector<uint8_t> block(kFingerprintBlockBytes);
  // A range the file no longer reaches is digested as far as it reaches; its length tells the
  // change anyway.
  for (const auto& [start, end] : *taken.ranges) {
    // FNV-1a works byte by byte, so hashing a range in pieces gives the same value as
    // ranges_fingerprint gets in one go: 0 to 100,000 is read as 65,536 and then 34,464 bytes.
    for (uint64_t at = start; at < end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<uint64_t>(end - at, kFingerprintBlockBytes));
      TREVANOKE_ASSIGN_OR_RETURN(const std::size_t got, read_at(fd, block.data(), want, at));
      hash = base::fnv1a_64(std::span<const uint8_t>(block.data(), got), hash);
      if (got < want) break;
      at += got;
    }
  }
  f.content_hash = hex16(hash);
  f.ranges = taken.ranges;
  return f;
}

base::Result<FileFingerprint> ranges_fingerprint(const struct stat& st, base::ByteView bytes,
                                                 ByteSpans ranges) {
  TREVANOKE_ASSIGN_OR_RETURN(FileFingerprint f, length_and_time(st));
  // The ranges ascend, so testing the last end against the size bounds them all. The order of the
  // tests matters: back() needs a list that is not empty.
  if (!ascending_and_apart(ranges) || (!ranges.empty() && ranges.back().second > bytes.size())) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The ranges to digest are not ascending ranges within the file");
  }
  uint64_t hash = base::kFnv1a64Offset;
  for (const auto& [start, end] : ranges) {
    hash = base::fnv1a_64(std::span<const uint8_t>(bytes.data() + start, end - start), hash);
  }
  f.content_hash = hex16(hash);
  f.ranges = std::make_shared<const ByteSpans>(std::move(ranges));
  return f;
}

bool same_content(const FileFingerprint& a, const FileFingerprint& b) {
  // The pointer comparison settles shared lists and the case where neither has one; separate lists
  // are compared by value. A digest of ranges never matches one without them. Times, device and
  // inode are left out, so a copy of a file can match it.
  const bool same_ranges = a.ranges == b.ranges || (a.ranges && b.ranges && *a.ranges == *b.ranges);
  return same_ranges && a.size == b.size && a.content_hash == b.content_hash;
}

base::Result<FingerprintedBytes> read_file_unhashed(const base::RegularFile& file,
                                                    uint64_t max_bytes) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(io_error());
  TREVANOKE_ASSIGN_OR_RETURN(FileFingerprint f, length_and_time(st));
  if (f.size > max_bytes)
    return base::fail(base::ErrorKind::kTooLarge, "The file is too large to open");
  FingerprintedBytes out;
  try {
    out.bytes = std::make_shared<std::vector<uint8_t>>();
    // Room for one block beyond the stated length, because hash_blocks grows the buffer by a whole
    // block before the read that finds the end; a file that keeps its length is then read without
    // reallocation.
    out.bytes->reserve(static_cast<std::size_t>(f.size) + kFingerprintBlockBytes);
    TREVANOKE_TRY(hash_blocks(file.fd(), out.bytes.get(), false, max_bytes));
  } catch (const std::bad_alloc&) {
    return base::fail(base::ErrorKind::kTooLarge, "Not enough memory to read the file");
  }
  if (out.bytes->size() > max_bytes) {
    return base::fail(base::ErrorKind::kTooLarge, "The file grew while it was read");
  }
  // The length actually read replaces the stated one, so that size and bytes agree if the file
  // changed in between.
  f.size = out.bytes->size();
  out.fingerprint = std::move(f);
  return out;
}

std::string content_digest(std::span<const uint8_t> bytes) {
  return hex16(base::fnv1a_64(bytes));
}

base::Result<CacheFileIdentity> cache_file_identity(const std::filesystem::path& path,
                                                    const std::optional<FileFingerprint>& read) {
  OpenFile file(path);
  TREVANOKE_ASSIGN_OR_RETURN(const int fd, file.fd());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error());
  TREVANOKE_ASSIGN_OR_RETURN(const FileFingerprint f, length_and_time(st));
  CacheFileIdentity id;
  id.modified = f.modified;
  id.changed = f.changed;
  id.size = f.size;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  // The content hash is only carried over from an earlier reading; without one the field keeps its
  // default, and just the two end blocks are read here.
  if (read) id.content_hash = read->content_hash;
  TREVANOKE_ASSIGN_OR_RETURN(const uint64_t head, hash_block_at(fd, 0, base::kFnv1a64Offset));
  // Starts afresh instead of continuing from the head, unlike file_fingerprint, so the two hashes
  // stand apart. For a file of one block or less both cover the same bytes and are equal.
  TREVANOKE_ASSIGN_OR_RETURN(const uint64_t tail,
                             hash_block_at(fd, last_block_at(f.size), base::kFnv1a64Offset));
  id.head_hash = hex16(head);
  id.tail_hash = hex16(tail);
  return id;
}

}  // namespace trevanoke::decode
