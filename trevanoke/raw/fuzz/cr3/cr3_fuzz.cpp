// Fuzz target: the CR3 container parse (box walk, CMT blocks, previews, the CRX header record)
// and, for small images, the decode of its raw track; then the CMT block ranges for the EXIF
// reader, each of which must lie inside the file.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/containers/cr3.h"
#include "trevanoke/raw/fuzz/raw_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  const trevanoke::base::ByteView file(data, size);
  if (auto blocks = cr3_exif_blocks(file)) {
    for (const auto& b : {blocks->main, blocks->exif, blocks->gps}) {
      if (b && (b->offset > size || b->length > size - b->offset)) __builtin_trap();
    }
  }
  return fuzz::fuzz_raw_file(data, size, [](trevanoke::base::ByteView f) { return parse_cr3(f); });
}
