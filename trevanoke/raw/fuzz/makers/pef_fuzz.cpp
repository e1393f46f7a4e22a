// Fuzz target: Pentax PEF identification (IFD0 and the Pentax-style maker note) and, for small
// images, the decode of its sensor data.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/fuzz/raw_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return trevanoke::raw::fuzz::fuzz_raw_file(data, size, [](trevanoke::base::ByteView file) {
    return trevanoke::raw::read_raw_info(file);
  });
}
