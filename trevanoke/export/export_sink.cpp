/*
 * Appends bytes to a borrowed file or to memory and lets a writer go back to fill in bytes it has
 * already written.
 */
#include "trevanoke/export/export_sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trevanoke/base/temp_file.h"

namespace trevanoke::exports {

base::Status ExportSink::write(std::span<const uint8_t> bytes) {
  if (file_) {
    TREVANOKE_TRY(file_->write(bytes));
  } else {
    memory_.insert(memory_.end(), bytes.begin(), bytes.end());
  }
  // Advanced only after a successful write, because patch uses it as its bound.
  size_ += bytes.size();
  return {};
}

base::Status ExportSink::write_zeros(std::size_t count) {
  static constexpr uint8_t kZeros[16] = {};
  while (count > 0) {
    const std::size_t n = std::min(count, sizeof kZeros);
    TREVANOKE_TRY(write(std::span<const uint8_t>(kZeros, n)));
    count -= n;
  }
  return {};
}

// Replaces bytes but cannot extend the output, so a writer reserves the space first, for example
// with write_zeros.
base::Status ExportSink::patch(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset + bytes.size() > size_) {
    return base::fail(base::ErrorKind::kInvalid, "A patch lies past the written bytes");
  }
  if (!file_) {
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite leaves the file position alone, so later sequential writes continue at the end. It
    // may write less than asked, hence the loop.
    const ssize_t n = ::pwrite(file_->fd(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(
          base::ErrorKind::kIo,
          fmt::format("Could not write {}: {}", file_->path().string(), std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace trevanoke::exports
