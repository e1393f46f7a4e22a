#include "trevanoke/decode/raster/pixel_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "trevanoke/base/file_read.h"
#include "trevanoke/model/crop_frame.h"

namespace trevanoke::decode {

Result<FileBytes> read_whole_file(const std::string& path) {
  return read_file_head(path, RasterLimits::kMaxFileBytes);
}

Result<FileBytes> read_file_head(const std::string& path, std::uint64_t limit) {
  auto opened = base::open_regular_file(path, base::kAnyFileSize);
  if (!opened)
    return base::fail(ErrorKind::kIo, "Could not open " + path + ": " + opened.error().message);
  const int fd = opened->fd();
  if (opened->size() > RasterLimits::kMaxFileBytes) {
    return base::fail(ErrorKind::kTooLarge, "The file is too large to open");
  }
  const std::uint64_t wanted = std::min(opened->size(), limit);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(wanted));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n =
        ::pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(ErrorKind::kIo, "Could not read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;  // the file shrank: keep what is there
    done += static_cast<std::size_t>(n);
  }
  bytes->resize(done);
  return FileBytes(std::move(bytes));
}

std::uint64_t PixelDecoder::total_bytes() const {
  const auto [w, h] = dimensions();
  const ColourType t = colour_type();
  unsigned __int128 total =
      static_cast<unsigned __int128>(w) * h * t.channels * sample_bytes(t.sample);
  if (total > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(total);
}

Status PixelDecoder::set_limits(const DecoderLimits& limits) {
  const auto [w, h] = dimensions();
  if ((limits.max_width && w > *limits.max_width) ||
      (limits.max_height && h > *limits.max_height)) {
    return std::unexpected(dimension_limit_error());
  }
  return {};
}

Error dimension_limit_error() {
  return base::make_error(ErrorKind::kTooLarge, "The image is larger than the decoding limits");
}

std::string format_name_of_path(std::string_view path) {
  switch (model::image_format_from_path(path)) {
    case 0:
      return "JPEG";
    case 1:
      return "TIFF";
    case 2:
      return "PNG";
    case 3:
      return "WebP";
    case 4:
      return "AVIF";
    case 5:
      return "HEIF";
    case 6:
      return "JPEG XL";
    default:
      return "image";
  }
}

Error read_failure(std::string_view path, const Error& error) {
  if (error.kind != ErrorKind::kCorrupt && error.kind != ErrorKind::kUnsupported &&
      error.kind != ErrorKind::kTruncated) {
    return error;
  }
  // Decoders report their innermost cause as it is (they never wrap it), and such a cause may
  // itself hold ": ", so the message is taken whole.
  return Error(error.kind,
               "Could not read the " + format_name_of_path(path) + " file: " + error.message);
}

}  // namespace trevanoke::decode
