#include "app/metadata/dng_xmp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "app/metadata/file_links.h"
#include "app/metadata/metadata_file_lock.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/xmp_stamps.h"
#include "app/photo_id.h"
#include "trevanoke/base/bytes.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/xmp_document.h"
#include "trevanoke/interop/xmp_text.h"
#include "trevanoke/tiff/tiff_layout.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;
namespace base = trevanoke::base;
namespace tiff = trevanoke::tiff;

namespace {

constexpr uint16_t kTagXmp = 700;
constexpr uint16_t kTagDngVersion = 50706;
constexpr std::string_view kTrailer = trevanoke::interop::kXpacketTrailer;
constexpr std::size_t kMaxInPlaceSlack = 65536;
constexpr std::size_t kAppendPadding = 2048;
constexpr uint64_t kClassicLimit = uint64_t{1} << 32;

std::string errno_text(int e) {
  return std::strerror(e);
}

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~File() { close(); }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int close() {
    if (fd_ < 0) return 0;
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_ = -1;
};

// Reads exactly n bytes at `offset`; false on a short read or an error (errno set).
bool read_at(int fd, void* buf, std::size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

bool write_at(int fd, const void* buf, std::size_t n, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Whether two facts of a file are those of one file, unchanged: the same identity, length,
// modification time and change time (which a rename onto it, a rewrite, a chmod or a new hard
// link all move).
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool still_the_file(int fd, const struct stat& known) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && same_file(now, known);
}

// A read lease on a file open for reading: the kernel grants one only while no descriptor of
// the file is open for writing, and takes it back (the lease is "broken") when one is opened.
// While it is held, no writer is part way through the file, so the bytes read are of one
// version: a program that rewrites a file in place (exiftool's -overwrite_original_in_place)
// and is held up half way holds its descriptor open, and a copy read meanwhile would hold some
// of each version with the same length and times twice over. A writer that opens the file while
// the lease is held waits for its release (a moment: the lease is held for the copy alone). A
// file system or owner that gives no leases leaves the check to the file's facts and bytes.
class ReadLease {
 public:
  enum class Held { kYes, kWriterOpen, kNotOffered };
  // Waits up to `wait` for writers to close the file.
  static std::pair<ReadLease, Held> take(int fd, std::chrono::milliseconds wait) {
    static std::once_flag quiet;
    // The kernel tells the holder of a lease that a writer is waiting by SIGIO, whose default
    // ends the process; the holder gives the lease back itself, so the signal is not needed.
    std::call_once(quiet, [] {
      struct sigaction current {};
      if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
      }
    });
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return {ReadLease(fd), Held::kYes};
      if (errno != EAGAIN) return {ReadLease(), Held::kNotOffered};
      if (std::chrono::steady_clock::now() >= end) return {ReadLease(), Held::kWriterOpen};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ReadLease(ReadLease&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadLease& operator=(ReadLease&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease() { release(); }
  // Whether no writer opened the file since the lease was taken (true without a lease).
  bool unbroken() const { return fd_ < 0 || ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }
  void release() {
    if (fd_ >= 0) (void)::fcntl(std::exchange(fd_, -1), F_SETLEASE, F_UNLCK);
  }

 private:
  ReadLease() = default;
  explicit ReadLease(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How long a save waits for another program that has the DNG open for writing to close it.
constexpr std::chrono::milliseconds kWriterWait{500};

// How long a DNG found short of the data its directories name is watched for a writer before it
// is taken for a cut file: a program rewriting it in place (exiftool's
// -overwrite_original_in_place writes the new file over the old from its start) leaves it short
// for a moment, and a write within the same tick of the file system's clock moves none of its
// facts, so only a look some ticks later tells the two apart.
constexpr std::chrono::milliseconds kShortFileWatch{250};

// Whether the file open as `fd`, or the name `path`, stops being the file `known` describes
// within `watch`.
bool changes_within(int fd, const fs::path& path, const struct stat& known,
                    std::chrono::milliseconds watch) {
  const auto end = std::chrono::steady_clock::now() + watch;
  for (;;) {
    struct stat named {};
    if (!still_the_file(fd, known) || ::lstat(path.c_str(), &named) != 0 ||
        !same_file(named, known)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Copies the first `size` bytes of one descriptor to the other; false on an error or a source
// shorter than that (errno set).
bool copy_bytes(int from, int to, uint64_t size) {
  std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(size, 1u << 20)));
  for (uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (!read_at(from, buffer.data(), n, done) || !write_at(to, buffer.data(), n, done)) {
      return false;
    }
    done += n;
  }
  return true;
}

// Whether the first `size` bytes of the two descriptors are the same; false on an error too.
// A copy read while another program rewrites the file in place (exiftool's
// -overwrite_original_in_place writes it over from its start) holds some of each version; the
// file read again after the copy differs from it where the writer got to meanwhile, even when
// its writes fell within the tick of the file system's clock that its facts were taken in.
bool same_bytes(int a, int b, uint64_t size) {
  const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(size, 1u << 20));
  std::vector<uint8_t> x(chunk), y(chunk);
  for (uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk, size - done));
    if (!read_at(a, x.data(), n, done) || !read_at(b, y.data(), n, done) ||
        std::memcmp(x.data(), y.data(), n) != 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// The bytes of an open file for the TIFF layout reader (the descriptor is borrowed).
class DescriptorSource final : public tiff::ByteSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  bool read_at(uint64_t position, std::span<uint8_t> out) override {
    return metadata::read_at(fd_, out.data(), out.size(), position);
  }

 private:
  int fd_;
};

std::expected<tiff::TiffLayout, std::string> layout_of(int fd, uint64_t size) {
  DescriptorSource source(fd);
  auto layout = tiff::read_tiff_layout(source, size);
  if (!layout) return std::unexpected(std::move(layout.error().message));
  return std::move(*layout);
}

enum class IfdFault { kIo, kByteOrder, kBigTiff, kMagic, kOffset, kCount, kTruncated };
struct IfdError {
  IfdFault fault = IfdFault::kIo;
  uint32_t value = 0;
  int error = 0;
};

std::expected<TiffIfd0, IfdError> read_ifd0(int fd, uint64_t size) {
  uint8_t header[8];
  if (!read_at(fd, header, sizeof header, 0)) return std::unexpected(IfdError{.error = errno});
  TiffIfd0 ifd;
  ifd.file_size = size;
  if (header[0] == 'I' && header[1] == 'I') {
    ifd.little_endian = true;
  } else if (header[0] == 'M' && header[1] == 'M') {
    ifd.little_endian = false;
  } else {
    return std::unexpected(IfdError{IfdFault::kByteOrder});
  }
  const auto order = ifd.little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig;
  const auto magic = base::load<uint16_t>(header + 2, order);
  if (magic == 43) return std::unexpected(IfdError{IfdFault::kBigTiff});
  if (magic != 42) return std::unexpected(IfdError{IfdFault::kMagic, magic});
  ifd.offset = base::load<uint32_t>(header + 4, order);
  if (ifd.offset < 8 || uint64_t{ifd.offset} + 2 > size) {
    return std::unexpected(IfdError{IfdFault::kOffset, ifd.offset});
  }
  uint8_t count_bytes[2];
  if (!read_at(fd, count_bytes, 2, ifd.offset)) return std::unexpected(IfdError{.error = errno});
  const auto count = base::load<uint16_t>(count_bytes, order);
  if (count < 1 || count > 4096) return std::unexpected(IfdError{IfdFault::kCount, count});
  const uint64_t table = uint64_t{count} * 12 + 4;
  if (uint64_t{ifd.offset} + 2 + table > size) {
    return std::unexpected(IfdError{IfdFault::kTruncated});
  }
  std::vector<uint8_t> bytes(static_cast<std::size_t>(table));
  if (!read_at(fd, bytes.data(), bytes.size(), uint64_t{ifd.offset} + 2)) {
    return std::unexpected(IfdError{.error = errno});
  }
  ifd.entries.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes.data() + 12 * i;
    TiffEntry& entry = ifd.entries[i];
    entry.tag = base::load<uint16_t>(e, order);
    entry.type = base::load<uint16_t>(e + 2, order);
    entry.count = base::load<uint32_t>(e + 4, order);
    std::memcpy(entry.value.data(), e + 8, 4);
  }
  std::memcpy(ifd.next.data(), bytes.data() + 12 * count, 4);
  return ifd;
}

// The staged copy's path; it is deleted on destruction unless disarmed.
class StagedCopy {
 public:
  explicit StagedCopy(fs::path path) : path_(std::move(path)) {}
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() {
    if (armed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

constexpr std::string_view kStagedPrefix = ".pelquora-dng-tmp-";

fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Whether `name` is a staged copy's (".pelquora-dng-tmp-" PID "-" N ".dng") whose process is
// not running here. The writer's lock is what tells a live copy (a writer in another PID space
// or on another machine has a number of its own); a running number spares a copy besides, as of
// a writer on a file system that keeps no locks.
bool is_abandoned_staged_copy_name(std::string_view name) {
  if (!name.starts_with(kStagedPrefix) || !name.ends_with(".dng")) return false;
  const std::string_view rest = name.substr(kStagedPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  long pid = 0;
  for (char ch : rest.substr(0, dash)) {
    if (ch < '0' || ch > '9' || pid > 1'000'000'000) return false;
    pid = pid * 10 + (ch - '0');
  }
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

fs::path staged_path_for(const fs::path& dng) {
  static std::atomic<uint64_t> counter{0};
  const fs::path folder = folder_of(dng);
  const uint64_t n = counter.fetch_add(1) + 1;
  return folder /
         (".pelquora-dng-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".dng");
}

uint64_t round_up4(uint64_t v) {
  return (v + 3) & ~uint64_t{3};
}

std::function<void(DngSaveStep, const fs::path&)>& save_hook() {
  static std::function<void(DngSaveStep, const fs::path&)> hook;
  return hook;
}

void at_step(DngSaveStep step, const fs::path& path) {
  if (save_hook()) save_hook()(step, path);
}

void sync_folder(const fs::path& file) {
  const fs::path folder = folder_of(file);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void set_dng_save_hook(std::function<void(DngSaveStep, const fs::path&)> hook) {
  save_hook() = std::move(hook);
}

void remove_abandoned_staged_copies(const fs::path& folder) {
  note_metadata_folder_listing();
  (void)base::remove_unlocked_files(folder, is_abandoned_staged_copy_name);
}

uint32_t TiffIfd0::value_u32(const TiffEntry& e) const {
  return base::load<uint32_t>(e.value.data(),
                              little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig);
}

std::optional<TiffIfd0> read_classic_ifd0(const fs::path& path) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file) return std::nullopt;
  const uint64_t size = file->size();
  if (size <= 15) return std::nullopt;
  auto ifd = read_ifd0(file->fd(), size);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

std::expected<std::optional<std::string>, std::string> read_tiff_embedded_xmp(
    const fs::path& path) {
  namespace interop = trevanoke::interop;
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file) return std::nullopt;
  const uint64_t size = file->size();
  if (size <= 15) return std::nullopt;
  auto ifd = read_ifd0(file->fd(), size);
  if (!ifd) return std::nullopt;
  for (const TiffEntry& e : ifd->entries) {
    if (e.tag != kTagXmp) continue;
    if (e.type != 1 && e.type != 2 && e.type != 7) {
      return std::unexpected("tag 700 is of TIFF type " + std::to_string(e.type) +
                             ", not BYTE, ASCII or UNDEFINED");
    }
    // The size is checked before anything is read: a count of 4 GiB allocates nothing.
    if (e.count > interop::kMaxXmpPacketBytes) {
      return std::unexpected("tag 700 holds " + std::to_string(e.count) + " bytes, above the " +
                             std::to_string(interop::kMaxXmpPacketBytes) +
                             "-byte limit of XMP this application reads");
    }
    std::vector<uint8_t> bytes(e.count);
    if (e.count <= 4) {
      // A value of up to 4 bytes is stored in the entry itself.
      std::memcpy(bytes.data(), e.value.data(), e.count);
    } else {
      const uint32_t offset = ifd->value_u32(e);
      if (uint64_t{offset} + e.count > size) {
        return std::unexpected("tag 700's " + std::to_string(e.count) + " bytes at offset " +
                               std::to_string(offset) + " run past the end of the file (" +
                               std::to_string(size) + " bytes)");
      }
      if (!read_at(file->fd(), bytes.data(), bytes.size(), offset)) {
        return std::unexpected("could not read tag 700: " + errno_text(errno));
      }
    }
    // An empty tag, or one of only NULs and white space, holds nothing a write could lose.
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) {
          return b == 0 || b == ' ' || b == '\t' || b == '\n' || b == '\r';
        })) {
      return std::nullopt;
    }
    auto text = extract_xmp_text(bytes);
    if (!text) {
      return std::unexpected("tag 700's " + std::to_string(e.count) +
                             " bytes hold no <x:xmpmeta> element");
    }
    const std::string_view stored(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto readable = interop::check_stored_xmp_packet(stored, *text); !readable) {
      return std::unexpected(std::move(readable.error().message));
    }
    return std::move(*text);
  }
  return std::nullopt;
}

std::optional<std::string> pad_xmp_packet(std::string_view packet, std::size_t target) {
  if (target == packet.size()) return std::string(packet);
  if (target < packet.size()) return std::nullopt;
  if (packet.size() < kTrailer.size() || !packet.ends_with(kTrailer)) return std::nullopt;
  std::string out(packet.substr(0, packet.size() - kTrailer.size()));
  out.reserve(target);
  std::size_t n = target - packet.size();
  while (n > 100) {
    out.append(100, ' ');
    out += '\n';
    n -= 101;
  }
  // A remainder of 0 (the padding was a multiple of 101 bytes) adds nothing: writing the usual
  // "n - 1 spaces and a line feed" would add a byte and overrun the old packet's area.
  if (n == 1) {
    out += ' ';
  } else if (n > 1) {
    out.append(n - 1, ' ');
    out += '\n';
  }
  out += kTrailer;
  if (out.size() != target) return std::nullopt;
  return out;
}

std::expected<XmpFileStamp, std::string> embed_xmp_in_dng(
    const MetadataEngine& engine, const fs::path& path, uint32_t expected_width,
    uint32_t expected_height, bool size_from_header, std::string_view packet, bool remove_abandoned,
    DngCopyCheck* check) {
  const std::string shown = path_text(path);
  const std::string ext = path.extension().native();
  if (!trevanoke::base::equals_ignore_ascii_case(ext, ".dng")) {
    return std::unexpected("embed_xmp_in_dng only accepts .dng files: " + shown);
  }
  if (packet.size() < 5 || packet.size() > 15'999'999) {
    return std::unexpected("XMP packet size (" + std::to_string(packet.size()) +
                           " bytes) is out of safe bounds");
  }
  const std::string changed = shown +
                              " was changed by another program while its metadata was being "
                              "saved; nothing was written";
  const auto changed_meanwhile = [&] {
    if (check) check->changed = true;
    return std::unexpected(changed);
  };
  const std::string keep_link = "; switch to .XMP sidecar mode to save its marks beside it";
  // Held to the rename (a caller that read the DNG holds it from its read already).
  auto lock = MetadataFileLock::take(path);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // The DNG is read through one descriptor: its facts now, its bytes copied, and the facts again
  // after the copy and before the rename tell whether it is still the file copied. The open
  // refuses a symbolic link and the facts tell of other hard links; the refusal says which.
  File source(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.is_open()) {
    const int error = errno;
    if (error == ELOOP) {
      if (auto refusal = link_refusal(path)) return std::unexpected(*refusal + keep_link);
    }
    return std::unexpected("could not open " + shown + ": " + errno_text(error));
  }
  struct stat st {};
  if (::fstat(source.fd(), &st) != 0) {
    return std::unexpected("could not stat " + shown + ": " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(shown + " is not a regular file");
  if (st.st_nlink > 1) return std::unexpected(link_refusal(path).value_or(changed) + keep_link);
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return std::unexpected(shown + " is read-only; make it writable to embed XMP inside the DNG");
  }
  if (st.st_size < 16) return std::unexpected(shown + " is too small to be a valid DNG");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  at_step(DngSaveStep::kOpened, path);

  if (remove_abandoned) remove_abandoned_staged_copies(folder_of(path));
  fs::path staged_path;
  File out;
  // The copy is locked from its creation to its rename (through a second descriptor, as `out`
  // is closed before the copy is checked): a sweep spares it. A new copy whose lock a sweep took
  // first is given up for another name.
  File held;
  for (int attempt = 0; !held.is_open(); ++attempt) {
    staged_path = staged_path_for(path);
    out = File(::open(staged_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.is_open()) {
      return std::unexpected("could not stage temp DNG copy for " + shown + ": " +
                             errno_text(errno));
    }
    if (::flock(out.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::unlink(staged_path.c_str());
      if (attempt == 8) {
        return std::unexpected("could not stage temp DNG copy for " + shown +
                               ": its copies were taken by a sweep of the folder");
      }
      continue;
    }
    held = File(::dup(out.fd()));
    if (!held.is_open()) {
      const int error = errno;
      ::unlink(staged_path.c_str());
      return std::unexpected("could not stage temp DNG copy for " + shown + ": " +
                             errno_text(error));
    }
  }
  StagedCopy staged(staged_path);
  {
    // The copy is made while no other program has the DNG open for writing.
    auto [lease, held_lease] = ReadLease::take(source.fd(), kWriterWait);
    if (held_lease == ReadLease::Held::kWriterOpen) return changed_meanwhile();
    if (!copy_bytes(source.fd(), out.fd(), size)) {
      const int error = errno;
      if (!still_the_file(source.fd(), st)) return changed_meanwhile();
      return std::unexpected("could not stage temp DNG copy for " + shown + ": " +
                             errno_text(error));
    }
    if (!still_the_file(source.fd(), st) || !same_bytes(source.fd(), out.fd(), size) ||
        !lease.unbroken()) {
      return changed_meanwhile();
    }
  }
  // The packet the caller built on must be the one copied: another program's packet written
  // between the caller's read and the open is not replaced by one made from the older.
  if (check && check->as_read && !dng_copy_agrees(*check->as_read, engine, staged_path, true)) {
    return changed_meanwhile();
  }

  // Everything below reads the copy: its structure is the one patched and checked.
  TiffIfd0 ifd;
  {
    auto read = read_ifd0(out.fd(), size);
    if (!read) {
      const IfdError& e = read.error();
      switch (e.fault) {
        case IfdFault::kIo:
          return std::unexpected("could not read " + shown + ": " + errno_text(e.error));
        case IfdFault::kByteOrder:
          return std::unexpected(shown + " does not start with a TIFF byte-order mark");
        case IfdFault::kBigTiff:
          return std::unexpected(shown +
                                 " is a BigTIFF DNG; switch to .XMP sidecar mode for BigTIFF DNGs");
        case IfdFault::kMagic:
          return std::unexpected(
              shown + " is not a Classic TIFF/DNG (magic=" + std::to_string(e.value) + ")");
        case IfdFault::kOffset:
          return std::unexpected(shown + " has an invalid IFD0 offset (" + std::to_string(e.value) +
                                 ")");
        case IfdFault::kCount:
          return std::unexpected(shown + " has an unexpected IFD0 entry count (" +
                                 std::to_string(e.value) + ")");
        case IfdFault::kTruncated:
          return std::unexpected(shown + " has a truncated IFD0");
      }
    }
    ifd = std::move(*read);
  }
  if (std::none_of(ifd.entries.begin(), ifd.entries.end(),
                   [](const TiffEntry& e) { return e.tag == kTagDngVersion; })) {
    return std::unexpected(shown + " is missing the DNGVersion tag in IFD0");
  }
  auto before = layout_of(out.fd(), size);
  if (!before) {
    return std::unexpected("could not read the TIFF structure of " + shown + ": " + before.error());
  }
  if (auto outside = tiff::tiff_layout_outside(*before, kTagXmp)) {
    // Caught short while another program writes it: it changed, and the save can start again.
    if (changes_within(source.fd(), path, st, kShortFileWatch)) return changed_meanwhile();
    return std::unexpected(shown + " does not hold all its data: " + *outside +
                           " runs past the end of the file (" + std::to_string(size) +
                           " bytes); nothing was written");
  }
  const auto order = ifd.little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig;

  std::optional<std::size_t> existing;
  for (std::size_t i = 0; i < ifd.entries.size(); ++i) {
    if (ifd.entries[i].tag == kTagXmp) {
      existing = i;
      break;
    }
  }
  const TiffEntry* old = existing ? &ifd.entries[*existing] : nullptr;
  // An old packet area that any other value, directory or image shares (a damaged file) is left
  // as it is: the packet is appended.
  const bool usable =
      old && (old->type == 7 || old->type == 1) && old->count >= 5 && ifd.value_u32(*old) >= 8 &&
      uint64_t{ifd.value_u32(*old)} + old->count <= size &&
      !tiff::tiff_layout_shares(*before, {ifd.value_u32(*old), old->count}, kTagXmp);
  auto write_failed = [&] {
    return std::unexpected("could not write staged DNG " + path_text(staged.path()) + ": " +
                           errno_text(errno));
  };

  bool in_place = usable && packet.size() <= old->count;
  std::string text(packet);
  uint32_t new_count = static_cast<uint32_t>(packet.size());
  if (in_place) {
    if (old->count - packet.size() <= kMaxInPlaceSlack) {
      if (auto padded = pad_xmp_packet(packet, old->count)) {
        text = std::move(*padded);
        new_count = old->count;
      }
    }
    // Never a byte outside the old packet's area: a text that does not fit is appended instead.
    if (text.size() > old->count) in_place = false;
  }
  if (in_place) {
    if (!write_at(out.fd(), text.data(), text.size(), ifd.value_u32(*old))) return write_failed();
    uint8_t entry_tail[6];
    base::store<uint16_t>(entry_tail, 1, order);
    base::store<uint32_t>(entry_tail + 2, new_count, order);
    const uint64_t at = uint64_t{ifd.offset} + 2 + 12 * uint64_t{*existing} + 2;
    if (!write_at(out.fd(), entry_tail, sizeof entry_tail, at)) return write_failed();
  } else {
    if (auto padded = pad_xmp_packet(packet, packet.size() + kAppendPadding)) {
      text = std::move(*padded);
    }
    const uint64_t length = text.size();
    const uint64_t p = round_up4(size);
    std::erase_if(ifd.entries, [](const TiffEntry& e) { return e.tag == kTagXmp; });
    if (length >= kClassicLimit)
      return std::unexpected("XMP packet exceeds Classic TIFF 32-bit count");
    if (size + 3 >= kClassicLimit) {
      return std::unexpected("DNG exceeds Classic TIFF 4 GiB limit for embedded XMP");
    }
    TiffEntry entry;
    entry.tag = kTagXmp;
    entry.type = 1;
    entry.count = static_cast<uint32_t>(length);
    base::store<uint32_t>(entry.value.data(), static_cast<uint32_t>(p), order);
    ifd.entries.push_back(entry);
    std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                     [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    const uint64_t q = round_up4(p + length);
    const uint64_t ifd_size = 2 + 12 * uint64_t{ifd.entries.size()} + 4;
    if (q + ifd_size >= kClassicLimit) {
      return std::unexpected(
          shown + " would exceed Classic TIFF 4 GiB limit; use .XMP sidecar mode instead");
    }
    std::vector<uint8_t> tail(static_cast<std::size_t>(q + ifd_size - size), 0);
    std::memcpy(tail.data() + (p - size), text.data(), text.size());
    uint8_t* d = tail.data() + (q - size);
    base::store<uint16_t>(d, static_cast<uint16_t>(ifd.entries.size()), order);
    d += 2;
    for (const TiffEntry& e : ifd.entries) {
      base::store<uint16_t>(d, e.tag, order);
      base::store<uint16_t>(d + 2, e.type, order);
      base::store<uint32_t>(d + 4, e.count, order);
      std::memcpy(d + 8, e.value.data(), 4);
      d += 12;
    }
    std::memcpy(d, ifd.next.data(), 4);
    if (!write_at(out.fd(), tail.data(), tail.size(), size)) return write_failed();
    uint8_t header_offset[4];
    base::store<uint32_t>(header_offset, static_cast<uint32_t>(q), order);
    if (!write_at(out.fd(), header_offset, 4, 4)) return write_failed();
  }
  if (::fchmod(out.fd(), st.st_mode & 07777) != 0 || ::fsync(out.fd()) != 0) {
    return write_failed();
  }

  // The staged copy holds every directory, value and image where the DNG had them; as the DNG's
  // all lay inside it and the copy is no shorter, nothing of it runs past its end either.
  struct stat written {};
  if (::fstat(out.fd(), &written) != 0) return write_failed();
  auto after = layout_of(out.fd(), static_cast<uint64_t>(written.st_size));
  if (!after) return std::unexpected("staged DNG verification failed: " + after.error());
  if (auto difference = tiff::tiff_layout_difference(*before, *after, kTagXmp)) {
    return std::unexpected("staged DNG verification failed: " + *difference);
  }
  if (out.close() != 0) return write_failed();
  auto embedded = read_dng_embedded_xmp(engine, staged.path(), true);
  if (!embedded || !*embedded) {
    return std::unexpected("staged DNG verification failed: embedded XMP unreadable");
  }
  if (**embedded !=
      extract_xmp_text(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
    return std::unexpected("staged DNG verification failed: the packet read back is another");
  }
  if (auto parsed = trevanoke::interop::parse_xmp_packet(**embedded); !parsed) {
    return std::unexpected("staged DNG verification failed: embedded XMP XML invalid: " +
                           parsed.error().message);
  }
  uint32_t width = 0;
  uint32_t height = 0;
  if (size_from_header) {
    if (::access(staged.path().c_str(), R_OK) != 0) {
      return std::unexpected("staged DNG verification failed to open " + path_text(staged.path()) +
                             ": " + errno_text(errno));
    }
    auto header = engine.read_raw_header(staged.path());
    if (!header) return std::unexpected("staged DNG verification failed to parse DNG header");
    width = header->width;
    height = header->height;
  } else {
    auto opened = engine.open_photo(staged.path());
    if (!opened) {
      return std::unexpected("staged DNG verification failed to reopen DNG: " + opened.error());
    }
    width = opened->width;
    height = opened->height;
  }
  if (width != expected_width || height != expected_height) {
    return std::unexpected("staged DNG verification failed: dimensions changed");
  }
  at_step(DngSaveStep::kStaged, path);
  // The last look before the rename: the name still leads to the file copied, unchanged (the
  // open descriptor keeps its identity from going to another file).
  // A program part way through writing it (held up after its facts last moved) holds it open
  // for writing: it is not replaced under that program.
  auto [last_lease, last_held] = ReadLease::take(source.fd(), kWriterWait);
  if (last_held == ReadLease::Held::kWriterOpen) return changed_meanwhile();
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !same_file(now, st)) return changed_meanwhile();
  if (::rename(staged.path().c_str(), path.c_str()) != 0) {
    return std::unexpected("could not atomically replace " + shown + ": " + errno_text(errno));
  }
  last_lease.release();
  staged.disarm();
  sync_folder(path);
  // A rename keeps the copy's length and time: the stamp is the copy's, taken before the rename,
  // so a write another program makes after it is never taken for this one.
  return packet_stamp(file_stamp(written), **embedded);
}

}  // namespace pelquora::app::metadata
