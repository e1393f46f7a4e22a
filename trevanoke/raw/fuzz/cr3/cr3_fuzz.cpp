// Fuzz target: the CR3 container parse (box walk, CMT blocks, previews, the CRX header record)
// and, for small images, the decode of its raw track.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/containers/cr3.h"
#include "trevanoke/raw/fuzz/raw_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return trevanoke::raw::fuzz::fuzz_raw_file(
      data, size, [](trevanoke::base::ByteView file) { return trevanoke::raw::parse_cr3(file); });
}
