// Row sizing and allocation of image planes.
#include "trevanoke/base/image.h"

#include <limits>

namespace trevanoke::base {

std::size_t image_row_bytes(std::size_t width, std::size_t sample_size) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (sample_size == 0 || width > (kMax - kImageRowPadding - kImageAlignment) / sample_size) {
    return 0;
  }
  std::size_t bytes = width * sample_size + kImageRowPadding;
  bytes = (bytes + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
  // Rows a multiple of 2 KiB apart map to the same cache sets: step off by one alignment unit.
  if (bytes % 2048 == 0) bytes += kImageAlignment;
  // The pitch is counted in samples, so it must hold a whole number of them.
  while (bytes % sample_size != 0) bytes += kImageAlignment;
  return bytes;
}

namespace detail {
void* allocate_plane_bytes(std::size_t bytes) {
  return std::aligned_alloc(kImageAlignment, bytes);
}
}  // namespace detail

}  // namespace trevanoke::base
