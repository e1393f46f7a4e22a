/*
 * Builds the kTruncated errors that the checked views and cursors return.
 */
#include "trevanoke/base/byte_reader.h"

#include <fmt/format.h>

namespace trevanoke::base {

Error truncated_error(std::size_t offset, std::size_t wanted, std::size_t available) {
  // ByteView::counted passes SIZE_MAX when count times element size overflows, so there is no byte
  // total to print.
  if (wanted == SIZE_MAX) {
    return make_error(ErrorKind::kTruncated,
                      fmt::format("Data ends early: a count at offset {} overflows", offset));
  }
  return make_error(ErrorKind::kTruncated,
                    fmt::format("Data ends early: {} bytes needed at offset {}, {} available",
                                wanted, offset, available));
}

}  // namespace trevanoke::base
