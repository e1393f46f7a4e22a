#include "app/raw_engine/thumbnail_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <tuple>

#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/digest.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";

// Writes a kept thumbnail under a name of its own and renames it over `file`, so that a reader
// sees the whole file or none. Unlike a saved document it is not flushed to disk (two waits
// for the disk a thumbnail, while every other thumbnail render waited behind them on a busy
// machine): a file that a crash cut short lacks its end marker and is made again, and a
// temporary one left behind goes with the folder's oldest files.
bool write_kept_file(const fs::path& file, std::span<const std::uint8_t> bytes) {
  static std::atomic<std::uint64_t> next{0};
  fs::path temp = file;
  temp += "." + std::to_string(::getpid()) + "-" + std::to_string(++next);
  temp += kPartialSuffix;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

std::optional<fs::path> ThumbnailFiles::file_for(const fs::path& photo, std::uint32_t long_edge,
                                                 std::string_view recipe) const {
  struct stat st {};
  if (::stat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string key(kBuildId);
  key += '\0';
  key += photo.native();
  key += '\0';
  // The change time with the modified time: a photo rewritten in place to its old length and
  // given its old modified time back has a new change time.
  key += std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + ' ' +
         std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ctim.tv_sec) + ' ' +
         std::to_string(st.st_ctim.tv_nsec) + ' ' + std::to_string(st.st_ino) + ' ' +
         std::to_string(st.st_dev) + ' ' + std::to_string(long_edge);
  if (!recipe.empty()) {
    key += "\0engine render\0";
    key += recipe;
  }
  const auto digest = trevanoke::base::sha256(key);
  return folder_ / (trevanoke::base::to_hex(std::span(digest).first(16)) + ".jpg");
}

std::optional<std::vector<std::uint8_t>> ThumbnailFiles::find(const fs::path& photo,
                                                              std::uint32_t long_edge,
                                                              std::string_view recipe) const {
  const auto file = file_for(photo, long_edge, recipe);
  if (!file) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*file, ec);
  if (ec) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (size >= 4 && size <= kMaxFileBytes) {
    bytes.resize(size);
    std::ifstream in(*file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
      bytes.clear();
    }
  }
  // A JPEG from start to end marker, or not ours: a damaged file goes.
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[size - 2] != 0xFF ||
      bytes[size - 1] != 0xD9) {
    fs::remove(*file, ec);
    return std::nullopt;
  }
  return bytes;
}

void ThumbnailFiles::store(const fs::path& photo, std::uint32_t long_edge,
                           std::span<const std::uint8_t> jpeg, std::string_view recipe) const {
  if (jpeg.size() > kMaxFileBytes) return;
  const auto file = file_for(photo, long_edge, recipe);
  if (!file) return;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (!write_kept_file(*file, jpeg)) return;
  if (++writes_ % kPruneEvery == 0) prune();
}

void ThumbnailFiles::prune() const {
  std::unique_lock lock(prune_mutex_, std::try_to_lock);
  if (!lock) return;  // another thread is at it
  std::vector<std::tuple<fs::file_time_type, std::uintmax_t, fs::path>> files;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path extension = it->path().extension();
    if ((extension != ".jpg" && extension != kPartialSuffix) || !it->is_regular_file(ec)) continue;
    const std::uintmax_t size = it->file_size(ec);
    const fs::file_time_type time = it->last_write_time(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    total += size;
    files.emplace_back(time, size, it->path());
  }
  if (total <= limit_) return;
  std::sort(files.begin(), files.end());
  const std::uintmax_t goal = limit_ / 10 * 8;
  for (const auto& [time, size, path] : files) {
    if (total <= goal) break;
    if (fs::remove(path, ec)) total -= size;
  }
}

}  // namespace pelquora::app::raw_engine
