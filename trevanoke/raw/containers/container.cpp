#include "trevanoke/raw/containers/container.h"

#include <fmt/format.h>

namespace trevanoke::raw {

RawResult<base::ByteView> slice_checked(base::ByteView file, uint64_t offset, uint64_t length) {
  if (offset > file.size() || length > file.size() - offset) {
    return raw_fail(past_end_error(offset, length));
  }
  return *file.sub(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

RawResult<RawInfo> not_read_by_this_version(std::string_view family) {
  return unsupported(fmt::format("{} files are not read by this version", family));
}

}  // namespace trevanoke::raw
