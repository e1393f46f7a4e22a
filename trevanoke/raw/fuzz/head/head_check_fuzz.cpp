// Fuzz target: the head check (the families' probes over a file's head, as a ranged open reads it)
// against the parse of the same bytes: a file any family parses is one the head check names.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  const trevanoke::base::ByteView file(data, size);
  const bool named = head_names_a_raw(file);
  auto info = read_raw_info(file);
  if (info && !named) __builtin_trap();
  if (!info) {
    (void)info.error().display();
    return 0;
  }
  // What a ranged open checks before it reads: the declared ranges and the sensor's data.
  (void)check_declared_sensor_data(file, *info);
  if (auto ranges = sensor_data_ranges(*info)) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const StripRange& r : *ranges) pairs.emplace_back(r.offset, r.length);
    (void)distinct_byte_count(pairs);
  }
  return 0;
}
