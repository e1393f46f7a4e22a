// Fuzz target: the partial-read planner and the range reads over a file of the input's bytes:
// the metadata read of its head, previews and their frame headers, then ranges taken from the
// input itself. Whatever was asked, the buffer holds the file's bytes where it says it loaded
// them and zeros everywhere else.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "trevanoke/base/bytes.h"
#include "trevanoke/decode/metadata_ranges.h"
#include "trevanoke/decode/partial_file.h"

namespace {

using trevanoke::decode::PartialRawFile;

void check_buffer(const PartialRawFile& file, const uint8_t* data, size_t size) {
  const auto& loaded = file.loaded();
  uint64_t at = 0;
  for (const auto& [a, b] : loaded) {
    // Sorted, apart and inside the file.
    if (a < at || a >= b || b > size || (at != 0 && a == at)) __builtin_trap();
    for (uint64_t i = at; i < a; ++i) {
      if (file.bytes()[i] != 0) __builtin_trap();
    }
    if (std::memcmp(file.bytes().data() + a, data + a, b - a) != 0) __builtin_trap();
    at = b;
  }
  for (uint64_t i = at; i < size; ++i) {
    if (file.bytes()[i] != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke;
  (void)decode::metadata_byte_ranges(base::ByteView(data, size));
  if (size == 0) return 0;
  const int fd = ::memfd_create("partial-read", 0);
  if (fd < 0) return 0;
  if (::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  {
    auto file = PartialRawFile::create(fd, size);
    if (file) {
      (void)decode::partial_raw_metadata(*file);
      check_buffer(*file, data, size);
    }
  }
  {
    // Ranges from the input's own words, in their order, some repeated or past the end.
    auto file = PartialRawFile::create(fd, size);
    if (file) {
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      for (size_t i = 0; i + 4 <= size && ranges.size() < 64; i += 4) {
        const uint64_t offset = base::load<uint16_t>(data + i, base::ByteOrder::kLittle);
        const uint64_t length =
            data[i + 3] & 0x80 ? UINT64_MAX - data[i + 3] : uint64_t{data[i + 2]} * 257;
        ranges.emplace_back(offset % (size + 16), length);
      }
      const size_t half = ranges.size() / 2;
      for (size_t i = 0; i < half; ++i) {
        (void)file->read_missing_ranges(ranges[i].first, ranges[i].second);
      }
      (void)file->read_ranges(
          std::vector(ranges.begin() + static_cast<std::ptrdiff_t>(half), ranges.end()));
      check_buffer(*file, data, size);
    }
  }
  ::close(fd);
  return 0;
}
